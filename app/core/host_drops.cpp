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

scan_drops drops_since(const scan_watch *before, qd_setup_rx_counts *rx_now)
{
    qd_setup_rx_counts rx;
    qd_setup_proto_rx_counts(&rx);
    host_counters host = read_host_counters();
    scan_drops d{};
    d.wire = qd_setup_proto_wire_cards() > 0;
    d.rp_filter = host.rp_filter - before->host.rp_filter;
    d.martian = host.martian >= before->host.martian
                    ? host.martian - before->host.martian : 0;
    // An rp_filter drop passes the martian counter too.
    d.martian = d.martian > d.rp_filter ? d.martian - d.rp_filter : 0;
    d.socket_overflow = rx.socket_overflow - before->rx.socket_overflow;
    d.ring = rx.ring_drops - before->rx.ring_drops;
    d.unmatched = rx.unmatched - before->rx.unmatched;
    if (rx_now)
        *rx_now = rx;
    return d;
}

drop_kind counted_drops(const scan_drops *d, uint64_t *count)
{
    if (d->ring) {
        *count = d->ring;
        return DROPS_RING;
    }
    if (d->wire)
        return DROPS_NONE;  // the wire path heard whatever the host dropped
    if (d->socket_overflow) {
        *count = d->socket_overflow;
        return DROPS_SOCKET;
    }
    if (d->rp_filter) {
        *count = d->rp_filter;
        return DROPS_RP_FILTER;
    }
    if (d->martian) {
        *count = d->martian;
        return DROPS_MARTIAN;
    }
    return DROPS_NONE;
}
