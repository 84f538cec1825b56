// diagnose.h - why devices stay unseen: the drops of a scan and
// --diagnose.
//
// The host may drop answers before they reach the tool (reverse-path
// filter, martian source, a stateful firewall, a full receive queue).
// With CAP_NET_RAW the protocol library reads them on the wire anyway,
// and the kernel says why it kept each from the socket; without it the
// namespace's counters say how many were lost.  These files say what was
// lost, and name each cause that holds and its fix.
#ifndef QD_SETUP_DIAGNOSE_H
#define QD_SETUP_DIAGNOSE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "core/host_drops.h"
#include "script/script.h"

// After a --scan that listed found network devices: when answers were
// lost, one line on standard error with their number by cause and the
// fix (an estimate from this namespace's counters without the wire
// path), and the "dropped" object for --json (null when nothing was
// lost); *dropped tells whether that line was written.  When the scan
// found nothing and the process cannot read the wire, a line says that
// answers may be dropped by the host and how to see them.
qd_json report_scan_losses(const scan_watch &before, size_t found, bool *dropped);

// Who holds UDP port 25832, as far as this user may know: "python3
// (user alice, PID 4242)", "a process of another user (bob)", or empty
// when nobody this user can see does.
std::string port_taken_text(bool people = false);

// --diagnose: the cards, the wire receive path, port 25832 and one scan,
// each with a mark, as text or (json) one object on standard output:
// one line per cause of the answers the host hid, and with verbose each
// device under it.  bound is false when the port could not be bound (no
// scan then).  Returns the exit status.
int run_diagnose(bool json, bool bound, bool verbose);

#endif // QD_SETUP_DIAGNOSE_H
