// netif.cpp - the network interfaces a setup broadcast can leave by.
//
// A datagram to 255.255.255.255 leaves by one interface only, the one the
// routing table picks (and none at all without a default route).  To reach
// the devices behind every network card, the tool sends one copy per
// interface; this file finds the interfaces.

#include "qd_setup_proto.h"

#include "cards.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// The entry of list with name, or nullptr.
template <typename List>
auto entry_named(List &list, const char *name) -> decltype(&list[0])
{
    for (auto &entry : list) {
        if (strcmp(entry.name, name) == 0)
            return &entry;
    }
    return nullptr;
}

// Every interface the system lists, in the system's order, with its flags
// and its first IPv4 address, and every IPv4 address with its card.  False
// when the system cannot list them.
bool read_system(qd_cards::Snapshot &snapshot)
{
    struct ifaddrs *first = nullptr;
    if (getifaddrs(&first) != 0)
        return false;
    std::vector<qd_netif> &list = snapshot.cards;
    try {
        for (struct ifaddrs *a = first; a; a = a->ifa_next) {
            if (!a->ifa_name || strlen(a->ifa_name) >= sizeof list[0].name)
                continue;
            qd_netif *entry = entry_named(list, a->ifa_name);
            if (!entry) {
                unsigned index = if_nametoindex(a->ifa_name);
                if (index == 0)
                    continue;   // gone since getifaddrs looked
                qd_netif fresh;
                memset(&fresh, 0, sizeof fresh);
                fresh.index = index;
                strcpy(fresh.name, a->ifa_name);
                fresh.flags = a->ifa_flags;
                list.push_back(fresh);
                entry = &list.back();
            }
            if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
                struct sockaddr_ll ll;
                memcpy(&ll, a->ifa_addr, sizeof ll);
                qd_cards::Link link = {entry->index, ll.sll_hatype, {0, 0, 0, 0, 0, 0},
                                       ll.sll_halen == 6};
                memcpy(link.mac, ll.sll_addr, 6);
                snapshot.links.push_back(link);
                continue;
            }
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
                continue;
            struct sockaddr_in in;
            memcpy(&in, a->ifa_addr, sizeof in);
            if (entry->address.s_addr == 0)
                entry->address = in.sin_addr;
            qd_cards::Address address = {entry->index, a->ifa_flags,
                                         in.sin_addr.s_addr, 0, 0};
            if (a->ifa_netmask) {
                memcpy(&in, a->ifa_netmask, sizeof in);
                address.mask = in.sin_addr.s_addr;
            }
            if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr) {
                memcpy(&in, a->ifa_broadaddr, sizeof in);
                address.broadcast = in.sin_addr.s_addr;
            }
            snapshot.addresses.push_back(address);
        }
    } catch (...) {
        freeifaddrs(first);
        throw;
    }
    freeifaddrs(first);
    return true;
}

// The kernel's word that a card or an IPv4 address changed: a routing
// netlink socket in the link and address groups, opened before the
// first read so that no change after it goes unseen.
int g_watch = -1;
bool g_watch_tried = false;
qd_cards::Snapshot g_snapshot;
bool g_read = false;            // g_snapshot holds a read of the system
int64_t g_checked_us = 0;       // when the watch was last looked at
uint64_t g_generation = 0;

void open_watch()
{
    g_watch_tried = true;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    NETLINK_ROUTE);
    if (fd < 0)
        return;
    struct sockaddr_nl groups;
    memset(&groups, 0, sizeof groups);
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&groups), sizeof groups) != 0) {
        close(fd);
        return;
    }
    g_watch = fd;
}

// Whether the kernel told of a change since the last look; the news is
// taken off the socket.  A queue that overflowed lost news: a change too.
bool changed()
{
    if (g_watch < 0)
        return true;
    bool news = false;
    char buffer[4096];
    for (;;) {
        ssize_t got = recv(g_watch, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == ENOBUFS || errno == EINTR))) {
            news = true;
            continue;
        }
        return news || got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

