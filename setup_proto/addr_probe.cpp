// addr_probe.cpp - the address probe before a static address is given
// (the manual is qd_addr_probe.h).

#include "qd_addr_probe.h"

#include "closer.h"

#include "cards.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

int g_arp = -1;                 // the ARP packet socket, or -1

// The ARP packet of IPv4 over Ethernet (RFC 826), as it follows the
// Ethernet header.
struct __attribute__((packed)) arp_packet {
    uint16_t htype, ptype;
    uint8_t hlen, plen;
    uint16_t op;
    uint8_t sha[6];
    uint32_t spa;
    uint8_t tha[6];
    uint32_t tpa;
};
static_assert(sizeof(arp_packet) == 28, "ARP packet layout");

int64_t now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Lets no packet in (between probes) or every ARP packet (during one).
int set_filter(int fd, bool pass)
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_RET | BPF_K, pass ? 0xffffu : 0u),
    };
    struct sock_fprog program = {1, code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program,
                      sizeof program);
}

void drain(int fd)
{
    char frame[64];
    while (recv(fd, frame, sizeof frame, MSG_DONTWAIT) >= 0) {
    }
}

// The hardware address of card; false when it has none of six bytes.
// The cards come from the library's snapshot (cards.h): a batch probes
// the address of every row, and asking the system each time would cost
// a netlink dump and a socket per row.
bool card_mac(unsigned ifindex, uint8_t mac[6])
{
    const qd_cards::Snapshot *now = qd_cards::current(qd_cards::k_hot_path_age_us);
    const qd_cards::Link *link = now ? qd_cards::link_of(*now, ifindex) : nullptr;
    if (!link || !link->has_mac || link->type != ARPHRD_ETHER)
        return false;
    memcpy(mac, link->mac, 6);
    return true;
}

// The card's name, in name; false when no card has index.
bool card_name(unsigned ifindex, char name[IF_NAMESIZE])
{
    const qd_cards::Snapshot *now = qd_cards::current(qd_cards::k_hot_path_age_us);
    const qd_netif *card = now ? qd_cards::card_of(*now, ifindex) : nullptr;
    if (!card)
        return false;
    snprintf(name, IF_NAMESIZE, "%s", card->name);
    return true;
}

// What the host's own cards say of an item: the address is the card's
// own (the host holds it: its MAC is the holder), or whether it lies in
// one of the card's subnets.
struct card_view {
    bool own = false;
    bool on_link = false;
};

card_view view_of(const qd_addr_probe &item)
{
    card_view view;
    const qd_cards::Snapshot *now = qd_cards::current(qd_cards::k_hot_path_age_us);
    if (!now)
        return view;
    for (const qd_cards::Address &a : now->addresses) {
        if (a.card != item.ifindex)
            continue;
        uint32_t mask = a.mask ? a.mask : 0xffffffffu;
        if (a.address == item.address.s_addr)
            view.own = true;
        if ((a.address & mask) == (item.address.s_addr & mask))
            view.on_link = true;
    }
    return view;
}

void mark(qd_addr_probe &item, int result, const uint8_t holder[6])
{
    item.result = result;
    memcpy(item.holder, holder, 6);
}

// Sends one probe for item; false when it could not go out.
bool send_probe(const qd_addr_probe &item, const uint8_t sender[6])
{
    arp_packet probe = {};
    probe.htype = htons(ARPHRD_ETHER);
    probe.ptype = htons(ETH_P_IP);
    probe.hlen = 6;
    probe.plen = 4;
    probe.op = htons(ARPOP_REQUEST);
    memcpy(probe.sha, sender, 6);
    probe.spa = 0;                      // the probe's mark: claims nothing
    probe.tpa = item.address.s_addr;
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = static_cast<int>(item.ifindex);
    to.sll_halen = 6;
    memset(to.sll_addr, 0xff, 6);
    return sendto(g_arp, &probe, sizeof probe, 0,
                  reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(sizeof probe);
}

// The stations other than the device that claimed an item's address
// during the wait, each with how often it did so, and how often after
// the second probe went out.
struct claimant {
    uint8_t mac[6];
    unsigned claims;
    unsigned after_second;
};

// Takes the ARP packets that arrived until deadline (monotonic ms) and
// notes, for round, each station other than the device that claims an
// item's address.
void collect(qd_addr_probe *items, size_t count, const std::vector<bool> &sendable,
             std::vector<std::vector<claimant>> &seen, unsigned round, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return;
        struct pollfd ready = {g_arp, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0)
            continue;
        unsigned char frame[64];
        struct sockaddr_ll from = {};
        socklen_t from_size = sizeof from;
        ssize_t size = recvfrom(g_arp, frame, sizeof frame, MSG_DONTWAIT,
                                reinterpret_cast<sockaddr *>(&from), &from_size);
        struct in_addr claimed;
        uint8_t sender[6];
        if (size < 0 || from.sll_pkttype == PACKET_OUTGOING ||
            !qd_addr_probe_claim(frame, static_cast<size_t>(size), &claimed, sender))
            continue;
        for (size_t i = 0; i < count; i++) {
            qd_addr_probe &item = items[i];
            if (!sendable[i] || claimed.s_addr != item.address.s_addr ||
                static_cast<unsigned>(from.sll_ifindex) != item.ifindex ||
                memcmp(sender, item.device_mac, 6) == 0)
                continue;
            std::vector<claimant> &stations = seen[i];
            auto known = std::find_if(stations.begin(), stations.end(),
                                      [&sender](const claimant &c) {
                                          return memcmp(c.mac, sender, 6) == 0;
                                      });
            claimant *c = known != stations.end() ? &*known : nullptr;
            if (!c && stations.size() < 8) {    // a flood of made-up senders
                stations.push_back(claimant{{0}, 0, 0});
                c = &stations.back();
                memcpy(c->mac, sender, 6);
            }
            if (c) {
                c->claims++;
                c->after_second += round;
            }
        }
    }
}

