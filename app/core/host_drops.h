/*
 * host_drops.h - answers the host dropped before they reached the tool,
 * as the kernel counts them: read before a scan and again after it.
 *
 * Four things on a host keep answers from port 25832, each with its own
 * trace: the reverse-path filter counts its drops (TcpExt
 * IPReversePathFilter, per network namespace), the martian-source check
 * counts its own (rt_cache in_martian_src, for the whole machine: other
 * namespaces add to it), a full socket queue or ring counts per socket
 * (qd_setup_proto_rx_counts), and a stateful firewall counts nothing
 * anyone may read, but only works while connection tracking is active in
 * the namespace.  Every counter here is readable without privilege.
 */
#ifndef QD_APP_HOST_DROPS_H
#define QD_APP_HOST_DROPS_H

#include <stdbool.h>
#include <stdint.h>

#include "qd_setup_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What /proc says about datagrams the host dropped on their way in. */
typedef struct host_counters {
    uint64_t rp_filter;     /* TcpExt IPReversePathFilter, this namespace */
    uint64_t martian;       /* rt_cache in_martian_src, every CPU */
    bool readable;          /* /proc/net/netstat could be read */
} host_counters;
host_counters read_host_counters(void);

/* Entries of connection tracking in this namespace; -1 when connection
 * tracking is not loaded at all. */
long conntrack_entries(void);

/* The counters before a scan, to compare with after it. */
typedef struct scan_watch {
    qd_setup_rx_counts rx;
    host_counters host;
} scan_watch;
scan_watch watch_scan(void);

/* What was lost since *before, by counter; wire tells whether this
 * process reads answers on the wire (and so heard what the host dropped).
 * rx_now, when not NULL, gets the socket counters now. */
typedef struct scan_drops {
    uint64_t rp_filter, martian, socket_overflow, ring;
    bool wire;
    uint64_t unmatched;     /* arrivals past what the wire path keeps track
                               of (qd_setup_rx_counts) */
} scan_drops;
scan_drops drops_since(const scan_watch *before, qd_setup_rx_counts *rx_now);

/* The loss the counters name, the likeliest first: a full ring, a full
 * socket queue, the reverse-path filter, a martian source.  DROPS_NONE
 * when nothing was lost, or when the wire path heard whatever the host
 * dropped.  *count gets the number lost of that kind. */
typedef enum drop_kind {
    DROPS_NONE = 0,
    DROPS_RING,
    DROPS_SOCKET,
    DROPS_RP_FILTER,
    DROPS_MARTIAN
} drop_kind;
drop_kind counted_drops(const scan_drops *d, uint64_t *count);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_HOST_DROPS_H */
