/*
 * setup.h - the setup application's shared state and operations.
 *
 * The program is one executable, device-setup, with two front ends:
 *
 *   - the command line (setup.cpp: main, options, one query or setup);
 *   - the window (a module, device-setup-gui.so, that main loads with
 *     dlopen only when the command line holds no option, so that the
 *     command line never maps FLTK or X11).
 *
 * Everything both front ends need lives in the executable and is exported
 * to the window module (the executable is linked with ENABLE_EXPORTS):
 * the parameter table, the targets, build_request and perform_request,
 * and the collecting half of the discovery.  Whatever perform_request
 * shows goes through the presenter hooks below: main installs the
 * command-line presenter, the window module installs its own.
 */
#ifndef QD_SETUP_APP_H
#define QD_SETUP_APP_H

#include <stdint.h>

#include "qd_base.h"
#include "qd_setup_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- targets ------------------------------------------------------------ */

enum { TARGET_USB = 0, TARGET_NETWORK = 1 };

typedef struct SetupTarget {
    int menu_index;          /* entry of mac_choice showing it; 0 if none */
    int kind;                /* TARGET_USB or TARGET_NETWORK */
    union {
        char *path;          /* TARGET_USB: heap copy, owned */
        uint8_t mac[6];      /* TARGET_NETWORK: first byte first */
    };
} SetupTarget;

/* A zeroed target of kind, or NULL when memory runs out. */
SetupTarget *target_new(int kind);
/* Releases the path of a USB target, then the record. */
void target_free(void *target);

/* Reads the --mac text: six hexadecimal numbers as %x takes them, joined
 * by single ':' or '-' characters, each at most 255; text after the sixth
 * is ignored.  Returns 0 with mac filled, or -1 (mac untouched). */
int parse_mac_text(const char *text, uint8_t mac[6]);

/* --- process state ------------------------------------------------------ */

extern int gui_mode;            /* 1 until getopt_long reports an option */
extern qd_hash *param_table;    /* request parameters, key -> heap text */

/* Stores a heap copy of text under key in param_table, replacing an earlier
 * value; 0, or -1 when memory runs out (the table is then unchanged). */
int set_param(const char *key, const char *text);

/* --- one exchange ------------------------------------------------------- */

/* ff:ff:ff:ff:ff:ff: the MAC of a scan (every device answers) and of a
 * request over USB (the node is the address). */
extern const uint8_t broadcast_mac[6];

/* A request to mac with code (0 query, 1 setup, 2 scan) carrying a copy of
 * every parameter of params (may be NULL) in its iteration order, stamped
 * with a fresh sequence number; NULL when it cannot be created. */
SetupMessage *build_request(qd_hash *params, const uint8_t mac[6],
                            uint8_t code);

/* True when rsp, received from the network, answers req: the same
 * sequence number and, unless req went to every device (ff:ff:ff:ff:ff:ff),
 * req's MAC address in the header. */
bool answers_request(const SetupMessage *rsp, const SetupMessage *req);
/* The same for an answer known by its header's MAC address and sequence
 * number only (a scan's qd_setup_header). */
bool header_answers_request(const uint8_t mac[6], uint32_t seq,
                            const SetupMessage *req);

/* Sends a query (0) or setup (1) to target, waits for its answer and shows
 * the outcome through the presenter.  On the network the wait ends 20 s
 * after sending at the latest, whatever else arrives meanwhile. */
void perform_request(qd_hash *params, SetupTarget *target, int code);

/* Device type for a response: its "bn", else (network targets) the name
 * the fourth MAC byte gives, else "Unknown". */
const char *device_type_name(const SetupMessage *rsp,
                             const SetupTarget *target);

/* text with every control character (C0, DEL, C1, raw or UTF-8 encoded)
 * and every byte outside valid UTF-8 written as \xHH, printable UTF-8
 * kept: device-supplied text as it may go to a terminal.  A heap text,
 * caller frees; NULL when memory runs out. */
char *printable_text(const char *text);

/* How perform_request shows its outcome. */
typedef struct setup_presenter {
    /* An error text, formatted and ready to show. */
    void (*alert)(const char *text);
    /* A successful answer (code byte 0) to a query or setup. */
    void (*show_answer)(const SetupMessage *rsp, const SetupTarget *target,
                        int code);
} setup_presenter;

/* Installs the presenter; NULL restores the command-line one. */
void set_presenter(const setup_presenter *presenter);

/* Formats an error text and shows it through the installed presenter's
 * alert (the unformatted text when memory runs out). */
void setup_alert(const char *format, ...) QD_PRINTF(1, 2);

/* --- discovery ---------------------------------------------------------- */

/* Broadcasts a scan, collects the network answers until 3 s pass without a
 * setup datagram (30 s after sending at the latest), then asks every USB
 * setup device (3 read attempts).  Returns a new list (pointer vector, room
 * for 10, target_free) of the targets that answered, network first in
 * arrival order with each MAC address once, then USB in listed order.
 * Devices that cannot be opened are reported through the presenter's alert
 * with the permission text. */
qd_vector *collect_targets(void);

/* The list of the last scan (NULL before the first), and the first target
 * whose menu_index is index, or NULL. */
extern qd_vector *target_list;
SetupTarget *find_target(int index);

/* The entry label of target for the device choice: a heap text, caller
 * frees; NULL when memory runs out. */
char *target_label(const SetupTarget *target);

/* --- the window --------------------------------------------------------- */

/* Entry of the window module: shows the main window, runs one discovery
 * and the event loop.  Returns when the window is closed (which normally
 * ends the process with status 0 first). */
typedef void (*run_graphical_mode_fn)(int argc, char **argv);
#define RUN_GRAPHICAL_MODE_SYMBOL "run_graphical_mode"

#ifdef __cplusplus
}
#endif

#endif /* QD_SETUP_APP_H */
