// settings_read.h - each device's settings read by the batch's engine:
// one query per device, in parallel and bounded as a batch's rows are,
// with the answers handed to the caller instead of a table.
//
// What the scan with settings (--scan --with-settings) and the addresses
// from a range (--assign-range) build on: rows that name a device and its
// credentials alone, so that the batch's compare finds nothing to change
// and each row ends after its query (a dry run).
#ifndef QD_BATCH_SETTINGS_READ_H
#define QD_BATCH_SETTINGS_READ_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch/batch_rows.h"

// What one device's query came to.
struct device_reading {
    const BatchRow *row = nullptr;  // the row it was read for
    bool ok = false;                // the device answered its query
    unsigned ifindex = 0;           // where it answered; 0 unknown
    std::string type;
    // by request key ("ipacp", "ip", "nm", "gw"); nullopt: not reported
    std::map<std::string, std::optional<std::string>> config;
    std::string error, message;     // !ok: the error word and its text
    int code = 0;                   // a refusal's code byte
};

// Queries the device of every row (a row's own values and options'
// defaults as in a batch; settings to change are not sent) and calls
// sink with each reading as the rows end, in no fixed order.  Returns 0,
// or 128 + the signal when SIGINT or SIGTERM stopped it (rows not done
// are handed over as "interrupted").  options->dry_run and
// options->json are not looked at.  Nothing is printed but the
// progress line on a terminal.
int read_settings(const std::vector<BatchRow> &rows, const batch_options *options,
                  const std::function<void(const device_reading &)> &sink);

// Reads and checks the rows of the batch file options->path as --batch
// does: 0 with rows, or the status (2) after the error was reported.
int read_batch_file(const batch_options *options, std::vector<BatchRow> &rows);

// Runs rows as --batch runs the rows of its file (options->path names the
// plan in messages): the same checks before anything is sent, the same
// table or JSON lines, the same status (batch.h).
int run_batch_rows(std::vector<BatchRow> &rows, const batch_options *options);

#endif // QD_BATCH_SETTINGS_READ_H
