/*
 * netpath.h - which interfaces the tool sends on, and which one reaches a
 * given device (the locate step, and what a MAC claimed on two cards is).
 *
 * A scan goes out as one broadcast per interface in use; a query or setup
 * goes out on one interface only, the device's, so that credentials never
 * leave on the others.
 */
#ifndef QD_APP_NETPATH_H
#define QD_APP_NETPATH_H

#include <stdint.h>

#include "qd_setup_proto.h"

#include "core/target.h"

#ifdef __cplusplus
extern "C" {
#endif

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

/* Sends count requests in one go: each on its interface, or with
 * ifindex 0 on every interface in use (one datagram each; the routing
 * table's choice when none can be listed).  Each one's sent is 0 when at
 * least one of its datagrams left.  Returns how many datagrams left, -1
 * when none did. */
int send_requests(qd_setup_outgoing *outgoing, int count);

/* Sends req on every interface in use (one datagram each, same sequence
 * number; the routing table's choice when none can be listed).  Returns
 * how many left, -1 when none did. */
int send_everywhere(SetupMessage *req);

/* After the first answer of a device to a discovery, how long answers from
 * other interfaces are still taken as claims of the same MAC, at least. */
enum { LOCATE_SETTLE_US = 500000 };

/* After a device answered, how long its answer may still take to come
 * off a packet ring (which hands frames over in blocks, 64 ms late at
 * most) and tell its Ethernet address, where its password then goes. */
enum { WIRE_HEAR_US = 300000 };

/* The locate step: where one MAC answers a discovery sent to it (a
 * single request's, or a batch's for all its rows at once), and the one
 * rule for when that is settled and what it came to.  Whoever answers
 * first need not be the device, which may be slow (busy, booting): after
 * the first answer the claims stay open a while, and an answer on a
 * second card is a conflict at once - no card is the device's for
 * certain, nothing credentialed goes to it, and waiting longer cannot
 * make it one card again. */

/* The times one discovery's claims are open, the same for every MAC it
 * asked for: until claims_end_us, and after_us after a MAC's first
 * answer at least (LOCATE_SETTLE_US; 0 on one card, where no other
 * interface can claim it), never past last_us. */
typedef struct locate_window {
    int64_t claims_end_us;
    int64_t last_us;
    int64_t after_us;
} locate_window;

typedef struct mac_locate {
    uint8_t mac[6];
    interface_claims claims;  /* the cards its answers came in on */
    int64_t settled_us;       /* when its claims are settled; 0 before its
                                 first answer */
} mac_locate;

/* The one claim-wait rule, a single request's and a batch's: the window
 * of a discovery sent now on `cards` interfaces.  Its claims stay open
 * claim_us (for a slow device behind another card; none on one card,
 * where no other card can claim the MAC), and LOCATE_SETTLE_US after a
 * MAC's first answer at least - on more than one card, and on one card
 * on the wire, where a neighbour answering from its own Ethernet address
 * may be faster than the device - never past last_us. */
locate_window locate_window_open(int cards, int wire, int64_t claim_us,
                                 int64_t last_us);

/* What a locate step came to (locate_found). */
enum { LOCATE_NONE = -1, LOCATE_ONE = 0, LOCATE_CONFLICT = 1 };

/* A locate step for mac with nothing heard. */
void locate_start(mac_locate *locate, const uint8_t mac[6]);

/* Takes an answer of mac to the discovery, come in on card ifindex at
 * now_us (qd_setup_proto_deadline's clock): a claim of that card when mac
 * is the step's and the card is known (an answer whose card is unknown
 * claims nothing and starts no wait: a request with a password must name
 * its card).  The first claim fixes when the claims settle, by window.
 * Returns 1 when it counted, else 0. */
int locate_hear(mac_locate *locate, const uint8_t mac[6], unsigned ifindex,
                int64_t now_us, const locate_window *window);

/* Whether nothing more is to be learnt at now_us: a conflict, or the
 * settle time of the first claim has come. */
int locate_settled(const mac_locate *locate, int64_t now_us);

/* Until when to listen for the step's answers: its settle time once
 * heard, window's last_us before. */
int64_t locate_wait_until(const mac_locate *locate,
                          const locate_window *window);

/* On the wire: takes the cards of the stations heard in the step's MAC's
 * name (qd_setup_proto_heard) as its claims, at now_us; an answer through
 * the socket alone (loopback, a local process) claims none.  Returns how
 * many stations were heard; *early (may be NULL) tells that they are
 * settled already (route_settled_early). */
int locate_hear_wire(mac_locate *locate, int64_t now_us,
                     const locate_window *window, int *early);

/* What claims come to: LOCATE_NONE when no card claims the MAC,
 * LOCATE_ONE when one does (the device's), LOCATE_CONFLICT when more
 * than one does.  A scan's claims are judged by it too. */
int locate_found(const interface_claims *claims);

/* Finds the interface the device with mac answers on: sends a discovery
 * request addressed to that MAC alone on every interface in use and
 * listens (up to wait_us) for answers in its name, the locate step's
 * window: until claim_us have passed since sending, and at least
 * LOCATE_SETTLE_US after the first answer (never past wait_us).  A device
 * slower than a neighbour that answers in its name on another interface
 * is heard as long as it answers within claim_us.  Fills *claims with the
 * interfaces heard and returns what they came to (locate_found).
 *
 * wire (a request with a password, the packet path open): the claims are
 * the cards of the stations heard in the MAC's name on the wire
 * (qd_setup_proto_heard), never an answer's arrival on the socket, and
 * the settle time holds on one card as well, where a neighbour answering
 * from its own Ethernet address may be faster than the device.  Call it
 * listening (qd_setup_proto_listen_heard).  *socket_answered (may be
 * NULL) tells whether an answer came that the wire did not show. */
int locate_device(const uint8_t mac[6], int32_t wait_us, int32_t claim_us,
                  int wire, interface_claims *claims, int *socket_answered);

/* Whether params carry the super user login or a password: what
 * route_decide sends to one station only. */
int carries_credentials(qd_hash *params);

/* The text for a request with the password that went to the Ethernet
 * address the device was heard from, on interface ifindex, and got no
 * answer: nothing was broadcast in its place, and --broadcast would.  A
 * heap text, caller frees; NULL when memory runs out.  people: in the
 * user's language (standard error, the window, the batch's table), else
 * in English (JSON's "message"). */
char *unicast_silence_text(const uint8_t eth[6], unsigned ifindex, int people);

/* Where a conflict is told: each place gives its own advice. */
enum {
    CONFLICT_REQUEST,    /* a single query or setup refused */
    CONFLICT_BATCH_ROW,  /* a batch row failed */
    CONFLICT_SCAN        /* a scan's warning */
};

/* The text about a MAC that claims show on more than one interface: names
 * the MAC and the interfaces, then the advice for where.  The interface
 * names are as the system gives them: escape the text before it goes to a
 * terminal.  A heap text, caller frees; NULL when memory runs out (then
 * CONFLICT_TEXT_SHORT says it).  people: as for unicast_silence_text. */
char *conflict_text(const uint8_t mac[6], const interface_claims *claims,
                    int where, int people);
#define CONFLICT_TEXT_SHORT \
    "The MAC address answered on more than one interface."
/* The error word of a conflict in JSON, for a request and a batch row. */
#define CONFLICT_WORD "interface_conflict"

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_NETPATH_H */
