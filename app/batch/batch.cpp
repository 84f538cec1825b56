// batch.cpp - --batch: every row of a file brought to its wanted settings,
// many devices at once over the one socket (the manual is batch.h).
//
// Each row is a Job that moves through its stages (query, setup, verify);
// every stage is one request and its answer.  The network loop keeps up to
// `parallel` requests in flight, in a table keyed by sequence number, and
// waits for the next datagram only until the earliest deadline.  An answer
// is taken when its sequence number is one sent for that row's current
// stage - the request in flight or an earlier try of it - and its MAC
// address is that row's; anything else is dropped.

#include "batch/batch.h"
#include "batch/settings_read.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "batch/job.h"
#include "core/i18n.h"
#include "core/stop_signals.h"
#include "core/address_check.h"
#include "core/discovery.h"
#include "core/status.h"
#include "script/script.h"

namespace qd_batch {

// ---- interruption --------------------------------------------------------

// The signal that ends the batch early: SIGINT or SIGTERM as caught, or
// SIGPIPE when standard output turned out to be a closed pipe.  0 while the
// batch runs its course.  Set by the handler, read by the loops.
volatile sig_atomic_t g_stop_signal = 0;

void note_stop_signal(int signal_number)
{
    if (g_stop_signal == 0)
        g_stop_signal = signal_number;
}

bool stopped()
{
    return g_stop_signal != 0;
}

const char *signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGPIPE: return "SIGPIPE";
    }
    return "signal";
}

