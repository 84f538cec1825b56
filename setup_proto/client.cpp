// client.cpp - the UDP transport and the library's process-wide set-up.
//
// One socket, bound to port 25832 on every interface, sends each request as
// a broadcast to port 25833 and receives every answer.  Devices are picked
// by the MAC address inside the datagram, so a device whose IP settings are
// still wrong (or absent) answers all the same, and the answer is taken from
// whatever address it comes from.

#include "qd_setup_proto.h"

#include "qd_intl.h"
#include "cards.h"
#include "wire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

extern "C" {
int qd_setup_proto_errno_base = 0;
}

namespace {

int g_socket = -1;
bool g_initialised = false;
// The receive timeout rsp_recv last set, for the wire path, which waits
// in poll rather than in a receive (0: none, wait without limit).
int32_t g_recv_timeout_us = 0;
// The request last sent, by its header: the copies of one scan request
// that leave on several cards are one exchange for the duplicate check.
uint8_t g_last_sent[QD_SETUP_HEADER_LEN];
qd_module_state g_module_state;
// Port 25832 held by another run, and this one going on without it: every
// request leaves through the packet sockets, every answer comes off the
// rings.
bool g_portless = false;

const char *const k_error_texts[] = {
    "An unknown error occurred.",
    "Permission denied.",
    "Authentication failed.",
    "An parameter error occurred.",
};
const int k_error_count = sizeof k_error_texts / sizeof k_error_texts[0];

// Room for the control messages of one datagram: its IP_PKTINFO and the
// socket's drop count (SO_RXQ_OVFL).
const size_t k_pktinfo_room = qd_wire::DatagramBatch::k_control_room;
// The msghdr of one datagram received into buffer (a longer one is cut to
// it), with room for its sender and its IP_PKTINFO.  It points into
// itself, so it stays where it was made.
struct OneDatagram {
    struct sockaddr_in sender;
    struct iovec part;
    alignas(struct cmsghdr) unsigned char control[k_pktinfo_room];
    struct msghdr header;

    explicit OneDatagram(uint8_t *buffer)
    {
        memset(&sender, 0, sizeof sender);
        part = {buffer, QD_SETUP_DATAGRAM_MAX};
        memset(&header, 0, sizeof header);
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    OneDatagram(const OneDatagram &) = delete;
    OneDatagram &operator=(const OneDatagram &) = delete;
};

// Datagrams a batched receive takes from the queue in one system call,
// set up once and reused by every scan and batch.
qd_wire::DatagramBatch g_batch;
constexpr unsigned k_batch = qd_wire::DatagramBatch::k_size;

// Requests sent in one sendmmsg, each to the devices' port by broadcast,
// with an IP_PKTINFO naming its interface when it has one: the interface
// index picks the way out, and the kernel then takes the interface's own
// address as source, so the broadcast leaves there even with no route at
// all.  Set up once, like the receive batch.
constexpr unsigned k_send_batch = 64;
struct OutgoingBatch {
    uint8_t bytes[k_send_batch][QD_SETUP_DATAGRAM_MAX];
    struct iovec parts[k_send_batch];
    struct sockaddr_in device;
    alignas(struct cmsghdr) unsigned char
        controls[k_send_batch][CMSG_SPACE(sizeof(struct in_pktinfo))];
    struct mmsghdr messages[k_send_batch];

