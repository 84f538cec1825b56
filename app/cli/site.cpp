// site.cpp - the commands for a whole site (site.h): the scan watched as
// devices come and go (--scan --watch), the scan with each device's
// settings as a plan (--scan --with-settings), and addresses from a range
// for the devices of a plan or of a scan (--assign-range).
//
// The watch is the core's (core/watch.h) driven by its own loop; the
// settings are read by the batch's engine (batch/settings_read.h), one
// query per device, in parallel; the addresses come from the core's range
// allocator (core/range.h) and the plan then runs as a batch.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "batch/settings_read.h"
#include "cli/options.h"
#include "cli/site.h"
#include "core/stop_signals.h"
#include "core/address_check.h"
#include "core/app_state.h"
#include "core/discovery.h"
#include "core/families.h"
#include "core/i18n.h"
#include "core/params.h"
#include "core/range.h"
#include "core/status.h"
#include "core/watch.h"
#include "script/script.h"

namespace cli {

namespace {

int usage(const script_options &opts, const std::string &message,
          const std::string &shown = std::string())
{
    return report_usage_error(opts.json, message, shown);
}

// ---- time stamps -----------------------------------------------------------

// For scripts: UTC with milliseconds, 2026-12-18T05:43:28.123Z.
std::string utc_time()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts;
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

// For people: the local time of day, 05:43:28.
std::string local_clock()
{
    time_t now = time(nullptr);
    struct tm parts;
    localtime_r(&now, &parts);
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

// ---- signals -----------------------------------------------------------------

volatile sig_atomic_t g_site_stop = 0;

void note_site_stop(int signal_number)
{
    if (!g_site_stop)
        g_site_stop = signal_number;
}


const char *signal_word(int signal_number)
{
    switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGPIPE: return "SIGPIPE";
    default: return nullptr;
    }
}

// ---- the watch -----------------------------------------------------------------

// A watched device as a target, for the scan's fields.
struct watched_target {
    SetupTarget target{};
    std::string path;

    explicit watched_target(const watch_device &d)
    {
        if (d.kind == WATCH_KIND_NETWORK) {
            target.kind = TARGET_NETWORK;
            memcpy(target.mac, d.mac, 6);
            target.ifindex = d.ifindex <= UINT16_MAX ? static_cast<uint16_t>(d.ifindex) : 0;
        } else {
            target.kind = TARGET_USB;
            path = d.node;
            target.path = &path[0];
        }
    }
};

std::string text_field(const qd_json &o, const char *key)
{
    auto it = o.find(key);
    if (it == o.end() || !it->is_string())
        return "-";
    return printable_text(it->get<std::string>());
}

struct watch_printer {
    bool json;
    bool written = true;
    uint64_t appeared = 0, changed = 0, gone = 0;
};

// A reader that went away (| head -1) shows on the pipe at once, not
// only at the next event's write, which may be hours away.
bool stdout_gone()
{
    struct pollfd out = {STDOUT_FILENO, 0, 0};
    return poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP));
}

void print_event(void *context, const watch_event *event)
{
    auto *p = static_cast<watch_printer *>(context);
    if (!event) {
        if (stdout_gone())
            note_site_stop(SIGPIPE);
        return;
    }
    switch (event->kind) {
    case WATCH_APPEARED: p->appeared++; break;
    case WATCH_CHANGED: p->changed++; break;
    default: p->gone++; break;
    }
    watched_target now(event->device), was(event->before);
    try {
        qd_json o = watch_event_json(*event, utc_time(), &now.target, &was.target);
        if (p->json) {
            p->written = print_json_line(stdout, o) && p->written;
        } else {
            // The scan's four fields after the time and the event.
            std::string line = local_clock() + '\t' + watch_event_word(event->kind) +
                               '\t' + text_field(o, "target") + '\t' +
                               text_field(o, "interface") + '\t' +
                               text_field(o, "address") + '\t' + text_field(o, "type");
            if (event->kind == WATCH_CHANGED) {
                std::string what;
                for (const char *key : {"interface", "address", "type"}) {
                    if (!o["before"].contains(key) ||
                        o["before"][key] == o[key])
                        continue;
                    what += what.empty() ? "\t" : ", ";
                    what += std::string(key) + " was " +
                            text_field(o["before"], key);
                }
                line += what;
            }
            line += '\n';
            p->written = fputs(line.c_str(), stdout) >= 0 && p->written;
            p->written = fflush(stdout) == 0 && p->written;
        }
    } catch (const std::exception &) {
        // out of memory: the event is missing from the output
    }
    if (!p->written && errno == EPIPE)
        note_site_stop(SIGPIPE);
}

