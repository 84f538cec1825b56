// run_for_scripts.cpp - the options for scripts (run_for_scripts.h): --scan,
// one query or setup reported for scripts, --verify, and the hand-over to
// --diagnose and --batch.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "cli/diagnose.h"
#include "cli/run_for_scripts.h"
#include "cli/site.h"
#include "core/address_check.h"
#include "core/app_state.h"
#include "core/route.h"
#include "core/discovery.h"
#include "core/i18n.h"
#include "core/netpath.h"
#include "core/params.h"
#include "core/request.h"
#include "core/status.h"
#include "script/script.h"

namespace cli {

namespace {

// Reports a usage error for scripts: the text on standard error and, with
// --json, the object on standard output.
int usage_error(const script_options &opts, const std::string &message,
                const std::string &shown = std::string())
{
    return report_usage_error(opts.json, message, shown);
}

// What --scan shows of each device, in list order: what its line needs
// of the answer that listed it.  The line itself is made when it is
// written, so that tens of thousands of answers do not each hold an
// object (and its allocations) until the scan ends.
struct scanned {
    const SetupTarget *target;
    std::string type;
    int code;
    bool network;
    qd_setup_arrival from;

    qd_json object() const
    {
        return scan_json_of(target, type.c_str(), code, network ? &from : nullptr);
    }
};

// --scan's note: the device's part of its line.
void note_scanned(void *context, const SetupTarget *target,
                  const SetupMessage *rsp, const qd_setup_arrival *from)
{
    auto *found = static_cast<std::deque<scanned> *>(context);
    try {
        found->push_back({target, device_type_name(rsp, target), rsp->code,
                          from != nullptr, from ? *from : qd_setup_arrival{}});
    } catch (...) {
        // out of memory: the device is missing from the output
    }
}

// One field of a --scan text line: the object's text, or "-".
std::string scan_field(const qd_json &o, const char *key)
{
    auto it = o.find(key);
    if (it == o.end() || !it->is_string())
        return "-";
    return printable_text(it->get<std::string>());
}

// The interfaces of a conflict, for the text line: "a0,b0".
std::string claimed_field(const qd_json &o)
{
    std::string names;
    for (const qd_json &name : o["interfaces"]) {
        if (!names.empty())
            names += ',';
        names += name.is_string() ? printable_text(name.get<std::string>())
                                  : std::string("?");
    }
    return names;
}

// A unit behind a USB node is named by the MAC address on its label too,
// as the scan lists it beside the node: a copy of the USB target whose
// answer carries target's MAC, or nullptr (a USB target, a group address,
// no such unit).  Asking the nodes costs nothing without USB setup
// devices; with one, the node is the direct way to it.
SetupTarget *usb_unit_by_mac(const SetupTarget *target)
{
    if (target->kind != TARGET_NETWORK || mac_is_group(target->mac))
        return nullptr;
    qd_vector *units = collect_usb_targets();
    const SetupTarget *found = usb_target_of_mac(units, target->mac);
    SetupTarget *copy = found ? target_new(TARGET_USB) : nullptr;
    if (copy) {
        copy->path = strdup(found->path);
        memcpy(copy->usb_mac, found->usb_mac, 6);
        copy->usb_mac_known = true;
        if (!copy->path) {
            target_free(copy);
            copy = nullptr;
        }
    }
    if (units)
        qd_vector_delete(units);
    return copy;
}

// --scan: one line (or object) per device.  A MAC that answered on more
// than one interface is listed once with all of them, and a warning on
// standard error says why no interface is its own.
// The line of a scan that lists nothing.  After the line of dropped
// answers not "no device answered": answers came, and the host kept them
// from this program.
void say_nothing_found(bool answers_dropped)
{
    const char *end = scan_reached_limit() ? _("the scan listened for its limit of 30 s")
                                           : _("the scan ends 3 s after the last answer");
    if (answers_dropped)
        fprintf(stderr,
                _("No answer reached device-setup (%s; %s): the host dropped them,"
                  " as said above.\n"),
                listened_on(0).c_str(), end);
    else
        fprintf(stderr,
                _("No device answered the scan (%s; %s).  Check that the devices"
                  " are on and connected to these networks.\n"),
                listened_on(0).c_str(), end);
}

int run_scan(const script_options &opts)
{
    // A deque: tens of thousands of devices are noted while answers pour
    // in, and none of them moves when it grows.
    std::deque<scanned> found;
    scan_watch before = watch_scan();
    qd_vector *list = collect_targets_all(note_scanned, &found);
    if (!list) {
        fputs(_("Out of memory.\n"), stderr);
        return SETUP_STATUS_INTERNAL;
    }
    bool written = true;
    // --json lines are gathered here and handed to stdio 64 KiB at a time:
    // a /16 writes 8 MB, and through the 4 KiB buffer of a pipe that was
    // two thousand system calls, each waking the reader.
    std::string json_lines;
    const size_t json_piece = 64 << 10;
    auto write_json_lines = [&json_lines, &written]() {
        written = fwrite(json_lines.data(), 1, json_lines.size(), stdout) ==
                      json_lines.size() &&
                  written;
        json_lines.clear();
    };
    for (const scanned &s : found) {
        bool conflict = s.target->kind == TARGET_NETWORK &&
                        locate_found(&s.target->claims) == LOCATE_CONFLICT;
        if (conflict) {
            char *text = conflict_text(s.target->mac, &s.target->claims,
                                       CONFLICT_SCAN, 1);
            // The lines before it first, so that a terminal or a file
            // showing both streams keeps their order.
            write_json_lines();
            written = fflush(stdout) == 0 && written;
            if (text)
                fprintf(stderr, _("Warning: %s\n"),
                        printable_text(std::string(text)).c_str());
            free(text);
        } else if (char *text = s.target->kind == TARGET_NETWORK
                                    ? route_scan_conflict_text(s.target->mac, 1)
                                    : nullptr) {
            // Two stations on one card: where its password would go is
            // as undecided as between two cards.
            write_json_lines();
            written = fflush(stdout) == 0 && written;
            fprintf(stderr, _("Warning: %s\n"),
                    printable_text(std::string(text)).c_str());
            free(text);
        }
        // The list is complete before its first line: one write per
        // piece, not per device (tens of thousands on a /16).
        if (opts.json) {
            size_t before = json_lines.size();
            try {
                append_scan_line(&json_lines, s.target, s.type.c_str(), s.code,
                                 s.network ? &s.from : nullptr);
            } catch (...) {
                // out of memory: the device is missing from the output
                json_lines.resize(before);
            }
            if (json_lines.size() >= json_piece)
                write_json_lines();
            continue;
        }
        qd_json o;
        try {
            o = s.object();
        } catch (...) {
            continue;   // out of memory: the device is missing from the output
        }
        std::string line = scan_field(o, "target") + '\t' +
                           (o.contains("conflict") ? claimed_field(o)
                                                   : scan_field(o, "interface")) +
                           '\t' + scan_field(o, "address") + '\t' +
                           scan_field(o, "type");
        if (o.contains("code"))
            line += "\tcode " + std::to_string(o["code"].get<int>());
        // A USB unit by the MAC on its label, after the four fields scripts
        // read (and a code's), as "code" is: a word, then its value.
        if (s.target->kind == TARGET_USB && o.contains("mac"))
            line += "\tmac " + scan_field(o, "mac");
        line += '\n';
        written = fputs(line.c_str(), stdout) >= 0 && written;
    }
    write_json_lines();
    size_t network = 0;
    for (const scanned &s : found)
        network += s.target->kind == TARGET_NETWORK;
    // The targets are the notes' subjects: released after the last use.
    qd_vector_delete(list);
    written = fflush(stdout) == 0 && written;
    if (unsigned long unlisted = scan_unlisted_count())
        fprintf(stderr,
                _("The scan stopped listing at %d devices: %lu more MAC"
                  " addresses answered.\n"),
                SCAN_MAX_DEVICES, unlisted);
    bool lost = false;
    qd_json dropped = report_scan_losses(before, network, &lost);
    if (opts.json && !dropped.is_null())
        written = print_json_line(stdout, dropped) && written;
    if (fflush(stdout) != 0 || !written)
        return SETUP_STATUS_INTERNAL;
    if (found.empty()) {
        say_nothing_found(lost);
        return SETUP_STATUS_NO_ANSWER;
    }
    return SETUP_STATUS_OK;
}

// The query of --verify: by MAC on the interface the setup went out on,
// with the new password when one was set.  Returns the final status and
// shows the outcome.
int verify_setup(const script_options &opts, const SetupTarget *target,
                 const request_outcome &setup)
{
    SetupTarget again = *target;
    if (target->kind == TARGET_NETWORK && setup.ifindex != 0)
        again.ifindex = setup.ifindex;
    auto sent = [](const char *key) {
        return static_cast<const char *>(qd_hash_get(param_table, key));
    };
    qd_hash *params = qd_hash_create(PARAM_TABLE_SIZE);
    if (!params) {
        fputs(_("Out of memory.\n"), stderr);
        return SETUP_STATUS_INTERNAL;
    }
    const char *pairs[2][2] = {{param_login().key, sent(param_login().key)},
                               {param_password().key, password_after_setup(sent)}};
    for (auto &pair : pairs) {
        if (pair[1])
            qd_hash_insert(params, 1, pair[0], strdup(pair[1]), free);
    }
    request_outcome check;
    run_request(params, &again, QD_SETUP_REQ_QUERY, &check);
    qd_hash_destroy(params);

    verify_answer answer = verify_answer_of(check.status);
    auto now = [&check](const char *key) {
        return qd_setup_proto_rsp_get(check.rsp, key);
    };
    std::vector<param_difference> found, unused;
    int status = check.status;
    if (verify_after_setup(sent, answer, now, &found, &unused))
        status = found.empty() ? SETUP_STATUS_OK : SETUP_STATUS_MISMATCH;

    bool written = true;
    if (opts.json) {
        written = print_json_line(stdout, verify_json(target, setup, check, status,
                                                      found, unused));
    } else if (status == SETUP_STATUS_OK && unused.empty()) {
        fputs(_("Verified: the device reports the values sent.\n"), stderr);
    } else if (status == SETUP_STATUS_OK) {
        fprintf(stderr, "%s\n", stored_text(unused, now(param_mode().key)).c_str());
    } else if (status == SETUP_STATUS_MISMATCH) {
        for (const param_difference &d : found)
            fputs(mismatch_line(d).c_str(), stderr);
    } else {
        present_outcome(target, QD_SETUP_REQ_QUERY, &check);
    }
    request_outcome_release(&check);
    return written ? status : SETUP_STATUS_INTERNAL;
}

// Before a setup that gives a network device a static address: another
// station that answers for the address stops it (status 12), unless
// --no-address-check.  The probe sends nothing to the device, so nothing
// with the password has gone out when it refuses.  0 when the setup may
// go out.
int check_static_address(const script_options &opts, const SetupTarget *target,
                         int setup)
{
    if (!setup || opts.no_address_check || target->kind != TARGET_NETWORK)
        return SETUP_STATUS_OK;
    std::string address = static_address_in(param_table);
    if (address.empty())
        return SETUP_STATUS_OK;
    address_verdict verdict = check_addresses({{address, target}}).at(0);
    std::string partial = partial_check_text();
    if (!partial.empty())
        fprintf(stderr, "%s\n", partial.c_str());
    else if (!verdict.checked)
        fprintf(stderr, _("Note: IP address %s could not be checked: no card"
                          " could ask for it.\n"), address.c_str());
    if (!verdict.in_use) {
        std::string seen = seen_text(address, verdict);
        if (!seen.empty())
            fprintf(stderr, "%s\n", seen.c_str());
        return SETUP_STATUS_OK;
    }
    std::string message = address_in_use_text(address, verdict) +
                          "  Nothing was sent (--no-address-check sets it anyway).";
    fprintf(stderr, "%s\n", message.c_str());
    if (opts.json &&
        !print_json_line(stdout, address_in_use_json(target, address, verdict, message)))
        return SETUP_STATUS_INTERNAL;
    return SETUP_STATUS_ADDRESS_IN_USE;
}

// Before a setup that sends addresses without a mode: the device's mode,
// read with a query as a batch row reads it.  On dhcp or bootp the device
// would keep the addresses and not use them, and a verdict of "set" would
// be false: refused (status 17) with both ways out.  A query that fails
// leaves it to the setup, whose own outcome then tells.  0 when the
// setup may go out.
int check_mode_in_effect(const script_options &opts, const SetupTarget *target,
                         int setup)
{
    auto sent = [](const char *key) {
        return static_cast<const char *>(qd_hash_get(param_table, key));
    };
    // Whether a device on dhcp would refuse it: no query otherwise.
    auto automatic = [](const char *) -> const char * { return "dhcp"; };
    if (!setup || addresses_without_mode(sent, automatic).empty())
        return SETUP_STATUS_OK;
    qd_hash *params = qd_hash_create(PARAM_TABLE_SIZE);
    if (!params) {
        fputs(_("Out of memory.\n"), stderr);
        return SETUP_STATUS_INTERNAL;
    }
    for (const request_param *p : {&param_login(), &param_password()}) {
        const char *value = sent(p->key);
        if (value)
            qd_hash_insert(params, 1, p->key, strdup(value), free);
    }
    request_outcome query;
    run_request(params, target, QD_SETUP_REQ_QUERY, &query);
    qd_hash_destroy(params);
    int status = SETUP_STATUS_OK;
    if (query.status == SETUP_STATUS_OK && query.rsp) {
        auto now = [&query](const char *key) {
            return qd_setup_proto_rsp_get(query.rsp, key);
        };
        std::vector<const request_param *> fields = addresses_without_mode(sent, now);
        if (!fields.empty()) {
            std::string message =
                not_in_effect_text(now(param_mode().key), fields, true);
            fprintf(stderr, "%s\n", message.c_str());
            status = SETUP_STATUS_NOT_IN_EFFECT;
            if (opts.json &&
                !print_json_line(stdout, not_in_effect_json(target, query, fields,
                                                            message)))
                status = SETUP_STATUS_INTERNAL;
        }
    }
    request_outcome_release(&query);
    return status;
}

// The addresses a setup's answer shows kept but unused (the mode sent is
// dhcp or bootp), for the outcome of a setup without --verify.
std::vector<param_difference> unused_addresses(const request_outcome &outcome)
{
    std::vector<param_difference> unused;
    if (outcome.status != SETUP_STATUS_OK || !outcome.rsp)
        return unused;
    auto sent = [](const char *key) {
        return static_cast<const char *>(qd_hash_get(param_table, key));
    };
    auto now = [&outcome](const char *key) {
        return qd_setup_proto_rsp_get(outcome.rsp, key);
    };
    const char *mode = sent(param_mode().key);
    if (!mode || !mode_is_automatic(mode))
        return unused;
    for (const param_difference &d : param_differences(sent, now))
        if (d.not_in_effect)
            unused.push_back(d);
    return unused;
}

// One query or setup for scripts: the outcome as text or JSON, and its
// status.
int run_single(const script_options &opts, const SetupTarget *target, int setup)
{
    // The address check first: it sends nothing with the password.
    int refused = check_static_address(opts, target, setup);
    if (refused == SETUP_STATUS_OK)
        refused = check_mode_in_effect(opts, target, setup);
    if (refused != SETUP_STATUS_OK)
        return refused;
    request_outcome outcome;
    run_request(param_table, target, setup, &outcome);
    int status = outcome.status;
    // A refused password is most often a factory one not known: say where
    // the table of them is (a line after the outcome's, or "hint").
    bool password_refused = status == SETUP_STATUS_AUTH_FAILED;
    if (status == SETUP_STATUS_OK && setup && opts.verify) {
        if (!opts.json)
            present_outcome(target, setup, &outcome);
        status = verify_setup(opts, target, outcome);
    } else if (opts.json) {
        qd_json o = single_outcome_json(target, setup ? "setup" : "query", outcome,
                                        answer_wait_us / 1e6);
        std::vector<param_difference> unused = unused_addresses(outcome);
        if (!unused.empty())
            o["not_in_effect"] = mismatches_json(unused);
        if (password_refused)
            o["hint"] = k_factory_passwords_hint;
        if (!print_json_line(stdout, o))
            status = SETUP_STATUS_INTERNAL;
    } else if (outcome.code != 0) {
        // The device's own number, for its manual or its maker.
        fprintf(stderr, _("%s (device code %d)\n"),
                outcome.shown ? outcome.shown : "", outcome.code);
        if (password_refused)
            fprintf(stderr, "%s\n", _(k_factory_passwords_hint));
    } else if (status == SETUP_STATUS_NODE_PERMISSION) {
        fprintf(stderr, "%s\n", printable_text(std::string(outcome.shown ? outcome.shown : "")).c_str());
    } else {
        present_outcome(target, setup, &outcome);
        std::vector<param_difference> unused = unused_addresses(outcome);
        if (!unused.empty())
            fprintf(stderr, "%s\n",
                    stored_text(unused, static_cast<const char *>(qd_hash_get(
                                            param_table, param_mode().key)))
                        .c_str());
        if (status == SETUP_STATUS_NO_ANSWER && target->kind == TARGET_NETWORK)
            fprintf(stderr,
                    _("Listened %g s %s.  Check that the device is on and"
                      " connected to one of these networks and that its MAC"
                      " address is right (--scan lists what answers).\n"),
                    answer_wait_us / 1e6, listened_on(outcome.ifindex).c_str());
    }
    request_outcome_release(&outcome);
    return status;
}

// Reads --pw-file and --pw-new-file into the parameter table.  0, or the
// usage status after reporting.
int read_password_files(const script_options &opts, int *setup)
{
    const struct {
        const char *file;
        const request_param &param;
    } files[] = {
        {opts.pw_file, param_password()},
        {opts.pw_new_file, param_new_password()},
    };
    for (const auto &f : files) {
        if (!f.file)
            continue;
        std::string password, error;
        if (!read_password(f.file, f.param.prompt, f.param.confirm, &password,
                           &error))
            return usage_error(opts, error);
        int stored = set_param(f.param.key, password.c_str());
        std::fill(password.begin(), password.end(), '\0');
        if (stored != 0) {
            fputs(_("Out of memory.\n"), stderr);
            return SETUP_STATUS_INTERNAL;
        }
        if (f.param.setup)
            *setup = 1;
    }
    return 0;
}

// The site's options go with their own partners; anything else is a
// usage error before anything is sent.  0 when they fit.
int check_site_options(const script_options &opts, const SetupTarget *target)
{
    bool any = opts.watch || opts.watch_interval || opts.with_settings ||
               opts.factory_pw || opts.format || opts.assign_range ||
               opts.only_type || opts.only_address || opts.write_plan;
    if (!any)
        return 0;
    if (target || opts.diagnose)
        return usage_error(opts, "--watch, --with-settings and --assign-range take"
                                 " their devices from a scan or a batch file: no"
                                 " --mac, --device or --diagnose.");
    if ((opts.watch || opts.watch_interval) &&
        (!opts.scan || opts.with_settings || opts.assign_range || opts.batch))
        return usage_error(opts, "--watch and --watch-interval go with --scan alone.");
    if (opts.watch_interval && !opts.watch)
        return usage_error(opts, "--watch-interval goes with --scan --watch.");
    if (opts.with_settings && (!opts.scan || opts.assign_range))
        return usage_error(opts, "--with-settings goes with --scan.");
    if (opts.assign_range && opts.scan == (opts.batch != nullptr))
        return usage_error(opts, "--assign-range goes with --batch FILE or with --scan.");
    if ((opts.only_type || opts.only_address) && !(opts.assign_range && opts.scan))
        return usage_error(opts, "--only-type and --only-address choose the devices"
                                 " of --scan --assign-range.");
    if (opts.factory_pw && !opts.scan)
        return usage_error(opts, "--factory-pw goes with --scan (--with-settings or"
                                 " --assign-range).");
    if (opts.factory_pw && opts.watch)
        return usage_error(opts, "--watch sends no credentials: no --factory-pw.");
    if (opts.format && !opts.with_settings && !opts.assign_range)
        return usage_error(opts, "--format goes with --with-settings or --assign-range.");
    if (opts.scan && opts.batch)
        return usage_error(opts, "--scan and --batch: give one of them.");
    return 0;
}

} // namespace

bool plain_address_refused(const SetupTarget *target, int setup)
{
    if (!setup || !target || target->kind != TARGET_NETWORK)
        return false;
    std::string address = static_address_in(param_table);
    if (address.empty())
        return false;
    address_verdict verdict = check_addresses({{address, target}}).at(0);
    if (!verdict.in_use)
        return false;
    fprintf(stderr, _("%s  Nothing was sent.\n"), address_in_use_text(address, verdict).c_str());
    return true;
}

// What main does after the options when one for scripts was given.
// Returns the exit status.
int run_for_scripts(script_options &opts, SetupTarget *target, int setup)
{
    if (!opts.interfaces.empty()) {
        const char *unknown = nullptr;
        int limited = limit_interfaces(opts.interfaces.data(),
                                       static_cast<int>(opts.interfaces.size()),
                                       &unknown);
        if (limited == -2 && unknown)
            return usage_error(opts, format_text("Interface %s is down.", unknown),
                               format_text(_("Interface %s is down."), unknown));
        if (limited != 0) {
            if (unknown)
                return usage_error(opts, format_text("Unknown interface: %s", unknown),
                                   format_text(_("Unknown interface: %s"), unknown));
            fputs(_("Cannot list the network interfaces.\n"), stderr);
            return SETUP_STATUS_INTERNAL;
        }
    }
    if (opts.timeout) {
        int32_t us = parse_timeout(opts.timeout);
        if (us < 0)
            return usage_error(opts, invalid_value(opts.timeout, "timeout"),
                               invalid_value(opts.timeout, "timeout", true));
        answer_wait_us = us;
    }
    if (opts.claim_wait) {
        // 0 is allowed: the half second after the first answer only.
        int32_t us = parse_seconds(opts.claim_wait);
        if (us < 0)
            return usage_error(opts, invalid_value(opts.claim_wait, "claim-wait"),
                               invalid_value(opts.claim_wait, "claim-wait", true));
        claim_wait_us = us;
    }
    if (opts.broadcast)
        broadcast_forced = 1;
    if (int refused = check_site_options(opts, target))
        return refused;
    if (opts.diagnose)
        return target ? usage_error(opts, N_("--diagnose looks at the host: no --mac or --device."))
                      : run_diagnose(opts.json, true, opts.verbose);
    if (opts.assign_range) {
        int unused_setup = 0;
        int status = read_password_files(opts, &unused_setup);
        if (status != 0)
            return status;
        return run_range(opts);
    }
    if (opts.batch) {
        if (target)
            return usage_error(opts, N_("--batch takes its targets from the file."));
        batch_options batch = {opts.batch, BATCH_DEFAULT_PARALLEL,
                               BATCH_DEFAULT_RETRIES,
                               std::max(1, static_cast<int>(answer_wait_us / 1000)),
                               opts.dry_run, opts.json, param_table,
                               opts.no_address_check};
        if (opts.parallel) {
            long value = number_option(opts.parallel, 1, 4096);
            if (value < 0)
                return usage_error(opts, invalid_value(opts.parallel, "parallel"),
                               invalid_value(opts.parallel, "parallel", true));
            batch.parallel = static_cast<int>(value);
        }
        if (opts.retries) {
            long value = number_option(opts.retries, 0, 100);
            if (value < 0)
                return usage_error(opts, invalid_value(opts.retries, "retries"),
                               invalid_value(opts.retries, "retries", true));
            batch.retries = static_cast<int>(value);
        }
        // Standard input can be read only once: as the rows or as a
        // password, not both.
        if (strcmp(opts.batch, "-") == 0) {
            for (const char *file : {opts.pw_file, opts.pw_new_file})
                if (file && strcmp(file, "-") == 0)
                    return usage_error(opts, N_("--batch - and --pw-file - or"
                                                " --pw-new-file - both want"
                                                " standard input: give one of"
                                                " them a file."));
        }
        // Passwords from files are the defaults of rows without them.
        int unused_setup = 0;
        int status = read_password_files(opts, &unused_setup);
        if (status != 0)
            return status;
        return run_batch(&batch);
    }
    if ((opts.parallel || opts.retries) && !opts.with_settings)
        return usage_error(opts, N_("--parallel, --retries and --dry-run go with --batch."));
    if (opts.dry_run)
        return usage_error(opts, N_("--parallel, --retries and --dry-run go with --batch."));
    if (opts.scan) {
        if (target)
            return usage_error(opts, N_("--scan lists every device: no --mac or --device."));
        if (opts.watch)
            return run_site_watch(opts);
        if (opts.with_settings) {
            int unused_setup = 0;
            int status = read_password_files(opts, &unused_setup);
            if (status != 0)
                return status;
            return run_scan_settings(opts);
        }
        return run_scan(opts);
    }
    if (!target)
        return usage_error(opts, N_("No target specified."));
    int status = read_password_files(opts, &setup);
    if (status != 0)
        return status;
    if (opts.verify && !setup)
        return usage_error(opts, N_("--verify checks a setup: give a value to set."));
    SetupTarget *on_usb = usb_unit_by_mac(target);
    status = run_single(opts, on_usb ? on_usb : target, setup);
    target_free(on_usb);
    return status;
}

namespace {

// Whether port 25832 can be bound now: a socket of its own tries, so that
// a wait does not log a failed start per attempt.
bool port_free(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;    // the start itself will tell
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(QD_SETUP_CLIENT_PORT);
    bool free_now = bind(fd, reinterpret_cast<struct sockaddr *>(&local),
                         sizeof local) == 0 || errno != EADDRINUSE;
    close(fd);
    return free_now;
}

int64_t now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The --port-wait that ran out, in seconds; 0 when there was none.
double g_waited_s = 0;

// Whether a socket of a user other than this run's holds UDP port 25832
// (in /proc/net/udp or udp6, this network namespace's).  The kernel hands
// such a socket a copy of every datagram that reaches the port, and the
// devices answer to that port (a broadcast answer reaches every socket on
// it), so a run without the port would share its devices' answers - their
// configuration - with that user.  A holder of this user's own (the window
// beside a command) shares nothing with anyone else, nor does one of
// root's: root reads every frame of the host's cards anyway.
bool port_held_by_another_user(void)
{
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        FILE *in = fopen(table, "re");
        if (!in)
            continue;
        char line[512];
        bool other = false;
        // the header, then: sl local rem st queues timer retransmits uid ...
        if (fgets(line, sizeof line, in)) {
            while (!other && fgets(line, sizeof line, in)) {
                char local[64];
                unsigned uid = 0;
                if (sscanf(line, "%*s %63s %*s %*s %*s %*s %*s %u", local, &uid) != 2)
                    continue;
                const char *colon = strrchr(local, ':');
                other = colon && strtoul(colon + 1, nullptr, 16) == QD_SETUP_CLIENT_PORT &&
                        uid != getuid() && uid != 0;
            }
        }
        fclose(in);
        if (other)
            return true;
    }
    return false;
}

// Set when the run did not go on without the port for that reason.
bool g_port_of_another_user = false;

bool holds_raw_capability(void)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_NET_RAW / 32].effective & (1u << (CAP_NET_RAW % 32)));
}

} // namespace