namespace {

// A row naming a unit by the MAC address on its label goes to the SCSI
// generic node whose unit answers with that MAC, as the scan lists it
// beside the node: the nodes are asked once (nothing to ask without USB
// setup devices), before any row starts.  False with why when such a row
// names the node of another row: one unit, two rows.
bool take_usb_units(std::vector<BatchRow> &rows, std::string &why)
{
    why.clear();
    bool by_mac = std::any_of(rows.begin(), rows.end(),
                              [](const BatchRow &row) { return !row.usb; });
    if (!by_mac)
        return true;
    qd_vector *units = collect_usb_targets();
    if (!units)
        return true;
    std::map<std::string, const BatchRow *> by_node;
    for (const BatchRow &row : rows)
        if (row.usb)
            by_node.emplace(row.node, &row);
    for (BatchRow &row : rows) {
        if (row.usb || mac_is_group(row.mac))
            continue;
        const SetupTarget *unit = usb_target_of_mac(units, row.mac);
        if (!unit)
            continue;
        auto named = by_node.find(unit->path);
        if (named != by_node.end()) {
            why = "line " + std::to_string(row.line) + ": " + row.target +
                  " is the unit behind " + unit->path + ", which line " +
                  std::to_string(named->second->line) + " names too";
            break;
        }
        row.usb = true;
        row.mac_on_usb = true;
        row.node = unit->path;
    }
    qd_vector_delete(units);
    return why.empty();
}


// ---- input -------------------------------------------------------------

// The largest batch file read: a row takes well under 256 bytes, so this
// holds a row for every address of a /16 many times over, and a file such
// as /dev/zero ends with a clear error instead of exhausting memory.
const size_t k_input_max = 64u << 20;

enum class Input { ok, failed, too_large };

Input read_input(const char *path, std::string &text, bool &shared_file)
{
    int fd = strcmp(path, "-") == 0 ? dup(STDIN_FILENO)
                                    : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Input::failed;
    struct stat st;
    shared_file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                  && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int saved = errno;
            close(fd);
            errno = saved;
            return Input::failed;
        }
        if (text.size() + static_cast<size_t>(got) > k_input_max) {
            close(fd);
            return Input::too_large;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return Input::ok;
}

// Reports what keeps the batch from starting, as a usage error (status 2).
int file_error(const Settings &options, const std::string &message)
{
    return report_usage_error(options.json, message);
}

// Every problem of the file, each on a line of its own naming the file,
// and with --json one usage error whose message is the first problem and,
// when there are more, whose "problems" lists them all (and "more" counts
// those beyond the list).
int file_problems(const Settings &options, const batch_problems &found)
{
    for (const std::string &problem : found.listed)
        fprintf(stderr, "%s\n", printable_text(options.path + ": " + problem).c_str());
    if (found.more)
        fprintf(stderr, "%s\n",
                printable_text(options.path + ": and " + std::to_string(found.more)
                               + " more problem" + (found.more == 1 ? "" : "s")).c_str());
    if (options.json) {
        qd_json object = usage_json(options.path + ": " + found.listed.front());
        if (found.listed.size() == 1 && !found.more) {
            print_json_line(stdout, object);
            return SETUP_STATUS_USAGE;
        }
        qd_json listed = qd_json::array();
        for (const std::string &problem : found.listed)
            listed.push_back(problem);
        object["problems"] = listed;
        if (found.more)
            object["more"] = found.more;
        print_json_line(stdout, object);
    }
    return SETUP_STATUS_USAGE;
}

// The options beside --batch give the values of empty cells: they are
// held to the rules of the cells.  False (the message written) for the
// first that breaks them.
bool check_defaults(const Settings &options)
{
    if (!options.defaults)
        return true;
    for (const request_param &p : k_request_params) {
        const char *value = static_cast<const char *>(
            qd_hash_get(options.defaults, p.key));
        std::string why;
        // an empty value means what an empty cell means
        if (value && *value && !check_batch_value(p.option, value, why)) {
            file_error(options, "--" + why + ".");
            return false;
        }
    }
    return true;
}

// Probes the static address of every network row at once (one wait for
// all); a station other than the row's device that holds it is noted on
// the row, which then fails before anything is sent to its device.
void probe_addresses(std::vector<Job *> &network)
{
    std::vector<SetupTarget> targets(network.size());
    std::vector<address_claim> claims;
    std::vector<Job *> probed;
    for (size_t i = 0; i < network.size(); i++) {
        Job &job = *network[i];
        job.address = static_address_of([&job](const char *key) {
            auto value = job.params.find(key);
            return value == job.params.end() ? nullptr : value->second.c_str();
        });
        if (job.address.empty() || mac_is_group(job.row->mac))
            continue;
        targets[i].kind = TARGET_NETWORK;
        memcpy(targets[i].mac, job.row->mac, 6);
        claims.push_back({job.address, &targets[i]});
        probed.push_back(&job);
    }
    if (claims.empty())
        return;
    std::vector<address_verdict> verdicts = check_addresses(claims);
    size_t unchecked = 0;
    for (size_t i = 0; i < probed.size(); i++) {
        unchecked += !verdicts[i].checked;
        if (verdicts[i].in_use) {
            probed[i]->holder = verdicts[i].holder;
            probed[i]->holder_text = address_in_use_text(probed[i]->address, verdicts[i]);
        }
        std::string seen = seen_text(probed[i]->address, verdicts[i]);
        if (!seen.empty())
            fprintf(stderr, "%s\n", seen.c_str());
    }
    std::string partial = partial_check_text();
    if (!partial.empty())
        fprintf(stderr, "%s\n", partial.c_str());
    if (unchecked)
        fprintf(stderr, P_("Note: the IP address of %zu row could not be checked:"
                           " no card could ask for it.\n",
                           "Note: the IP address of %zu rows could not be checked:"
                           " no card could ask for it.\n", unchecked),
                unchecked);
}

// Reads and parses the file into rows: 0 when they are there, else the
// exit status of what was wrong with it (told).  A dry run says how the
// file was read, for that is where a file is tried out.
int load_rows(const Settings &options, std::vector<BatchRow> &rows,
              bool &shared_file)
{
    std::string text;
    const char *path = options.path.c_str();
    switch (read_input(path, text, shared_file)) {
    case Input::ok:
        break;
    case Input::failed: {
        const char *reason = english_strerror(errno);
        return file_error(options, "Cannot read " + options.path + ": "
                                       + reason);
    }
    case Input::too_large:
        return file_error(options, "Cannot read " + options.path
                                       + ": it is larger than "
                                       + std::to_string(k_input_max >> 20)
                                       + " MiB.");
    }
    batch_problems problems;
    batch_format format;
    // the problems quote the file: a cell, a column name
    if (!parse_batch_rows(text, rows, problems, &format))
        return file_problems(options, problems);
    if (options.dry_run) {
        std::string how = format.json_lines
                              ? "JSON Lines"
                              : std::string("CSV, columns separated by ")
                                    + batch_separator_name(format.separator);
        fprintf(stderr, "%s: %s, %zu row%s.\n",
                printable_text(options.path).c_str(), how.c_str(),
                rows.size(), rows.size() == 1 ? "" : "s");
    }
    return 0;
}

// The values of the command line that every row gets unless it gives its
// own, by request key.
std::map<std::string, std::string> default_values(const Settings &options)
{
    std::map<std::string, std::string> defaults;
    for (const request_param &p : k_request_params) {
        const char *value = options.defaults ? static_cast<const char *>(
                                                   qd_hash_get(options.defaults, p.key))
                                             : nullptr;
        if (value && *value)
            defaults[p.key] = value;
    }
    return defaults;
}

// A file that others may read and that holds passwords is told of.
void warn_of_shared_passwords(const Settings &options,
                              const std::vector<BatchRow> &rows)
{
    const std::string shown = printable_text(options.path);
    for (const BatchRow &row : rows) {
        if (std::any_of(std::begin(k_request_params), std::end(k_request_params),
                        [&row](const request_param &p) {
                            return p.secret && has(row.params, p.key);
                        })) {
            fprintf(stderr,
                    "Warning: %s holds passwords and can be read by"
                    " other users (chmod 600 %s).\n",
                    shown.c_str(), shown.c_str());
            return;
        }
    }
}

// The command line's values where the row's job has none.
void add_defaults(Job &job, const Settings &options)
{
    if (!options.defaults)
        return;
    for (const request_param &p : k_request_params) {
        const char *value = static_cast<const char *>(
            qd_hash_get(options.defaults, p.key));
        if (value && !has(job.params, p.key))
            job.params[p.key] = value;
    }
}

// The network rows together, then the USB rows one at a time; rows the
// interruption caught on the network, and the USB rows not begun, are
// each reported with how far they got.
void run_jobs(std::vector<Job *> &network, std::vector<Job *> &usb,
              const Settings &options, Report &report)
{
    run_network(network, options, report);
    for (Job *job : network) {
        if (job->stage != Stage::done) {
            interrupt(*job);
            report.row(*job);
        }
    }
    for (Job *job : usb)
        run_usb(*job, options, report);
}

// A job for each row, with the command line's values where the row has
// none, sorted into the network's and the USB's.
void make_jobs(const Settings &options, std::vector<BatchRow> &rows,
               std::vector<Job> &jobs, std::vector<Job *> &network,
               std::vector<Job *> &usb)
{
    jobs.resize(rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        Job &job = jobs[i];
        job.row = &rows[i];
        // The row's own values are read no more: moved, not copied.
        job.params = std::move(rows[i].params);
        add_defaults(job, options);
        (rows[i].usb ? usb : network).push_back(&job);
    }
    // A batch without any credentials is most often a forgotten --login
    // and --pw: every device would refuse it, row by row.  It still runs,
    // for devices that take none.
    bool credentials = std::any_of(jobs.begin(), jobs.end(), [](const Job &j) {
        return has(j.params, param_login().key) ||
               has(j.params, param_password().key);
    });
    if (!jobs.empty() && !credentials)
        fputs(_("Warning: no login or password given (the columns"
                " login and pw, or --login and --pw): a device that"
                " asks for them refuses every row.\n"), stderr);
}

// The NAME column is as wide as the longest name, within bounds.
int name_width(const std::vector<BatchRow> &rows)
{
    size_t width = 0;
    for (const BatchRow &row : rows)
        if (!row.name.empty())
            width = std::max<size_t>({width, 4, printable_text(row.name).size()});
    return static_cast<int>(std::min<size_t>(width, 24));
}

// A group address reaches every device, or anyone: no row sends to one.
// A row whose address another station holds: the check sent nothing to
// its device, and nothing goes.  Both are reported and leave network.
void refuse_unsendable(std::vector<Job *> &network, Report &report)
{
    for (auto it = network.begin(); it != network.end();) {
        Job &job = **it;
        if (mac_is_group(job.row->mac))
            fail(job, setup_status_word(SETUP_STATUS_USAGE), job.row->target
                                   + " is a group address (broadcast or"
                                     " multicast), not one device.");
        else if (!job.holder.empty())
            fail(job, setup_status_word(SETUP_STATUS_ADDRESS_IN_USE),
                 job.holder_text +
                     "  Nothing was sent (--no-address-check sets it anyway).");
        else {
            ++it;
            continue;
        }
        report.row(job);
        it = network.erase(it);
    }
}

// The rows' run, from rows read (a file's, or a site's plan): checked
// together, then the network rows and the USB rows.
int run_rows(const Settings &options, std::vector<BatchRow> &rows,
             bool shared_file)
{
    // One address for two devices is a conflict this file would make
    // itself: refused before anything is sent.
    std::string why;
    if (!check_distinct_addresses(rows, default_values(options), why))
        return file_error(options, options.path + ": " + why);
    if (shared_file)
        warn_of_shared_passwords(options, rows);
    if (!take_usb_units(rows, why))
        return file_error(options, options.path + ": " + why);

    std::vector<Job> jobs;
    std::vector<Job *> network;
    std::vector<Job *> usb;
    make_jobs(options, rows, jobs, network, usb);
    if (options.address_check)
        probe_addresses(network);

    StopSignals stop_signals(note_stop_signal);
    Report report(options, rows.size(), name_width(rows));
    refuse_unsendable(network, report);
    run_jobs(network, usb, options, report);
    bool written = report.finish();
    if (g_stop_signal)
        return 128 + g_stop_signal;
    if (!written)
        return 1;
    if (report.any_failed())
        return SETUP_STATUS_BATCH_FAILED;
    // A dry run tells a script whether the real one would do anything.
    return report.any_would_change() ? SETUP_STATUS_WOULD_CHANGE
                                     : SETUP_STATUS_OK;
}

int run(const Settings &options)
{
    if (!check_defaults(options))
        return 2;
    std::vector<BatchRow> rows;
    bool shared_file = false;
    int status = load_rows(options, rows, shared_file);
    if (status != 0)
        return status;
    return run_rows(options, rows, shared_file);
}

} // namespace

} // namespace qd_batch

