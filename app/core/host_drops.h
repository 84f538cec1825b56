/*
 * host_drops.h - answers the host dropped before they reached the tool,
 * as the kernel counts them: read before a scan and again after it.
 *
 * Four things on a host keep answers from port 25832, met in this order
 * on the way in: the reverse-path filter (it counts its drops: TcpExt
 * IPReversePathFilter, per network namespace), the martian-source check
 * (rt_cache in_martian_src, for the whole machine: other namespaces add
 * to it), a firewall (it counts nothing anyone may read) and a full
 * socket queue or ring (per socket: qd_setup_proto_rx_counts).  What the
 * namespace's IP layer took in but did not deliver (Ip InReceives less
 * InDelivers) bounds the martian and firewall drops together, so the
 * machine-wide counter only splits that number and never adds to it.
 * Every counter here is readable without privilege.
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
    uint64_t martian;       /* rt_cache in_martian_src, every CPU, the
                               whole machine */
    uint64_t ip_received;   /* Ip InReceives, this namespace */
    uint64_t ip_delivered;  /* Ip InDelivers */
    uint64_t ip_forwarded;  /* Ip ForwDatagrams */
    uint64_t broadcast_out; /* IpExt OutBcastPkts: the host takes in each
                               of its own broadcasts once more */
    uint64_t ignored_multi; /* Udp IgnoredMulti: broadcasts no socket took */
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

/* What was lost between two readings, by cause. */
typedef struct scan_drops {
    uint64_t rp_filter;         /* by the reverse-path filter */
    uint64_t martian;           /* as a martian source */
    uint64_t firewall;          /* past routing, before any socket */
    uint64_t socket_overflow, ring;
    bool martian_machine_wide;  /* the split between martian and firewall
                                   rests on the machine-wide counter */
    bool tracking;              /* connection tracking is active here: a
                                   stateful firewall may drop what the
                                   filters let through */
    bool wire;                  /* this process reads answers on the wire
                                   (and so heard what the host dropped) */
    uint64_t unmatched;         /* arrivals past what the wire path keeps
                                   track of (qd_setup_rx_counts) */
} scan_drops;

/* The drops between *before and *after; tracking and wire as above. */
scan_drops count_drops(const scan_watch *before, const scan_watch *after,
                       bool tracking, bool wire);

/* The drops since *before, up to now; rx_now, when not NULL, gets the
 * socket counters now. */
scan_drops drops_since(const scan_watch *before, qd_setup_rx_counts *rx_now);

/* The answers this process missed: with the wire path only what its ring
 * had no room for, without it every drop counted. */
uint64_t answers_lost(const scan_drops *d);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_HOST_DROPS_H */
