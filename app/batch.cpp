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

#include "batch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_rows.h"
#include "script.h"
#include "setup.h"

namespace {

using json = nlohmann::ordered_json;

enum {
    k_usb_read_tries = 10,
    k_progress_interval_ms = 100,
    // The longest the network loop waits for a datagram before it looks
    // whether the batch was interrupted.
    k_wait_slice_us = 100000
};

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

// While the batch runs, SIGINT and SIGTERM only ask it to stop, so that
// the rows sent so far are still reported; SIGPIPE is ignored, so that a
// reader that went away shows as a failed write.  The handlers before are
// back when the object goes.
class StopSignals {
public:
    StopSignals()
    {
        struct sigaction note;
        memset(&note, 0, sizeof note);
        note.sa_handler = note_stop_signal;
        sigemptyset(&note.sa_mask);
        sigaction(SIGINT, &note, &before_[0]);
        sigaction(SIGTERM, &note, &before_[1]);
        struct sigaction ignore = note;
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &before_[2]);
    }
    ~StopSignals()
    {
        sigaction(SIGINT, &before_[0], nullptr);
        sigaction(SIGTERM, &before_[1], nullptr);
        sigaction(SIGPIPE, &before_[2], nullptr);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

private:
    struct sigaction before_[3];
};

const char *signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGPIPE: return "SIGPIPE";
    }
    return "signal";
}

// The configuration values, by request parameter key, with the option
// names that results use for them.
const struct {
    const char *key;
    const char *name;
} k_config_fields[] = {
    {"ipacp", "ipacp"},
    {"ip", "ip"},
    {"nm", "netmask"},
    {"gw", "gateway"},
};

// The parameters a request may carry, in the order it carries them.
const char *const k_request_keys[] = {"su", "supw", "supwnew", "ipacp",
                                      "ip", "nm", "gw"};

// What the batch runs with: the command line's batch options with the
// defaults filled in.
struct Settings {
    std::string path;
    size_t parallel = BATCH_DEFAULT_PARALLEL;
    int retries = BATCH_DEFAULT_RETRIES;
    int64_t timeout_us = 20000000;
    bool dry_run = false;
    bool json = false;
    qd_hash *defaults = nullptr;    // values for the cells left empty
};

enum class Stage { locate, query, setup, verify, done };
enum class Result { set, unchanged, would_change, failed, interrupted };

using Values = std::map<std::string, std::string>;
using Config = std::map<std::string, std::optional<std::string>>;

struct Job {
    const BatchRow *row = nullptr;
    Values params;              // the row's values over the defaults
    Stage stage = Stage::query;
    bool new_password_works = false;    // the device has pw-new already
    bool setup_sent = false;            // a setup request went out
    bool contacted = false;             // a request of its own went out
    const char *progress = nullptr;     // interrupted: how far it got
    int tries = 0;              // sends of the current stage
    uint32_t seq = 0;
    int64_t deadline_us = 0;    // qd_setup_proto_deadline's clock
    // Every try of the current stage, by sequence number: when it went
    // out (the clock of deadline_us).  A slow device answers an earlier
    // try while a later one waits; that answer counts as well.
    std::map<uint32_t, int64_t> sent_us;
    // The longest a device took to answer a try whose deadline had
    // passed, in seconds; 0 when every answer came in time.
    double late_s = 0;
    unsigned ifindex = 0;       // where the device answers; 0: not known
    interface_claims claims{};  // where its MAC answered the discovery
    int64_t settled_us = 0;     // from then on the claims are taken
    Config config;              // as the device last reported it
    std::string type;
    Result result = Result::failed;
    std::string error, message;
    int device_code = 0;        // the error code the device answered; 0: none
    json changes = json::object();
    json mismatches = json::array();
};

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

bool has(const Values &values, const char *key)
{
    return values.count(key) != 0;
}

// The addresses count only when the device is to keep them itself: with
// "dhcp" or "bootp" it takes whatever its server hands out.
bool addresses_count(const Job &job)
{
    std::optional<std::string> mode;
    auto wanted = job.params.find("ipacp");
    if (wanted != job.params.end())
        mode = wanted->second;
    else if (job.config.count("ipacp"))
        mode = job.config.at("ipacp");
    return !mode || (*mode != "dhcp" && *mode != "bootp");
}

