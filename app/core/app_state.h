/*
 * app_state.h - the state every front end of the process shares.
 *
 * The command line fills the parameter table from its options, the window
 * from its form, and both hand it to perform_request; the batch takes its
 * defaults from it.  It lives here, in the shared core, so that no front
 * end depends on another (or on the file that holds main) to reach it.
 */
#ifndef QD_APP_STATE_H
#define QD_APP_STATE_H

#include <stdint.h>

#include "qd_base.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { PARAM_TABLE_SIZE = 20 };     /* slots of a parameter table */

extern qd_hash *param_table;    /* request parameters, key -> heap text */

/* Stores a heap copy of text under key in param_table, replacing an earlier
 * value; 0, or -1 when memory runs out (the table is then unchanged). */
int set_param(const char *key, const char *text);

/* How long a query or setup waits for its answer (and a located device
 * for its discovery answer), in microseconds; ANSWER_WAIT_DEFAULT_US (20 s)
 * unless --timeout.  USB exchanges make one read attempt per 2 s of it (10
 * for 20 s). */
#define ANSWER_WAIT_DEFAULT_US 20000000
extern int32_t answer_wait_us;

/* On a host with several interfaces in use, how long after the discovery
 * that finds a device's interface its MAC is still listened for before a
 * request with parameters (credentials, settings) goes out, in
 * microseconds: an answer on a second interface in that time is a
 * conflict and nothing is sent.  3 s unless --claim-wait; claim_wait_now
 * gives the value in force, never more than answer_wait_us. */
extern int32_t claim_wait_us;
int32_t claim_wait_now(void);

/* --broadcast: a request with a password goes by broadcast, to every
 * station, even where the packet path could send it to the device alone
 * (route_decide).  0 unless set. */
extern int broadcast_forced;

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_STATE_H */
