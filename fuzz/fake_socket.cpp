// Scripted network for the fuzz targets; see fake_socket.h.

#include "fake_socket.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <deque>
#include <string>

namespace {

// The script is a queue: fake_socket_load() fills it, take() removes the front event, and poll()
// looks at that event without removing it. Code under test and fuzz target share this state
// without a lock.
std::deque<FakeEvent> g_script;
std::vector<std::vector<uint8_t>> g_sent;
// Runs parallel to g_sent: entry i names the interface of datagram i. A send must push to both,
// because fake_socket_password_astray() reads them with one index.
std::vector<unsigned> g_sent_ifindex;
int g_last_error;
unsigned g_last_card;
std::vector<std::array<uint8_t, 6>> g_macs;

// The fake cards: names, addresses and the getifaddrs() list over them.
constexpr unsigned k_card_base = 1000;
constexpr unsigned k_max_cards = 4;
// Zero doubles as the off switch: the interface calls then go to the system.
unsigned g_cards;
char g_card_names[k_max_cards][IF_NAMESIZE];
struct sockaddr_in g_card_addresses[k_max_cards];
struct ifaddrs g_card_list[k_max_cards];

const int k_errors[] = {EAGAIN, EINTR, ECONNREFUSED, ENOMEM, EBADF};

// RTLD_NEXT finds the next definition after this one in the search order, the system's. Calling
// poll() or recv() by name from its own wrapper would recurse without end.
template <typename Fn>
Fn real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Takes the front event with recv()'s conventions: -1 with errno, or the number of bytes copied. A
// datagram longer than the buffer is cut and its rest is lost, since the event has already left
// the script.
ssize_t take(void *buffer, size_t size)
{
    if (g_script.empty()) {
        errno = EAGAIN;
        return -1;
    }
    FakeEvent event = std::move(g_script.front());
    g_script.pop_front();
    // Recorded before the failure branch, so that fake_socket_last_error() sees failures and a
    // later datagram sets it back to 0.
    g_last_error = event.error;
    g_last_card = event.card;
    if (event.error) {
        errno = event.error;
        return -1;
    }
    // Stamping waits until the event is taken, because the request it must match is sent only
    // after the script was loaded.
    if (!g_sent.empty()) {
        const std::vector<uint8_t> &last = g_sent.back();
        // The sizes are the ends of the copied fields: 5 + 6 = 11 for the MAC, 12 + 4 = 16 for the
        // sequence number. A shorter datagram on either side leaves the event's own bytes in
        // place.
        if (event.stamp_mac && event.bytes.size() >= 11 && last.size() >= 11)
            memcpy(&event.bytes[5], &last[5], 6);
        if (event.stamp_seq && event.bytes.size() >= 16 && last.size() >= 16)
            memcpy(&event.bytes[12], &last[12], 4);
    }
    // Comes after stamp_mac, so a picked address wins when both are set. The index wraps: with
    // four addresses, pick 5 gives address 1.
    if (event.pick_mac >= 0 && !g_macs.empty() && event.bytes.size() >= 11)
        memcpy(&event.bytes[5], g_macs[size_t(event.pick_mac) % g_macs.size()].data(), 6);
    size_t n = event.bytes.size() < size ? event.bytes.size() : size;
    // An empty datagram or a zero-size buffer skips the copy; recvmsg() without an iovec passes a
    // null buffer here.
    if (n)
        memcpy(buffer, event.bytes.data(), n);
    return static_cast<ssize_t>(n);
}

// The arrival card of the last datagram taken, as IP_PKTINFO tells it.
void fill_control(struct msghdr *message)
{
    // msg_controllen carries the caller's room in and the used length out. It is zeroed first, so
    // that each early return reports no control data.
    size_t room = message->msg_controllen;
    message->msg_controllen = 0;
    if (g_last_card == 0 || !message->msg_control ||
        room < CMSG_SPACE(sizeof(struct in_pktinfo)))
        return;
    message->msg_controllen = CMSG_SPACE(sizeof(struct in_pktinfo));
    struct cmsghdr *c = CMSG_FIRSTHDR(message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo info;
    memset(&info, 0, sizeof info);
    // The same numbering as if_nametoindex(): card 2 arrives as index 1002.
    info.ipi_ifindex = static_cast<int>(k_card_base + g_last_card);
    // Copied bytewise from a local struct, so nothing depends on the alignment of the control
    // buffer.
    memcpy(CMSG_DATA(c), &info, sizeof info);
}

} // namespace

void fake_socket_set_cards(unsigned count)
{
    // A larger count is cut to the size of the static arrays.
    g_cards = count < k_max_cards ? count : k_max_cards;
    for (unsigned i = 0; i < g_cards; i++) {
        snprintf(g_card_names[i], IF_NAMESIZE, "fz%u", i + 1);
        memset(&g_card_addresses[i], 0, sizeof g_card_addresses[i]);
        g_card_addresses[i].sin_family = AF_INET;
        // The shift puts i in the third octet, in host order before htonl(): i = 1 gives
        // 0x0a630101.
        g_card_addresses[i].sin_addr.s_addr = htonl(0x0a630001u + (i << 8));
        memset(&g_card_list[i], 0, sizeof g_card_list[i]);
        g_card_list[i].ifa_next = i + 1 < g_cards ? &g_card_list[i + 1] : nullptr;
        g_card_list[i].ifa_name = g_card_names[i];
        g_card_list[i].ifa_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
        g_card_list[i].ifa_addr = reinterpret_cast<struct sockaddr *>(&g_card_addresses[i]);
    }
}

void fake_socket_set_macs(const std::vector<std::array<uint8_t, 6>> &macs)
{
    // Kept across fake_socket_load(), so one call at start-up serves all runs.
    g_macs = macs;
}

extern "C" int getifaddrs(struct ifaddrs **list)
{
    if (g_cards == 0)
        return real<int (*)(struct ifaddrs **)>("getifaddrs")(list);
    *list = g_card_list;
    return 0;
}

extern "C" void freeifaddrs(struct ifaddrs *list)
{
    // The fake list is static storage that the system must not free. The test is on the pointer,
    // not on g_cards, so a list obtained before the count changed still goes back to its owner.
    if (list != g_card_list)
        real<void (*)(struct ifaddrs *)>("freeifaddrs")(list);
}

extern "C" unsigned int if_nametoindex(const char *name)
{
    if (g_cards == 0)
        return real<unsigned int (*)(const char *)>("if_nametoindex")(name);
    for (unsigned i = 0; i < g_cards; i++)
        if (strcmp(name, g_card_names[i]) == 0)
            return k_card_base + i + 1;
    return 0;
}

extern "C" char *if_indextoname(unsigned int index, char *name)
{
    if (g_cards == 0)
        return real<char *(*)(unsigned int, char *)>("if_indextoname")(index, name);
    // Valid indexes run from base + 1 to base + g_cards: with two cards, 1001 and 1002.
    if (index <= k_card_base || index > k_card_base + g_cards) {
        errno = ENXIO;
        return nullptr;
    }
    return strcpy(name, g_card_names[index - k_card_base - 1]);
}

void fake_socket_load(FuzzedDataProvider &data, size_t max_events)
{
    g_script.clear();
    g_sent.clear();
    g_sent_ifindex.clear();
    g_last_error = 0;
    size_t count = data.ConsumeIntegralInRange<size_t>(0, max_events);
    // Stops when the input is used up; further events would be built from zeros alone.
    for (size_t i = 0; i < count && data.remaining_bytes() > 0; i++) {
        FakeEvent event;
        uint8_t kind = data.ConsumeIntegral<uint8_t>();
        // Kinds 0 to 23 are failures, for instance 7 % 5 = 2 gives ECONNREFUSED. They lie below
        // 0x20, so a failure never carries a flag from the bits tested next.
        if (kind < 24)
            event.error = k_errors[kind % (sizeof k_errors / sizeof k_errors[0])];
        event.poll_says_nothing = kind & 0x20;
        event.stamp_seq = kind & 0x40;
        event.stamp_mac = kind & 0x80;
        uint8_t where = data.ConsumeIntegral<uint8_t>();
        // Can name a card that is not set: with two cards, 3 arrives as index 1003, which
        // if_indextoname() refuses.
        event.card = where & 3;
        // Three bits give 0 to 7, less one: -1 picks no address. For where = 0x0d the card is 1
        // and the pick is 2.
        event.pick_mac = (where >> 2 & 7) - 1;
        event.bytes = data.ConsumeBytes<uint8_t>(
            data.ConsumeIntegralInRange<size_t>(0, 1600));
        g_script.push_back(std::move(event));
    }
}

size_t fake_socket_left()
{
    return g_script.size();
}

int fake_socket_last_error()
{
    return g_last_error;
}

// Refers to the live record: later sends add to it and the next load empties it.
const std::vector<std::vector<uint8_t>> &fake_socket_sent()
{
    return g_sent;
}

const std::vector<unsigned> &fake_socket_sent_ifindex()
{
    return g_sent_ifindex;
}

bool fake_socket_password_astray(unsigned cards)
{
    for (size_t i = 0; i < g_sent.size(); i++) {
        const std::vector<uint8_t> &d = g_sent[i];
        std::string text(d.begin(), d.end());
        // The search starts behind the first 16 bytes, so header bytes cannot match by chance.
        if (d.size() < 16 || text.find("supw=", 16) == std::string::npos)
            continue;
        // Byte 5 is the first octet of the MAC field, whose lowest bit marks a group address: 0x03
        // is one, 0x02 is not.
        if (d[5] & 1)
            return true;    // to a group address
        // sendto() records 0, so with two cards a password sent through it counts as astray.
        if (cards > 1 && g_sent_ifindex[i] == 0)
            return true;    // on every card
    }
    return false;
}

extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    // Only a lone descriptor -1 is scripted. The timeout is not used on that path, so a scripted
    // poll() never waits.
    if (count != 1 || fds[0].fd != -1)
        return real<int (*)(struct pollfd *, nfds_t, int)>("poll")(fds, count, timeout);
    if (g_script.empty()) {
        errno = EBADF;
        return -1;
    }
    if (g_script.front().poll_says_nothing) {
        // Clears the flag but leaves the event at the front, so the next poll() reports it
        // readable. Failures show as POLLIN too; their errno comes from the receive call.
        g_script.front().poll_says_nothing = false;
        return 0;
    }
    fds[0].revents = POLLIN;
    return 1;
}