// Drops CAP_NET_RAW from the effective, permitted, inheritable and
// ambient sets: the packet sockets are open, nothing later needs it, and
// whatever else the process does (a window toolkit, device text) runs
// without it.  Nothing happens when the process does not have it.
void drop_raw_capability(void)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    const uint32_t bit = 1u << (CAP_NET_RAW % 32);
    const int word = CAP_NET_RAW / 32;
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_NET_RAW, 0, 0);
    if (!((data[word].effective | data[word].permitted |
           data[word].inheritable) & bit))
        return;
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    syscall(SYS_capset, &header, data);
}

int start_network(const script_options &opts)
{
    int32_t wait_us = opts.port_wait ? parse_timeout(opts.port_wait) : -1;
    if (wait_us > 0 && !port_free()) {
        // With the packet path the run goes on without the port: nothing
        // to wait for.
        if (holds_raw_capability() && !port_held_by_another_user() &&
            qd_setup_proto_init() == 0)
            return 0;
        // Without it (no card to send on) the run waits for the ordinary
        // path, which does not use the capability: it goes before the
        // wait, not after.
        drop_raw_capability();
        std::string who = port_taken_text(true);
        fprintf(stderr, "%s\n", printable_text(
                    who.empty() ? format_text(_("UDP port 25832 is taken: waiting up to %s s"
                                                " for it."), opts.port_wait)
                                : format_text(_("UDP port 25832 is taken by %s: waiting up to"
                                                " %s s for it."), who.c_str(), opts.port_wait))
                                .c_str());
        int64_t end = now_us() + wait_us;
        while (!port_free() && now_us() < end)
            usleep(100000);
        if (!port_free())
            g_waited_s = wait_us / 1e6;
    }
    if (qd_setup_proto_init() != 0)
        return errno ? errno : EIO;
    if (qd_setup_proto_portless() && port_held_by_another_user()) {
        qd_setup_proto_cleanup();
        g_port_of_another_user = true;
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0,
               "Port 25832 is another user's: not going on without it.\n");
        return EADDRINUSE;
    }
    return 0;
}

