/*
 * qd_setup_proto.h - the setup protocol library (libqd_setup_proto).
 *
 * Everything the tool says to a remote-management device travels as a setup
 * datagram; this library builds and reads them and carries them:
 *
 *   1. SetupMessage   one request or response in memory, its accessors,
 *                     and its datagram form (encode / parse)
 *   2. UDP transport  one socket bound to port 25832, every request
 *                     broadcast to 255.255.255.255 port 25833; library
 *                     set-up, the protocol's error numbers, module entry
 *      interfaces    one broadcast per network card: the interfaces
 *                     to send on, sending on one of them, and the
 *                     interface each answer arrived on
 *   3. USB transport  setup devices behind the SCSI generic driver: find
 *                     their /dev/sg nodes, exchange one datagram pair in
 *                     two vendor commands (c0 write, c1 read)
 *
 * Setup datagram (the same bytes on both transports; big-endian sequence):
 *
 *     offset  width  field
 *        0      4    magic "QUMO"
 *        4      1    version: 1 when sent, 0 and 1 accepted
 *        5      6    MAC, first byte of the address first
 *       11      1    code
 *       12      4    sequence number, big-endian
 *       16      n    parameter text ("key=value\n" lines, see qd_base.h
 *                    section 2) followed by one NUL byte; n <= 1416
 *
 * There is no length field: a datagram is as long as the unit carrying it,
 * at least 16 and at most 1432 bytes.  An empty table travels as one NUL
 * (17 bytes).
 *
 * Conventions: 0 for success, -1 for failure; constructors return the new
 * object or NULL.  Whoever creates a message releases it with the free
 * operation of its kind.  Only the UDP transport logs (module
 * QD_MOD_SETUP_PROTO, level ERR); the message code and the USB transport
 * report through their results alone.  Nothing here is locked: the library
 * state is process-wide and meant for one thread.
 *
 * A query, as the tool does it:
 *
 *     SetupMessage *req = qd_setup_proto_req_create(NULL, NULL, 0, NULL, 0);
 *     memcpy(req->mac, device_mac, 6);
 *     req->code = QD_SETUP_REQ_QUERY;
 *     getrandom(&req->seq, sizeof req->seq, 0);   // nobody can guess it
 *     qd_setup_proto_req_set(req, "su", login);
 *     qd_setup_proto_req_set(req, "supw", password);
 *     if (qd_setup_proto_req_send(req) == 0) {
 *         int64_t deadline = qd_setup_proto_deadline(20000000);
 *         SetupMessage *rsp;
 *         while ((rsp = qd_setup_proto_rsp_recv_until(deadline, NULL))
 *                && (rsp->seq != req->seq
 *                    || memcmp(rsp->mac, req->mac, 6) != 0))
 *             qd_setup_proto_rsp_free(rsp);
 *         ... qd_setup_proto_rsp_get(rsp, "ip") ...
 *         qd_setup_proto_rsp_free(rsp);
 *     }
 *     qd_setup_proto_req_free(req);
 */
#ifndef QD_SETUP_PROTO_H
#define QD_SETUP_PROTO_H

#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/types.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "qd_base.h"

struct dirent;
struct msghdr;

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * 1. SetupMessage and the setup datagram
 * ====================================================================== */

enum {
    QD_SETUP_HEADER_LEN = 16,       /* magic, version, MAC, code, sequence */
    QD_SETUP_PAYLOAD_MAX = 1416,    /* parameter text including its NUL */
    QD_SETUP_DATAGRAM_MAX = 1432,   /* header + largest payload */
    QD_SETUP_VERSION = 1            /* written; 0 and 1 are read */
};

/* Where the header's fields are, in bytes from the datagram's start: the
 * magic "QUMO", the version, the device's MAC address (6 bytes), the code
 * and the sequence number (4 bytes, most significant first). */
enum {
    QD_SETUP_OFF_MAGIC = 0,
    QD_SETUP_OFF_VERSION = 4,
    QD_SETUP_OFF_MAC = 5,
    QD_SETUP_OFF_CODE = 11,
    QD_SETUP_OFF_SEQ = 12
};

/* ff:ff:ff:ff:ff:ff: the MAC address of a discovery, which every device
 * answers, and of a new request until its caller names a device. */
extern const uint8_t qd_setup_proto_everyone[6];

/* Request codes. */
enum {
    QD_SETUP_REQ_QUERY = 0,         /* report the network configuration */
    QD_SETUP_REQ_SETUP = 1,         /* change configuration / su password */
    QD_SETUP_REQ_DISCOVER = 2       /* every receiving device answers */
};

/* Response codes; a code c in 1..4 is the error number
 * qd_setup_proto_errno_base + c - 1. */
enum {
    QD_SETUP_RSP_OK = 0,
    QD_SETUP_RSP_UNKNOWN = 1,       /* "An unknown error occurred." */
    QD_SETUP_RSP_PERMISSION = 2,    /* "Permission denied." */
    QD_SETUP_RSP_AUTH = 3,          /* "Authentication failed." */
    QD_SETUP_RSP_PARAM = 4          /* "An parameter error occurred." */
};

/* One request or response.  The creator may write mac, code and seq
 * directly; parameters go through the set/get operations.  The message
 * owns its table and every text in it. */
