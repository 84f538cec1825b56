/*
 * host_drops.h - answers the host dropped before they reached the tool:
 * what this network namespace counts, and what the kernel decides for
 * one answer the wire path heard.
 *
 * Four things on a host keep answers from port 25832, met in this order
 * on the way in: the reverse-path filter and the martian-source check
 * (both part of the route lookup of a received datagram), a firewall on
 * the input hook, and a full socket queue or ring.
 *
 * Without the wire path the tool sees no frame, only counters, and uses
 * only this namespace's own: the reverse-path filter counts its drops
 * (TcpExt IPReversePathFilter); what the IP layer took in but neither
 * delivered nor passed on (Ip InReceives less InDelivers and
 * ForwDatagrams) is that and the martian check's and the firewall's
 * drops together, which no counter of the namespace splits (the kernel
 * counts martian sources only for the whole machine, where other
 * namespaces add to it: never read here).  These counters cover every
 * datagram of the namespace during the scan, so they are an estimate of
 * the answers lost.  The socket's own queue counts its drops exactly
 * (SO_RXQ_OVFL, qd_setup_proto_rx_counts).  Every counter here is
 * readable without privilege.
 *
 * With the wire path each answer the socket did not get is asked of the
 * kernel (qd_setup_proto_route_input: its source, destination and
 * arrival card), and answer_cause_of names the cause from that verdict.
 */
#ifndef QD_APP_HOST_DROPS_H
#define QD_APP_HOST_DROPS_H

#include <stdbool.h>
#include <stdint.h>
#include <netinet/in.h>

#include "qd_setup_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What this namespace's /proc/net says about datagrams on their way in. */
typedef struct host_counters {
    uint64_t rp_filter;     /* TcpExt IPReversePathFilter */
    uint64_t ip_received;   /* Ip InReceives */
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

/* What was lost between two readings, by cause, as this namespace and
 * this socket count it. */
typedef struct scan_drops {
    uint64_t rp_filter;         /* by the reverse-path filter */
    uint64_t martian_or_firewall;   /* past the reverse-path filter and
                                   before any socket: a martian source or a
                                   firewall, counted together */
    uint64_t martian;           /* 0: no counter of the namespace has it
                                   (kept for the scripts' JSON; the
                                   kernel's verdicts per answer split it) */
    uint64_t firewall;          /* 0 likewise */
    uint64_t socket_overflow, ring;
    bool martian_machine_wide;  /* false: no machine-wide counter is read */
    bool tracking;              /* connection tracking is active here */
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

/* Why the kernel kept one answer from the socket. */
typedef enum answer_cause {
    ANSWER_RP_FILTER,       /* the route lookup refused its source by the
                               reverse-path check */
    ANSWER_MARTIAN,         /* the route lookup refused an address no
                               sender may have (0.0.0.0 to a unicast
                               address, loopback, multicast, this host's
                               own address) */
    ANSWER_REFUSED,         /* the route lookup refused it otherwise */
    ANSWER_NOT_LOCAL,       /* routing would pass it on: not for this host */
    ANSWER_ACCEPTED,        /* routing takes it in: the firewall or a full
                               queue dropped it after (the caller decides
                               which from the socket's count) */
    ANSWER_UNCHECKED        /* the kernel could not be asked */
} answer_cause;

/* The cause of an answer from src to dst that the kernel's route lookup
 * (qd_setup_proto_route_input) judged verdict, with route_type when it
 * accepted it; own: src is one of this host's addresses; rp_filter: the
 * arrival card's reverse-path setting in effect (the larger of the card's
 * and "all").  Kernels from 6.x answer -EINVAL for both a reverse-path
 * failure and a martian source: the addresses tell them apart, and an
 * -EINVAL with rp_filter off is a refusal of another kind. */
answer_cause answer_cause_of(int verdict, unsigned char route_type,
                             struct in_addr src, struct in_addr dst, bool own,
                             int rp_filter);

/* The word of a cause in texts and JSON ("rp_filter", "martian",
 * "refused", "not_local", "firewall" for ANSWER_ACCEPTED, "unchecked"). */
const char *answer_cause_word(answer_cause cause);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_HOST_DROPS_H */