// After the log lines of a failed start: one plain line that says what
// happened and what to do, and with --json the error object.
void explain_start_failure(const script_options &opts, int why)
{
    if (!opts.used)
        return;
    std::string message = start_failure_text(opts, why);
    fprintf(stderr, "%s\n", start_failure_text(opts, why, true).c_str());
    if (opts.json)
        print_json_line(stdout, error_json(setup_status_word(SETUP_STATUS_INTERNAL), message));
}

std::string start_failure_text(const script_options &opts, int why, bool people)
{
    auto say = [people](const char *english) { return people ? _(english) : english; };
    if (why != EADDRINUSE)
        return format_text(say(N_("Cannot open the tool's network socket: %s.")),
                           people ? strerror(why) : english_strerror(why));
    std::string who = port_taken_text(people);
    bool another_run = port_taken_text().compare(0, 12, "device-setup") == 0;
    // The wait as it was given: it is what was waited, to the
    // microsecond.
    const char *wait = opts.port_wait ? opts.port_wait : "";
    std::string message =
        g_waited_s > 0
            ? who.empty()
                  ? format_text(say(N_("UDP port 25832 is still taken after %s s (by"
                                       " nobody this user can see)")), wait)
                  : format_text(say(N_("UDP port 25832 is still taken after %s s by %s")),
                                wait, who.c_str())
        : who.empty() ? std::string(say(N_("UDP port 25832 is taken (by nobody this user"
                                           " can see)")))
                      : format_text(say(N_("UDP port 25832 is taken by %s")), who.c_str());
    message = format_text(g_port_of_another_user
                              ? say(N_("%s, another user's: it would receive a copy of"
                                       " every answer to this run, so this run does not"
                                       " go on without the port."))
                          : another_run ? say(N_("%s: another run (a command or the window)."))
                                        : say(N_("%s.")),
                          message.c_str());
    message = format_text(say(N_("%s  Let it end, or wait for the port with --port-wait"
                                 " SECONDS.")),
                          message.c_str());
    return printable_text(message);
}

} // namespace cli