// ---- requests ----------------------------------------------------------

// The password the device takes now.
const std::string *current_password(const Job &job)
{
    const char *key = job.new_password_works ? "supwnew" : "supw";
    auto it = job.params.find(key);
    return it == job.params.end() ? nullptr : &it->second;
}

// The request of the job's stage, or nullptr when it cannot be built.
SetupMessage *make_request(const Job &job)
{
    const uint8_t *mac = job.row->usb ? broadcast_mac : job.row->mac;
    uint8_t code = job.stage == Stage::setup ? QD_SETUP_REQ_SETUP
                                             : QD_SETUP_REQ_QUERY;
    SetupMessage *req = build_request(nullptr, mac, code);
    if (!req)
        return nullptr;
    Values sent;
    if (has(job.params, "su"))
        sent["su"] = job.params.at("su");
    if (const std::string *pw = current_password(job))
        sent["supw"] = *pw;
    if (job.stage == Stage::setup) {
        for (const char *key : {"ipacp", "ip", "nm", "gw"})
            if (has(job.params, key))
                sent[key] = job.params.at(key);
        if (has(job.params, "supwnew") && !job.new_password_works)
            sent["supwnew"] = job.params.at("supwnew");
    }
    for (const char *key : k_request_keys) {
        auto it = sent.find(key);
        if (it != sent.end()
            && qd_setup_proto_req_set(req, key, it->second.c_str()) != 0) {
            qd_setup_proto_req_free(req);
            return nullptr;
        }
    }
    return req;
}

// ---- answers -----------------------------------------------------------

const char *error_word(uint8_t code)
{
    switch (code) {
    case QD_SETUP_RSP_PERMISSION: return "permission_denied";
    case QD_SETUP_RSP_AUTH: return "auth_failed";
    case QD_SETUP_RSP_PARAM: return "parameter_error";
    default: return "unknown_error";
    }
}

void fail(Job &job, const std::string &error, const std::string &message)
{
    job.result = Result::failed;
    job.error = error;
    job.message = message;
    job.stage = Stage::done;
}

void next_stage(Job &job, Stage stage)
{
    job.stage = stage;
    job.tries = 0;
    job.sent_us.clear();
}

void take_config(Job &job, const SetupMessage *rsp)
{
    job.config.clear();
    for (const auto &field : k_config_fields) {
        const char *value = qd_setup_proto_rsp_get(rsp, field.key);
        job.config[field.key] = value ? std::optional<std::string>(value)
                                      : std::nullopt;
    }
    SetupTarget target{};
    target.kind = job.row->usb ? TARGET_USB : TARGET_NETWORK;
    if (!job.row->usb)
        memcpy(target.mac, job.row->mac, 6);
    job.type = device_type_name(rsp, &target);
}

json value_or_null(const std::optional<std::string> &value)
{
    return value ? json(*value) : json(nullptr);
}

// What the setup would change, from the query's answer.
void find_changes(Job &job)
{
    job.changes = json::object();
    bool addresses = addresses_count(job);
    for (const auto &field : k_config_fields) {
        auto wanted = job.params.find(field.key);
        if (wanted == job.params.end())
            continue;
        if (strcmp(field.key, "ipacp") != 0 && !addresses)
            continue;
        const std::optional<std::string> &now = job.config[field.key];
        if (!now || *now != wanted->second)
            job.changes[field.name] = {{"from", value_or_null(now)},
                                       {"to", wanted->second}};
    }
    // The password itself is never shown; only that it changes.
    if (has(job.params, "supwnew") && !job.new_password_works)
        job.changes["pw-new"] = json::object();
}

// Every value sent that the device does not report back.
void find_mismatches(Job &job)
{
    job.mismatches = json::array();
    bool addresses = addresses_count(job);
    for (const auto &field : k_config_fields) {
        auto sent = job.params.find(field.key);
        if (sent == job.params.end())
            continue;
        if (strcmp(field.key, "ipacp") != 0 && !addresses)
            continue;
        const std::optional<std::string> &now = job.config[field.key];
        if (!now || *now != sent->second)
            job.mismatches.push_back({{"field", field.name},
                                      {"sent", sent->second},
                                      {"reported", value_or_null(now)}});
    }
}