typedef struct SetupMessage {
    int32_t caller_tag;             /* as given to req_create; 0 in
                                       responses; never read here */
    uint8_t caller_addr[6];         /* as given to req_create, else zero;
                                       never read here */
    uint8_t mac[6];                 /* request: addressee (ff:..:ff = all);
                                       response: the answering device */
    uint8_t code;                   /* request: operation; response: result */
    qd_notify_hash params;          /* key -> text, initialised in place */
    uint32_t seq;                   /* host order; a response carries the
                                       number of the request it answers */
} SetupMessage;

/* A new request.
 *
 * Without a datagram (datagram NULL): an empty request - mac ff:..:ff,
 * code 0, seq 0, no parameters - carrying caller_tag and a copy of
 * caller_addr (6 bytes; NULL gives zeros).  ifname and length are unused.
 *
 * With a datagram (the receiving side's entry): the datagram of length
 * bytes is decoded as qd_setup_proto_rsp_parse does, and when ifname is
 * given the request must be addressed to that interface: its MAC field
 * equals the interface's MAC address, or it is ff:ff:ff:ff:ff:ff with code
 * 2 (discovery).  The last byte of the datagram is overwritten with a NUL
 * and the payload is cut into lines in place: the buffer must be writable.
 *
 * Returns the request, or NULL for a malformed datagram, a request not
 * addressed to ifname, an interface whose MAC cannot be read, or lack of
 * memory.  Release with qd_setup_proto_req_free. */
SetupMessage *qd_setup_proto_req_create(const char *ifname, void *datagram,
                                        size_t length,
                                        const uint8_t *caller_addr,
                                        int32_t caller_tag);

/* A new response decoded from length bytes of datagram.  NULL when
 * datagram is NULL, length is below 16, the magic is not "QUMO", the
 * version is above 1, the payload text does not parse (the base library
 * logs "Parse error in line %u") or memory runs out.  The datagram's last
 * byte is overwritten with a NUL (the sender's terminator; a sender that
 * leaves it out loses its last character) and the payload is cut into
 * lines in place.  Release with qd_setup_proto_rsp_free. */
SetupMessage *qd_setup_proto_rsp_parse(void *datagram, size_t length);

/* Where an answer came from. */
typedef struct qd_setup_arrival {
    unsigned ifindex;           /* interface it arrived on; 0: unknown */
    struct in_addr sender;      /* source address */
    uint16_t sender_port;       /* source port, host order */
    uint8_t on_wire;            /* 1: its frame was seen on a card (this
                                   copy came off the card's packet ring, or,
                                   while listening, the listening socket saw
                                   the frame of this socket copy): eth is
                                   the frame's Ethernet source;
                                   0: it came through the UDP socket alone,
                                   as far as is known yet (loopback and
                                   local processes reach it too), eth all 0;
                                   a ring copy may still follow, which
                                   qd_setup_proto_heard then tells */
    uint8_t eth[6];
} qd_setup_arrival;

/* An answer as a scan reads it: its header fields, where it came from and
 * its bytes, for the few answers whose payload is wanted too. */
typedef struct qd_setup_header {
    uint8_t mac[6];                 /* the answering device */
    uint8_t code;                   /* result */
    uint32_t seq;                   /* host order, as in SetupMessage */
    qd_setup_arrival arrival;       /* interface and sender; all 0 when
                                     * not received (rsp_header) */
    const void *datagram;           /* the datagram's bytes ... */
    size_t length;                  /* ... and their number */
} qd_setup_header;

/* Whether qd_setup_proto_rsp_parse would take length bytes of datagram
 * (leaving out only its running out of memory): then 1, with the header's
 * fields in *header, datagram and length in its datagram and length, its
 * arrival cleared.  Otherwise 0 and *header untouched.  Reads only; the
 * payload is checked but not stored, and nothing is logged. */
int qd_setup_proto_rsp_header(const void *datagram, size_t length,
                              qd_setup_header *header);

/* The value stored under key: owned by the message, valid until that entry
 * changes or the message is released.  NULL when message or key is NULL,
 * the key is absent, or its entry has no value ("key=" on the wire). */
const char *qd_setup_proto_req_get(const SetupMessage *message,
                                   const char *key);
const char *qd_setup_proto_rsp_get(const SetupMessage *message,
                                   const char *key);

/* The keys of the super user's login and passwords: "su", "supw",
 * "supwnew".  A request that carries any of them is credentialed: with the
 * wire path it goes to the device's own Ethernet address alone. */
extern const char *const qd_setup_proto_credential_keys[3];
/* 1 when message carries a value under one of the credential keys, else 0
 * (also for NULL). */
int qd_setup_proto_req_has_credentials(const SetupMessage *message);

/* Stores a copy of value under key, replacing an earlier value; the
 * table's observers hear of an addition or a change.  Setting the value
 * already stored changes nothing and tells nobody.  Returns 0, or -1 when
 * message, key or value is NULL (a NULL value removes nothing) or the
 * entry cannot be stored. */
int qd_setup_proto_req_set(SetupMessage *message, const char *key,
                           const char *value);
int qd_setup_proto_rsp_set(SetupMessage *message, const char *key,
                           const char *value);