int run_watch(const script_options &opts)
{
    watch_settings settings = watch_default_settings();
    if (opts.watch_interval) {
        int32_t us = parse_timeout(opts.watch_interval);
        if (us < 100000)
            return usage(opts, invalid_value(opts.watch_interval, "watch-interval") +
                                   " (at least 0.1 s)",
                         format_text(_("%s (at least 0.1 s)"),
                                     invalid_value(opts.watch_interval, "watch-interval",
                                                   true).c_str()));
        settings.interval_us = us;
    }
    qd_watch *watch = watch_new(&settings);
    if (!watch) {
        fputs(_("Out of memory.\n"), stderr);
        return SETUP_STATUS_INTERNAL;
    }
    g_site_stop = 0;
    StopSignals signals(note_site_stop);
    fprintf(stderr,
            _("Watching %s: a scan every %g s; a device is gone after %d rounds"
              " without an answer.  Ctrl-C ends.\n"),
            listened_on(0).c_str(), settings.interval_us / 1e6,
            settings.gone_rounds);
    int64_t started = qd_setup_proto_deadline(0);
    watch_printer printer{opts.json};
    const volatile int *stop = &g_site_stop;
    int ran = watch_run(watch, print_event, &printer, stop);
    watch_stats stats = watch_get_stats(watch);
    watch_free(watch);

    watch_summary summary = {};
    summary.seconds = (qd_setup_proto_deadline(0) - started) / 1e6;
    summary.rounds = stats.rounds;
    summary.appeared = printer.appeared;
    summary.changed = printer.changed;
    summary.gone = printer.gone;
    summary.devices = stats.devices;
    summary.sent = stats.sent;
    summary.unlisted = stats.unlisted;
    summary.signal = signal_word(g_site_stop);
    char text[256];
    snprintf(text, sizeof text,
             P_("Watched %.0f s, %llu rounds: %llu appeared, %llu changed, %llu gone;"
                " %llu device now.",
                "Watched %.0f s, %llu rounds: %llu appeared, %llu changed, %llu gone;"
                " %llu devices now.",
                summary.devices),
             summary.seconds, static_cast<unsigned long long>(summary.rounds),
             static_cast<unsigned long long>(summary.appeared),
             static_cast<unsigned long long>(summary.changed),
             static_cast<unsigned long long>(summary.gone),
             static_cast<unsigned long long>(summary.devices));
    std::string line = text;
    if (summary.unlisted)
        line = format_text(_("%s  %llu answers found no room (the watch's bounds)."),
                           line.c_str(), static_cast<unsigned long long>(summary.unlisted));
    if (opts.json && g_site_stop != SIGPIPE)
        print_json_line(stdout, watch_summary_json(summary));
    fprintf(stderr, "%s\n", line.c_str());
    if (ran < 0)
        return SETUP_STATUS_INTERNAL;
    return g_site_stop ? 128 + g_site_stop : SETUP_STATUS_OK;
}

// ---- reading the devices ---------------------------------------------------------

enum class plan_format { text, csv, json };

bool read_format(const script_options &opts, plan_format *format)
{
    *format = opts.json ? plan_format::json : plan_format::text;
    if (!opts.format)
        return true;
    const std::string f = opts.format;
    if (f == "text" && !opts.json)
        *format = plan_format::text;
    else if (f == "csv" && !opts.json)
        *format = plan_format::csv;
    else if (f == "json")
        *format = plan_format::json;
    else
        return false;
    return true;
}

// What the scan found of one device, and what reading it came to.
struct site_device {
    const SetupTarget *target;
    std::string type;           // as the scan answer gave it
    unsigned ifindex;           // the card the scan heard it on
    std::vector<const char *> passwords;    // factory: those left to try
    device_reading reading;
    bool read = false;
    std::string login, password;    // what it was read with (factory)
};