    // Message i: length bytes of bytes[i], out of ifindex (0: the routing
    // table's choice).
    void address(unsigned i, size_t length, unsigned ifindex)
    {
        memset(&device, 0, sizeof device);
        device.sin_family = AF_INET;
        device.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        device.sin_port = htons(QD_SETUP_DEVICE_PORT);
        parts[i] = {bytes[i], length};
        memset(&messages[i], 0, sizeof messages[i]);
        struct msghdr &h = messages[i].msg_hdr;
        h.msg_name = &device;
        h.msg_namelen = sizeof device;
        h.msg_iov = &parts[i];
        h.msg_iovlen = 1;
        if (ifindex == 0)
            return;
        memset(controls[i], 0, sizeof controls[i]);
        h.msg_control = controls[i];
        h.msg_controllen = sizeof controls[i];
        struct cmsghdr *c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo info;
        memset(&info, 0, sizeof info);
        info.ipi_ifindex = static_cast<int>(ifindex);
        memcpy(CMSG_DATA(c), &info, sizeof info);
    }
};
OutgoingBatch g_outgoing;

// An error line with the system error text appended.
#define PROTO_ERR(...) QD_LOG(QD_MOD_SETUP_PROTO, QD_LOG_ERR, 1, __VA_ARGS__)

int wire_receive(int64_t deadline_us, bool wait, uint8_t *buffer,
                 size_t *length, qd_setup_arrival *arrival);

// The batched receives (hdr_recv_until, rsp_recv_many_until): waits for
// the first datagram until deadline_us, then takes what else is there
// without waiting, up to batch datagrams in all.  take(datagram, length,
// arrival, slot) keeps the datagram in the slot-th place of the caller's
// results and says true, or drops it (broken, not what the caller reads)
// and says false; a batch of nothing but dropped datagrams only waits on.
// The count taken, 0 when the deadline passed, -1 on failure or when
// there is nowhere to put them (no results, max below 1).
template <typename Take>
int receive_batch(int64_t deadline_us, const void *results, int max,
                  int *timed_out, Take take)
{
    if (timed_out)
        *timed_out = 0;
    if (!results || max < 1)
        return -1;
    unsigned batch = unsigned(max) < k_batch ? unsigned(max) : k_batch;
    if (qd_wire::active()) {
        for (;;) {
            int count = 0;
            for (unsigned taken = 0; taken < batch; taken++) {
                uint8_t *datagram = g_batch.bytes[count];
                size_t length = 0;
                qd_setup_arrival from;
                int got = wire_receive(deadline_us, taken == 0, datagram,
                                       &length, &from);
                if (got < 0)
                    return count > 0 ? count : -1;
                if (got == 0) {
                    if (taken == 0) {
                        if (timed_out)
                            *timed_out = 1;
                        return 0;
                    }
                    break;
                }
                if (take(datagram, length, from, count))
                    count++;
            }
            if (count > 0)
                return count;
        }
    }
    // The wait is rsp_recv_until's; only the reading differs.
    for (;;) {
        int64_t left_us = deadline_us - qd_setup_proto_deadline(0);
        if (left_us <= 0) {
            if (timed_out)
                *timed_out = 1;
            return 0;
        }
        struct pollfd ready = {g_socket, POLLIN, 0};
        int waited = poll(&ready, 1, int((left_us + 999) / 1000));
        if (waited < 0 && errno != EINTR) {
            PROTO_ERR("poll() failed");
            return -1;
        }
        if (waited <= 0)
            continue;
        int received = g_batch.receive(g_socket, batch);
        if (received < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            PROTO_ERR("recvfrom() failed");
            return -1;
        }
        int count = 0;
        for (int i = 0; i < received; i++) {
            qd_setup_arrival from;
            qd_setup_proto_arrival_of(&g_batch.messages[i].msg_hdr, &from);
            if (take(g_batch.bytes[i], size_t(g_batch.messages[i].msg_len),
                     from, count))
                count++;
        }
        if (count > 0)
            return count;
    }
}

// The start of a single receive: nothing timed out and no arrival known
// yet; the buffer for the datagram, or nullptr when memory runs out.
uint8_t *start_receive(int *timed_out, qd_setup_arrival *arrival)
{
    if (timed_out)
        *timed_out = 0;
    if (arrival)
        memset(arrival, 0, sizeof *arrival);
    return static_cast<uint8_t *>(malloc(QD_SETUP_DATAGRAM_MAX));
}

// A request with a header other than the last one's starts an exchange.
void note_exchange(const uint8_t *datagram)
{
    if (memcmp(g_last_sent, datagram, QD_SETUP_HEADER_LEN) == 0)
        return;
    memcpy(g_last_sent, datagram, QD_SETUP_HEADER_LEN);
    qd_wire::on_send(g_socket);
    qd_wire::prepare(datagram[QD_SETUP_OFF_CODE] == QD_SETUP_REQ_DISCOVER &&
                     memcmp(datagram + QD_SETUP_OFF_MAC, qd_setup_proto_everyone,
                            6) == 0);
}

// Whether a run whose bind found the port taken (why) goes on without
// it: with a packet socket on a card it sends from port 25832 through it
// and reads its answers off its own ring, by its own sequence numbers,
// while the holder (the window, another run) keeps the port.
bool go_on_without_port(int why)
{
    return why == EADDRINUSE && qd_wire::can_send(0);
}

// Without the port: the request as one frame per card (ifindex 0: every
// card with a packet socket) to everyone.  0, or -1 when none left.
int send_portless(const uint8_t *datagram, int length, unsigned ifindex)
{
    int sent = qd_wire::send_broadcast(datagram, size_t(length), ifindex);
    if (sent == -1)
        PROTO_ERR("sendto() failed");
    return sent > 0 ? 0 : -1;
}

// A request the caller addressed to one Ethernet address leaves as one
// frame to it on its card, and nothing else: 1 when it left, -1 when not
// (logged).  Never a broadcast in its place: whoever asked for the frame
// did so because the request must reach that station alone.
int send_addressed(const qd_setup_outgoing &o, const uint8_t *datagram,
                   int length)
{
    if (qd_wire::send_to(datagram, size_t(length), o.to_eth, o.ifindex) > 0)
        return 1;
    PROTO_ERR("sendto() failed");
    return -1;
}

// Wire path of the receives: the next datagram from a ring or the socket
// into buffer, logged like the socket's own failures.  1, 0 (deadline
// passed, or nothing there when wait is false) or -1.
int wire_receive(int64_t deadline_us, bool wait, uint8_t *buffer,
                 size_t *length, qd_setup_arrival *arrival)
{
    int got = qd_wire::next(g_socket, deadline_us, wait, buffer, length,
                            arrival);
    if (got == -1)
        PROTO_ERR("poll() failed");
    else if (got < 0)
        PROTO_ERR("recvfrom() failed");
    return got < 0 ? -1 : got;
}

} // namespace

extern "C" {

void qd_setup_proto_need(int need)
{
    qd_wire::plan(need == QD_SETUP_NEED_ONE_DEVICE);
}

int qd_setup_proto_init(void)
{
    if (g_initialised)
        return 0;
    qd_setup_proto_errno_register();

    // A socket left over from a failed attempt would otherwise leak when
    // its number is overwritten below.
    if (g_socket != -1) {
        close(g_socket);
        g_socket = -1;
    }
    g_socket = socket(PF_INET, SOCK_DGRAM, 0);
    if (g_socket < 0) {
        PROTO_ERR("socket(PF_INET) failed");
        return -1;
    }
    int on = 1;
    if (setsockopt(g_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        PROTO_ERR("setsockopt(SO_BROADCAST) failed");
        return -1;
    }
    // Every device on the subnet answers a scan at the same moment.  A
    // receive queue of the kernel's default size (net.core.rmem_default,
    // about 200 KiB) holds a few hundred answers; the kernel drops the rest
    // before the scan can read them.  Ask for room for thousands.  With
    // CAP_NET_ADMIN, SO_RCVBUFFORCE gets it whatever net.core.rmem_max
    // says (about 200 KiB on a stock system); otherwise SO_RCVBUF gets at
    // most rmem_max.  A smaller queue still works, so a refusal is no
    // reason to fail.
    int queue_bytes = 4 << 20;
    if (setsockopt(g_socket, SOL_SOCKET, SO_RCVBUFFORCE, &queue_bytes,
                   sizeof queue_bytes) != 0)
        setsockopt(g_socket, SOL_SOCKET, SO_RCVBUF, &queue_bytes,
                   sizeof queue_bytes);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(QD_SETUP_CLIENT_PORT);
    // No SO_REUSEADDR: a second tool on the same port would steal answers,
    // so a taken port is an error the user must see - unless this run can
    // do without it.
    g_portless = false;
    if (bind(g_socket, reinterpret_cast<struct sockaddr *>(&local),
             sizeof local) != 0) {
        int why = errno;
        if (why == EADDRINUSE)
            qd_wire::open_cards();
        if (!go_on_without_port(why)) {
            qd_wire::close_cards();
            qd_cards::release();    // as it was before the look at the cards
            errno = why;
            PROTO_ERR("bind() failed");
            return -1;
        }
        close(g_socket);
        g_socket = -1;
        g_portless = true;
        g_recv_timeout_us = 0;
        memset(g_last_sent, 0, sizeof g_last_sent);
        g_initialised = true;
        return 0;
    }
    // Each answer's arrival interface comes with it, so that a device found
    // by a scan is asked again by the interface it answered on.  Without it
    // answers still arrive, only unattributed: no reason to fail.
    setsockopt(g_socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // The kernel's count of datagrams the queue had no room for comes with
    // each datagram: a scan can say that answers were lost.
    setsockopt(g_socket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // Where the process may, answers are also read on the wire, below the
    // host's filters; without the privilege this opens nothing.
    qd_wire::open_cards();
    g_recv_timeout_us = 0;
    memset(g_last_sent, 0, sizeof g_last_sent);
    g_initialised = true;
    return 0;
}

void qd_setup_proto_cleanup(void)
{
    g_portless = false;
    qd_wire::close_cards();
    qd_cards::release();
    if (g_socket != -1) {
        close(g_socket);
        g_socket = -1;
    }
    qd_setup_proto_errno_unregister();
    g_initialised = false;
}

int qd_setup_proto_req_send(SetupMessage *request)
{
    return qd_setup_proto_req_send_if(request, 0);
}

SetupMessage *qd_setup_proto_rsp_recv(int32_t timeout_us, int *timed_out)
{
    return qd_setup_proto_rsp_recv_from(timeout_us, timed_out, nullptr);
}

SetupMessage *qd_setup_proto_rsp_recv_from(int32_t timeout_us, int *timed_out,
                                           qd_setup_arrival *arrival)
{
    uint8_t *buffer = start_receive(timed_out, arrival);
    if (!buffer)
        return nullptr;

    if (timeout_us >= 1 && g_portless) {
        g_recv_timeout_us = timeout_us;
    } else if (timeout_us >= 1) {
        struct timeval limit;
        limit.tv_sec = timeout_us / 1000000;
        limit.tv_usec = timeout_us % 1000000;
        if (setsockopt(g_socket, SOL_SOCKET, SO_RCVTIMEO, &limit,
                       sizeof limit) != 0)
            PROTO_ERR("setsockopt(SO_RCVTIMEO) failed");
        else
            g_recv_timeout_us = timeout_us;
    }

    SetupMessage *response = nullptr;
    if (qd_wire::active()) {
        // The same outcome as the receive below: a timeout sets the flag
        // (or is logged without one), a datagram is parsed, whatever it is.
        int64_t deadline = g_recv_timeout_us > 0
                               ? qd_setup_proto_deadline(g_recv_timeout_us)
                               : -1;
        size_t length = 0;
        qd_setup_arrival from;
        int got = wire_receive(deadline, true, buffer, &length, &from);
        if (got == 0) {
            if (timed_out)
                *timed_out = 1;
            else {
                errno = EAGAIN;
                PROTO_ERR("recvfrom() failed");
            }
        } else if (got > 0) {
            if (arrival)
                *arrival = from;
            response = qd_setup_proto_rsp_parse(buffer, length);
        }
        free(buffer);
        return response;
    }
    // A longer datagram is cut to the buffer: its first 1432 bytes count.
    OneDatagram datagram(buffer);
    ssize_t received = recvmsg(g_socket, &datagram.header, 0);
    if (received < 0) {
        if (errno == EAGAIN && timed_out)
            *timed_out = 1;
        else
            PROTO_ERR("recvfrom() failed");
    } else {
        if (arrival)
            qd_setup_proto_arrival_of(&datagram.header, arrival);
        response = qd_setup_proto_rsp_parse(buffer, (size_t)received);
    }
    free(buffer);
    return response;
}

void qd_setup_proto_arrival_of(const struct msghdr *header,
                               qd_setup_arrival *arrival)
{
    memset(arrival, 0, sizeof *arrival);
    if (header->msg_name && header->msg_namelen >= sizeof(sockaddr_in)) {
        const sockaddr_in *from =
            static_cast<const sockaddr_in *>(header->msg_name);
        if (from->sin_family == AF_INET) {
            arrival->sender = from->sin_addr;
            arrival->sender_port = ntohs(from->sin_port);
        }
    }
    // msghdr's control fields are not const, but reading them changes
    // nothing.
    struct msghdr *walk = const_cast<struct msghdr *>(header);
    for (struct cmsghdr *c = CMSG_FIRSTHDR(walk); c; c = CMSG_NXTHDR(walk, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            arrival->ifindex = static_cast<unsigned>(info.ipi_ifindex);
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t dropped;
            memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
            qd_wire::note_socket_overflow(dropped);
        }
    }
}

int qd_setup_proto_req_send_if(SetupMessage *request, unsigned ifindex)
{
    if (!request)
        return -1;
    qd_setup_outgoing one = {request, ifindex, -1, nullptr, QD_SETUP_SENT_NOTHING};
    qd_setup_proto_req_send_many(&one, 1);
    return one.sent;
}

int qd_setup_proto_req_send_many(qd_setup_outgoing *outgoing, int count)
{
    if (!outgoing || count < 1)
        return 0;
    int left = 0;
    bool started = false;
    for (int first = 0; first < count; first += int(k_send_batch)) {
        unsigned n = unsigned(std::min<int>(count - first, int(k_send_batch)));
        // The batch's messages in the order given; those that cannot be
        // encoded are left out of the system call.
        unsigned ready = 0;
        int which[k_send_batch];
        for (unsigned i = 0; i < n; i++) {
            qd_setup_outgoing &o = outgoing[first + int(i)];
            o.sent = -1;
            o.left_as = QD_SETUP_SENT_NOTHING;
            if (!o.request)
                continue;
            int length = qd_setup_proto_encode(o.request, g_outgoing.bytes[ready]);
            if (length < 0)
                continue;   // the serializer has said why
            if (!started) {
                note_exchange(g_outgoing.bytes[ready]);
                started = true;
            }
            // A frame to one station, or, without the port, every request
            // through the packet sockets: not in the batch.
            int way = 0;
            if (o.to_eth)
                way = send_addressed(o, g_outgoing.bytes[ready], length);
            else if (g_portless)
                way = send_portless(g_outgoing.bytes[ready], length, o.ifindex) == 0
                          ? 1 : -1;
            if (way != 0) {
                if (way > 0) {
                    o.sent = 0;
                    o.left_as = o.to_eth ? QD_SETUP_SENT_UNICAST
                                         : QD_SETUP_SENT_BROADCAST;
                    left++;
                }
                continue;
            }
            g_outgoing.address(ready, size_t(length), o.ifindex);
            which[ready++] = first + int(i);
        }
        unsigned done = 0;
        while (done < ready) {
            int got = sendmmsg(g_socket, g_outgoing.messages + done,
                               ready - done, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // The one at done was refused: said, and the rest go on.
                PROTO_ERR("sendto() failed");
                done++;
                continue;
            }
            for (int i = 0; i < got; i++) {
                outgoing[which[done + unsigned(i)]].sent = 0;
                outgoing[which[done + unsigned(i)]].left_as = QD_SETUP_SENT_BROADCAST;
            }
            left += got;
            done += unsigned(got);
        }
    }
    return left;
}

int64_t qd_setup_proto_deadline(int64_t after_us)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000 + after_us;
}

SetupMessage *qd_setup_proto_rsp_recv_until(int64_t deadline_us,
                                            int *timed_out)
{
    return qd_setup_proto_rsp_recv_until_from(deadline_us, timed_out, nullptr);
}

SetupMessage *qd_setup_proto_rsp_recv_until_from(int64_t deadline_us,
                                                 int *timed_out,
                                                 qd_setup_arrival *arrival)
{
    uint8_t *buffer = start_receive(timed_out, arrival);
    if (!buffer)
        return nullptr;

    // Whatever arrives, and whatever interrupts us, the wait ends at the
    // deadline: a datagram that is no setup datagram, or a signal (a stop
    // and continue included), only costs the time it took.
    SetupMessage *response = nullptr;
    while (qd_wire::active()) {
        size_t length = 0;
        qd_setup_arrival from;
        int got = wire_receive(deadline_us, true, buffer, &length, &from);
        if (got <= 0) {
            if (got == 0 && timed_out)
                *timed_out = 1;
            free(buffer);
            return nullptr;
        }
        response = qd_setup_proto_rsp_parse(buffer, length);
        if (response) {
            if (arrival)
                *arrival = from;
            free(buffer);
            return response;
        }
    }
    for (;;) {
        int64_t left_us = deadline_us - qd_setup_proto_deadline(0);
        if (left_us <= 0) {
            if (timed_out)
                *timed_out = 1;
            break;
        }
        struct pollfd ready = {g_socket, POLLIN, 0};
        int waited = poll(&ready, 1, int((left_us + 999) / 1000));
        if (waited < 0 && errno != EINTR) {
            PROTO_ERR("poll() failed");
            break;
        }
        if (waited <= 0)
            continue;
        OneDatagram datagram(buffer);
        ssize_t received = recvmsg(g_socket, &datagram.header, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            PROTO_ERR("recvfrom() failed");
            break;
        }
        response = qd_setup_proto_rsp_parse(buffer, size_t(received));
        if (response) {
            if (arrival)
                qd_setup_proto_arrival_of(&datagram.header, arrival);
            break;
        }
    }
    free(buffer);
    return response;
}

int qd_setup_proto_hdr_recv_until(int64_t deadline_us,
                                  qd_setup_header *headers, int max,
                                  int *timed_out)
{
    return receive_batch(
        deadline_us, headers, max, timed_out,
        [headers](uint8_t *datagram, size_t length,
                  const qd_setup_arrival &from, int slot) {
            if (qd_setup_proto_rsp_header(datagram, length, &headers[slot])) {
                headers[slot].arrival = from;
                return true;
            }
            // Dropped; the full parse says why, in the same words as
            // rsp_recv_until's.
            qd_setup_proto_rsp_free(qd_setup_proto_rsp_parse(datagram, length));
            return false;
        });
}

int qd_setup_proto_rsp_recv_many_until(int64_t deadline_us,
                                       SetupMessage **responses,
                                       qd_setup_arrival *arrivals, int max,
                                       int *timed_out)
{
    return receive_batch(
        deadline_us, responses, max, timed_out,
        [responses, arrivals](uint8_t *datagram, size_t length,
                              const qd_setup_arrival &from, int slot) {
            responses[slot] = qd_setup_proto_rsp_parse(datagram, length);
            if (!responses[slot])
                return false;
            if (arrivals)
                arrivals[slot] = from;
            return true;
        });
}

int qd_setup_proto_errno_register(void)
{
    if (qd_setup_proto_errno_base > 0)
        return qd_setup_proto_errno_base;
    int first = qd_register_errnos(k_error_count, qd_setup_proto_strerror);
    // A full registry leaves the base at 0 rather than storing -1, so that
    // no later code turns a device code into a negative (system) number.
    if (first > 0)
        qd_setup_proto_errno_base = first;
    return first;
}

void qd_setup_proto_errno_unregister(void)
{
    if (qd_setup_proto_errno_base > 0) {
        qd_unregister_errnos(qd_setup_proto_errno_base);
        qd_setup_proto_errno_base = 0;
    }
}

const char *qd_setup_proto_strerror(int number)
{
    int offset = number - qd_setup_proto_errno_base;
    if (qd_setup_proto_errno_base <= 0 || offset < 0 ||
        offset >= k_error_count)
        return "Unknown Error";
    return k_error_texts[offset];
}

int qd_setup_proto_register_deps(qd_module_register_fn callback)
{
    static const qd_module_entry_fn deps[] = {
        qd_base_register_deps,
        qd_intl_register_deps,
        nullptr,
    };
    return qd_module_register(&g_module_state, "libqd_setup_proto", deps,
                              callback);
}

} // extern "C"

extern "C" {

int qd_setup_proto_wire_cards(void)
{
    return qd_wire::card_count();
}

void qd_setup_proto_rx_counts(qd_setup_rx_counts *counts)
{
    if (counts)
        qd_wire::counts(g_socket, counts);
}

int qd_setup_proto_wire_only(qd_setup_wire_only *out, int max)
{
    return qd_wire::wire_only(out, max, g_socket >= 0);
}

int qd_setup_proto_portless(void)
{
    return g_portless ? 1 : 0;
}

int qd_setup_proto_frame_card(unsigned ifindex)
{
    return qd_wire::can_send(ifindex) ? 1 : 0;
}

int qd_setup_proto_heard(const uint8_t mac[6], qd_setup_source *out,
                         int max, int *table_full)
{
    if (table_full)
        *table_full = 0;
    if (!mac)
        return 0;
    bool full = false;
    int count = qd_wire::sources(mac, out, max, &full);
    if (table_full)
        *table_full = full ? 1 : 0;
    return count;
}

void qd_setup_proto_listen_heard(int on)
{
    qd_wire::listen(on != 0);
}

int qd_setup_proto_wait_heard(const uint8_t mac[6], unsigned ifindex,
                              int64_t deadline_us)
{
    if (!mac)
        return 0;
    return qd_wire::wait_heard(mac, ifindex, deadline_us) ? 1 : 0;
}

int qd_setup_proto_socket_inode(unsigned long *inode)
{
    struct stat self;
    if (!inode || g_socket < 0 || fstat(g_socket, &self) != 0)
        return -1;
    *inode = static_cast<unsigned long>(self.st_ino);
    return 0;
}

} // extern "C"