/* Releases the table, its texts and the message.  NULL is ignored. */
void qd_setup_proto_req_free(SetupMessage *message);
void qd_setup_proto_rsp_free(SetupMessage *message);

/* Writes the datagram of message into buffer (QD_SETUP_DATAGRAM_MAX bytes):
 * header with version 1, then the parameters in the table's iteration
 * order and a NUL.  Returns the datagram length 16 + n, or -1 when message
 * or buffer is NULL or the text with its NUL exceeds 1416 bytes (the base
 * library logs "Not enough space in buffer of size %zd"; errno EMSGSIZE).
 * The text has no escaping, so a key or value holding a line feed or a
 * carriage return would reach the device as a parameter of its own: such a
 * message is refused with -1, errno EINVAL and the log line "A line break
 * in the value of KEY: the datagram is not written."; nothing is written.
 * The message is not changed, but its table's own iteration cursor is
 * used: no table loop may be running on it. */
int qd_setup_proto_encode(SetupMessage *message, uint8_t *buffer);
/* The same without the line-break rule: the text as it stands, for the
 * device's side of the exchange (a simulated device that answers with
 * values of any bytes).  A program that asks devices never uses it. */
int qd_setup_proto_rsp_encode(SetupMessage *message, uint8_t *buffer);

/* ======================================================================
 * 2. UDP transport, library set-up, error numbers
 *
 * Lifecycle: qd_setup_proto_init once at start (it also registers the
 * error numbers), then any number of exchanges - one req_send followed by
 * one or more rsp_recv_until (or rsp_recv) - then qd_setup_proto_cleanup.
 * Failed system calls are logged at ERR under QD_MOD_SETUP_PROTO with the
 * system error text: "socket(PF_INET) failed", "setsockopt(SO_BROADCAST)
 * failed", "bind() failed", "sendto() failed", "setsockopt(SO_RCVTIMEO)
 * failed", "poll() failed", "recvfrom() failed".  Sending or receiving before init fails at the
 * system call and is logged like any other failure.
 * ====================================================================== */

enum {
    QD_SETUP_CLIENT_PORT = 25832,   /* the tool's socket, any address */
    QD_SETUP_DEVICE_PORT = 25833    /* destination of every broadcast */
};

/* Registers the error numbers, opens a UDP socket, allows broadcast, asks
 * for a 4 MiB receive queue (room for the answers of thousands of devices
 * to one scan; a smaller grant is no error), binds it to 0.0.0.0:25832 and
 * asks for IP_PKTINFO with every datagram (the arrival interface; refused,
 * answers arrive unattributed).  Returns 0 (also when already initialised: no second
 * socket), or -1 after logging the failed call.  After a failed setsockopt
 * or bind the socket stays recorded until qd_setup_proto_cleanup, or the
 * next init, closes it. */
int qd_setup_proto_init(void);

/* What a run will ask of the packet sockets of "Reception on the wire",
 * which qd_setup_proto_init opens (while the process has the privilege
 * they need; nothing can be opened later):
 *   QD_SETUP_NEED_SCANS (the default): per card a socket that gets a ring
 *     with the first exchange, and the listening socket of
 *     qd_setup_proto_listen_heard - for scans, batches, the window;
 *   QD_SETUP_NEED_ONE_DEVICE: per card a packet socket without a ring,
 *     read one frame per receive, which also hears each answer as it
 *     comes (no listening socket): the exchanges with one device, a
 *     query or a setup, at a fraction of a ring's set-up.  A scan still
 *     works on them, with room for about 2 MiB of answers per card.
 * Told after init, it counts from the next init.  Without the privilege
 * nothing is opened either way. */
enum {
    QD_SETUP_NEED_SCANS = 0,
    QD_SETUP_NEED_ONE_DEVICE = 1
};
void qd_setup_proto_need(int need);

/* Closes the socket (whatever socket is recorded, even after a failed
 * init), unregisters the error numbers and clears the initialised mark.
 * A second call does nothing. */
void qd_setup_proto_cleanup(void);

/* Encodes request and broadcasts it once to 255.255.255.255:25833, also
 * when it addresses a single device.  Returns 0, or -1 when the request
 * is NULL, its parameters exceed 1416 bytes (nothing sent, no log line of
 * its own), the buffer cannot be allocated, or sendto fails (logged). */
int qd_setup_proto_req_send(SetupMessage *request);

/* Waits for one datagram from any sender and parses it (a datagram longer
 * than 1432 bytes is cut to its first 1432).  A timeout_us of 1 or more
 * sets the socket's receive timeout first; 0 or less keeps the previous
 * one (none before the first: wait without limit).  *timed_out (when
 * given) is set to 0, or to 1 when the timeout expired.
 *
 * Returns a new response (caller releases it with qd_setup_proto_rsp_free)
 * or NULL: on timeout (logged as "recvfrom() failed" only when timed_out
 * is NULL), on another receive failure (logged), and for a datagram that
 * is not a valid setup datagram (not logged, *timed_out 0).  A caller that
 * collects answers until a quiet period ends also stops at such a
 * datagram; qd_setup_proto_rsp_recv_until below does not. */
SetupMessage *qd_setup_proto_rsp_recv(int32_t timeout_us, int *timed_out);

