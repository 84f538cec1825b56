// report.cpp - the batch's results: the table in row order or JSON Lines
// as the rows end, the summary, and the progress bar on a terminal.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "batch/job.h"
#include "core/i18n.h"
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
    case Result::stored: return "stored";
    }
    return "failed";
}


std::string text_of(const std::string &value, bool set = true)
{
    return set ? printable_text(value) : std::string("<not set>");
}

// Seconds to one decimal: what a user compares with --timeout.
double tenths(double seconds)
{
    return std::round(seconds * 10) / 10;
}

} // namespace

std::string Report::listened_text(const Job &job) const
{
    double each = options_.timeout_us / 1e6;
    char text[120];
    if (job.listened_tries > 1)
        snprintf(text, sizeof text, _("Listened %g s (%d tries of %g s)"),
                 job.listened_tries * each, job.listened_tries, each);
    else
        snprintf(text, sizeof text, _("Listened %g s"), each);
    return text + (" " + listened_on(job.ifindex)) + ".";
}

Report::Report(const Settings &options, size_t rows, int name_width)
    : options_(options), rows_(rows), name_width_(name_width),
      progress_(isatty(STDERR_FILENO) == 1 && !options.sink), started_(now_seconds())
{
    counts_.fill(0);
    if (options_.json || options_.sink)
        return;
    if (name_width_ > 0)
        printf("%-5s %-24s %-*s %-12s %s\n", "ROW", "TARGET", name_width_,
               "NAME", "RESULT", "DETAILS");
    else
        printf("%-5s %-24s %-12s %s\n", "ROW", "TARGET", "RESULT",
               "DETAILS");
}

