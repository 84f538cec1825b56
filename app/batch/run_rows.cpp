// run_rows.cpp - rows from a front end through the batch's engine
// (run_rows.h).
//
// The rows become jobs as a file's do (batch.cpp), and run_network moves
// them; the report has a sink (Settings), so it prints nothing and hands
// each row's end on.  Stopping is the batch's own interruption, the flag a
// signal would set.
#include <signal.h>

#include <exception>

#include "batch/job.h"
#include "batch/run_rows.h"

using namespace qd_batch;

namespace {

const char *result_text(Result result)
{
    switch (result) {
    case Result::set:
        return "set";
    case Result::unchanged:
        return "unchanged";
    case Result::would_change:
        return "would_change";
    case Result::failed:
        return "failed";
    case Result::interrupted:
        return "interrupted";
    case Result::stored:
        return "stored";
    }
    return "failed";
}

batch_row_end end_of(const Job &job)
{
    batch_row_end end;
    end.number = job.row->number;
    end.target = job.row->target;
    end.result = result_text(job.result);
    end.error = job.error;
    end.message = job.message;
    return end;
}

}  // namespace

size_t run_observed_rows(const std::vector<BatchRow> &rows,
                      const batch_rows_options &options,
                      const std::function<void(const batch_row_end &)> &on_end)
{
    size_t failed = 0;
    auto ended = [&](const Job &job) {
        failed += job.result == Result::failed;
        on_end(end_of(job));
    };
    // The flag is cleared when a batch ends, not when one begins: a stop
    // asked for before this thread got here still counts.
    try {
        Settings settings;
        settings.parallel = options.parallel ? options.parallel : 1;
        settings.retries = options.retries;
        settings.timeout_us = options.timeout_us;
        settings.address_check = false;
        settings.sink = ended;
        std::vector<Job> jobs(rows.size());
        std::vector<Job *> network;
        for (size_t i = 0; i < rows.size(); i++) {
            jobs[i].row = &rows[i];
            jobs[i].params = rows[i].params;
            network.push_back(&jobs[i]);
        }
        Report report(settings, rows.size());
        run_network(network, settings, report);
        for (Job *job : network) {
            if (job->stage != Stage::done) {
                interrupt(*job);
                report.row(*job);
            }
        }
    } catch (const std::exception &) {
        // Only memory can run out here; the rows not reported stay so.
    }
    g_stop_signal = 0;
    return failed;
}

void stop_observed_rows(void)
{
    note_stop_signal(SIGINT);
}