/* The monotonic clock (CLOCK_MONOTONIC) in microseconds, plus after_us:
 * the deadline after_us from now, for qd_setup_proto_rsp_recv_until.
 * qd_setup_proto_deadline(0) is the clock's reading itself. */
int64_t qd_setup_proto_deadline(int64_t after_us);

/* Waits until deadline_us (qd_setup_proto_deadline's clock) for the next
 * valid setup datagram from any sender and returns it parsed (a datagram
 * longer than 1432 bytes is cut to its first 1432).  Unlike
 * qd_setup_proto_rsp_recv, nothing ends the wait early and nothing
 * stretches it: a datagram that is no setup datagram is dropped (the
 * base library still logs its parse error) and the wait goes on, and so
 * does a wait interrupted by a signal.  The socket's receive timeout is
 * neither used nor changed.
 *
 * Returns a new response (qd_setup_proto_rsp_free), or NULL when the
 * deadline passes (*timed_out, when given, set to 1; nothing logged),
 * when a receive fails otherwise (logged as "recvfrom() failed" or
 * "poll() failed"; *timed_out 0) or when memory runs out.
 *
 * An exchange with one deadline:
 *
 *     int64_t deadline = qd_setup_proto_deadline(20000000);
 *     while ((rsp = qd_setup_proto_rsp_recv_until(deadline, NULL))
 *            && !is_the_answer(rsp))
 *         qd_setup_proto_rsp_free(rsp);
 */
SetupMessage *qd_setup_proto_rsp_recv_until(int64_t deadline_us,
                                            int *timed_out);

/* Waits like qd_setup_proto_rsp_recv_until, but for a scan: when datagrams
 * arrive, takes all that are queued (at most max) in one go and writes the
 * headers of the valid setup datagrams among them, in arrival order, to
 * headers[0..], each with its arrival (interface and sender, as
 * qd_setup_proto_rsp_recv_from gives them).  A datagram that is no setup
 * datagram is dropped as there (a parse error of its payload still logged
 * by the base library); if a batch held only such datagrams the wait goes
 * on.  The buffers are the library's own and reused: a scan of thousands
 * of answers costs no allocation and no parsed table per answer.
 *
 * Each header's datagram points into those buffers: valid, and unchanged,
 * until the next call of this function or qd_setup_proto_cleanup.  To read
 * an answer's payload, copy its length bytes and hand the copy to
 * qd_setup_proto_rsp_parse (which writes into what it parses).
 *
 * Returns the number of headers written (1..max), 0 when the deadline
 * passes (*timed_out, when given, set to 1; nothing logged), or -1 when a
 * receive fails otherwise (logged as "recvfrom() failed" or "poll()
 * failed"; *timed_out 0) or max is below 1.
 *
 *     qd_setup_header got[64];
 *     int n;
 *     while ((n = qd_setup_proto_hdr_recv_until(deadline, got, 64, NULL)) > 0)
 *         for (int i = 0; i < n; i++)
 *             list(got[i].mac, got[i].arrival.ifindex);
 */
int qd_setup_proto_hdr_recv_until(int64_t deadline_us,
                                  qd_setup_header *headers, int max,
                                  int *timed_out);

/* Waits like qd_setup_proto_rsp_recv_until_from, then takes every answer
 * already queued as well (at most max) in one go: responses[0..] get the
 * parsed answers in arrival order (each to release with
 * qd_setup_proto_rsp_free), arrivals[0..] (when given) where each came
 * from.  Datagrams that do not parse are dropped as there; a batch of only
 * such datagrams waits on.  Returns the number of answers (1..max), 0 when
 * the deadline passes (*timed_out set when given), -1 when a receive
 * fails (logged as there) or max is below 1. */
int qd_setup_proto_rsp_recv_many_until(int64_t deadline_us,
                                       SetupMessage **responses,
                                       qd_setup_arrival *arrivals, int max,
                                       int *timed_out);

/* First number of the protocol's range of four error numbers (response
 * codes 1..4 in order); 0 while no range is registered.  Read-only for
 * users of the library. */
extern int qd_setup_proto_errno_base;

/* Registers the range (once: while registered, returns the same first
 * number) with qd_setup_proto_strerror as its text function.  Returns the
 * first number, or -1 when the registry is full. */
int qd_setup_proto_errno_register(void);
/* Drops the range when one is registered; base back to 0. */
void qd_setup_proto_errno_unregister(void);
/* The text of an error number of the range: "An unknown error occurred.",
 * "Permission denied.", "Authentication failed.", "An parameter error
 * occurred." for base + 0 .. base + 3.  Never NULL: a number outside the
 * range gives "Unknown Error".  Static text. */
const char *qd_setup_proto_strerror(int number);

/* The library's dependency-registration entry (qd_base.h section 7):
 * calls callback with "libqd_base", "libqd_intl", then
 * "libqd_setup_proto", each once per process.  Returns 0, or -1 after
 * printing "Circular dependency. Module: %s\n" or "Registering
 * dependencies failed for module: %s\n" on stderr. */
int qd_setup_proto_register_deps(qd_module_register_fn callback);