// Moves the job on with the answer to its current request.
void handle_answer(Job &job, const SetupMessage *rsp, bool dry_run)
{
    bool new_password = has(job.params, "supwnew");
    if (rsp->code != QD_SETUP_RSP_OK) {
        if (rsp->code == QD_SETUP_RSP_AUTH && new_password
            && !job.new_password_works) {
            // An earlier run may have set the new password already: ask
            // with that one.  A setup sent again after its answer was lost
            // lands here too, and the verify tells how it went.
            if (job.stage == Stage::query) {
                job.new_password_works = true;
                next_stage(job, Stage::query);
                return;
            }
            if (job.stage == Stage::setup && job.tries > 0) {
                job.new_password_works = true;
                next_stage(job, Stage::verify);
                return;
            }
        }
        fail(job, error_word(rsp->code),
             qd_strerror(qd_setup_proto_errno_base + rsp->code - 1));
        // "Unknown Error" alone does not say which: the device's number
        // does, for its manual or its vendor.
        job.device_code = rsp->code;
        return;
    }
    take_config(job, rsp);
    switch (job.stage) {
    case Stage::query:
        find_changes(job);
        if (job.changes.empty()) {
            job.result = Result::unchanged;
            next_stage(job, Stage::done);
        } else if (dry_run) {
            job.result = Result::would_change;
            next_stage(job, Stage::done);
        } else {
            next_stage(job, Stage::setup);
        }
        break;
    case Stage::setup:
        if (new_password)
            job.new_password_works = true;
        next_stage(job, Stage::verify);
        break;
    case Stage::verify:
        find_mismatches(job);
        if (job.mismatches.empty()) {
            job.result = Result::set;
            next_stage(job, Stage::done);
        } else {
            std::string text = "The device reports other values than were"
                               " sent:";
            for (const json &m : job.mismatches)
                text += " " + m["field"].get<std::string>() + " "
                        + (m["reported"].is_null()
                               ? std::string("<not set>")
                               : m["reported"].get<std::string>())
                        + " instead of " + m["sent"].get<std::string>()
                        + ";";
            text.back() = '.';
            fail(job, "mismatch", text);
        }
        break;
    case Stage::locate:
    case Stage::done:
        break;
    }
}

void no_answer(Job &job)
{
    fail(job, "no_answer", "Device did not respond.");
}

// How far an interrupted row got, as a word and a sentence.
const char *progress_word(const Job &job)
{
    if (job.stage == Stage::verify)
        return "verifying";
    if (job.setup_sent)
        return "setup_sent";
    return job.contacted ? "queried" : "not_tried";
}

// Ends a row that the interruption caught before it was done.
void interrupt(Job &job)
{
    job.progress = progress_word(job);
    const std::string word = job.progress;
    const char *text =
        word == "verifying"
            ? "Interrupted after the device answered the setup, before the"
              " check of its values ended."
        : word == "setup_sent"
            ? "Interrupted after the setup was sent, before the device"
              " confirmed it."
        : word == "queried"
            ? "Interrupted before the setup was sent: nothing was changed."
            : "Interrupted before anything was sent to the device.";
    job.result = Result::interrupted;
    job.error = "interrupted";
    job.message = text;
    job.stage = Stage::done;
}

// ---- results -----------------------------------------------------------

const char *result_word(Result result)
{
    switch (result) {
    case Result::set: return "set";
    case Result::unchanged: return "unchanged";
    case Result::would_change: return "would_change";
    case Result::failed: return "failed";
    case Result::interrupted: return "interrupted";
    }
    return "failed";
}


std::string text_of(const json &value)
{
    return value.is_null() ? std::string("<not set>")
                           : printable_text(value.get<std::string>());
}

// Seconds to one decimal: what a user compares with --timeout.
double tenths(double seconds)
{
    return std::round(seconds * 10) / 10;
}

class Report {
public:
    Report(const Settings &options, size_t rows)
        : options_(options), rows_(rows),
          progress_(isatty(STDERR_FILENO) == 1)
    {
        counts_.fill(0);
        if (!options_.json)
            printf("%-5s %-24s %-12s %s\n", "ROW", "TARGET", "RESULT",
                   "DETAILS");
        draw_progress(true);
    }

