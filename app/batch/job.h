// job.h - the batch runner's own declarations (the manual is batch.h):
// what it runs with, a row's way through its stages, and the pieces that
// move it - the exchanges (exchange.cpp), the report (report.cpp) and the
// two loops (loops.cpp); batch.cpp reads the file and runs them.
#ifndef QD_BATCH_JOB_H
#define QD_BATCH_JOB_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch/batch_rows.h"
#include "core/app_state.h"
#include "core/netpath.h"
#include "core/params.h"
#include "core/route.h"
#include "core/request.h"
#include "script/script.h"

namespace qd_batch {

enum {
    k_progress_interval_ms = 100,
    // A batch that ends within this shows no progress line: only one
    // that makes its user wait does.
    k_progress_after_ms = 1000,
    // The longest the network loop waits for a datagram before it looks
    // whether the batch was interrupted.
    k_wait_slice_us = 100000
};

// ---- interruption --------------------------------------------------------

// The signal that ends the batch early: SIGINT or SIGTERM as caught, or
// SIGPIPE when standard output turned out to be a closed pipe.  0 while the
// batch runs its course.  Set by the handler, read by the loops.
extern volatile sig_atomic_t g_stop_signal;

// Notes the first signal that stops the batch.
void note_stop_signal(int signal_number);
// True once the batch is to stop.
bool stopped();
// "SIGINT", "SIGTERM", "SIGPIPE".
const char *signal_name(int signal_number);

// ---- rows as jobs --------------------------------------------------------

// What the batch runs with: the command line's batch options with the
// defaults filled in.
struct Settings {
    std::string path;
    size_t parallel = BATCH_DEFAULT_PARALLEL;
    int retries = BATCH_DEFAULT_RETRIES;
    int64_t timeout_us = ANSWER_WAIT_DEFAULT_US;
    bool dry_run = false;
    bool json = false;
    qd_hash *defaults = nullptr;    // values for the cells left empty
    bool address_check = true;      // probe the static addresses first
    // When set, each row that ends goes here instead of to standard
    // output, and there is neither table nor summary (read_settings).
    std::function<void(const struct Job &)> sink;
};

enum class Stage { locate, query, setup, verify, done };
// stored: the row's addresses are kept by the device but not in effect
// (its mode, as the row asks, is dhcp or bootp); never "set".
enum class Result { set, unchanged, would_change, failed, interrupted, stored };

using Values = std::map<std::string, std::string>;
using Config = decltype(batch_row_facts::config);

struct Job {
    const BatchRow *row = nullptr;
    Values params;              // the row's values over the defaults
    Stage stage = Stage::query;
    bool new_password_works = false;    // the device has pw-new already
    bool setup_sent = false;            // a setup request went out
    bool contacted = false;             // a request of its own went out
    bool discovered = false;    // the discovery (no credentials) went out
    // The option name of the password the device took ("pw" or "pw-new"),
    // for a row that has a new one; nullptr until the device answered.
    const char *password_accepted = nullptr;
    const char *progress = nullptr;     // interrupted: how far it got
    int tries = 0;              // sends of the current stage
    // no_answer: how many requests (or discoveries) went unanswered
    int listened_tries = 0;
    // When the first try of the current stage went out (the clock of
    // deadline_us); 0 while nothing of it is out.
    int64_t waiting_since_us = 0;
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
    bool unicast = false;       // the last request went to its Ethernet
                                // address alone (its left_as)
    // Where its requests with the password go, decided once when its
    // claims settled (route_decide) and kept for every try: a row whose
    // password went to one station never retries by broadcast.
    route_decision route{};
    bool routed = false;        // route holds the decision
    mac_locate locate{};        // where its MAC answered the discovery
    Config config;              // as the device last reported it
    std::string type;
    Result result = Result::failed;
    std::string error, message;
    // The message in the user's language for the table, where it was
    // built beside the English one (JSON's); empty: the message is shown.
    std::string shown;
    int device_code = 0;        // the error code the device answered; 0: none
    // What the setup would change (the query's answer against the row)
    // and, after it, what the device does not report as sent.
    std::vector<param_difference> changes, mismatches;
    // The addresses the device keeps as the row gives them but does not
    // use (a mode of dhcp or bootp).
    std::vector<param_difference> unused;
    // The static address the row gives, the station other than the
    // device that holds it (empty: none, or not probed), and what the
    // check says of it.
    std::string address, holder, holder_text;
};

// Seconds on the monotonic clock.
double now_seconds();

// True when values has key.
bool has(const Values &values, const char *key);

// ---- exchanges (exchange.cpp) -------------------------------------------

// The request of the job's stage, or nullptr when it cannot be built.
SetupMessage *make_request(const Job &job);

// Ends the row as failed, with the error word and the text.
void fail(Job &job, const std::string &error, const std::string &message,
          const std::string &shown = std::string());

// Moves the row to stage; no try of the stage before counts any more.
void next_stage(Job &job, Stage stage);

// Moves the job on with the answer to its current request.
void handle_answer(Job &job, const SetupMessage *rsp, bool dry_run);

// Ends the row as "no_answer" after tries unanswered requests.
void no_answer(Job &job, int tries);

// Ends a row that the interruption caught before it was done.
void interrupt(Job &job);

// ---- results (report.cpp) -----------------------------------------------

// The results as the rows end, and the progress bar on a terminal.
class Report {
public:
    // Prints the table's header (without json) and draws the progress.
    // name_width: the width of the table's NAME column, after TARGET (0:
    // no row has a name, and the table has no such column).
    Report(const Settings &options, size_t rows, int name_width = 0);

