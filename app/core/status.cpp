// status.cpp - the rows of the exit statuses and the status of a device's
// answer code.
#include "core/status.h"

#include <string.h>

#include "qd_setup_proto.h"

namespace {

// Expanding the same map as the enum keeps numbers and words in step; the name column is dropped
// here.
const setup_status_row k_rows[] = {
#define SETUP_STATUS_ROW(name, number, word, help) {number, word, help},
    SETUP_STATUS_MAP(SETUP_STATUS_ROW)
#undef SETUP_STATUS_ROW
};

} // namespace

// The array is static, so callers must not free it; count is written unchecked and must not be
// null.
const setup_status_row *setup_status_rows(size_t *count)
{
    *count = sizeof k_rows / sizeof k_rows[0];
    return k_rows;
}

const char *setup_status_word(int status)
{
    for (const setup_status_row &row : k_rows)
        if (row.number == status)
            return row.word;
    return nullptr;
}

int setup_status_of_word(const char *word)
{
    // Rows without a word are skipped before strcmp, so a null word gives -1, not the status of
    // OK.
    for (const setup_status_row &row : k_rows)
        if (word && row.word && strcmp(row.word, word) == 0)
            return row.number;
    return -1;
}

int setup_status_of_code(uint8_t code)
{
    // Device codes and exit statuses number differently: code 3 becomes status 4, code 4 becomes
    // 6.
    switch (code) {
    case QD_SETUP_RSP_OK: return SETUP_STATUS_OK;
    case QD_SETUP_RSP_PERMISSION: return SETUP_STATUS_PERMISSION_DENIED;
    case QD_SETUP_RSP_AUTH: return SETUP_STATUS_AUTH_FAILED;
    case QD_SETUP_RSP_PARAM: return SETUP_STATUS_PARAMETER_ERROR;
    default: return SETUP_STATUS_UNKNOWN_ERROR;
    }
}