bool is_up(const qd_netif &entry)
{
    return (entry.flags & IFF_UP) != 0;
}

bool qualifies(const qd_netif &entry)
{
    return is_up(entry) && (entry.flags & IFF_BROADCAST) != 0 &&
           (entry.flags & IFF_LOOPBACK) == 0;
}

// A heap copy of list for the caller (at least one element, so that an
// empty result is still a valid pointer to free).
int hand_out(const std::vector<qd_netif> &list, qd_netif **out)
{
    size_t count = list.size();
    qd_netif *copy = static_cast<qd_netif *>(
        malloc((count ? count : 1) * sizeof(qd_netif)));
    if (!copy)
        return -1;
    if (count)
        memcpy(copy, list.data(), count * sizeof(qd_netif));
    *out = copy;
    return static_cast<int>(count);
}

} // namespace

namespace qd_cards {

const Snapshot *current(int64_t max_age_us)
{
    int64_t now = qd_setup_proto_deadline(0);
    if (g_read && g_watch >= 0 && now - g_checked_us < max_age_us)
        return &g_snapshot;
    if (!g_watch_tried)
        open_watch();
    g_checked_us = now;
    if (g_read && !changed())
        return &g_snapshot;
    // The news is taken: a read that fails leaves nothing to trust, and
    // the next look reads again.
    g_read = false;
    Snapshot fresh;
    try {
        if (!read_system(fresh))
            return nullptr;
    } catch (...) {
        return nullptr;
    }
    fresh.generation = ++g_generation;
    g_snapshot = std::move(fresh);
    g_read = true;
    return &g_snapshot;
}

const qd_netif *card_of(const Snapshot &s, unsigned index)
{
    for (const qd_netif &card : s.cards)
        if (card.index == index)
            return &card;
    return nullptr;
}

const Link *link_of(const Snapshot &s, unsigned index)
{
    for (const Link &link : s.links)
        if (link.card == index)
            return &link;
    return nullptr;
}

void release()
{
    if (g_watch >= 0)
        close(g_watch);
    g_watch = -1;
    g_watch_tried = false;
    g_snapshot = Snapshot();
    g_read = false;
}

} // namespace qd_cards

namespace {

// One route attribute of a 32-bit value at *at, which moves past it.
void put_attribute(char *&at, unsigned short type, uint32_t value)
{
    struct rtattr *a = reinterpret_cast<struct rtattr *>(at);
    a->rta_type = type;
    a->rta_len = RTA_LENGTH(sizeof value);
    memcpy(RTA_DATA(a), &value, sizeof value);
    at += RTA_SPACE(sizeof value);
}

// The kernel's answer to request number seq on fd: 0 with the route's
// type, or its error.
int read_route_answer(int fd, uint32_t seq, unsigned char *route_type)
{
    alignas(struct nlmsghdr) char answer[4096];
    for (;;) {
        ssize_t n = recv(fd, answer, sizeof answer, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // The walk of NLMSG_OK and NLMSG_NEXT, written out: the macros
        // compare the kernel's unsigned length with a signed one.
        size_t left = static_cast<size_t>(n);
        for (const char *at = answer; left >= sizeof(struct nlmsghdr);) {
            const struct nlmsghdr *h = reinterpret_cast<const struct nlmsghdr *>(at);
            if (h->nlmsg_len < sizeof(struct nlmsghdr) || h->nlmsg_len > left)
                break;
            // a message of another number is not ours: a socket of its own
            // hears nothing else
            if (h->nlmsg_seq == seq && h->nlmsg_type == NLMSG_ERROR) {
                const struct nlmsgerr *e =
                    static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
                return h->nlmsg_len < NLMSG_LENGTH(sizeof *e) ? -EPROTO : e->error;
            }
            if (h->nlmsg_seq == seq && h->nlmsg_type == RTM_NEWROUTE &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct rtmsg))) {
                *route_type = static_cast<const struct rtmsg *>(NLMSG_DATA(h))->rtm_type;
                return 0;
            }
            size_t step = std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
            at += step;
            left -= step;
        }
    }
}

} // namespace