extern "C" ssize_t recv(int fd, void *buffer, size_t size, int flags)
{
    if (fd != -1)
        return real<ssize_t (*)(int, void *, size_t, int)>("recv")(fd, buffer, size, flags);
    return take(buffer, size);
}

extern "C" ssize_t recvfrom(int fd, void *buffer, size_t size, int flags,
                            struct sockaddr *from, socklen_t *from_length)
{
    if (fd != -1)
        return real<ssize_t (*)(int, void *, size_t, int, struct sockaddr *, socklen_t *)>(
            "recvfrom")(fd, buffer, size, flags, from, from_length);
    // The sender's address and its length are left as the caller set them.
    return take(buffer, size);
}

// One datagram as recv() would take it; no sender address and no control
// data (no arrival interface) come with it.
extern "C" ssize_t recvmsg(int fd, struct msghdr *message, int flags)
{
    if (fd != -1)
        return real<ssize_t (*)(int, struct msghdr *, int)>("recvmsg")(fd, message, flags);
    if (message->msg_name && message->msg_namelen > 0)
        memset(message->msg_name, 0, message->msg_namelen);
    message->msg_flags = 0;
    // Only the first iovec is filled. Without one, the event is still used up.
    ssize_t n = message->msg_iovlen == 0
                    ? take(nullptr, 0)
                    : take(message->msg_iov[0].iov_base, message->msg_iov[0].iov_len);
    fill_control(message);
    return n;
}

