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

#include <netinet/in.h>
#include <stdint.h>

#include "qd_base.h"
#include "qd_setup_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- targets ------------------------------------------------------------ */

enum { TARGET_USB = 0, TARGET_NETWORK = 1 };

/* The interfaces a MAC address answered on.  One device sits behind one
 * card; the same MAC answering on two means that something else answers
 * in its name, and then no card is the device's for certain. */
enum { CLAIMS_KEPT = 4 };
typedef struct interface_claims {
    uint16_t count;                 /* distinct interfaces heard */
    uint16_t ifindex[CLAIMS_KEPT];  /* the first of them, in arrival order */
} interface_claims;

/* Adds ifindex to claims when it is not there yet. */
void claims_add(interface_claims *claims, unsigned ifindex);

/* True for a group address (the multicast bit set, broadcast included):
 * every device, or anyone, may take a datagram sent to it. */
bool mac_is_group(const uint8_t mac[6]);

typedef struct SetupTarget {
    int menu_index;          /* entry of mac_choice showing it; 0 if none */
    int kind;                /* TARGET_USB or TARGET_NETWORK */
    union {
        char *path;          /* TARGET_USB: heap copy, owned */
        struct {
            uint8_t mac[6];  /* TARGET_NETWORK: first byte first */
            /* TARGET_NETWORK: the interface a scan heard it on, where
             * requests to it go (0: not scanned, or an index too big
             * to note - then a discovery finds it again) */
            uint16_t ifindex;
            /* TARGET_NETWORK: where a scan heard it; more than one
             * interface is a conflict (ifindex is then 0) and nothing
             * credentialed goes to it */
            interface_claims claims;
        };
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

/* text with every control character (C0, DEL, C1, raw or UTF-8 encoded),
 * every byte outside valid UTF-8 and the backslash written as \xHH,
 * printable UTF-8 kept: outside text (a device's, a file's, the command
 * line's) as it may go to a terminal.  A heap text, caller frees; NULL
 * when memory runs out.  script.h has the std::string form. */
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
 * arrival order with each MAC address once (group addresses never; at
 * most SCAN_MAX_DEVICES), then USB in listed order.  A network target
 * notes the interface its answer came in on, or, when its MAC answered on
 * several, those in its claims and no interface.
 * Devices that cannot be opened are reported through the presenter's alert
 * with the permission text. */
qd_vector *collect_targets(void);

/* collect_targets, and for each target listed, note (when not NULL) is
 * called with the answer that listed it and, for a network target, where
 * that answer came from (NULL for USB): what a scan shows besides the
 * target itself.  The note comes when the target is listed; whether its
 * MAC also answered on other interfaces is known once this returns (the
 * target's claims). */
typedef void (*scan_note_fn)(void *context, const SetupTarget *target,
                             const SetupMessage *rsp,
                             const qd_setup_arrival *from);
qd_vector *collect_targets_noted(scan_note_fn note, void *context);

/* collect_targets_noted, and a network device that answered the scan only
 * with an error code is listed too (in arrival order; its note gets that
 * answer): what --scan shows.  The window's list keeps to devices that
 * answered well. */
qd_vector *collect_targets_all(scan_note_fn note, void *context);

/* A scan lists at most this many network devices, each MAC once: well
 * above a full /16, and a bound on what a flood of made-up answers can
 * cost. */
enum { SCAN_MAX_DEVICES = 131072 };

/* How many more distinct MAC addresses answered the last scan after its
 * list was full (0 when none, or before the first scan). */
unsigned long scan_unlisted_count(void);

/* The window's status line after a scan, when the host kept answers from
 * the tool.  scan_status_watch() before the scan takes the host's drop
 * counters; scan_status_hint(found) after it, with the number of network
 * devices listed, returns the status text that says so: when answers were
 * dropped (their number), or when nothing answered and the process cannot
 * read the wire (the host may be dropping them).  NULL when there is
 * nothing to add, or memory runs out: " Status: Ready" stays.  A heap
 * text, caller frees. */
void scan_status_watch(void);
char *scan_status_hint(size_t found);
/* The text itself: dropped answers, or 0 for a scan that found nothing. */
char *scan_status_hint_text(unsigned long long dropped);

/* The list of the last scan (NULL before the first), and the first target
 * whose menu_index is index, or NULL. */
extern qd_vector *target_list;
SetupTarget *find_target(int index);

/* The entry label of target for the device choice: a heap text, caller
 * frees; NULL when memory runs out. */
char *target_label(const SetupTarget *target);

/* --- outcomes and exit statuses ----------------------------------------- */

/* The exit statuses of the tool when an option for scripts is used (with
 * the nine device options alone it ends with 0 whatever happened).  Each
 * failure has a stable word for the JSON "error" field. */
enum {
    SETUP_STATUS_OK = 0,
    SETUP_STATUS_INTERNAL = 1,          /* "internal" */
    SETUP_STATUS_USAGE = 2,             /* "usage" */
    SETUP_STATUS_NO_ANSWER = 3,         /* "no_answer" */
    SETUP_STATUS_AUTH_FAILED = 4,       /* "auth_failed" */
    SETUP_STATUS_PERMISSION_DENIED = 5, /* "permission_denied" */
    SETUP_STATUS_PARAMETER_ERROR = 6,   /* "parameter_error" */
    SETUP_STATUS_UNKNOWN_ERROR = 7,     /* "unknown_error" */
    SETUP_STATUS_NOT_SETUP_DEVICE = 8,  /* "not_setup_device" */
    SETUP_STATUS_MISMATCH = 9,          /* "mismatch" */
    SETUP_STATUS_BATCH_FAILED = 10,     /* no word: each row has its own */
    SETUP_STATUS_WOULD_CHANGE = 11      /* --dry-run: a row would change */
};

/* The error word of status; NULL for 0, 10 and unknown numbers. */
const char *setup_status_word(int status);

/* The status for an answer's code byte: 0 for 0, 3 -> auth_failed,
 * 2 -> permission_denied, 4 -> parameter_error, any other -> unknown. */
int setup_status_of_code(uint8_t code);

/* What one exchange with one device came to. */
typedef struct request_outcome {
    int status;              /* SETUP_STATUS_OK or a failure status */
    char *message;           /* failure: the text the tool shows for it,
                                heap, without a final line feed */
    SetupMessage *rsp;       /* success: the answer (code 0), owned */
    unsigned ifindex;        /* network: the interface the request went
                                out on (0: the routing table's choice) */
    int code;                /* a device's refusal: its code byte (1 to
                                255); 0 when the device did not refuse */
    interface_claims claims; /* network: more than one interface when the
                                MAC answered on several (status
                                SETUP_STATUS_USAGE: nothing was sent with
                                credentials, the user names the card) */
} request_outcome;

/* How long a query or setup waits for its answer (and a located device
 * for its discovery answer), in microseconds; 20 s unless --timeout.
 * USB exchanges make one read attempt per 2 s of it (10 for 20 s). */
extern int32_t answer_wait_us;

/* Sends a query (0) or setup (1) to target and waits for the answer; shows
 * nothing.  A network target goes out on its scanned interface when it
 * has one; otherwise, when more than one interface is in use (see
 * limit_interfaces), a discovery addressed to its MAC finds the interface
 * first (no credentials leave on the others); with one interface the
 * request goes straight out on it.  A group MAC address, or a MAC that
 * answered on more than one interface (in the scan that listed it or in
 * that discovery), gets nothing: SETUP_STATUS_USAGE, and for the second
 * out->claims names the interfaces.  Fills *out (release with
 * request_outcome_release) and returns out->status. */
int run_request(qd_hash *params, const SetupTarget *target, int code,
                request_outcome *out);
void request_outcome_release(request_outcome *out);

/* Shows an outcome of run_request through the presenter, as
 * perform_request does: the answer, or the failure's text (nothing for a
 * request that could not be built: that was logged). */
void present_outcome(const SetupTarget *target, int code,
                     const request_outcome *outcome);

/* --- interfaces --------------------------------------------------------- */

/* Limits scans and requests to the named interfaces (count 0: every
 * interface that qualifies, the default).  The names are copied.  Returns
 * 0; -1 when a name is unknown (*unknown then points at it; NULL when
 * the system could not list its interfaces or memory ran out); -2 when a
 * named interface is down (*unknown points at its name).  Nothing is
 * limited on failure. */
int limit_interfaces(const char *const *names, int count,
                     const char **unknown);

/* The interfaces scans and requests go out on now (qd_setup_proto_netifs
 * with the limit above): a malloc'd array in *out, its length as result,
 * -1 when they cannot be listed. */
int send_interfaces(qd_netif **out);

/* Sends req on every interface in use (one datagram each, same sequence
 * number; the routing table's choice when none can be listed).  Returns
 * how many left, -1 when none did. */
int send_everywhere(SetupMessage *req);

/* After the first answer of a device to a discovery, how long answers from
 * other interfaces are still taken as claims of the same MAC. */
enum { LOCATE_SETTLE_US = 500000 };

/* Finds the interface the device with mac answers on: sends a discovery
 * request addressed to that MAC alone on every interface in use and
 * waits (up to wait_us) for its answer, then LOCATE_SETTLE_US more (never
 * past wait_us) for answers in its name on other interfaces.  Fills
 * *claims with the interfaces heard and returns 0 for exactly one, 1 for
 * more than one (a conflict), -1 when it did not answer. */
int locate_device(const uint8_t mac[6], int32_t wait_us,
                  interface_claims *claims);

/* The text about a MAC that claims show on more than one interface: names
 * the MAC and the interfaces, then advice.  The interface names are as
 * the system gives them: escape the text before it goes to a terminal.  A
 * heap text, caller frees; NULL when memory runs out. */
char *conflict_text(const uint8_t mac[6], const interface_claims *claims,
                    const char *advice);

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