/* ----------------------------------------------------------------------
 * Interfaces
 *
 * On Linux a datagram to 255.255.255.255 leaves by one interface only, the
 * one the routing table picks, and not at all when there is no default
 * route.  To reach the devices behind every network card, send one copy
 * per interface (same sequence number) with qd_setup_proto_req_send_if
 * and read answers with qd_setup_proto_rsp_recv_from, which tells the
 * interface each one came in on:
 *
 *     qd_netif *cards;
 *     int n = qd_setup_proto_netifs(NULL, 0, &cards, NULL);
 *     for (int i = 0; i < n; i++)
 *         qd_setup_proto_req_send_if(req, cards[i].index);
 *     free(cards);
 *     qd_setup_arrival from;
 *     while ((rsp = qd_setup_proto_rsp_recv_from(3000000, &t, &from)))
 *         ... from.ifindex, from.sender ...
 *
 * A scan's batched receive, qd_setup_proto_hdr_recv_until, gives the same
 * in each header's arrival.
 * ---------------------------------------------------------------------- */

/* One network interface. */
typedef struct qd_netif {
    unsigned index;             /* kernel interface index, never 0 */
    char name[16];              /* IF_NAMESIZE, terminated */
    unsigned flags;             /* IFF_UP, IFF_BROADCAST, IFF_LOOPBACK ... */
    struct in_addr address;     /* first IPv4 address; 0.0.0.0 when none */
} qd_netif;

/* The interfaces to send on, as a malloc'd array in *out (release with
 * free) and its length as the result.
 *
 * Without names (names NULL or name_count 0): every interface that is up,
 * can broadcast and is not loopback, in the system's order; when there is
 * none, the loopback interfaces that are up.  With names: exactly the
 * named interfaces, in the given order, each once, up or not (a send on a
 * down one fails and is logged).
 *
 * Returns -1 (nothing in *out) when a name is unknown - *unknown (when
 * given) then points at that name - when the system cannot list its
 * interfaces, or when memory runs out.  0 is a valid result: *out then
 * holds an empty array, still to be freed.
 *
 * The system is asked once; later calls answer from what it said, with
 * one receive on a routing netlink socket (link and IPv4 address events)
 * to learn whether anything changed, and ask it again only then. */
int qd_setup_proto_netifs(const char *const *names, int name_count,
                          qd_netif **out, const char **unknown);

/* The name of interface index written into buffer (16 bytes), or NULL
 * when index is 0 or no interface has it (any more).  The name last
 * found is reused for a second without asking the system again. */
const char *qd_setup_proto_netif_name(unsigned index, char *buffer);

/* What the kernel's input path decides for an IPv4 datagram from src to
 * dst arriving on interface ifindex: the route lookup of `ip route get DST
 * from SRC iif CARD`, one RTM_GETROUTE request with RTA_SRC, RTA_DST and
 * RTA_IIF on a routing netlink socket of this network namespace, answered
 * by the same code that routes a received datagram (its martian-source
 * and reverse-path checks included).  Needs no privilege.
 *
 * Returns 0 when the kernel accepts the datagram: *route_type gets the
 * route's type (RTN_LOCAL, RTN_BROADCAST, RTN_UNICAST when it would be
 * forwarded, ...).  Returns the kernel's refusal as a negative errno: a
 * reverse-path failure is -EXDEV on older kernels and -EINVAL on newer
 * ones, which answer -EINVAL for a martian source as well (so the source
 * address tells the two apart); -ENODEV for an unknown interface,
 * -EHOSTUNREACH, -ENETUNREACH for a route that refuses it.  -errno of the
 * socket calls when the kernel cannot be asked. */
int qd_setup_proto_route_input(struct in_addr src, struct in_addr dst,
                               unsigned ifindex, unsigned char *route_type);

/* Encodes request and broadcasts it to 255.255.255.255:25833 out of the
 * interface with the given index (IP_PKTINFO), from that interface's own
 * address; this works without any route.  ifindex 0 is
 * qd_setup_proto_req_send.  Results and log lines as there. */
int qd_setup_proto_req_send_if(SetupMessage *request, unsigned ifindex);

/* One request of a batch to send, and the interface it leaves by (0: the
 * routing table's choice, as qd_setup_proto_req_send).  sent is set by
 * qd_setup_proto_req_send_many: 0 when it left, -1 when not. */
typedef struct qd_setup_outgoing {
    SetupMessage *request;
    unsigned ifindex;
    int sent;
    const uint8_t *to_eth;  /* NULL: a broadcast; else one Ethernet frame to
                               this address on card ifindex (never 0) through
                               its packet socket, and nothing else: a frame
                               that cannot leave is not broadcast instead */
    int left_as;            /* set by the send: QD_SETUP_SENT_UNICAST,
                               QD_SETUP_SENT_BROADCAST, or
                               QD_SETUP_SENT_NOTHING when it did not leave */
} qd_setup_outgoing;

/* Sends count requests as qd_setup_proto_req_send_if would one by one, in
 * few system calls (sendmmsg), in the given order.  Together they start
 * one exchange: answers to any of them are read from now on, and on the
 * wire path the duplicate check starts afresh once, not per request.  A
 * request that cannot be encoded or that the socket refuses is logged as
 * there and marked; the others leave all the same.  Returns how many
 * left. */
int qd_setup_proto_req_send_many(qd_setup_outgoing *outgoing, int count);