    void row(const Job &job)
    {
        counts_[static_cast<size_t>(job.result)]++;
        clear_progress();
        if (stdout_open_) {
            if (options_.json) {
                write_json(job);
            } else {
                // The table is read top to bottom: a row that ends before
                // an earlier one waits for it.
                waiting_[job.row->number] = table_line(job);
                for (auto next = waiting_.begin();
                     next != waiting_.end() && next->first == next_row_;
                     next = waiting_.erase(next), next_row_++)
                    fputs(next->second.c_str(), stdout);
            }
            // With SIGPIPE ignored, a reader that went away (| head -1)
            // shows here: the batch stops as if SIGPIPE had ended it, and
            // the summary goes to standard error.
            if ((fflush(stdout) != 0 || ferror(stdout)) && errno == EPIPE) {
                stdout_open_ = false;
                note_stop_signal(SIGPIPE);
            }
        }
        draw_progress(false);
    }

    // Writes the summary; false when standard output could not take the
    // results.  After an interruption the summary also counts the rows it
    // caught and names the signal; without standard output it goes to
    // standard error.
    bool finish()
    {
        clear_progress();
        // Rows that never ended (none, unless a row was left out) still
        // show, in their order.
        if (stdout_open_)
            for (const auto &line : waiting_)
                fputs(line.second.c_str(), stdout);
        waiting_.clear();
        int signal_number = g_stop_signal;
        if (!stdout_open_) {
            fprintf(stderr, "%s\n", summary_text(signal_number).c_str());
            return false;
        }
        if (options_.json) {
            json summary = {{"rows", rows_},
                            {"set", counts_[0]},
                            {"unchanged", counts_[1]},
                            {"would_change", counts_[2]},
                            {"failed", counts_[3]}};
            if (signal_number) {
                summary["interrupted"] = counts_[4];
                summary["signal"] = signal_name(signal_number);
            }
            json line = {{"summary", summary}};
            printf("%s\n", line.dump().c_str());
        } else {
            printf("%s\n", summary_text(signal_number).c_str());
        }
        if (fflush(stdout) == 0 && !ferror(stdout))
            return true;
        if (errno == EPIPE) {
            note_stop_signal(SIGPIPE);
            fprintf(stderr, "%s\n", summary_text(g_stop_signal).c_str());
        }
        return false;
    }

    bool any_failed() const { return counts_[3] != 0; }
    bool any_would_change() const { return counts_[2] != 0; }

private:
    std::string summary_text(int signal_number) const
    {
        char text[200];
        snprintf(text, sizeof text,
                 "%zu %s: %zu set, %zu unchanged, %zu would change,"
                 " %zu failed",
                 rows_, rows_ == 1 ? "row" : "rows", counts_[0], counts_[1], counts_[2], counts_[3]);
        std::string out = text;
        if (signal_number) {
            snprintf(text, sizeof text, ", %zu interrupted (%s)", counts_[4],
                     signal_name(signal_number));
            out += text;
        }
        return out;
    }

    void write_json(const Job &job)
    {
        json line;
        line["row"] = job.row->number;
        line["target"] = job.row->target;
        line["kind"] = job.row->usb ? "usb" : "network";
        // as a single device's object names it
        line[job.row->usb ? "device" : "mac"] = job.row->target;
        char name[16];
        if (!job.row->usb && qd_setup_proto_netif_name(job.ifindex, name))
            line["interface"] = name;
        line["operation"] = job.setup_sent ? "setup" : "query";
        line["ok"] = job.result != Result::failed
                     && job.result != Result::interrupted;
        line["result"] = result_word(job.result);
        if (!job.type.empty())
            line["type"] = job.type;
        if (!job.config.empty()) {
            json config = json::object();
            for (const auto &field : k_config_fields)
                config[field.name] = value_or_null(job.config.at(field.key));
            line["config"] = config;
        }
        if (!job.changes.empty())
            line["changes"] = job.changes;
        if (job.result == Result::set)
            line["verified"] = true;
        if (job.late_s > 0)
            line["late"] = {{"after", tenths(job.late_s)},
                            {"timeout", options_.timeout_us / 1e6}};
        if (job.result == Result::interrupted) {
            line["error"] = job.error;
            line["message"] = job.message;
            line["progress"] = job.progress;
        }
        if (job.result == Result::failed) {
            line["error"] = job.error;
            line["message"] = job.message;
            if (job.device_code)
                line["code"] = job.device_code;
            if (job.claims.count > 1)
                line["interfaces"] = claims_json(job.claims);
            if (!job.mismatches.empty())
                line["mismatches"] = job.mismatches;
        }
        // A device may send bytes that are no UTF-8: they are replaced
        // rather than ending the batch.
        printf("%s\n", line.dump(-1, ' ', false,
                                 json::error_handler_t::replace)
                           .c_str());
    }

