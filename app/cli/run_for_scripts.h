// run_for_scripts.h - what the command line does when an option for scripts
// is given: a scan, one query or setup with its outcome as text or JSON
// and --verify, --diagnose, or a batch; each ends with an exit status
// that tells the outcome (docs/scripting.md).
#ifndef QD_CLI_RUN_FOR_SCRIPTS_H
#define QD_CLI_RUN_FOR_SCRIPTS_H

#include "cli/options.h"
#include "core/target.h"

namespace cli {

// What main does after the options when one for scripts was given.
// Returns the exit status.
int run_for_scripts(script_options &opts, SetupTarget *target, int setup);

// The nine device options alone, before a setup that gives a network
// device a static address: true (after one line on standard error that
// names the address, the station and the card) when another station
// holds it; nothing is to be sent then.  A check that cannot be made or
// finds nothing prints nothing, so that the plain command's output stays
// what it always was.
bool plain_address_refused(const SetupTarget *target, int setup);

// Starts the protocol library (its sockets).  With --port-wait, a port
// 25832 that another program holds is waited for first, up to that long,
// unless the packet path lets the run go on without it; the run waits
// without CAP_NET_RAW.  Returns 0, or the errno of the failed start.
int start_network(const script_options &opts);

// Drops CAP_NET_RAW from every set (see run_for_scripts.cpp).
void drop_raw_capability(void);

// After the log lines of a failed start, with an option for scripts: one
// plain line that says what happened and what to do, and with --json the
// error object.  The nine device options alone keep the log lines only.
void explain_start_failure(const script_options &opts, int why);
// That line's text for the error why of start_network (the window shows
// it in a dialog too): people, in the user's language; else in English
// (JSON).
std::string start_failure_text(const script_options &opts, int why, bool people = false);

} // namespace cli

#endif // QD_CLI_RUN_FOR_SCRIPTS_H