int read_batch_file(const batch_options *options, std::vector<BatchRow> &rows)
{
    using namespace qd_batch;
    try {
        Settings settings;
        settings.path = options->path;
        settings.json = options->json != 0;
        settings.defaults = options->defaults;
        if (!check_defaults(settings))
            return 2;
        bool shared_file = false;
        return load_rows(settings, rows, shared_file);
    } catch (const std::exception &) {
        fprintf(stderr, "Out of memory.\n");
        return 1;
    }
}

int run_batch_rows(std::vector<BatchRow> &rows, const batch_options *options)
{
    using namespace qd_batch;
    try {
        Settings settings;
        settings.path = options->path ? options->path : "";
        settings.parallel = static_cast<size_t>(options->parallel);
        settings.retries = options->retries;
        settings.timeout_us = static_cast<int64_t>(options->timeout_ms) * 1000;
        settings.dry_run = options->dry_run != 0;
        settings.json = options->json != 0;
        settings.defaults = options->defaults;
        settings.address_check = options->no_address_check == 0;
        if (!check_defaults(settings))
            return 2;
        return run_rows(settings, rows, false);
    } catch (const std::exception &) {
        fprintf(stderr, "Out of memory.\n");
        return 1;
    }
}

int read_settings(const std::vector<BatchRow> &rows, const batch_options *options,
                  const std::function<void(const device_reading &)> &sink)
{
    using namespace qd_batch;
    Settings settings;
    settings.path = options->path ? options->path : "";
    settings.parallel = static_cast<size_t>(options->parallel);
    settings.retries = options->retries;
    settings.timeout_us = static_cast<int64_t>(options->timeout_ms) * 1000;
    // Only the query: the rows want nothing changed, and a dry run could
    // not send a setup even if they did.
    settings.dry_run = true;
    settings.address_check = false;
    settings.defaults = options->defaults;
    settings.sink = [&sink](const Job &job) {
        device_reading r;
        r.row = job.row;
        r.ok = job.result != Result::failed && job.result != Result::interrupted;
        r.ifindex = job.ifindex;
        r.type = job.type;
        r.config = job.config;
        r.error = job.error;
        r.message = job.message;
        r.code = job.device_code;
        sink(r);
    };
    std::vector<Job> jobs(rows.size());
    std::vector<Job *> network, usb;
    for (size_t i = 0; i < rows.size(); i++) {
        Job &job = jobs[i];
        job.row = &rows[i];
        job.params = rows[i].params;
        add_defaults(job, settings);
        // A reading sends nothing to change, whatever the defaults hold.
        for (const request_param &p : k_request_params)
            if (p.setup)
                job.params.erase(p.key);
        (rows[i].usb ? usb : network).push_back(&job);
    }
    StopSignals stop_signals(note_stop_signal);
    Report report(settings, rows.size());
    run_jobs(network, usb, settings, report);
    report.finish();
    return g_stop_signal ? 128 + g_stop_signal : 0;
}

extern "C" int run_batch(const batch_options *options)
{
    using namespace qd_batch;
    try {
        Settings settings;
        settings.path = options->path;
        settings.parallel = static_cast<size_t>(options->parallel);
        settings.retries = options->retries;
        settings.timeout_us = static_cast<int64_t>(options->timeout_ms) * 1000;
        settings.dry_run = options->dry_run != 0;
        settings.json = options->json != 0;
        settings.defaults = options->defaults;
        settings.address_check = options->no_address_check == 0;
        return run(settings);
    } catch (const std::exception &) {
        fputs(_("Out of memory.\n"), stderr);
        return 1;
    }
}
