/*
 * status.h - how a request ended, as the tool's exit status and as the
 * stable error word of its JSON output.
 *
 * The numbers and words are a contract with scripts and the Ansible
 * collection (docs/scripting.md): add, never renumber.
 */
#ifndef QD_APP_STATUS_H
#define QD_APP_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The exit statuses of the tool when an option for scripts is used (with
 * the nine device options alone it ends with 0 whatever happened).  Each
 * failure has a stable word for the JSON "error" field. */
enum {
    SETUP_STATUS_OK = 0,
    SETUP_STATUS_INTERNAL = 1,          /* "internal" */
    SETUP_STATUS_USAGE = 2,             /* "usage" */
    SETUP_STATUS_NO_ANSWER = 3,         /* "no_answer" */
    SETUP_STATUS_AUTH_FAILED = 4,       /* "auth_failed" */
    SETUP_STATUS_PERMISSION_DENIED = 5, /* "permission_denied" */
    SETUP_STATUS_PARAMETER_ERROR = 6,   /* "parameter_error" */
    SETUP_STATUS_UNKNOWN_ERROR = 7,     /* "unknown_error" */
    SETUP_STATUS_NOT_SETUP_DEVICE = 8,  /* "not_setup_device" */
    SETUP_STATUS_MISMATCH = 9,          /* "mismatch" */
    SETUP_STATUS_BATCH_FAILED = 10,     /* no word: each row has its own */
    SETUP_STATUS_WOULD_CHANGE = 11,     /* --dry-run: a row would change */
    SETUP_STATUS_ADDRESS_IN_USE = 12,   /* "address_in_use": another station
                                           holds the static address a setup
                                           would give; nothing was sent */
    SETUP_STATUS_NO_ANSWER_UNICAST = 13, /* "no_answer_unicast": the request
                                           with the password went to the
                                           device's Ethernet address alone
                                           and got no answer; --broadcast
                                           sends it to everyone */
    SETUP_STATUS_SOURCE_CONFLICT = 14,  /* "source_conflict": more than one
                                           station answers in the MAC's
                                           name on the wire; nothing with
                                           the password was sent */
    SETUP_STATUS_NOT_HEARD = 15,        /* "not_heard": with the packet path
                                           open the device was not heard on
                                           the wire; nothing was sent */
    SETUP_STATUS_HEARD_TABLE_FULL = 16  /* "heard_table_full": too many
                                           devices answered to note them all
                                           and this one was not; nothing
                                           was sent */
};

/* The error word of status; NULL for 0, 10 and unknown numbers. */
const char *setup_status_word(int status);

/* The status for an answer's code byte: 0 for 0, 3 -> auth_failed,
 * 2 -> permission_denied, 4 -> parameter_error, any other -> unknown. */
int setup_status_of_code(uint8_t code);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_STATUS_H */
