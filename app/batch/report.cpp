// report.cpp - the batch's results: the table in row order or JSON Lines
// as the rows end, the summary, and the progress bar on a terminal.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "batch/job.h"
#include "script/script.h"

namespace qd_batch {

namespace {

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

} // namespace

Report::Report(const Settings &options, size_t rows)
    : options_(options), rows_(rows),
      progress_(isatty(STDERR_FILENO) == 1)
{
    counts_.fill(0);
    if (!options_.json)
        printf("%-5s %-24s %-12s %s\n", "ROW", "TARGET", "RESULT",
               "DETAILS");
    draw_progress(true);
}

void Report::row(const Job &job)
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

bool Report::finish()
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

std::string Report::summary_text(int signal_number) const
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

void Report::write_json(const Job &job)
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
        if (job.error == setup_status_word(SETUP_STATUS_ADDRESS_IN_USE)) {
            line["address"] = job.address;
            line["holder"] = job.holder;
        }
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

std::string Report::table_line(const Job &job)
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

void Report::draw_progress(bool force)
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

void Report::clear_progress()
{
    if (progress_ && shown_) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
        shown_ = false;
    }
}

} // namespace qd_batch