/* Where an answer came from: see qd_setup_proto_rsp_recv_from below. */
/* qd_setup_proto_rsp_recv, and when arrival is given it is filled for the
 * datagram received (cleared first; left clear when nothing arrived).
 * The arrival interface is known because init asks the socket for
 * IP_PKTINFO; qd_setup_proto_rsp_recv is this call without arrival. */
SetupMessage *qd_setup_proto_rsp_recv_from(int32_t timeout_us, int *timed_out,
                                           qd_setup_arrival *arrival);

/* qd_setup_proto_rsp_recv_until, and when arrival is given it is filled
 * for the datagram returned (cleared first): the interface it arrived on
 * and its sender. */
SetupMessage *qd_setup_proto_rsp_recv_until_from(int64_t deadline_us,
                                                 int *timed_out,
                                                 qd_setup_arrival *arrival);

/* Fills arrival from a received message header: msg_name (a sockaddr_in)
 * and an IP_PKTINFO control message.  The one place that reads them, for
 * every receive path of the library. */
void qd_setup_proto_arrival_of(const struct msghdr *header,
                               qd_setup_arrival *arrival);

/* ----------------------------------------------------------------------
 * Reception on the wire
 *
 * A host may drop an answer before it reaches port 25832: reverse-path
 * filtering (rp_filter) drops one from an address outside the card's
 * subnet, the routing code drops one from 0.0.0.0 sent to the host's own
 * address (a "martian" source), and a stateful firewall drops one whose
 * source is not the broadcast address the request went to.  DHCP clients
 * meet the same drops and read their answers from a packet socket, below
 * all of that; so does this library when the process may open one (root,
 * or CAP_NET_RAW, at qd_setup_proto_init):
 *
 *   - one AF_PACKET socket per card that is up at init (those a scan uses
 *     by default), each with a classic BPF filter that passes only
 *     unfragmented IPv4 UDP to port 25832, and from the first request on
 *     a TPACKET_V3 ring mapped into the process: QD_SETUP_RING_BYTES once
 *     a scan is sent (room for the answers of a whole /16, 65,534
 *     devices), QD_SETUP_RING_SMALL_BYTES while only single devices are
 *     asked.  The ring is not bounded by net.core.rmem_max as a socket's
 *     queue is, and needs no privilege once the socket is open.
 *   - the UDP socket stays bound (the port stays the tool's alone) and
 *     still reads whatever the kernel delivers to it.
 *   - every receive call of section 2 reads both and returns each answer
 *     once: a datagram that arrives on a ring and on the socket (the usual
 *     case when the host drops nothing) counts at its first arrival; the
 *     other copy is dropped silently.  A ring copy is matched by its
 *     card, sender address and port and its bytes, through a 64-bit hash
 *     of them, keyed with a secret of the process, kept for the rest of
 *     the exchange: 16 bytes per distinct datagram in a table kept a
 *     quarter to half full, 2 MiB set aside when a scan is sent.  The
 *     same bytes on two cards are two answers (two claims of a MAC).
 *     An exchange keeps track of at most 262144 arrivals (a scan) or 4096
 *     (anything else); past that they are returned unmatched and counted
 *     (qd_setup_rx_counts.unmatched).
 *     The socket's copies are read 64 per system call.
 *   - a ring takes only what the host's routing code would: to one of the
 *     host's addresses, the limited broadcast or the card's subnet
 *     broadcast; not from 127.0.0.0/8, a multicast address or the host's
 *     own (0.0.0.0 is taken: devices without an address); no frame of a
 *     VLAN on the card.  The filter is locked (SO_LOCK_FILTER) and the
 *     host's own frames are left out by the kernel.
 *
 * Without the privilege nothing of this exists and the receive calls are
 * what section 2 says.  The counters below tell what was dropped, in
 * either case.
 * ---------------------------------------------------------------------- */

enum {
    QD_SETUP_RING_BYTES = 24 << 20, /* per card, for a scan: 192 blocks
                                       of 128 KiB; an answer of up to 160
                                       bytes of text takes 256 bytes */
    QD_SETUP_RING_SMALL_BYTES = 1 << 20, /* per card, for the exchanges
                                       with one device (query, setup, a
                                       discovery to one MAC) */
    QD_SETUP_RING_SMALL_ANSWERS = QD_SETUP_RING_SMALL_BYTES / 256 /* the
                                       answers it holds */
};

/* The Ethernet, IPv4 and UDP headers around one datagram, as
 * qd_setup_proto_frame_parse reads them and qd_setup_proto_frame_build
 * writes them.  Addresses in network order, ports in host order. */
typedef struct qd_setup_frame {
    uint8_t dst_mac[6];
    uint8_t src_mac[6];
    struct in_addr src;
    struct in_addr dst;
    uint16_t src_port;
    uint16_t dst_port;
    const uint8_t *payload;     /* the UDP payload (the setup datagram) */
    size_t length;              /* its bytes */
} qd_setup_frame;

enum {
    /* The UDP checksum is still to be filled in by the card: a frame sent
     * by this host itself or by a namespace beside it over a veth pair
     * (a packet socket reports it as TP_STATUS_CSUMNOTREADY).  Its
     * checksum field holds only the pseudo-header's sum. */
    QD_SETUP_FRAME_SUM_PENDING = 1
};