    std::string table_line(const Job &job)
    {
        std::string details;
        if (job.result == Result::failed
            || job.result == Result::interrupted) {
            details = printable_text(job.message);
            if (job.device_code)
                details += " (code " + std::to_string(job.device_code) + ")";
        } else {
            for (auto it = job.changes.begin(); it != job.changes.end();
                 ++it) {
                if (!details.empty())
                    details += ", ";
                details += it.key();
                if (it.key() != "pw-new")
                    details += " " + text_of(it.value()["from"]) + " -> "
                               + text_of(it.value()["to"]);
            }
        }
        if (job.late_s > 0) {
            char note[80];
            snprintf(note, sizeof note,
                     "%sa late answer: after %.1f s (timeout %g s)",
                     details.empty() ? "" : "; ", tenths(job.late_s),
                     options_.timeout_us / 1e6);
            details += note;
        }
        const std::string target = printable_text(job.row->target);
        const char *format = "%-5d %-24s %-12s %s\n";
        int size = snprintf(nullptr, 0, format, job.row->number,
                            target.c_str(), result_word(job.result),
                            details.c_str());
        std::vector<char> line(static_cast<size_t>(std::max(size, 0)) + 1);
        snprintf(line.data(), line.size(), format, job.row->number,
                 target.c_str(), result_word(job.result), details.c_str());
        return line.data();
    }

    void draw_progress(bool force)
    {
        if (!progress_)
            return;
        double now = now_seconds();
        if (!force && now - last_draw_ < k_progress_interval_ms / 1000.0)
            return;
        last_draw_ = now;
        size_t done = counts_[0] + counts_[1] + counts_[2] + counts_[3]
                      + counts_[4];
        const int width = 30;
        int filled = rows_ ? static_cast<int>(done * width / rows_) : width;
        fprintf(stderr, "\r[%-*s] %zu/%zu  set %zu  unchanged %zu  failed %zu",
                width, std::string(static_cast<size_t>(filled), '#').c_str(),
                done, rows_, counts_[0], counts_[1], counts_[3]);
        fflush(stderr);
        shown_ = true;
    }

    void clear_progress()
    {
        if (progress_ && shown_) {
            fputs("\r\033[K", stderr);
            fflush(stderr);
            shown_ = false;
        }
    }

    const Settings &options_;
    size_t rows_;
    bool progress_;
    bool shown_ = false;
    double last_draw_ = 0;
    bool stdout_open_ = true;
    std::array<size_t, 5> counts_;
    // Table lines of rows that ended before an earlier row, by row
    // number; next_row_ is the first row not yet printed.
    std::map<int, std::string> waiting_;
    int next_row_ = 1;
};

// ---- the network loop --------------------------------------------------

// Sends the job's request; false when it cannot be built (the job has then
// failed).  A request the socket refuses goes unanswered and is retried
// like one that was lost.
bool send_request(Job &job, std::unordered_map<uint32_t, Job *> &flight,
                  std::unordered_map<uint32_t, Job *> &asked,
                  int64_t timeout_us, bool located)
{
    SetupMessage *req = nullptr;
    // Two requests whose answers are awaited never share a sequence
    // number, or one's answer could be taken for the other's.
    for (int attempt = 0; attempt < 8; attempt++) {
        qd_setup_proto_req_free(req);
        req = make_request(job);
        if (!req || !asked.count(req->seq))
            break;
    }
    if (!req) {
        fail(job, "internal", "Out of memory.");
        return false;
    }
    job.seq = req->seq;
    job.contacted = true;
    if (job.stage == Stage::setup)
        job.setup_sent = true;
    // Credentials go only where the device is.
    if (located)
        qd_setup_proto_req_send_if(req, job.ifindex);
    else
        send_everywhere(req);
    qd_setup_proto_req_free(req);
    job.sent_us[job.seq] = qd_setup_proto_deadline(0);
    job.deadline_us = qd_setup_proto_deadline(timeout_us);
    flight[job.seq] = &job;
    asked[job.seq] = &job;
    return true;
}

