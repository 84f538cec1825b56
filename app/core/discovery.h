/*
 * discovery.h - the scan: which devices answer, on the network and behind
 * the SCSI generic nodes.
 */
#ifndef QD_APP_DISCOVERY_H
#define QD_APP_DISCOVERY_H

#include "qd_base.h"
#include "qd_setup_proto.h"

#include "core/target.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Broadcasts a scan, collects the network answers until 3 s pass without an
 * answer to it (30 s after sending at the latest), then asks every USB
 * setup device (3 read attempts).  Returns a new list (pointer vector, room
 * for 10, target_free) of the targets that answered, network first in
 * arrival order with each MAC address once (group addresses never; at
 * most SCAN_MAX_DEVICES), then USB in listed order.  A network target
 * notes the interface its answer came in on, or, when its MAC answered on
 * several, those in its claims and no interface.
 * Devices that cannot be opened are reported through the presenter's alert
 * with the permission text. */
qd_vector *collect_targets(void);

/* collect_targets, and for each target listed, note (when not NULL) is
 * called with the answer that listed it and, for a network target, where
 * that answer came from (NULL for USB): what a scan shows besides the
 * target itself.  The note comes when the target is listed; whether its
 * MAC also answered on other interfaces is known once this returns (the
 * target's claims). */
typedef void (*scan_note_fn)(void *context, const SetupTarget *target,
                             const SetupMessage *rsp,
                             const qd_setup_arrival *from);
qd_vector *collect_targets_noted(scan_note_fn note, void *context);

/* collect_targets_noted, and a network device that answered the scan only
 * with an error code is listed too (in arrival order; its note gets that
 * answer): what --scan shows.  The window's list keeps to devices that
 * answered well. */
qd_vector *collect_targets_all(scan_note_fn note, void *context);

/* The USB part of a scan alone, for finding a unit by the MAC address on
 * its label: every USB setup device scan_usb_devices lists, asked as a
 * scan asks it (3 read attempts), each a TARGET_USB target with the MAC its
 * answer carries (usb_mac).  A node that cannot be opened is left out
 * without the permission alert.  Returns a new list (target_free), empty
 * without USB setup devices, or NULL when memory runs out. */
qd_vector *collect_usb_targets(void);

/* The first target of list (collect_usb_targets') whose answer carried
 * mac, or NULL (also for a NULL list).  The list keeps it. */
const SetupTarget *usb_target_of_mac(const qd_vector *list, const uint8_t mac[6]);

/* A scan lists at most this many network devices, each MAC once: well
 * above a full /16, and a bound on what a flood of made-up answers can
 * cost. */
enum { SCAN_MAX_DEVICES = 131072 };

/* How many more distinct MAC addresses answered the last scan after its
 * list was full (0 when none, or before the first scan). */
unsigned long scan_unlisted_count(void);

/* How many datagrams came during the last scan's network part that did
 * not answer it (another sequence number, an error code, broken): counted,
 * and they did not hold the scan open.  0 before the first scan. */
unsigned long scan_ignored_count(void);

/* 1 when the last scan listened until its limit of 30 s (answers kept
 * coming), 0 when it ended 3 s after the last answer to it. */
int scan_reached_limit(void);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_DISCOVERY_H */
