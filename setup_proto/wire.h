// wire.h - the receive path below the host's filters (wire.cpp), as the
// UDP transport (client.cpp) uses it.  Internal to the library; the
// manual is the "Reception on the wire" section of qd_setup_proto.h.
#ifndef QD_SETUP_PROTO_WIRE_H
#define QD_SETUP_PROTO_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "qd_setup_proto.h"

namespace qd_wire {

// Datagrams taken from a UDP socket in one recvmmsg, and their buffers,
// each with room for its sender, its IP_PKTINFO and the socket's drop
// count (SO_RXQ_OVFL), so that every datagram's arrival is known without
// a receive of its own.  A longer datagram is cut to its buffer (msg_len
// is then the buffer's size).  The headers point into the batch itself,
// so it stays where it was made.
struct DatagramBatch {
    static constexpr unsigned k_size = 64;
    static constexpr size_t k_control_room =
        CMSG_SPACE(sizeof(struct in_pktinfo)) + CMSG_SPACE(sizeof(uint32_t));
    uint8_t bytes[k_size][QD_SETUP_DATAGRAM_MAX];
    struct iovec parts[k_size];
    struct sockaddr_in senders[k_size];
    alignas(struct cmsghdr) unsigned char controls[k_size][k_control_room];
    struct mmsghdr messages[k_size];
    unsigned count = 0;     // datagrams in the batch
    unsigned next = 0;      // the first not looked at

    // One recvmmsg of at most max (up to k_size) datagrams from fd,
    // without waiting: recvmmsg's result, which is also count (0 on
    // failure, errno as it left it).
    int receive(int fd, unsigned max);
};

// Opens a ring on every card a scan uses by default.  Quietly opens none
// when the process may not (no CAP_NET_RAW) or a card refuses.
void open_cards(void);
// What open_cards opens from now on: a ring per card (one_device false,
// the default), or a packet socket without a ring per card.
void plan(bool one_device);
// Unmaps and closes every ring; forgets every match.
void close_cards(void);
// True while at least one ring is mapped (from the first exchange on);
// how many cards have a packet socket (the privilege was there at init).
bool active(void);
int card_count(void);
// Before a request leaves that starts an exchange: every card's ring
// mapped, the whole size for a scan, a small one otherwise.
void prepare(bool scan);
// A request is about to leave: answers from now on belong to it.
void on_send(int udp);

// The next datagram from a ring or from the UDP socket udp, each answer
// once.  Waits until deadline_us (qd_setup_proto_deadline's clock; below
// 0: no limit) when wait is true, otherwise takes only what is there.
// Returns 1 with the datagram (cut to QD_SETUP_DATAGRAM_MAX) in buffer,
// its length in *length and, when arrival is given, where it came from;
// 0 when nothing came in time; -1 when poll fails, -2 when the UDP
// socket's receive fails (errno tells why; the caller logs it).
int next(int udp, int64_t deadline_us, bool wait, uint8_t *buffer,
         size_t *length, qd_setup_arrival *arrival);

// The SO_RXQ_OVFL count a datagram of the UDP socket brought.
void note_socket_overflow(uint32_t count);
// The counters of qd_setup_proto_rx_counts.
void counts(int udp, qd_setup_rx_counts *out);
int wire_only(qd_setup_wire_only *out, int max, bool socket);

// The sources heard for mac as qd_setup_proto_heard tells them (full:
// not noted, and the notes are full); while listening, after what the
// listening socket holds is noted.
int sources(const uint8_t mac[6], qd_setup_source *out, int max, bool *full);
// While on, the listening socket (a packet socket without a ring, on
// every card) notes where each answer came from as it arrives, not when
// its ring's block is handed over: for a request that waits on where its
// device is.  Off, it reads nothing.  Nothing with plain sockets (plan):
// they hear each answer as it comes anyway.
void listen(bool on);
// Reads the rings (dropping what they hold: between exchanges) until the
// device mac is heard on ifindex (0: any card) or deadline_us passes.
bool wait_heard(const uint8_t mac[6], unsigned ifindex, int64_t deadline_us);
// Sends length bytes of datagram as one broadcast frame from port 25832
// on card ifindex (0: on every card with a packet socket): how many left,
// -1 when a send failed and none did.
int send_broadcast(const uint8_t *datagram, size_t length, unsigned ifindex);
// Whether a frame can be sent on card ifindex (0: on any): its packet
// socket is open and it is an Ethernet card.
bool can_send(unsigned ifindex);
// Sends length bytes of datagram as one frame to the Ethernet address eth
// on card ifindex (which must have its packet socket): 1 when sent, -1
// when not (errno tells why).
int send_to(const uint8_t *datagram, size_t length, const uint8_t eth[6],
            unsigned ifindex);

} // namespace qd_wire

#endif // QD_SETUP_PROTO_WIRE_H
