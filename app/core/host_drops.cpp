// host_drops.cpp - the host's drop counters (host_drops.h).
#include "core/host_drops.h"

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
    read_stat_column("/proc/net/stat/rt_cache", "in_martian_src", &c.martian);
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
    uint64_t past_rp = less(lost, d.rp_filter + own_lost);
    // A reverse-path drop passes the martian counter too.
    uint64_t martian = less(grown(b.martian, a.martian), d.rp_filter);
    if (martian == 0) {
        d.firewall = past_rp;
    } else if (!tracking) {
        // No stateful filter here: what routing lost past the
        // reverse-path filter is the martian check's.
        d.martian = past_rp;
    } else {
        d.martian = martian < past_rp ? martian : past_rp;
        d.firewall = past_rp - d.martian;
        d.martian_machine_wide = d.martian > 0;
    }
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
    return d->rp_filter + d->martian + d->firewall + d->socket_overflow + d->ring;
}
