/*
 * request.h - one exchange with one device: build the request, send it the
 * way the target is reached, wait for the answer that is its own, and
 * show or return the outcome.
 *
 * perform_request is what the nine device options and the window's
 * buttons use: it shows its outcome through the presenter the front end
 * installed (the command line's, cli/presenter.h, or the window's).
 * run_request is the same exchange for callers that show the outcome
 * themselves (the options for scripts, --verify).
 */
#ifndef QD_APP_REQUEST_H
#define QD_APP_REQUEST_H

#include <stdbool.h>
#include <stdint.h>

#include "qd_base.h"
#include "qd_setup_proto.h"

#include "core/status.h"
#include "core/target.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ff:ff:ff:ff:ff:ff: the MAC of a scan (every device answers) and of a
 * request over USB (the node is the address); the protocol library's. */
#define broadcast_mac qd_setup_proto_everyone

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

/* What one exchange with one device came to. */
typedef struct request_outcome {
    int status;              /* SETUP_STATUS_OK or a failure status */
    char *message;           /* failure: the text the tool shows for it,
                                heap, without a final line feed; in
                                English, as scripts read it (JSON) */
    char *shown;             /* the same in the user's language, for
                                people (dialogs, standard error); heap */
    SetupMessage *rsp;       /* success: the answer (code 0), owned */
    unsigned ifindex;        /* network: the interface the request went
                                out on (0: the routing table's choice) */
    int code;                /* a device's refusal: its code byte (1 to
                                255); 0 when the device did not refuse */
    int sent;                /* network: how the request left
                                (QD_SETUP_SENT_*, qd_setup_proto.h) */
    interface_claims claims; /* network: more than one interface when the
                                MAC answered on several (status
                                SETUP_STATUS_USAGE: nothing was sent with
                                credentials, the user names the card) */
} request_outcome;

/* Sends a query (0) or setup (1) to target and waits for the answer
 * (answer_wait_us, app_state.h); shows nothing.  A network target goes
 * out on its scanned interface when it has one; otherwise, when more than
 * one interface is in use (see limit_interfaces), a discovery addressed to
 * its MAC finds the interface first (no credentials leave on the others);
 * with one interface a request without the password goes out on it at
 * once.  A request
 * with the login or a password goes where route_decide (route.h) says: to
 * the one station heard in the MAC's name on the wire (a discovery asks
 * first, when the device has not been heard), or nowhere -
 * SETUP_STATUS_SOURCE_CONFLICT, _NOT_HEARD, _HEARD_TABLE_FULL.  A group MAC
 * address, or a MAC that answered on more than one interface (in the scan
 * that listed it or in that discovery), gets nothing: SETUP_STATUS_USAGE,
 * and for the second out->claims names the interfaces.  Fills *out
 * (release with request_outcome_release) and returns out->status. */
int run_request(qd_hash *params, const SetupTarget *target, int code,
                request_outcome *out);
void request_outcome_release(request_outcome *out);

/* Why a USB node could not be opened for reading and writing, for an
 * open that failed with EACCES or EPERM (1) or anything else (0): with 1,
 * *text (malloc'ed, NULL without memory) says "permission denied", names
 * the node's group and how to join it or give the node to a group of its
 * own. */
int usb_open_refused(const char *path, int error, char **text);

/* How many read attempts a USB exchange makes for an answer wait of
 * wait_us: one per 2 s of it, at least one (10 for the default 20 s).  A
 * single request and every batch row go by it. */
int usb_read_tries(int64_t wait_us);

/* The one USB exchange, a single request's and a batch row's: opens node
 * (a /dev/sg path) for reading and writing, asks it whether it is a
 * setup device before anything is written (the vendor write command means
 * something else to another device - a disc, say), then sends req and
 * reads with usb_read_tries(wait_us) attempts.  Returns SETUP_STATUS_OK
 * with *rsp the answer (NULL: none came); else nothing was sent:
 * SETUP_STATUS_NODE_PERMISSION with *refused usb_open_refused's text
 * (malloc'ed, NULL without memory), or SETUP_STATUS_NOT_SETUP_DEVICE (the
 * node would not open, or is another kind of device) with *format its
 * text, marked for translation, the node for its %s and a final line
 * feed. */
int usb_request(const char *node, SetupMessage *req, int64_t wait_us,
                SetupMessage **rsp, char **refused, const char **format);

/* Sends a query (0) or setup (1) to target, waits for its answer and shows
 * the outcome through the presenter.  On the network the wait ends 20 s
 * after sending at the latest, whatever else arrives meanwhile. */
void perform_request(qd_hash *params, SetupTarget *target, int code);

/* Shows an outcome of run_request through the presenter, as
 * perform_request does: the answer, or the failure's text (nothing for a
 * request that could not be built: that was logged). */
void present_outcome(const SetupTarget *target, int code,
                     const request_outcome *outcome);

/* Device type for a response: its "bn", else (network targets) the name
 * the fourth MAC byte gives, else "Unknown". */
const char *device_type_name(const SetupMessage *rsp,
                             const SetupTarget *target);

/* How perform_request shows its outcome. */
typedef struct setup_presenter {
    /* An error text, formatted and ready to show. */
    void (*alert)(const char *text);
    /* A successful answer (code byte 0) to a query or setup. */
    void (*show_answer)(const SetupMessage *rsp, const SetupTarget *target,
                        int code);
} setup_presenter;

/* Installs the presenter; with none (NULL, and before the first) nothing
 * is shown. */
void set_presenter(const setup_presenter *presenter);

/* Formats an error text and shows it through the installed presenter's
 * alert (the unformatted text when memory runs out). */
void setup_alert(const char *format, ...) QD_PRINTF(1, 2);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_REQUEST_H */