// A batch: the first event as recv() would take it, then the datagrams
// that follow it, up to count; a failure or a poll() wake-up without data
// ends the batch and waits for the next call.
extern "C" int recvmmsg(int fd, struct mmsghdr *messages, unsigned int count,
                        int flags, struct timespec *timeout)
{
    if (fd != -1)
        return real<int (*)(int, struct mmsghdr *, unsigned int, int, struct timespec *)>(
            "recvmmsg")(fd, messages, count, flags, timeout);
    unsigned int taken = 0;
    while (taken < count) {
        // Skipped for the first message, so a failure at the front reaches the caller as -1. With
        // two datagrams and then a failure, this call returns 2 and the next one -1.
        if (taken > 0 && (g_script.empty() || g_script.front().error ||
                          g_script.front().poll_says_nothing))
            break;
        const struct iovec &into = messages[taken].msg_hdr.msg_iov[0];
        ssize_t n = take(into.iov_base, into.iov_len);
        if (n < 0)
            return -1;   // only the first take can fail: see above
        messages[taken].msg_len = static_cast<unsigned int>(n);
        fill_control(&messages[taken].msg_hdr);
        taken++;
    }
    return static_cast<int>(taken);
}

extern "C" ssize_t sendto(int fd, const void *buffer, size_t size, int flags,
                          const struct sockaddr *to, socklen_t to_length)
{
    if (fd != -1)
        return real<ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *,
                                socklen_t)>("sendto")(fd, buffer, size, flags, to, to_length);
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    g_sent.emplace_back(bytes, bytes + size);
    // sendto() has no control data to name a card; the 0 keeps both records the same length.
    g_sent_ifindex.push_back(0);
    return static_cast<ssize_t>(size);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr *message, int flags)
{
    if (fd != -1)
        return real<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg")(fd, message,
                                                                          flags);
    // The parts are joined before recording, so the fixed offsets read elsewhere hold however the
    // caller split the datagram.
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < message->msg_iovlen; i++) {
        const uint8_t *part = static_cast<const uint8_t *>(message->msg_iov[i].iov_base);
        bytes.insert(bytes.end(), part, part + message->msg_iov[i].iov_len);
    }
    g_sent.push_back(bytes);
    unsigned ifindex = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(message); c;
         c = CMSG_NXTHDR(const_cast<struct msghdr *>(message), c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            ifindex = static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    // Pushed once per datagram, with or without an IP_PKTINFO, to stay in step with g_sent.
    g_sent_ifindex.push_back(ifindex);
    return static_cast<ssize_t>(bytes.size());
}