extern "C" {

int qd_setup_proto_netifs(const char *const *names, int name_count,
                          qd_netif **out, const char **unknown)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (unknown)
        *unknown = nullptr;
    std::vector<qd_netif> chosen;
    try {
        const qd_cards::Snapshot *now = qd_cards::current(0);
        if (!now)
            return -1;
        const std::vector<qd_netif> &system = now->cards;
        if (names && name_count > 0) {
            for (int i = 0; i < name_count; i++) {
                const qd_netif *entry = entry_named(system, names[i]);
                if (!entry) {
                    if (unknown)
                        *unknown = names[i];
                    return -1;
                }
                // Named but down: kept with its flags, so that the
                // caller can name the problem instead of sending into a
                // card that carries nothing.
                if (!entry_named(chosen, entry->name))
                    chosen.push_back(*entry);
            }
        } else {
            for (const qd_netif &entry : system) {
                if (qualifies(entry))
                    chosen.push_back(entry);
            }
            // A host with nothing but loopback still reaches the devices
            // that live on it (simulators, tests).
            if (chosen.empty()) {
                for (const qd_netif &entry : system) {
                    if (is_up(entry) && (entry.flags & IFF_LOOPBACK))
                        chosen.push_back(entry);
                }
            }
        }
    } catch (...) {
        return -1;   // out of memory
    }
    return hand_out(chosen, out);
}

int qd_setup_proto_route_input(struct in_addr src, struct in_addr dst,
                               unsigned ifindex, unsigned char *route_type)
{
    // A socket per question: the diagnosis asks a few times per scan, and
    // a socket of its own cannot mix another caller's answers into this one.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -errno;
    struct timeval wait = {2, 0};   // the kernel answers at once
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    alignas(struct nlmsghdr) char request[NLMSG_SPACE(sizeof(struct rtmsg)) +
                                          3 * RTA_SPACE(sizeof(uint32_t))];
    memset(request, 0, sizeof request);
    struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(request);
    h->nlmsg_len = sizeof request;
    h->nlmsg_type = RTM_GETROUTE;
    h->nlmsg_flags = NLM_F_REQUEST;
    static uint32_t sequence;
    h->nlmsg_seq = ++sequence;
    struct rtmsg *r = static_cast<struct rtmsg *>(NLMSG_DATA(h));
    r->rtm_family = AF_INET;
    r->rtm_dst_len = 32;
    r->rtm_src_len = 32;
    char *at = request + NLMSG_SPACE(sizeof *r);
    put_attribute(at, RTA_DST, dst.s_addr);
    put_attribute(at, RTA_SRC, src.s_addr);
    put_attribute(at, RTA_IIF, ifindex);
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    int result;
    if (sendto(fd, request, sizeof request, 0,
               reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) < 0)
        result = -errno;
    else
        result = read_route_answer(fd, h->nlmsg_seq, route_type);
    close(fd);
    return result;
}

const char *qd_setup_proto_netif_name(unsigned index, char *buffer)
{
    // if_indextoname opens a socket for one ioctl each time, and a scan
    // asks once per answer, tens of thousands of times for the same few
    // cards: the last answer is kept for a second (a card renamed in that
    // second shows its old name once more).
    static unsigned cached_index;
    static char cached_name[IF_NAMESIZE];
    static int64_t cached_until;
    if (index == 0)
        return nullptr;
    int64_t now = qd_setup_proto_deadline(0);
    if (index == cached_index && now < cached_until) {
        memcpy(buffer, cached_name, sizeof cached_name);
        return buffer;
    }
    if (!if_indextoname(index, buffer))
        return nullptr;
    cached_index = index;
    memcpy(cached_name, buffer, sizeof cached_name);
    cached_until = now + 1000000;
    return buffer;
}

} // extern "C"