void note_device(void *context, const SetupTarget *target,
                 const SetupMessage *rsp, const qd_setup_arrival *from)
{
    auto *found = static_cast<std::deque<site_device> *>(context);
    try {
        site_device d{target, device_type_name(rsp, target),
                      from ? from->ifindex : 0, {}, {}, false, {}, {}};
        found->push_back(std::move(d));
    } catch (...) {
        // out of memory: the device is missing from the output
    }
}

batch_options engine_options(const script_options &opts, const char *path,
                             int *status)
{
    batch_options b = {path, BATCH_DEFAULT_PARALLEL, BATCH_DEFAULT_RETRIES,
                       std::max(1, static_cast<int>(answer_wait_us / 1000)),
                       opts.dry_run, opts.json, param_table, opts.no_address_check};
    *status = 0;
    if (opts.parallel) {
        long value = number_option(opts.parallel, 1, 4096);
        if (value < 0)
            *status = usage(opts, invalid_value(opts.parallel, "parallel"),
                            invalid_value(opts.parallel, "parallel", true));
        b.parallel = static_cast<int>(value);
    }
    if (opts.retries && !*status) {
        long value = number_option(opts.retries, 0, 100);
        if (value < 0)
            *status = usage(opts, invalid_value(opts.retries, "retries"),
                            invalid_value(opts.retries, "retries", true));
        b.retries = static_cast<int>(value);
    }
    return b;
}

// Reads every device found, with the options' credentials or, with
// --factory-pw, each family's; a device of a type byte two families
// share (KX-8, kx-16) is asked again with the other password when the
// first is refused.  0, or 128 + the signal.
int read_devices(const script_options &opts, std::vector<site_device *> &devices,
                 const batch_options &engine)
{
    const request_param &login = param_login();
    const request_param &password = param_password();
    std::vector<site_device *> left = devices;
    while (!left.empty()) {
        std::vector<BatchRow> rows;
        std::vector<site_device *> asked;
        for (site_device *d : left) {
            BatchRow row;
            row.number = static_cast<int>(rows.size()) + 1;
            if (d->target->kind == TARGET_USB) {
                row.usb = true;
                row.target = d->target->path;
            } else {
                memcpy(row.mac, d->target->mac, 6);
                row.target = mac_text(row.mac);
            }
            if (opts.factory_pw) {
                if (d->passwords.empty()) {
                    d->reading = device_reading{};
                    d->reading.error = "auth_failed";
                    d->reading.message = "No factory password is known for the type " +
                                         d->type + ".";
                    d->read = true;
                    continue;
                }
                d->login = factory_login;
                d->password = d->passwords.front();
                d->passwords.erase(d->passwords.begin());
                row.params[login.key] = d->login;
                row.params[password.key] = d->password;
            }
            rows.push_back(std::move(row));
            asked.push_back(d);
        }
        if (rows.empty())
            break;
        int status = read_settings(rows, &engine, [&](const device_reading &r) {
            site_device *d = asked.at(static_cast<size_t>(r.row->number - 1));
            d->reading = r;
            d->reading.row = nullptr;
            d->read = true;
        });
        if (status != 0)
            return status;
        left.clear();
        for (site_device *d : asked)
            if (opts.factory_pw && d->reading.error == "auth_failed" &&
                !d->passwords.empty())
                left.push_back(d);
    }
    return 0;
}

plan_row row_of(const site_device &d)
{
    plan_row row;
    if (d.target->kind == TARGET_USB)
        row.device = d.target->path;
    else
        row.mac = mac_text(d.target->mac);
    unsigned card = d.reading.ifindex ? d.reading.ifindex : d.ifindex;
    row.interface = card ? interface_name(card) : std::string();
    if (!d.reading.ok) {
        row.type = d.type;
        row.error = d.reading.error.empty() ? "no_answer" : d.reading.error;
        row.message = d.reading.message;
        return row;
    }
    row.type = d.reading.type.empty() ? d.type : d.reading.type;
    for (const char *key : {"ipacp", "ip", "nm", "gw"}) {
        auto it = d.reading.config.find(key);
        row.values[key] = it == d.reading.config.end() ? std::nullopt : it->second;
    }
    return row;
}

