/*
 * status.h - how a request ended, as the tool's exit status and as the
 * stable error word of its JSON output.
 *
 * The numbers and words are a contract with scripts and the Ansible
 * collection (docs/scripting.md): add, never renumber.  Each status is
 * one row of SETUP_STATUS_MAP: its name, its number, its error word and
 * its phrase in --help's list of exit statuses.  The enum, the words and
 * --help are all made from the rows, so a new status is one new row.
 */
#ifndef QD_APP_STATUS_H
#define QD_APP_STATUS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* X(NAME, number, "error word" or NULL, "--help phrase")
 *
 * The exit statuses of the tool when an option for scripts is used (with
 * the nine device options alone it ends with 0 whatever happened).  Each
 * failure has a stable word for the JSON "error" field; 0, 10 (each batch
 * row has its own word) and 11 (--dry-run: a row would change) have none.
 * In a phrase, "\302\240" (a no-break space) keeps two words on one line
 * of --help. */
#define SETUP_STATUS_MAP(X)                                                  \
    X(OK, 0, NULL, "success")                                                \
    X(INTERNAL, 1, "internal", "internal error")                             \
    X(USAGE, 2, "usage", "usage")                                            \
    X(NO_ANSWER, 3, "no_answer", "no answer")                                \
    X(AUTH_FAILED, 4, "auth_failed", "authentication failed")                \
    X(PERMISSION_DENIED, 5, "permission_denied", "permission denied")        \
    X(PARAMETER_ERROR, 6, "parameter_error", "parameter error")              \
    X(UNKNOWN_ERROR, 7, "unknown_error", "other device error")               \
    X(NOT_SETUP_DEVICE, 8, "not_setup_device", "not a setup device")         \
    X(MISMATCH, 9, "mismatch", "--verify mismatch")                          \
    X(BATCH_FAILED, 10, NULL, "a batch row failed")                          \
    X(WOULD_CHANGE, 11, NULL, "a --dry-run row would change")                \
    /* another station holds the static address a setup would give */       \
    X(ADDRESS_IN_USE, 12, "address_in_use",                                  \
      "the\302\240IP address is in use")                                     \
    /* the request with the password went to the device's Ethernet          \
       address alone and got no answer; --broadcast sends it to everyone */ \
    X(NO_ANSWER_UNICAST, 13, "no_answer_unicast",                            \
      "no answer to the password sent to the device alone (see --broadcast)") \
    /* more than one station answers in the MAC's name on the wire;          \
       nothing with the password was sent */                                 \
    X(SOURCE_CONFLICT, 14, "source_conflict",                                \
      "more than one station answers for the device")                        \
    /* with the packet path open the device was not heard on the wire;      \
       nothing was sent */                                                   \
    X(NOT_HEARD, 15, "not_heard", "the device was not heard on the wire")    \
    /* too many devices answered to note them all and this one was not;     \
       nothing was sent */                                                   \
    X(HEARD_TABLE_FULL, 16, "heard_table_full",                              \
      "too many devices heard to note them all")                             \
    /* the setup gives addresses without a mode to a device on dhcp or      \
       bootp, which would keep them unused; nothing was sent */             \
    X(NOT_IN_EFFECT, 17, "not_in_effect",                                    \
      "addresses not in effect (the device's mode is dhcp or bootp)")       \
    /* the USB node cannot be opened for lack of permission */              \
    X(NODE_PERMISSION, 18, "node_permission", "no permission for the USB node") \
    /* --assign-range: too few free addresses for the devices; no setup     \
       was sent */                                                          \
    X(RANGE_EXHAUSTED, 19, "range_exhausted",                                \
      "too few addresses free in the range")

enum {
#define SETUP_STATUS_ENUM(name, number, word, help) SETUP_STATUS_##name = number,
    SETUP_STATUS_MAP(SETUP_STATUS_ENUM)
#undef SETUP_STATUS_ENUM
};

struct setup_status_row {
    int number;
    const char *word;   /* NULL: none */
    const char *help;
};

/* The rows in the order of SETUP_STATUS_MAP; *count is set to their
 * number. */
const struct setup_status_row *setup_status_rows(size_t *count);

/* The error word of status; NULL for 0, 10, 11 and unknown numbers. */
const char *setup_status_word(int status);

/* The status whose error word is word; -1 for none. */
int setup_status_of_word(const char *word);

/* The status for an answer's code byte: 0 for 0, 3 -> auth_failed,
 * 2 -> permission_denied, 4 -> parameter_error, any other -> unknown. */
int setup_status_of_code(uint8_t code);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_STATUS_H */