void Report::row(const Job &job)
{
    counts_[static_cast<size_t>(job.result)]++;
    bool was_shown = shown_;
    clear_progress();
    if (options_.sink) {
        options_.sink(job);
    } else if (stdout_open_) {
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
    // The line comes back under the row at once.  The rows that wait are
    // counted again only when the line is due (the loop's show_waiting):
    // until then the row that ended waits no more, and when it was the
    // one that waited longest, the line leaves the longest wait out.
    if (waiting_rows_ > 0)
        waiting_rows_--;
    if (longest_row_ == job.row->number)
        longest_row_ = 0;
    if (was_shown && done() < rows_)
        draw_progress();
}

bool Report::progress_due() const
{
    if (!progress_ || done() == rows_)
        return false;
    double now = now_seconds();
    return now - started_ >= k_progress_after_ms / 1000.0
           && now - last_draw_ >= k_progress_interval_ms / 1000.0;
}

void Report::show_waiting(size_t rows, int longest_row, double longest_s)
{
    if (!progress_due())
        return;
    waiting_rows_ = rows;
    longest_row_ = longest_row;
    longest_s_ = longest_s;
    last_draw_ = now_seconds();
    draw_progress();
}

bool Report::finish()
{
    clear_progress();
    if (options_.sink)
        return true;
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
        batch_counts counts = {rows_, count(Result::set), count(Result::unchanged),
                               count(Result::would_change), count(Result::failed),
                               count(Result::interrupted),
                               signal_number ? signal_name(signal_number) : nullptr,
                               count(Result::stored)};
        printf("%s\n", batch_summary_json(counts).dump().c_str());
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
    char text[400];
    // TRANSLATORS: set, unchanged, would change and failed are a batch
    // row's results (the table's RESULT column keeps the English words).
    snprintf(text, sizeof text,
             P_("%zu row: %zu set, %zu unchanged, %zu would change,"
                " %zu failed",
                "%zu rows: %zu set, %zu unchanged, %zu would change,"
                " %zu failed", rows_),
             rows_, count(Result::set),
             count(Result::unchanged), count(Result::would_change),
             count(Result::failed));
    std::string out = text;
    // Only a batch that stored addresses says so: the line is otherwise
    // as it always was.
    if (size_t stored = count(Result::stored))
        out += ", " + std::to_string(stored) + " stored (not in effect)";
    if (signal_number) {
        snprintf(text, sizeof text, _(", %zu interrupted (%s)"),
                 count(Result::interrupted),
                 signal_name(signal_number));
        out += text;
    }
    return out;
}

void Report::write_json(const Job &job)
{
    batch_row_facts f;
    f.row = job.row->number;
    f.target = job.row->target;
    f.usb = job.row->usb;
    f.node = job.row->node;
    f.name = job.row->name;
    if (job.row->mac_on_usb)
        f.usb_mac = job.row->target;
    f.ifindex = job.ifindex;
    f.setup_sent = job.setup_sent;
    f.result = result_word(job.result);
    f.failed = job.result == Result::failed;
    f.interrupted = job.result == Result::interrupted;
    f.verified = job.result == Result::set;
    f.type = job.type;
    f.config = job.config;
    f.changes = job.changes;
    f.mismatches = job.mismatches;
    f.unused = job.unused;
    f.stored = job.result == Result::stored;
    f.password_accepted = job.password_accepted;
    f.late = job.late_s > 0;
    f.late_after_s = tenths(job.late_s);
    f.timeout_s = options_.timeout_us / 1e6;
    f.error = job.error;
    f.message = job.message;
    f.progress = job.progress;
    f.device_code = job.device_code;
    f.address = job.address;
    f.holder = job.holder;
    f.claims = job.locate.claims;
    f.listened_tries = job.listened_tries;
    // A device may send bytes that are no UTF-8: they are replaced
    // rather than ending the batch.
    printf("%s\n", batch_row_json(f)
                       .dump(-1, ' ', false, qd_json::error_handler_t::replace)
                       .c_str());
}

std::string Report::table_line(const Job &job)
{
    std::string details;
    if (job.result == Result::failed
        || job.result == Result::interrupted) {
        // A fixed message ("Device did not respond.") has its catalog
        // entry; one built with its values came with its translation.
        details = printable_text(job.shown.empty() ? std::string(_(job.message.c_str()))
                                                   : job.shown);
        if (job.device_code)
            details += " (code " + std::to_string(job.device_code) + ")";
        if (job.listened_tries > 0)
            details += " " + listened_text(job);
    } else {
        for (const param_difference &change : job.changes) {
            if (!details.empty())
                details += ", ";
            details += change.param->option;
            if (!change.param->secret)
                details += " " + text_of(change.reported, change.reported_set)
                           + " -> " + text_of(change.sent);
        }
        if (job.result == Result::stored)
            details += std::string(details.empty() ? "" : "; ") +
                       printable_text(job.message);
        // A wrong old password goes unnoticed when the new one works.
        if (job.password_accepted
            && strcmp(job.password_accepted, param_new_password().option) == 0)
            details += std::string(details.empty() ? "" : "; ") +
                       format_text(_("%s already in use"),
                                   param_new_password().option);
    }
    if (job.late_s > 0) {
        if (!details.empty())
            details += "; ";
        details += format_text(_("a late answer: after %.1f s (timeout %g s)"),
                               tenths(job.late_s), options_.timeout_us / 1e6);
    }
    std::string target = printable_text(job.row->target);
    if (name_width_ > 0) {
        // The name as its own column; one longer than the column is cut
        // there (its JSON line has it whole).
        std::string name = printable_text(job.row->name);
        if (name.size() > static_cast<size_t>(name_width_))
            name = name.substr(0, name_width_ - 3) + "...";
        if (target.size() < 24)
            target.append(24 - target.size(), ' ');
        target += ' ';
        target += name;
        target.append(static_cast<size_t>(name_width_) - std::min(name.size(),
                      static_cast<size_t>(name_width_)), ' ');
    }
    const char *format = name_width_ > 0 ? "%-5d %s %-12s %s\n"
                                         : "%-5d %-24s %-12s %s\n";
    int size = snprintf(nullptr, 0, format, job.row->number,
                        target.c_str(), result_word(job.result),
                        details.c_str());
    std::vector<char> line(static_cast<size_t>(std::max(size, 0)) + 1);
    snprintf(line.data(), line.size(), format, job.row->number,
             target.c_str(), result_word(job.result), details.c_str());
    return line.data();
}

void Report::draw_progress()
{
    size_t done = this->done();
    const int width = 20;
    int filled = rows_ ? static_cast<int>(done * width / rows_) : width;
    char part[400];
    snprintf(part, sizeof part, _("[%-*s] %zu/%zu done: %zu set, %zu unchanged, "),
             width, std::string(static_cast<size_t>(filled), '#').c_str(), done,
             rows_, count(Result::set), count(Result::unchanged));
    std::string line = part;
    if (options_.dry_run) {
        snprintf(part, sizeof part, _("%zu would change, "), count(Result::would_change));
        line += part;
    }
    snprintf(part, sizeof part, _("%zu failed"), count(Result::failed));
    line += part;
    if (waiting_rows_ > 0 && longest_row_ > 0) {
        snprintf(part, sizeof part, _("; %zu waiting, row %d for %.0f s"),
                 waiting_rows_, longest_row_, std::floor(longest_s_));
        line += part;
    }
    // One line, redrawn in place: a line wider than the terminal would
    // wrap, and \r would then redraw only its last part.
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1
        && line.size() >= size.ws_col) {
        // Counted in bytes, which is never fewer than the columns; the cut
        // falls between two characters, not inside one of UTF-8's.
        size_t cut = size.ws_col - 1u;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            cut--;
        line.resize(cut);
    }
    fprintf(stderr, "\r%s\033[K", line.c_str());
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