// The verdict on one item from the stations seen: a station that claimed
// the address more than once, once at least after the second probe,
// holds it (a late answer to the first probe that comes after the second
// went out still counts); one that did not is reported, but holds
// nothing: a single answer, or two copies of one frame.
void judge(qd_addr_probe &item, const std::vector<claimant> &stations)
{
    const claimant *once = nullptr;
    for (const claimant &c : stations) {
        if (c.claims >= 2 && c.after_second >= 1) {
            mark(item, QD_ADDR_IN_USE, c.mac);
            return;
        }
        if (!once)
            once = &c;
    }
    if (once)
        mark(item, QD_ADDR_ANSWERED_ONCE, once->mac);
}

int run_full(qd_addr_probe *items, size_t count, unsigned wait_ms)
{
    std::vector<uint8_t> senders(count * 6);
    std::vector<bool> sendable(count);
    for (size_t i = 0; i < count; i++) {
        if (items[i].result != QD_ADDR_FREE)
            continue;               // the host's own address
        sendable[i] = card_mac(items[i].ifindex, &senders[i * 6]);
        if (!sendable[i])
            items[i].result = QD_ADDR_UNKNOWN;
    }
    bool any = false;
    for (size_t i = 0; i < count; i++)
        any = any || sendable[i];
    if (!any)
        return 1;           // nothing to wait for
    if (set_filter(g_arp, true) != 0) {
        for (size_t i = 0; i < count; i++)
            items[i].result = QD_ADDR_UNKNOWN;
        return -1;
    }
    drain(g_arp);
    std::vector<std::vector<claimant>> seen(count);
    int64_t start = now_ms();
    int64_t end = start + wait_ms;
    for (unsigned round = 0; round < 2; round++) {
        // Both probes go to every item, whatever the first brought: the
        // second answer is what makes a holder.
        for (size_t i = 0; i < count; i++) {
            if (sendable[i] && !send_probe(items[i], &senders[i * 6]) && round == 0) {
                sendable[i] = false;
                items[i].result = QD_ADDR_UNKNOWN;
            }
        }
        collect(items, count, sendable, seen, round,
                round == 0 ? start + (wait_ms < 200 ? wait_ms / 2 : 100) : end);
    }
    set_filter(g_arp, false);
    drain(g_arp);
    for (size_t i = 0; i < count; i++)
        if (sendable[i])
            judge(items[i], seen[i]);
    // A full probe even when no card could take one (a loopback card has
    // no ARP): those items say QD_ADDR_UNKNOWN.
    return 1;
}

// ---- the neighbour table --------------------------------------------------

std::string read_table()
{
    std::string text;
    FILE *table = fopen("/proc/net/arp", "re");
    if (!table)
        return text;
    char block[4096];
    size_t got;
    while ((got = fread(block, 1, sizeof block, table)) > 0)
        text.append(block, got);
    fclose(table);
    return text;
}