bool write_rows(FILE *to, plan_format format, const std::vector<plan_row> &rows)
{
    bool written = true;
    if (format == plan_format::csv)
        written = fputs(plan_csv_header().c_str(), to) >= 0;
    for (const plan_row &row : rows) {
        if (format == plan_format::json) {
            written = print_json_line(to, plan_row_json(row)) && written;
            continue;
        }
        std::string line = format == plan_format::csv ? plan_csv_line(row)
                                                      : plan_text_line(row);
        written = fputs(line.c_str(), to) >= 0 && written;
    }
    return fflush(to) == 0 && written;
}

// The scan, with each found device's factory passwords when asked for.
struct scan_result {
    qd_vector *list = nullptr;
    std::deque<site_device> found;
    ~scan_result() { qd_vector_delete(list); }
};

bool scan_devices_for(const script_options &opts, scan_result &scan)
{
    scan.list = collect_targets_all(note_device, &scan.found);
    if (!scan.list)
        return false;
    if (opts.factory_pw)
        for (site_device &d : scan.found) {
            const char *candidates[8];
            const uint8_t *mac = d.target->kind == TARGET_NETWORK ? d.target->mac : nullptr;
            int n = factory_passwords(d.type.c_str(), mac, candidates, 8);
            d.passwords.assign(candidates, candidates + n);
        }
    return true;
}

void warn_without_credentials(const script_options &opts)
{
    if (opts.factory_pw || qd_hash_get(param_table, param_login().key) ||
        qd_hash_get(param_table, param_password().key))
        return;
    fputs(_("Warning: no login or password given (--login and --pw, --pw-file,"
            " or --factory-pw): a device that asks for them refuses to be read.\n"),
          stderr);
}

int no_device_found()
{
    fprintf(stderr,
            _("No device answered the scan (%s; the scan ends 3 s after the"
              " last answer).  Check that the devices are on and connected"
              " to these networks.\n"),
            listened_on(0).c_str());
    return SETUP_STATUS_NO_ANSWER;
}

}  // namespace

int run_scan_settings(const script_options &opts)
{
    plan_format format;
    if (!read_format(opts, &format))
        return usage(opts, invalid_value(opts.format, "format") +
                               " (text, csv or json; --json goes with json only)",
                     format_text(_("%s (text, csv or json; --json goes with json only)"),
                                 invalid_value(opts.format, "format", true).c_str()));
    int status = 0;
    batch_options engine = engine_options(opts, "scan", &status);
    if (status)
        return status;
    warn_without_credentials(opts);
    scan_result scan;
    if (!scan_devices_for(opts, scan)) {
        fputs(_("Out of memory.\n"), stderr);
        return SETUP_STATUS_INTERNAL;
    }
    if (scan.found.empty())
        return no_device_found();
    std::vector<site_device *> devices;
    for (site_device &d : scan.found)
        devices.push_back(&d);
    status = read_devices(opts, devices, engine);
    std::vector<plan_row> rows;
    size_t failed = 0;
    for (const site_device &d : scan.found) {
        rows.push_back(row_of(d));
        failed += !rows.back().error.empty();
    }
    if (!write_rows(stdout, format, rows))
        return SETUP_STATUS_INTERNAL;
    if (status != 0)
        return status;
    if (failed)
        fprintf(stderr, P_("%zu of %zu devices could not be read (the rows say why).\n",
                           "%zu of %zu devices could not be read (the rows say why).\n",
                           rows.size()),
                failed, rows.size());
    return failed ? SETUP_STATUS_BATCH_FAILED : SETUP_STATUS_OK;
}