/* Reads length bytes of an Ethernet frame carrying IPv4 and UDP.  Checks:
 * ethertype IPv4, IP version 4, header length at least 20 and inside the
 * frame, total length covering the IP and UDP headers and not beyond the
 * frame (Ethernet padding after it is ignored), no fragment (MF clear,
 * offset 0), protocol UDP, the IP header checksum, a UDP length from 8 up
 * to the IP payload, and the UDP checksum unless it is 0 (none sent) or
 * flags hold QD_SETUP_FRAME_SUM_PENDING.  Does not look at the ports or
 * the payload.
 *
 * Returns 0 with *out filled (payload points into frame), or -1 for any
 * failed check or a NULL argument (*out then unspecified). */
int qd_setup_proto_frame_parse(const void *frame, size_t length,
                               unsigned flags, qd_setup_frame *out);

/* Writes the frame of *frame (all fields read; payload may be NULL when
 * length is 0) into out: Ethernet header, a 20-byte IPv4 header with TTL
 * 64 and its checksum, UDP header with its checksum.  Returns the frame's
 * length, or 0 when it does not fit into room bytes or an argument is
 * NULL. */
size_t qd_setup_proto_frame_build(uint8_t *out, size_t room,
                                  const qd_setup_frame *frame);

/* The number of cards whose answers this process reads on the wire (from
 * its first request on): 0 when it could not open a packet socket at init
 * (no privilege) or has no card; the receive calls then use the UDP socket
 * alone. */
int qd_setup_proto_wire_cards(void);

/* What the receive path has counted since qd_setup_proto_init.  All
 * counts only grow; take the difference around a scan. */
typedef struct qd_setup_rx_counts {
    uint64_t socket_overflow;   /* datagrams the UDP socket's queue had no
                                   room for (SO_RXQ_OVFL, the kernel's own
                                   count; brought up to date on each read
                                   and by this call) */
    uint64_t ring_drops;        /* frames the rings had no room for
                                   (PACKET_STATISTICS) */
    uint64_t wire_answers;      /* valid frames taken from the rings */
    uint64_t socket_answers;    /* datagrams taken from the UDP socket */
    uint64_t unmatched;         /* arrivals past what an exchange keeps
                                   track of (a flood): delivered without
                                   the duplicate check, so a copy may come
                                   twice, and missing from
                                   qd_setup_proto_wire_only's list; each
                                   counted once, by its ring copy */
} qd_setup_rx_counts;

/* Fills *counts (no-op for NULL).  Also empties the UDP socket's queue
 * into the duplicate check when the rings are in use, so that the list of
 * qd_setup_proto_wire_only is complete; an answer found there that no
 * ring saw is lost to the caller (call this after the receiving). */
void qd_setup_proto_rx_counts(qd_setup_rx_counts *counts);

/* An answer that arrived on a ring but not (yet) on the UDP socket. */
typedef struct qd_setup_wire_only {
    uint8_t mac[6];             /* the MAC inside the datagram */
    uint32_t seq;               /* its sequence number */
    qd_setup_arrival arrival;   /* card, sender address and port */
    uint8_t src_mac[6];         /* the frame's source MAC */
    struct in_addr dst;         /* the IP destination it was sent to */
} qd_setup_wire_only;

/* The answers the rings delivered since the last request was sent whose
 * copy never reached the UDP socket - what the host dropped - up to max,
 * in arrival order, into out; call qd_setup_proto_rx_counts first so the
 * socket's queue is read.  Returns how many there are in all (may be
 * above max), 0 without rings. */
int qd_setup_proto_wire_only(qd_setup_wire_only *out, int max);

/* Writes the UDP socket's inode number into *inode: what /proc/net/udp
 * and /proc/PID/fd show for it.  0, or -1 before init. */
int qd_setup_proto_socket_inode(unsigned long *inode);

/* ----------------------------------------------------------------------
 * Who answered on the wire
 *
 * With the packet sockets open, every answer a ring takes (or, while
 * listening, the listening socket; or one device's packet socket) is
 * noted by the MAC inside the
 * datagram: the frame's Ethernet source and the card, each distinct pair
 * once, until the next scan starts afresh.  These are facts, not a
 * choice: which station may receive a request with a password is the
 * application's decision; the library sends a frame to an Ethernet
 * address only when asked (qd_setup_outgoing.to_eth).  An answer that
 * came through the UDP socket alone (loopback, a local process) is never
 * noted, nor is a frame on the loopback card.
 * ---------------------------------------------------------------------- */

/* One station heard answering in a MAC's name. */
typedef struct qd_setup_source {
    unsigned ifindex;           /* the card */
    uint8_t eth[6];             /* the frame's Ethernet source */
} qd_setup_source;

enum {
    QD_SETUP_SOURCES_KEPT = 4,  /* sources kept per MAC; more are counted */
    QD_SETUP_HEARD_MAX = 2 * 65536 /* MACs noted at most (a /16 and more);
                                   past it a new MAC is not noted, so
                                   there is no station to send it a frame
                                   to: the library sends none by itself,
                                   and a request with a password for it
                                   is not sent at all (the application
                                   says heard_table_full) */
};

/* The sources heard for mac: up to max into out (may be NULL), the
 * number of distinct ones as result (may be above max, and above
 * QD_SETUP_SOURCES_KEPT: counted, not kept).  Reads what the listening
 * socket holds first while listening.  *table_full (may be NULL) is set
 * to 1 when mac is not noted and the notes are full (a flood of made-up
 * MACs): it may have been heard all the same; else 0. */