void run_network(std::vector<Job *> &jobs, const Settings &options,
                 Report &report)
{
    int64_t timeout_us = options.timeout_us;
    size_t parallel = options.parallel;
    // flight: the one request of each row that is waiting for its
    // answer, by sequence number; asked: every try of each row's current
    // stage, the one in flight and the earlier ones a slow device may
    // still answer.
    std::unordered_map<uint32_t, Job *> flight;
    std::unordered_map<uint32_t, Job *> asked;
    size_t open = jobs.size();
    std::deque<Job *> ready;

    // The row's stage is over: no try of it counts any more.
    auto forget_tries = [&](Job &job) {
        for (const auto &sent : job.sent_us)
            asked.erase(sent.first);
        job.sent_us.clear();
    };
    // The row has its answer: its try in flight waits no more.  Between a
    // timeout and its next try there is none, and the row waits in ready
    // instead - the one case that searches it.
    auto stop_waiting = [&](Job &job) {
        auto current = flight.find(job.seq);
        if (current != flight.end() && current->second == &job) {
            flight.erase(current);
            return;
        }
        auto queued = std::find(ready.begin(), ready.end(), &job);
        if (queued != ready.end())
            ready.erase(queued);
    };

    auto finished = [&](Job &job) {
        open--;
        report.row(job);
    };

    // With more than one interface in use, one discovery sent on all of
    // them (no credentials) finds the interface of every device; each row
    // starts once its device has answered and LOCATE_SETTLE_US have shown
    // that its MAC answers on that interface alone, and its requests go
    // out there alone.  A MAC heard on several interfaces fails its row
    // without a credential sent.  Silent devices get the discovery again,
    // retries times, like any request.
    qd_netif *interfaces = nullptr;
    int interface_count = send_interfaces(&interfaces);
    free(interfaces);
    bool located = interface_count > 1;
    std::map<std::string, Job *> unheard;      // by MAC bytes
    std::map<std::string, Job *> settling;     // heard, claims still open
    std::deque<Job *> settle_order;            // settling, earliest first
    uint32_t discovery_seq = 0;
    int64_t discovery_deadline = 0;
    int discovery_tries = 0;
    auto mac_of = [](const uint8_t *mac) {
        return std::string(reinterpret_cast<const char *>(mac), 6);
    };
    for (Job *job : jobs) {
        if (located) {
            job->stage = Stage::locate;
            unheard[mac_of(job->row->mac)] = job;
        } else {
            ready.push_back(job);
        }
    }
    auto discover = [&]() {
        SetupMessage *req = build_request(nullptr, broadcast_mac,
                                          QD_SETUP_REQ_DISCOVER);
        if (req) {
            discovery_seq = req->seq;
            send_everywhere(req);
            qd_setup_proto_req_free(req);
        }
        discovery_deadline = qd_setup_proto_deadline(timeout_us);
    };
    // A discovery answer claims the interface it came in on for its MAC.
    auto take_claim = [&](const SetupMessage *rsp, unsigned ifindex) {
        std::string mac = mac_of(rsp->mac);
        auto heard = settling.find(mac);
        if (heard != settling.end()) {
            claims_add(&heard->second->claims, ifindex);
            return;
        }
        auto it = unheard.find(mac);
        if (it == unheard.end())
            return;
        Job &job = *it->second;
        claims_add(&job.claims, ifindex);
        job.settled_us = qd_setup_proto_deadline(LOCATE_SETTLE_US);
        settling[mac] = &job;
        settle_order.push_back(&job);
        unheard.erase(it);
    };
    // Starts the rows whose claims are settled, or fails them when their
    // MAC answered on more than one interface.
    auto settle = [&](int64_t now) {
        while (!settle_order.empty() && settle_order.front()->settled_us <= now) {
            Job &job = *settle_order.front();
            settle_order.pop_front();
            settling.erase(mac_of(job.row->mac));
            if (job.claims.count == 1) {
                job.ifindex = job.claims.ifindex[0];
                next_stage(job, Stage::query);
                ready.push_back(&job);
                continue;
            }
            char *text = conflict_text(
                job.row->mac, &job.claims,
                "Nothing was sent with the password; give the device's"
                " interface with --interface.");
            fail(job, "interface_conflict",
                 text ? text : "The MAC address answered on more than one"
                               " interface.");
            free(text);
            finished(job);
        }
    };
    if (!unheard.empty())
        discover();

    while (open > 0 && !stopped()) {
        while (flight.size() < parallel && !ready.empty() && !stopped()) {
            Job *job = ready.front();
            ready.pop_front();
            if (!send_request(*job, flight, asked, timeout_us, located))
                finished(*job);
        }
        if (flight.empty() && unheard.empty() && settle_order.empty())
            continue;

        int64_t earliest = unheard.empty() ? INT64_MAX : discovery_deadline;
        if (!settle_order.empty())
            earliest = std::min(earliest, settle_order.front()->settled_us);
        for (const auto &entry : flight)
            earliest = std::min(earliest, entry.second->deadline_us);
        // a slice at a time: an interruption is noticed within it
        earliest = std::min(earliest, qd_setup_proto_deadline(k_wait_slice_us));
        // Foreign, late and broken datagrams are dropped inside; the wait
        // ends with the first valid one or at the earliest deadline.
        qd_setup_arrival from;
        SetupMessage *rsp = qd_setup_proto_rsp_recv_until_from(earliest,
                                                               nullptr, &from);
        if (rsp && located && rsp->seq == discovery_seq) {
            take_claim(rsp, from.ifindex);
        } else if (rsp) {
            auto it = asked.find(rsp->seq);
            if (it != asked.end()
                && memcmp(rsp->mac, it->second->row->mac, 6) == 0) {
                Job &job = *it->second;
                // An answer after its try's deadline: the device is slow,
                // not gone, and the report says how slow.
                int64_t took = qd_setup_proto_deadline(0)
                               - job.sent_us[rsp->seq];
                if (took > timeout_us)
                    job.late_s = std::max(job.late_s, took / 1e6);
                stop_waiting(job);
                forget_tries(job);
                if (!located)
                    job.ifindex = from.ifindex;
                handle_answer(job, rsp, options.dry_run);
                if (job.stage == Stage::done)
                    finished(job);
                else
                    ready.push_front(&job);     // keep it moving
            }
        }
        qd_setup_proto_rsp_free(rsp);

        int64_t now = qd_setup_proto_deadline(0);
        settle(now);
        if (!unheard.empty() && discovery_deadline <= now) {
            if (++discovery_tries > options.retries) {
                for (auto &entry : unheard) {
                    no_answer(*entry.second);
                    finished(*entry.second);
                }
                unheard.clear();
            } else {
                discover();
            }
        }
        for (auto it = flight.begin(); it != flight.end();) {
            Job &job = *it->second;
            if (job.deadline_us > now) {
                ++it;
                continue;
            }
            it = flight.erase(it);
            if (++job.tries > options.retries) {
                no_answer(job);
                forget_tries(job);
                finished(job);
            } else {
                ready.push_back(&job);
            }
        }
    }
}