namespace {

const char *value_in(const std::map<std::string, std::string> &params, const char *key)
{
    auto it = params.find(key);
    return it == params.end() || it->second.empty() ? nullptr : it->second.c_str();
}

const char *param_value(const char *key)
{
    const char *v = static_cast<const char *>(qd_hash_get(param_table, key));
    return v && *v ? v : nullptr;
}

// What a range is applied to: the rows of the plan and, for each that is
// to get an address, its device as found or read.
struct range_job {
    BatchRow *row;              // the plan's row (its own values)
    site_device *device;        // the device it stands for
};

// The plan of a range: every row with its address, then what the dry
// run shows or the batch runs.
int give_range(const script_options &opts, std::vector<BatchRow> &rows,
               std::vector<range_job> &jobs, const std::set<uint32_t> &planned,
               const range_spec &range, batch_options &engine)
{
    std::vector<SetupTarget> targets(jobs.size());
    std::vector<range_device> devices;
    for (size_t i = 0; i < jobs.size(); i++) {
        targets[i] = *jobs[i].device->target;
        if (jobs[i].device->reading.ifindex)
            targets[i].ifindex = static_cast<uint16_t>(jobs[i].device->reading.ifindex);
        range_device d;
        d.target = &targets[i];
        const device_reading &r = jobs[i].device->reading;
        auto ip = r.config.find("ip");
        auto mode = r.config.find("ipacp");
        // An address the device has from a server is not its own to keep.
        bool automatic = mode != r.config.end() && mode->second &&
                         mode_is_automatic(mode->second->c_str());
        if (r.ok && ip != r.config.end() && ip->second && !automatic)
            d.current = *ip->second;
        devices.push_back(d);
    }
    // --no-address-check: the addresses are given in order, whoever
    // holds them.
    range_check_fn check = check_addresses;
    if (opts.no_address_check)
        check = [](const std::vector<address_claim> &claims) {
            return std::vector<address_verdict>(claims.size());
        };
    range_plan plan = allocate_range(range, devices, planned, check);
    std::string partial = opts.no_address_check ? std::string() : partial_check_text();
    if (!partial.empty())
        fprintf(stderr, "%s\n", partial.c_str());
    size_t in_use = 0, given_before = 0;
    for (const range_skip &s : plan.skipped) {
        in_use += s.why == "in_use";
        given_before += s.why == "planned";
    }
    if (!plan.enough) {
        char text[400];
        snprintf(text, sizeof text,
                 "The range %s has %zu free address%s for %zu device%s (%zu in use by"
                 " other stations, %zu given in the plan): nothing was set.",
                 opts.assign_range, plan.free_count, plan.free_count == 1 ? "" : "es",
                 jobs.size(), jobs.size() == 1 ? "" : "s", in_use, given_before);
        std::string free_said = format_text(P_("%zu free address", "%zu free addresses",
                                               plan.free_count), plan.free_count);
        std::string devices_said = format_text(P_("%zu device", "%zu devices", jobs.size()),
                                               jobs.size());
        std::string shown = format_text(_("The range %s has %s for %s (%zu in use by other"
                                          " stations, %zu given in the plan): nothing was set."),
                                        opts.assign_range, free_said.c_str(),
                                        devices_said.c_str(), in_use, given_before);
        fprintf(stderr, "%s\n", printable_text(shown).c_str());
        if (opts.json)
            print_json_line(stdout, range_exhausted_json(text, plan.free_count, jobs.size()));
        return SETUP_STATUS_RANGE_EXHAUSTED;
    }
    for (const range_skip &s : plan.skipped) {
        if (s.why == "in_use")
            fprintf(stderr, _("Skipped %s: in use by station %s on %s.\n"), s.address.c_str(),
                    s.holder.c_str(), printable_text(s.card).c_str());
        else
            fprintf(stderr, _("Skipped %s: given in the plan.\n"), s.address.c_str());
    }
    const std::string netmask = param_value("nm") ? param_value("nm") : range_netmask(range);
    const char *gateway = param_value("gw");
    size_t kept = 0;
    for (size_t i = 0; i < jobs.size(); i++) {
        BatchRow &row = *jobs[i].row;
        row.params["ip"] = plan.given[i];
        // The address is to be in effect: a static one.
        if (!value_in(row.params, "ipacp"))
            row.params["ipacp"] = "none";
        if (!value_in(row.params, "nm") && !netmask.empty())
            row.params["nm"] = netmask;
        if (!value_in(row.params, "gw") && gateway)
            row.params["gw"] = gateway;
        kept += plan.kept[i];
    }
    fprintf(stderr, P_("Addresses from %s: %zu device, %zu already on an address"
                       " of the range, %zu skipped (%zu in use, %zu given in the plan).\n",
                       "Addresses from %s: %zu devices, %zu already on an address"
                       " of the range, %zu skipped (%zu in use, %zu given in the plan).\n",
                       jobs.size()),
            printable_text(std::string(opts.assign_range)).c_str(), jobs.size(),
            kept, plan.skipped.size(), in_use, given_before);

    if (opts.dry_run) {
        plan_format format;
        read_format(opts, &format);
        std::vector<plan_row> shown;
        for (const BatchRow &row : rows) {
            plan_row p;
            if (row.usb)
                p.device = row.target;
            else
                p.mac = row.target;
            for (const range_job &j : jobs)
                if (j.row == &row) {
                    unsigned card = j.device->reading.ifindex ? j.device->reading.ifindex
                                                              : j.device->ifindex;
                    p.interface = card ? interface_name(card) : std::string();
                    p.type = j.device->reading.type.empty() ? j.device->type
                                                            : j.device->reading.type;
                }
            for (const char *key : {"ipacp", "ip", "nm", "gw"})
                if (const char *v = value_in(row.params, key))
                    p.values[key] = std::string(v);
            shown.push_back(p);
        }
        if (!write_rows(stdout, format, shown))
            return SETUP_STATUS_INTERNAL;
        if (opts.write_plan) {
            // A batch file without the passwords: they come with the run
            // that applies it (--pw-file), never in a file left behind.
            FILE *file = fopen(opts.write_plan, "w");
            if (!file || !write_rows(file, plan_format::csv, shown)) {
                if (file)
                    fclose(file);
                fprintf(stderr, _("Cannot write %s: %s.\n"),
                        printable_text(std::string(opts.write_plan)).c_str(), strerror(errno));
                return SETUP_STATUS_INTERNAL;
            }
            if (fclose(file) != 0)
                return SETUP_STATUS_INTERNAL;
        }
        return SETUP_STATUS_OK;
    }
    engine.dry_run = 0;
    // Every static address of the plan came from the range and was found
    // free a moment ago, in the one probe of all candidates: a second
    // wait for the same answers would only cost its 300 ms.  Addresses
    // the plan's own rows give are checked by the batch as ever.
    if (planned.empty())
        engine.no_address_check = 1;
    return run_batch_rows(rows, &engine);
}

}  // namespace