int run_partial(qd_addr_probe *items, size_t count, unsigned wait_ms)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    std::vector<bool> pending(count);
    std::vector<bool> seen(count);
    std::vector<std::string> card(count);
    // What the kernel knew before the check: an entry of then may be a
    // station that has gone, or one any ARP request to the host planted.
    std::string before = read_table();
    for (size_t i = 0; i < count; i++) {
        qd_addr_probe &item = items[i];
        if (item.result != QD_ADDR_FREE)
            continue;
        char name[IF_NAMESIZE];
        // The kernel never asks the network for its own address.
        if (item.control || !card_name(item.ifindex, name) || !view_of(item).on_link) {
            item.result = QD_ADDR_UNKNOWN;
            continue;
        }
        card[i] = name;
        uint8_t mac[6];
        if (qd_addr_probe_neighbour(before.c_str(), item.address, name, mac) == 1) {
            if (memcmp(mac, item.device_mac, 6) != 0)
                mark(item, QD_ADDR_CACHED, mac);
            continue;
        }
        // The discard service: a station that holds the address throws
        // it away, or answers that the port is closed.
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr = item.address;
        if (sendto(fd, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 &&
            errno != EAGAIN)
            item.result = QD_ADDR_UNKNOWN;
        else
            pending[i] = true;
    }
    int64_t end = now_ms() + wait_ms;
    for (;;) {
        std::string table = read_table();
        bool waiting = false;
        for (size_t i = 0; i < count; i++) {
            if (!pending[i])
                continue;
            uint8_t mac[6];
            int found = qd_addr_probe_neighbour(table.c_str(), items[i].address,
                                                card[i].c_str(), mac);
            seen[i] = seen[i] || found >= 0;
            if (found == 1) {
                pending[i] = false;
                if (memcmp(mac, items[i].device_mac, 6) != 0)
                    mark(items[i], QD_ADDR_UNCONFIRMED, mac);
            } else {
                waiting = true;
            }
        }
        if (!waiting || now_ms() >= end)
            break;
        usleep(10000);
    }
    // Still unresolved: the kernel asked and nobody answered in time.
    // Never in its table: the kernel did not ask on this card.
    for (size_t i = 0; i < count; i++)
        if (pending[i] && !seen[i])
            items[i].result = QD_ADDR_UNKNOWN;
    close(fd);
    return 0;
}

}  // namespace

int qd_addr_probe_open(void)
{
    if (g_arp >= 0)
        return 0;
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (fd < 0)
        return -1;
    if (set_filter(fd, false) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // Whatever came in before the filter.
    drain(fd);
    g_arp = fd;
    return 0;
}

int qd_addr_probe_full(void)
{
    return g_arp >= 0;
}

void qd_addr_probe_close(void)
{
    // A packet socket's release waits a grace period of the kernel: the
    // closer waits it out (closer.h).
    qd_closer::close_detached(&g_arp, 1);
    g_arp = -1;
}

int qd_addr_probe_run(qd_addr_probe *items, size_t count, unsigned wait_ms)
{
    for (size_t i = 0; i < count; i++) {
        qd_addr_probe &item = items[i];
        item.result = QD_ADDR_FREE;
        memset(item.holder, 0, sizeof item.holder);
        // The host's own address: the card itself holds it, and no
        // frame the card sends comes back to say so.  A control probe
        // asks for it on purpose.
        if (!item.control && view_of(item).own) {
            uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
            card_mac(item.ifindex, mac);
            mark(item, QD_ADDR_IN_USE, mac);
        }
    }
    if (g_arp >= 0)
        return run_full(items, count, wait_ms);
    return run_partial(items, count, wait_ms);
}

int qd_addr_probe_held(int result)
{
    return result == QD_ADDR_IN_USE || result == QD_ADDR_UNCONFIRMED;
}

int qd_addr_probe_claim(const void *packet, size_t size,
                        struct in_addr *address, uint8_t sender[6])
{
    arp_packet arp;
    if (size < sizeof arp)
        return 0;
    memcpy(&arp, packet, sizeof arp);
    if (arp.htype != htons(ARPHRD_ETHER) || arp.ptype != htons(ETH_P_IP) ||
        arp.hlen != 6 || arp.plen != 4 || arp.spa == 0)
        return 0;
    address->s_addr = arp.spa;
    memcpy(sender, arp.sha, 6);
    return 1;
}

int qd_addr_probe_neighbour(const char *table, struct in_addr address,
                            const char *card, uint8_t mac[6])
{
    const char *line = strchr(table, '\n');     // past the heading
    while (line && *++line) {
        char ip[64], hw[64], device[64];
        unsigned type, flags;
        if (sscanf(line, "%63s 0x%x 0x%x %63s %*s %63s", ip, &type, &flags, hw,
                   device) == 5) {
            struct in_addr entry;
            if (inet_pton(AF_INET, ip, &entry) == 1 &&
                entry.s_addr == address.s_addr && strcmp(device, card) == 0) {
                unsigned b[6];
                if (!(flags & ATF_COM) ||
                    sscanf(hw, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2],
                           &b[3], &b[4], &b[5]) != 6)
                    return 0;
                for (int i = 0; i < 6; i++)
                    mac[i] = static_cast<uint8_t>(b[i]);
                return 1;
            }
        }
        line = strchr(line, '\n');
    }
    return -1;
}
