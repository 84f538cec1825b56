/*
 * watch.h - devices watched as they come and go: a scan that keeps
 * listening and asks again at a gentle interval.
 *
 * The watch keeps a table of the devices heard, keyed by MAC address (a
 * network device) or by SCSI generic node (a USB device), each with its
 * card, the address its answer came from, its type and the round it last
 * answered in.  A round is one discovery (code 2, to every device) per
 * card in use, every interval_us (WATCH_DEFAULT_INTERVAL_US, 2 s); an
 * answer to the current round or the one before it counts.  What changes
 * in the table is told as events:
 *
 *   WATCH_APPEARED  a device answers that the table does not hold (also
 *                   one that was gone before);
 *   WATCH_CHANGED   a device answers from another source address, on
 *                   another card, or with another type (what says which);
 *   WATCH_GONE      a device has not answered gone_rounds rounds in a row
 *                   (WATCH_DEFAULT_GONE_ROUNDS, 3): with the defaults it
 *                   is told gone 6 to 8 s after its last answer.
 *
 * Memory is bounded whatever arrives: at most max_devices devices in the
 * table (SCAN_MAX_DEVICES by default, the scan's own bound) and at most
 * max_per_card of them on one card; an answer of a device that finds no
 * room is counted (watch_stats) and told nothing.  A gone device leaves
 * the table.
 *
 * Two ways to drive it.  A command line blocks in watch_run until *stop
 * is set (a signal handler sets it).  A window or any loop of its own
 * calls watch_step with a deadline it can afford to wait until, and gets
 * the events of that step:
 *
 *     qd_watch *w = watch_new(NULL);
 *     watch_event ev[64];
 *     for (;;) {
 *         int n = watch_step(w, qd_setup_proto_deadline(100000), ev, 64);
 *         for (int i = 0; i < n; i++)
 *             show(&ev[i]);
 *         ... the loop's other work ...
 *     }
 *     watch_free(w);
 *
 * watch_hear and watch_end_round are the table alone, without the
 * network: what watch_step does with each answer and at each round's end,
 * for a caller that brings its own answers (and for tests).
 *
 * One watch at a time uses the tool's socket; the calls are not
 * thread-safe (one thread drives a watch).
 */
#ifndef QD_APP_WATCH_H
#define QD_APP_WATCH_H

#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>

#include "qd_setup_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    WATCH_DEFAULT_INTERVAL_US = 2000000,
    WATCH_DEFAULT_GONE_ROUNDS = 3,
    WATCH_DEFAULT_MAX_PER_CARD = 65536,
    WATCH_TYPE_MAX = 64,            /* type text kept, NUL included */
    WATCH_NODE_MAX = 64             /* USB node path kept, NUL included */
};

typedef struct watch_settings {
    int64_t interval_us;    /* between rounds, >= 100000 */
    int gone_rounds;        /* rounds missed before gone, >= 1 */
    size_t max_devices;     /* devices in the table at most, >= 1 */
    size_t max_per_card;    /* of them on one card at most, >= 1 */
    int usb;                /* nonzero: ask the USB setup devices too, once
                               per round (one read attempt each, which
                               blocks the step while it lasts: a loop
                               that must never wait past its deadline
                               leaves this 0) */
} watch_settings;

/* The defaults above; usb on. */
watch_settings watch_default_settings(void);

enum { WATCH_KIND_NETWORK = 1, WATCH_KIND_USB = 0 };

typedef struct watch_device {
    int kind;                       /* WATCH_KIND_NETWORK or _USB */
    uint8_t mac[6];                 /* network */
    char node[WATCH_NODE_MAX];      /* USB: the node's path */
    unsigned ifindex;               /* network: the card; 0 unknown */
    struct in_addr source;          /* network: the answer's source */
    char type[WATCH_TYPE_MAX];      /* bn, else the MAC's family */
    uint8_t code;                   /* the answer's code byte */
    uint64_t first_round;           /* the round it first answered in */
    uint64_t last_round;            /* the round it last answered in */
} watch_device;

enum watch_event_kind { WATCH_APPEARED, WATCH_CHANGED, WATCH_GONE };

/* What a WATCH_CHANGED event says changed (bits). */
enum {
    WATCH_CHANGED_ADDRESS = 1,
    WATCH_CHANGED_CARD = 2,
    WATCH_CHANGED_TYPE = 4
};

typedef struct watch_event {
    int kind;               /* watch_event_kind */
    unsigned changed;       /* WATCH_CHANGED: WATCH_CHANGED_* bits */
    watch_device device;    /* as it is now (GONE: as it was last heard) */
    watch_device before;    /* WATCH_CHANGED: as it was */
} watch_event;

typedef struct watch_stats {
    uint64_t rounds;        /* rounds begun */
    uint64_t sent;          /* discovery datagrams that left */
    uint64_t answers;       /* answers taken into the table's reckoning */
    uint64_t unlisted;      /* answers with no room (the bounds) */
    size_t devices;         /* devices in the table now */
    size_t peak_devices;    /* the most it held */
} watch_stats;

typedef struct qd_watch qd_watch;

/* A new watch with settings (NULL: the defaults; values out of range are
 * taken as the nearest allowed).  Nothing is sent until the first step.
 * NULL when memory runs out. */
qd_watch *watch_new(const watch_settings *settings);
void watch_free(qd_watch *watch);

/* Works until deadline_us (qd_setup_proto_deadline's clock): begins a
 * round when one is due (ending the last: gone devices), takes the
 * answers that arrive, and returns as soon as it has events, max at most,
 * written to events[0..]; or 0 when the deadline passed without any.
 * Events that do not fit wait for the next call.  -1 when receiving
 * failed (logged) or max < 1. */
int watch_step(qd_watch *watch, int64_t deadline_us, watch_event *events,
               int max);

/* Steps until *stop is nonzero, calling on_event for each event, and
 * with NULL after each wait of at most 100 ms (a tick: the caller may
 * look at what else it watches, and set *stop).  A signal's handler that
 * sets *stop ends it within 100 ms.  Returns 0, or -1 when receiving
 * failed. */
typedef void (*watch_event_fn)(void *context, const watch_event *event);
int watch_run(qd_watch *watch, watch_event_fn on_event, void *context,
              volatile const int *stop);

/* The table alone.  watch_hear takes one answer of a device in the
 * current round (source may be NULL, type NULL or "" for the MAC's
 * family; for USB, node set and mac ignored) and returns 1 when it wrote
 * an event to *event, 0 when nothing changed or there was no room.
 * watch_end_round ends the current round and begins the next: every
 * device that has now missed gone_rounds rounds leaves the table, its
 * WATCH_GONE event written to events (max at most; those that do not fit
 * wait for the next call, which then begins no new round - call it
 * again with room until it returns fewer than max).  Returns the number
 * written. */
int watch_hear(qd_watch *watch, int kind, const uint8_t mac[6],
               const char *node, unsigned ifindex,
               const struct in_addr *source, const char *type, uint8_t code,
               watch_event *event);
int watch_end_round(qd_watch *watch, watch_event *events, int max);

/* The round now (0 before the first) and the counters. */
uint64_t watch_round(const qd_watch *watch);
watch_stats watch_get_stats(const qd_watch *watch);

/* Every device in the table, in no order: calls fn for each. */
typedef void (*watch_device_fn)(void *context, const watch_device *device);
void watch_each(const qd_watch *watch, watch_device_fn fn, void *context);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_WATCH_H */
