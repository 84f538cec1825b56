/*
 * qd_addr_probe.h - is an IPv4 address already in use on a network card?
 *
 * Before a device is given a static address, the tool asks the network
 * the way a DHCP client checks an offered address (RFC 5227, "address
 * probe"): an ARP request for the address with the sender address
 * 0.0.0.0, so that no station's ARP cache learns anything from it, sent
 * on the card the device is reached through.  A station other than the
 * device (its MAC is not the device's) that answers, or that claims the
 * address in an ARP packet of its own during the wait, is seen; it holds
 * the address only when it answers more than once, once at least after
 * the second probe went out: one answer alone may be a frame from a
 * station that has just gone, or an echo.
 *
 * Two ways, chosen once at start-up:
 *
 *   full     qd_addr_probe_open, while the process has root or
 *            CAP_NET_RAW, opens one AF_PACKET socket for ARP.  It stays
 *            open (and no longer needs the capability) after the
 *            capability is dropped.  Between probes a filter lets no
 *            packet in.
 *   partial  without it, an ordinary user sees only what the kernel
 *            shows: a UDP datagram to the discard port of the address
 *            makes the kernel resolve it when the address is on a card's
 *            own subnet, and the neighbour table (/proc/net/arp) then
 *            names the station that answered.  An address outside every
 *            subnet of the card cannot be checked this way.  An entry
 *            the kernel held before the check may be stale (a station
 *            that has gone) or planted (any ARP request to the host
 *            leaves one): it is reported as seen, never as held.  An
 *            entry the kernel resolved for the check is one answer to
 *            one request: held, but not confirmed.
 *
 *     qd_addr_probe_open();            // at start, with the capability
 *     ...
 *     qd_addr_probe probe = {};
 *     inet_pton(AF_INET, "10.20.1.31", &probe.address);
 *     probe.ifindex = card;
 *     memcpy(probe.device_mac, mac, 6);
 *     int full = qd_addr_probe_run(&probe, 1, QD_ADDR_PROBE_WAIT_MS);
 *     if (full >= 0 && qd_addr_probe_held(probe.result))
 *         ... probe.holder is the station's MAC ...
 *
 * Single-threaded: the socket is the process's one.
 */
#ifndef QD_ADDR_PROBE_H
#define QD_ADDR_PROBE_H

#include <stddef.h>
#include <stdint.h>

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* How long a probe waits for an answer, from the first request on.
     * Two requests go out, the second 100 ms after the first; a holder
     * answers each (RFC 5227 asks for more than one probe too). */
    QD_ADDR_PROBE_WAIT_MS = 300,
};

/* The outcome of one probe. */
enum {
    QD_ADDR_FREE = 0,           /* nobody but the device answered */
    QD_ADDR_IN_USE = 1,         /* holder answered again after the second
                                   probe (or is the host's own card) */
    QD_ADDR_UNKNOWN = 2,        /* could not be checked on this card */
    QD_ADDR_UNCONFIRMED = 3,    /* partial: the kernel resolved the address
                                   for the check; one answer, so held, but
                                   not confirmed */
    QD_ADDR_ANSWERED_ONCE = 4,  /* full: holder answered, but not again
                                   after the second probe; not held */
    QD_ADDR_CACHED = 5          /* partial: the neighbour table named holder
                                   before the check; not held */
};

/* 1 for the results that hold the address (QD_ADDR_IN_USE,
 * QD_ADDR_UNCONFIRMED): a setup with it is refused. */
int qd_addr_probe_held(int result);

typedef struct qd_addr_probe {
    struct in_addr address;     /* in: the address to be given */
    unsigned ifindex;           /* in: the card to ask on */
    uint8_t device_mac[6];      /* in: the device's own MAC: its answer
                                   is no conflict */
    int control;                /* in: 1 for a probe of an address no other
                                   station can hold (the card's own): sent
                                   all the same, and a station that claims
                                   it answers every probe; 0 otherwise */
    int result;                 /* out: one of QD_ADDR_FREE ... _CACHED */
    uint8_t holder[6];          /* out, every result but FREE and UNKNOWN:
                                   the station seen */
} qd_addr_probe;

/* Opens the ARP packet socket.  0 when open (or open already); -1 with
 * errno (EPERM without the privilege) when not: probes are partial then. */
int qd_addr_probe_open(void);

/* 1 when probes are full (the socket is open), 0 when partial. */
int qd_addr_probe_full(void);

/* Closes the socket; probes are partial afterwards. */
void qd_addr_probe_close(void);

/* Probes every item at once: all requests go out first, then one wait of
 * wait_ms collects the answers for all of them, so a batch costs one
 * wait, not one per row.  Fills each item's result and holder.  Returns 1
 * when the probes were full, 0 when partial, -1 (errno set, results
 * QD_ADDR_UNKNOWN) when nothing could be sent at all. */
int qd_addr_probe_run(qd_addr_probe *items, size_t count, unsigned wait_ms);

/* Reads an ARP packet as it follows the Ethernet header: 1 when it is
 * IPv4 over Ethernet (either operation) and its sender claims an address
 * (not 0.0.0.0, which a probe uses), with *address and sender filled; 0
 * for anything else.  (The full probe's reader; public for its tests.) */
int qd_addr_probe_claim(const void *packet, size_t size,
                        struct in_addr *address, uint8_t sender[6]);

/* The neighbour table's station for address on the card ifindex, from
 * the text of /proc/net/arp: 1 with *mac filled for a complete entry, 0
 * for an entry still unresolved or failed, -1 when the table has none.
 * (The partial probe's reader; public for its tests.) */
int qd_addr_probe_neighbour(const char *table, struct in_addr address,
                            const char *card, uint8_t mac[6]);

#ifdef __cplusplus
}
#endif

#endif /* QD_ADDR_PROBE_H */
