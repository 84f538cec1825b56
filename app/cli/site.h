// site.h - the commands for a whole site: the scan watched, the scan
// with each device's settings as a plan, addresses from a range.  Each
// returns the exit status (docs/scripting.md).
#ifndef QD_CLI_SITE_H
#define QD_CLI_SITE_H

namespace cli {

struct script_options;

// --scan --watch: events as devices come and go until SIGINT or SIGTERM
// (130, 143), then a summary.
int run_site_watch(const script_options &opts);

// --scan --with-settings: every device found, read, as text, CSV or JSON
// Lines that --batch reads back.
int run_scan_settings(const script_options &opts);

// --assign-range over --batch FILE or --scan: the plan with each device's
// address, shown (--dry-run, --write-plan) or run as a batch.
int run_range(const script_options &opts);

} // namespace cli

#endif // QD_CLI_SITE_H