int run_range(const script_options &opts)
{
    range_spec range;
    std::string why;
    if (!parse_range(opts.assign_range, &range, &why))
        return usage(opts, "--assign-range: " + why + ".",
                     format_text(_("--assign-range: %s."), why.c_str()));
    if (param_value("ip"))
        return usage(opts, N_("--assign-range gives the addresses: no --ip beside it."));
    plan_format format;
    if (!read_format(opts, &format))
        return usage(opts, invalid_value(opts.format, "format") +
                               " (text, csv or json; --json goes with json only)",
                     format_text(_("%s (text, csv or json; --json goes with json only)"),
                                 invalid_value(opts.format, "format", true).c_str()));
    if (opts.write_plan && !opts.dry_run)
        return usage(opts, N_("--write-plan writes the plan of a --dry-run."));
    uint32_t only_address = 0;
    if (opts.only_address && !ipv4_value(opts.only_address, &only_address))
        return usage(opts, invalid_value(opts.only_address, "only-address"),
                     invalid_value(opts.only_address, "only-address", true));
    int status = 0;
    batch_options engine = engine_options(opts, opts.batch ? opts.batch : "scan", &status);
    if (status)
        return status;

    std::vector<BatchRow> rows;
    std::deque<site_device> plan_devices;   // the plan's rows as devices
    std::vector<SetupTarget> plan_targets;
    scan_result scan;
    std::vector<site_device *> to_read;
    std::set<uint32_t> planned;
    if (opts.batch) {
        status = read_batch_file(&engine, rows);
        if (status)
            return status;
        plan_targets.resize(rows.size());
        for (size_t i = 0; i < rows.size(); i++) {
            BatchRow &row = rows[i];
            const char *ip = value_in(row.params, "ip");
            const char *mode = value_in(row.params, "ipacp");
            if (!mode)
                mode = param_value("ipacp");
            uint32_t a;
            if (ip) {
                if ((!mode || !mode_is_automatic(mode)) && ipv4_value(ip, &a))
                    planned.insert(a);
                continue;
            }
            if (row.usb || (mode && mode_is_automatic(mode)))
                continue;   // USB rows and a server's addresses get none
            SetupTarget &t = plan_targets[i];
            t.kind = TARGET_NETWORK;
            memcpy(t.mac, row.mac, 6);
            site_device d{&t, "", 0, {}, {}, false, {}, {}};
            plan_devices.push_back(std::move(d));
            plan_devices.back().reading.row = &row;
            to_read.push_back(&plan_devices.back());
        }
        // Each device's current address, read with its row's
        // credentials: a device that has an address of the range keeps it.
        std::vector<BatchRow> reading_rows;
        for (site_device *d : to_read) {
            BatchRow r = *d->reading.row;
            r.number = static_cast<int>(reading_rows.size()) + 1;
            reading_rows.push_back(std::move(r));
        }
        std::vector<BatchRow *> back;
        for (site_device *d : to_read)
            back.push_back(const_cast<BatchRow *>(d->reading.row));
        status = read_settings(reading_rows, &engine, [&](const device_reading &r) {
            size_t i = static_cast<size_t>(r.row->number - 1);
            to_read[i]->reading = r;
            to_read[i]->read = true;
        });
        if (status)
            return status;
        std::vector<range_job> jobs;
        for (size_t i = 0; i < to_read.size(); i++)
            jobs.push_back({back[i], to_read[i]});
        return give_range(opts, rows, jobs, planned, range, engine);
    }

    // Over a scan: every device found that the filters keep, by MAC.
    warn_without_credentials(opts);
    if (!scan_devices_for(opts, scan)) {
        fputs(_("Out of memory.\n"), stderr);
        return SETUP_STATUS_INTERNAL;
    }
    if (scan.found.empty())
        return no_device_found();
    for (site_device &d : scan.found)
        if (d.target->kind == TARGET_NETWORK &&
            (!opts.only_type || strcasecmp(d.type.c_str(), opts.only_type) == 0))
            to_read.push_back(&d);
    std::sort(to_read.begin(), to_read.end(), [](const site_device *a, const site_device *b) {
        return memcmp(a->target->mac, b->target->mac, 6) < 0;
    });
    status = read_devices(opts, to_read, engine);
    if (status)
        return status;
    std::vector<site_device *> chosen;
    size_t unread = 0;
    for (site_device *d : to_read) {
        if (!d->reading.ok) {
            unread++;
            fprintf(stderr, _("Not given an address: %s could not be read (%s).\n"),
                    mac_text(d->target->mac).c_str(),
                    printable_text(d->reading.message).c_str());
            continue;
        }
        if (opts.only_address) {
            auto ip = d->reading.config.find("ip");
            uint32_t a;
            if (ip == d->reading.config.end() || !ip->second ||
                !ipv4_value(*ip->second, &a) || a != only_address)
                continue;
        }
        chosen.push_back(d);
    }
    if (chosen.empty()) {
        fputs(_("No device found fits the filters: nothing to give an address to.\n"), stderr);
        return unread ? SETUP_STATUS_BATCH_FAILED : SETUP_STATUS_NO_ANSWER;
    }
    rows.resize(chosen.size());
    std::vector<range_job> jobs;
    for (size_t i = 0; i < chosen.size(); i++) {
        BatchRow &row = rows[i];
        row.number = static_cast<int>(i) + 1;
        memcpy(row.mac, chosen[i]->target->mac, 6);
        row.target = mac_text(row.mac);
        if (opts.factory_pw) {
            row.params[param_login().key] = chosen[i]->login;
            row.params[param_password().key] = chosen[i]->password;
        }
        jobs.push_back({&row, chosen[i]});
    }
    return give_range(opts, rows, jobs, planned, range, engine);
}

int run_site_watch(const script_options &opts)
{
    return run_watch(opts);
}

}  // namespace cli
