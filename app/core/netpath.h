/*
 * netpath.h - which interfaces the tool sends on, and which one reaches a
 * given device.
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

/* The locate step's rule for one answer of a MAC to its discovery: adds
 * ifindex to claims and returns when its claims are settled: settle_us
 * as it was once an answer came (it is 0 before the first); for the
 * first, when the claims
 * end (claims_end_us) and after_us from now at least (LOCATE_SETTLE_US;
 * 0 on one card, where no other interface can claim it), never past
 * last_us.  From then on, one interface claimed is the device's, more
 * than one a conflict. */
int64_t claims_settle(interface_claims *claims, unsigned ifindex,
                      int64_t settle_us, int64_t claims_end_us,
                      int64_t last_us, int64_t after_us);

/* Finds the interface the device with mac answers on: sends a discovery
 * request addressed to that MAC alone on every interface in use and
 * listens (up to wait_us) for answers in its name: until claim_us have
 * passed since sending, and at least LOCATE_SETTLE_US after the first
 * answer (never past wait_us).  A device slower than a neighbour that
 * answers in its name on another interface is heard as long as it answers
 * within claim_us.  Fills *claims with the interfaces heard and returns 0
 * for exactly one, 1 for more than one (a conflict: the wait ends there),
 * -1 when it did not answer. */
int locate_device(const uint8_t mac[6], int32_t wait_us, int32_t claim_us,
                  interface_claims *claims);

/* Whether params carry the super user login or a password: what may go
 * to a device by unicast only (qd_setup_proto_unicast_way). */
int carries_credentials(qd_hash *params);

/* The text for a request with the password that went to the Ethernet
 * address the device was heard from, on interface ifindex, and got no
 * answer: nothing was broadcast in its place, and --broadcast would.  A
 * heap text, caller frees; NULL when memory runs out. */
char *unicast_silence_text(const uint8_t eth[6], unsigned ifindex);

/* The text about a MAC that claims show on more than one interface: names
 * the MAC and the interfaces, then advice.  The interface names are as
 * the system gives them: escape the text before it goes to a terminal.  A
 * heap text, caller frees; NULL when memory runs out. */
char *conflict_text(const uint8_t mac[6], const interface_claims *claims,
                    const char *advice);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_NETPATH_H */