int qd_setup_proto_heard(const uint8_t mac[6], qd_setup_source *out,
                         int max, int *table_full);

/* Whether a frame can be sent on card ifindex (0: on any card): this
 * process has its packet socket and it is an Ethernet card (not
 * loopback).  1 or 0. */
int qd_setup_proto_frame_card(unsigned ifindex);

/* A ring hands its frames over in blocks, up to 64 ms after they came, so
 * an answer often reaches the UDP socket first.  With on 1, until called
 * with 0, a packet socket without a ring notes on every card where each
 * answer came from as it arrives (qd_setup_proto_heard and
 * qd_setup_proto_wait_heard read it first): turned on before the discovery
 * that is to tell who answers for a device, off once that is known.  Off,
 * it reads nothing, under a flood too.  Nothing without packet sockets. */
void qd_setup_proto_listen_heard(int on);

/* Waits until mac has been heard on the wire (on ifindex; 0: on any card)
 * or deadline_us (qd_setup_proto_deadline's clock) passes, reading and
 * dropping whatever arrives meanwhile: call it between exchanges, after
 * the answer that was wanted.  1 when heard, 0 when not (then also at
 * once without packet sockets). */
int qd_setup_proto_wait_heard(const uint8_t mac[6], unsigned ifindex,
                              int64_t deadline_us);

/* 1 when qd_setup_proto_init found port 25832 taken (EADDRINUSE: the
 * window or another run holds it) and this run went on without it, as it
 * does when it has a packet socket: every request then leaves as a frame
 * from port 25832 through the packet sockets (a broadcast on every card,
 * or on the one named) and every answer comes off the rings, each run
 * picking its own by sequence number and MAC; the holder keeps getting
 * whatever reaches the port.  qd_setup_proto_socket_inode then fails and
 * qd_setup_proto_wire_only lists nothing.  0 otherwise. */
int qd_setup_proto_portless(void);

/* How one request left (qd_setup_outgoing.left_as). */
enum {
    QD_SETUP_SENT_NOTHING = 0,
    QD_SETUP_SENT_BROADCAST = 1,
    QD_SETUP_SENT_UNICAST = 2
};

/* ======================================================================
 * 3. USB transport (SCSI generic)
 *
 * A USB setup device shows up as a SCSI disc whose model string begins
 * with "Virtual Disc" or "KMX9 VDrive".  Datagrams travel in SG_IO calls
 * on its /dev/sg node: CDB c0 00 00 00 00 00 writes the request (2 s),
 * CDB c1 00 00 00 00 00 reads up to 1432 answer bytes (2 s).  Nothing in
 * this section prints anything.
 * ====================================================================== */

/* The /dev/sg paths of the attached setup devices, from the first source
 * that can be read: /sys/class/scsi_generic/<N>/device/model (entries in
 * alphasort order, so sg10 before sg2), else /proc/scsi/sg/device_strs
 * (record k is /dev/sgk), else an INQUIRY (12 00 00 00 60 00, 96 bytes,
 * 500 ms) to every /dev/sg* node.  A readable source that finds nothing
 * gives an empty list.
 *
 * Returns a new pointer vector of heap texts (released with the vector:
 * qd_vector_delete), or NULL when no source can be read or memory runs
 * out. */
qd_vector *scan_usb_devices(void);

/* True when model begins with "Virtual Disc" or "KMX9 VDrive" (case
 * matters; whatever follows - SCSI blank padding, a newline - is
 * ignored).  NULL is false. */
bool is_setup_device_model(const char *model);

/* scandir filter: non-zero when the entry's name scans as "sg%d" (sg0,
 * sg15, also sg1a; not sg, sgx). */
int sg_name_filter(const struct dirent *entry);

/* True when the node behind fd (open; the caller keeps it) answers the
 * standard INQUIRY (12 00 00 00 60 00, 96 bytes, 500 ms) in full, with
 * status GOOD, and names a setup device model - the test the /dev probe
 * of scan_usb_devices makes.  Only reads: safe to ask any node before
 * writing to it. */
bool usb_is_setup_device(int fd);

/* One exchange on an open sg node (fd, read-write; the caller keeps it):
 * writes the encoded request (result not examined: a failed write shows
 * as a silent device), then reads up to tries times (none when tries <= 0)
 * with a one-second pause after each read that brought no answer: one
 * that moved no data, or whose command failed (SCSI status other than
 * GOOD, a host or driver error) whatever data it reports.  The first good
 * read that moves data ends the exchange: the bytes it transferred
 * (1432 - resid) are parsed as a response - fewer than the 16 header bytes
 * are none; the answer buffer is cleared before each read, so a text
 * without its NUL ends at the transferred bytes.  The sequence number is
 * not compared.
 *
 * Returns a new response (qd_setup_proto_rsp_free), or NULL when the
 * request cannot be encoded, memory runs out, a read ioctl fails, the
 * answer is not a setup datagram, or no try brings an answer. */
SetupMessage *usb_exchange(int fd, SetupMessage *request, int tries);

#ifdef __cplusplus
}
#endif

#endif /* QD_SETUP_PROTO_H */
