/*
 * batch.h - --batch: many devices from one file, all at once.
 *
 * Every row of the file (batch_rows.h) names one device and the settings
 * it should have.  Each row is brought there in steps, each one exchange
 * with the device:
 *
 *   1. query with the row's credentials; when that is refused with
 *      "Authentication failed." and the row has a new password, query
 *      again with the new one (a run that got that far before);
 *   2. compare, by the rule of step 4: a device that already has every
 *      wanted value is "unchanged" and gets nothing more; with dry_run
 *      the row ends here as "would_change" and lists the changes;
 *   3. setup with every wanted value;
 *   4. verify: query again (with the new password when one was set) and
 *      compare what was sent with what the device reports, by the rule
 *      of a single --verify (param_differences, core/params.h): "set",
 *      or "failed" with the error word "mismatch".
 *
 * All network rows share the tool's one socket: up to parallel requests
 * are in flight at a time, each with its own deadline, and an answer
 * counts only when its sequence number and its MAC address are the
 * request's.  A request that times out is sent again, with a new sequence
 * number, up to retries times (after the requests already waiting); then
 * its row fails with "no_answer".  Until then an answer to any try of the
 * row's current stage counts: a device slower than the timeout answers an
 * earlier try while a later one waits, and its row reports that it was
 * late ("late" in JSON, a note in the table).  USB rows (the device column) run one
 * after the other after the network rows.
 *
 * Results: one line per row, then a summary - a table on standard output
 * in the rows' order (a row that ends early waits for the rows before
 * it), or JSON Lines as the rows end (docs/scripting.md).  An interrupted
 * batch reports the rows it did not finish as well (run_batch).  On a terminal a
 * progress bar runs on standard error.
 */
#ifndef QD_APP_BATCH_H
#define QD_APP_BATCH_H

#include "qd_base.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    BATCH_DEFAULT_PARALLEL = 64,
    BATCH_DEFAULT_RETRIES = 2
};

typedef struct batch_options {
    const char *path;           /* the file; "-" is standard input */
    int parallel;               /* requests in flight at most, >= 1 */
    int retries;                /* times a silent device is asked again */
    int timeout_ms;             /* wait for each answer, >= 1 */
    int dry_run;                /* stop after the query */
    int json;                   /* JSON Lines instead of the table */
    /* Values for the cells a row leaves empty, by request parameter key
     * ("su", "supw", ...): the options given beside --batch.  May be
     * NULL. */
    qd_hash *defaults;
    /* Nonzero: a static address another station holds is set anyway
     * (--no-address-check).  Otherwise every row that gives one is
     * probed first, all rows at once, and a row whose address a station
     * other than its device holds fails with "address_in_use" without a
     * setup. */
    int no_address_check;
} batch_options;

/* Runs the batch and returns the exit status: 0 when every row ended
 * "set" or "unchanged"; 11 (dry_run) when at least one row ended
 * "would_change" and none failed; 10 when any row failed; 2 when the
 * file cannot be read or a row is wrong (the message names the line;
 * nothing is sent then); 1 when the results cannot be written.
 *
 * SIGINT and SIGTERM while it runs, and a standard output that is a
 * closed pipe (SIGPIPE is ignored meanwhile), stop it within a fraction
 * of a second: no new request goes out, every row not done is reported
 * "interrupted" with how far it got, the summary follows (on standard
 * error when standard output is gone), and the status is 128 + the
 * signal: 130, 143 or 141. */
int run_batch(const batch_options *options);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_BATCH_H */
