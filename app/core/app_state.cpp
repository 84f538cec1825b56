// app_state.cpp - the state the front ends share (app_state.h).
#include <stdlib.h>
#include <string.h>

#include "core/app_state.h"

qd_hash *param_table;

// From sending, whatever arrives meanwhile.
int32_t answer_wait_us = ANSWER_WAIT_DEFAULT_US;

// As long as a scan waits for the next answer: a device that a scan
// lists is heard here too.
int32_t claim_wait_us = 3000000;
int broadcast_forced = 0;

int32_t claim_wait_now(void)
{
    return claim_wait_us < answer_wait_us ? claim_wait_us : answer_wait_us;
}

int set_param(const char *key, const char *text)
{
    char *copy = strdup(text);
    if (!copy)
        return -1;
    if (qd_hash_insert(param_table, 1, key, copy, free) != 0) {
        free(copy);
        return -1;
    }
    return 0;
}