// A batch of sends: each as sendmsg() records it.
extern "C" int sendmmsg(int fd, struct mmsghdr *messages, unsigned int count, int flags)
{
    if (fd != -1)
        return real<int (*)(int, struct mmsghdr *, unsigned int, int)>("sendmmsg")(
            fd, messages, count, flags);
    // With descriptor -1 the call lands in the sendmsg() above, which does not fail, so the whole
    // batch is reported as sent.
    for (unsigned int i = 0; i < count; i++)
        messages[i].msg_len =
            static_cast<unsigned int>(sendmsg(fd, &messages[i].msg_hdr, flags));
    return static_cast<int>(count);
}

// The fake cards change with no word from the kernel: no netlink socket,
// so the library reads the (fake) list at every look.
extern "C" int socket(int domain, int type, int protocol)
{
    // Other domains get a real descriptor, and calls on it pass through to the system.
    if (domain == AF_NETLINK) {
        errno = EACCES;
        return -1;
    }
    return real<int (*)(int, int, int)>("socket")(domain, type, protocol);
}

extern "C" int setsockopt(int fd, int level, int name, const void *value,
                          socklen_t length)
{
    if (fd != -1)
        return real<int (*)(int, int, int, const void *, socklen_t)>("setsockopt")(
            fd, level, name, value, length);
    // Options on the scripted socket are accepted without effect, so set-up code carries on.
    return 0;
}
