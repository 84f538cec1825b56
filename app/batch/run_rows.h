// run_rows.h - the batch's engine for a front end that brings its rows
// and shows each row's end itself (the window's devices window); the
// manual of the engine is batch.h.
//
// The rows go through the same stages, loops and verdicts as a --batch
// file's; what differs is only where they come from and where they go:
// no file is read and nothing is printed, each row's end is handed to a
// function instead.
#ifndef QD_BATCH_RUN_ROWS_H
#define QD_BATCH_RUN_ROWS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch/batch_rows.h"

// How a row ended: result is "set", "unchanged", "stored" (the device
// keeps the addresses, not in effect), "failed" or "interrupted"; error the batch's error word ("" for set and unchanged);
// message its text for people.
struct batch_row_end {
    int number = 0;             // the row's number, as given
    std::string target;         // the row's target as given
    std::string result, error, message;
};

struct batch_rows_options {
    size_t parallel = BATCH_DEFAULT_PARALLEL;
    int retries = BATCH_DEFAULT_RETRIES;
    int64_t timeout_us = 20000000;
};

// Runs rows (each one checked by the caller as parse_batch_rows checks a
// file's, network rows only; no two with one static address) as run_batch
// runs a file's, without its address check (the caller has asked before)
// and without any output; on_end is called on this thread as each row
// ends, in the order they end.  (run_batch_rows, settings_read.h, is the
// same for rows that report as --batch does.)  Returns the number of rows that failed.
// Not thread-safe: one batch at a time, and nothing else may use the
// tool's socket meanwhile.
size_t run_observed_rows(const std::vector<BatchRow> &rows,
                      const batch_rows_options &options,
                      const std::function<void(const batch_row_end &)> &on_end);

// From any thread: the running batch (or the one about to start) sends
// nothing more, and every row not done ends "interrupted", saying how far
// it got.  Once that batch has returned, the next starts afresh.
void stop_observed_rows(void);

#endif // QD_BATCH_RUN_ROWS_H