// ---- USB rows, one at a time --------------------------------------------

void run_usb(Job &job, const Settings &options, Report &report)
{
    while (job.stage != Stage::done) {
        if (stopped()) {
            interrupt(job);
            break;
        }
        SetupMessage *req = make_request(job);
        if (!req) {
            fail(job, "internal", "Out of memory.");
            break;
        }
        int fd = open(job.row->target.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            qd_setup_proto_req_free(req);
            fail(job, "not_setup_device",
                 "Failed to open " + job.row->target + ".");
            break;
        }
        // The vendor write command means something else to another
        // device - a disc, say: ask the node what it is before writing,
        // as a single --device does.
        if (!usb_is_setup_device(fd)) {
            close(fd);
            qd_setup_proto_req_free(req);
            fail(job, "not_setup_device",
                 job.row->target + " is not a remote management device.");
            break;
        }
        job.contacted = true;
        if (job.stage == Stage::setup)
            job.setup_sent = true;
        SetupMessage *rsp = usb_exchange(fd, req, k_usb_read_tries);
        close(fd);
        qd_setup_proto_req_free(req);
        if (rsp) {
            handle_answer(job, rsp, options.dry_run);
            qd_setup_proto_rsp_free(rsp);
        } else if (++job.tries > options.retries) {
            no_answer(job);
        }
    }
    report.row(job);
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

// The options beside --batch give the values of empty cells: they are
// held to the rules of the cells.  False (the message written) for the
// first that breaks them.
bool check_defaults(const Settings &options)
{
    if (!options.defaults)
        return true;
    for (const auto &field : k_config_fields) {
        const char *value = static_cast<const char *>(
            qd_hash_get(options.defaults, field.key));
        std::string why;
        // an empty value means what an empty cell means
        if (value && *value && !check_batch_value(field.name, value, why)) {
            file_error(options, "--" + why + ".");
            return false;
        }
    }
    return true;
}

int run(const Settings &options)
{
    if (!check_defaults(options))
        return 2;
    std::string text;
    bool shared_file = false;
    const char *path = options.path.c_str();
    // the name as it may be shown on a terminal
    const std::string shown = printable_text(options.path);
    switch (read_input(path, text, shared_file)) {
    case Input::ok:
        break;
    case Input::failed: {
        const char *reason = strerror(errno);
        return file_error(options, "Cannot read " + options.path + ": "
                                       + reason);
    }
    case Input::too_large:
        return file_error(options, "Cannot read " + options.path
                                       + ": it is larger than "
                                       + std::to_string(k_input_max >> 20)
                                       + " MiB.");
    }
    std::vector<BatchRow> rows;
    std::string why;
    // why quotes the file: a cell, a column name
    if (!parse_batch_rows(text, rows, why))
        return file_error(options, options.path + ": " + why);
    if (shared_file) {
        for (const BatchRow &row : rows) {
            if (has(row.params, "supw") || has(row.params, "supwnew")) {
                fprintf(stderr,
                        "Warning: %s holds passwords and can be read by"
                        " other users (chmod 600 %s).\n",
                        shown.c_str(), shown.c_str());
                break;
            }
        }
    }

    std::vector<Job> jobs(rows.size());
    std::vector<Job *> network;
    std::vector<Job *> usb;
    for (size_t i = 0; i < rows.size(); i++) {
        Job &job = jobs[i];
        job.row = &rows[i];
        job.params = rows[i].params;
        if (options.defaults) {
            for (const char *key : k_request_keys) {
                const char *value = static_cast<const char *>(
                    qd_hash_get(options.defaults, key));
                if (value && !has(job.params, key))
                    job.params[key] = value;
            }
        }
        (rows[i].usb ? usb : network).push_back(&job);
    }
    // A batch without any credentials is most often a forgotten --login
    // and --pw: every device would refuse it, row by row.  It still runs,
    // for devices that take none.
    bool credentials = std::any_of(jobs.begin(), jobs.end(), [](const Job &j) {
        return has(j.params, "su") || has(j.params, "supw");
    });
    if (!jobs.empty() && !credentials)
        fprintf(stderr, "Warning: no login or password given (the columns"
                        " login and pw, or --login and --pw): a device that"
                        " asks for them refuses every row.\n");

    StopSignals stop_signals;
    Report report(options, rows.size());
    // A group address reaches every device, or anyone: no row sends to
    // one.
    for (auto it = network.begin(); it != network.end();) {
        Job &job = **it;
        if (!mac_is_group(job.row->mac)) {
            ++it;
            continue;
        }
        fail(job, "usage", job.row->target
                               + " is a group address (broadcast or"
                                 " multicast), not one device.");
        report.row(job);
        it = network.erase(it);
    }
    run_network(network, options, report);
    // Rows the interruption caught on the network, then the USB rows not
    // begun: each is reported with how far it got.
    for (Job *job : network) {
        if (job->stage != Stage::done) {
            interrupt(*job);
            report.row(*job);
        }
    }
    for (Job *job : usb)
        run_usb(*job, options, report);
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

} // namespace

extern "C" int run_batch(const batch_options *options)
{
    try {
        Settings settings;
        settings.path = options->path;
        settings.parallel = static_cast<size_t>(options->parallel);
        settings.retries = options->retries;
        settings.timeout_us = static_cast<int64_t>(options->timeout_ms) * 1000;
        settings.dry_run = options->dry_run != 0;
        settings.json = options->json != 0;
        settings.defaults = options->defaults;
        return run(settings);
    } catch (const std::exception &) {
        fprintf(stderr, "Out of memory.\n");
        return 1;
    }
}