    // Counts a row that ended and shows it: its JSON line at once, or its
    // table line once every row before it has been shown.  A progress
    // line that was shown is drawn again below it.
    void row(const Job &job);

    // Writes the summary; false when standard output could not take the
    // results.  After an interruption the summary also counts the rows it
    // caught and names the signal; without standard output it goes to
    // standard error.
    bool finish();

    // True when the progress line is due to be drawn again: on a terminal,
    // once the batch has run k_progress_after_ms, every
    // k_progress_interval_ms.
    bool progress_due() const;

    // Draws the progress line with the rows that wait for an answer: how
    // many, and the row that has waited longest, for how many seconds.
    void show_waiting(size_t rows, int longest_row, double longest_s);

    // The rows that have ended with result.
    size_t count(Result result) const
    {
        return counts_[static_cast<size_t>(result)];
    }

    bool any_failed() const { return count(Result::failed) != 0; }
    bool any_would_change() const { return count(Result::would_change) != 0; }

private:
    std::string summary_text(int signal_number) const;

    // The rows that have ended.
    size_t done() const
    {
        size_t ended = 0;
        for (size_t n : counts_)
            ended += n;
        return ended;
    }

    void write_json(const Job &job);

    std::string table_line(const Job &job);

    // "Listened 3 s (3 tries of 1 s) on eth0, eth1." for a row that got
    // no answer.
    std::string listened_text(const Job &job) const;

    void draw_progress();

    void clear_progress();

    const Settings &options_;
    size_t rows_;
    int name_width_;
    bool progress_;
    bool shown_ = false;
    double started_;
    double last_draw_ = 0;      // when show_waiting last drew the line
    // What the loop last said of the rows that wait
    size_t waiting_rows_ = 0;
    int longest_row_ = 0;
    double longest_s_ = 0;
    bool stdout_open_ = true;
    // Rows ended, by Result
    std::array<size_t, static_cast<size_t>(Result::stored) + 1> counts_;
    // Table lines of rows that ended before an earlier row, by row
    // number; next_row_ is the first row not yet printed.
    std::map<int, std::string> waiting_;
    int next_row_ = 1;
};



// ---- the loops (loops.cpp) ----------------------------------------------

// Runs the network rows over the tool's one socket, up to
// options.parallel requests in flight, until each has ended or the batch
// is stopped; each row that ends goes to the report.
void run_network(std::vector<Job *> &jobs, const Settings &options,
                 Report &report);

// Runs one USB row to its end, then reports it.
void run_usb(Job &job, const Settings &options, Report &report);

} // namespace qd_batch

#endif // QD_BATCH_JOB_H
