// host_drops.cpp - the host's drop counters (host_drops.h).
#include "core/host_drops.h"

#include <errno.h>
#include <linux/rtnetlink.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The value of name in a "Head: name name ..." / "Head: value value ..."
// pair of lines (/proc/net/netstat, /proc/net/snmp).
bool read_pair_value(const char *path, const char *head, const char *name,
                     uint64_t *value)
{
    std::ifstream file(path);
    std::string names, values;
    while (std::getline(file, names) && std::getline(file, values)) {
        if (names.compare(0, strlen(head), head) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string key, number;
        while (n >> key && v >> number) {
            if (key == name) {
                *value = strtoull(number.c_str(), nullptr, 10);
                return true;
            }
        }
    }
    return false;
}

// The sum over the CPU lines of one hexadecimal column of a
// /proc/net/stat file, found by its name in the header line.
bool read_stat_column(const char *path, const char *name, uint64_t *sum,
                      bool first_line_only = false)
{
    std::ifstream file(path);
    std::string header;
    if (!std::getline(file, header))
        return false;
    std::istringstream h(header);
    std::string key;
    int column = -1;
    for (int i = 0; h >> key; i++) {
        if (key == name)
            column = i;
    }
    if (column < 0)
        return false;
    *sum = 0;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream l(line);
        std::string field;
        for (int i = 0; i <= column && l >> field; i++) {
        }
        *sum += strtoull(field.c_str(), nullptr, 16);
        if (first_line_only)
            break;
    }
    return true;
}

} // namespace

// The first column of /proc/net/stat/nf_conntrack is the namespace's
// count on every line.
long conntrack_entries(void)
{
    uint64_t entries = 0;
    if (!read_stat_column("/proc/net/stat/nf_conntrack", "entries", &entries,
                          true))
        return -1;
    return static_cast<long>(entries);
}

host_counters read_host_counters(void)
{
    host_counters c{};
    c.readable = read_pair_value("/proc/net/netstat", "TcpExt:",
                                 "IPReversePathFilter", &c.rp_filter);
    read_pair_value("/proc/net/snmp", "Ip:", "InReceives", &c.ip_received);
    read_pair_value("/proc/net/snmp", "Ip:", "InDelivers", &c.ip_delivered);
    read_pair_value("/proc/net/snmp", "Ip:", "ForwDatagrams", &c.ip_forwarded);
    read_pair_value("/proc/net/snmp", "Udp:", "IgnoredMulti", &c.ignored_multi);
    read_pair_value("/proc/net/netstat", "IpExt:", "OutBcastPkts", &c.broadcast_out);
    return c;
}

scan_watch watch_scan(void)
{
    scan_watch w{};
    qd_setup_proto_rx_counts(&w.rx);
    w.host = read_host_counters();
    return w;
}

namespace {

uint64_t grown(uint64_t before, uint64_t after)
{
    return after > before ? after - before : 0;
}

uint64_t less(uint64_t a, uint64_t b)
{
    return a > b ? a - b : 0;
}

} // namespace

scan_drops count_drops(const scan_watch *before, const scan_watch *after,
                       bool tracking, bool wire)
{
    const host_counters &b = before->host, &a = after->host;
    scan_drops d{};
    d.wire = wire;
    d.tracking = tracking;
    d.rp_filter = grown(b.rp_filter, a.rp_filter);
    // What the IP layer of this namespace took in and neither delivered
    // nor passed on: the filters' and the firewall's drops together.
    uint64_t lost = less(grown(b.ip_received, a.ip_received),
                         grown(b.ip_delivered, a.ip_delivered) +
                             grown(b.ip_forwarded, a.ip_forwarded));
    // The host's own broadcasts come back to it: those no socket took
    // were delivered (IgnoredMulti), the others a firewall dropped.
    uint64_t own_lost = less(grown(b.broadcast_out, a.broadcast_out),
                             grown(b.ignored_multi, a.ignored_multi));
    d.martian_or_firewall = less(lost, d.rp_filter + own_lost);
    d.socket_overflow = grown(before->rx.socket_overflow, after->rx.socket_overflow);
    d.ring = grown(before->rx.ring_drops, after->rx.ring_drops);
    d.unmatched = grown(before->rx.unmatched, after->rx.unmatched);
    return d;
}

scan_drops drops_since(const scan_watch *before, qd_setup_rx_counts *rx_now)
{
    scan_watch now = watch_scan();
    if (rx_now)
        *rx_now = now.rx;
    return count_drops(before, &now, conntrack_entries() > 0,
                       qd_setup_proto_wire_cards() > 0);
}

uint64_t answers_lost(const scan_drops *d)
{
    if (d->wire)
        return d->ring;     // the wire path heard whatever the host dropped
    return d->rp_filter + d->martian_or_firewall + d->socket_overflow + d->ring;
}

namespace {

// What the input path refuses as a source whatever the routes say
// (the kernel's ipv4_is_zeronet, ipv4_is_loopback, ipv4_is_multicast,
// ipv4_is_lbcast), and a destination it refuses likewise.
bool martian_address(in_addr a)
{
    uint32_t h = ntohl(a.s_addr);
    return (h >> 24) == 0 || (h >> 24) == 127 || (h >> 28) == 0xe || h == 0xffffffffu;
}

} // namespace

answer_cause answer_cause_of(int verdict, unsigned char route_type, in_addr src,
                             in_addr dst, bool own, int rp_filter)
{
    if (verdict == 0) {
        if (route_type == RTN_LOCAL || route_type == RTN_BROADCAST ||
            route_type == RTN_MULTICAST)
            return ANSWER_ACCEPTED;
        return ANSWER_NOT_LOCAL;
    }
    if (verdict == -EXDEV)
        return ANSWER_RP_FILTER;
    if (verdict == -EINVAL) {
        // A limited broadcast from 0.0.0.0 is let in (what DHCP needs):
        // refused all the same, it was not for being 0.0.0.0.
        bool zero_to_all = src.s_addr == 0 && dst.s_addr == INADDR_BROADCAST;
        if (own || (martian_address(src) && !zero_to_all) ||
            (martian_address(dst) && dst.s_addr != INADDR_BROADCAST))
            return ANSWER_MARTIAN;
        return rp_filter > 0 ? ANSWER_RP_FILTER : ANSWER_REFUSED;
    }
    // The kernel's refusals by route type; anything else is the socket's
    // own failure to ask.
    if (verdict == -ENETUNREACH || verdict == -EHOSTUNREACH || verdict == -EACCES ||
        verdict == -EPERM)
        return ANSWER_REFUSED;
    return ANSWER_UNCHECKED;
}

const char *answer_cause_word(answer_cause cause)
{
    switch (cause) {
    case ANSWER_RP_FILTER: return "rp_filter";
    case ANSWER_MARTIAN: return "martian";
    case ANSWER_REFUSED: return "refused";
    case ANSWER_NOT_LOCAL: return "not_local";
    case ANSWER_ACCEPTED: return "firewall";
    case ANSWER_UNCHECKED: return "unchecked";
    }
    return "unchecked";
}
