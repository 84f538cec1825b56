// status.cpp - the exit statuses' error words and the status of a
// device's answer code.
#include "core/status.h"

#include "qd_setup_proto.h"

const char *setup_status_word(int status)
{
    switch (status) {
    case SETUP_STATUS_INTERNAL: return "internal";
    case SETUP_STATUS_USAGE: return "usage";
    case SETUP_STATUS_NO_ANSWER: return "no_answer";
    case SETUP_STATUS_AUTH_FAILED: return "auth_failed";
    case SETUP_STATUS_PERMISSION_DENIED: return "permission_denied";
    case SETUP_STATUS_PARAMETER_ERROR: return "parameter_error";
    case SETUP_STATUS_UNKNOWN_ERROR: return "unknown_error";
    case SETUP_STATUS_NOT_SETUP_DEVICE: return "not_setup_device";
    case SETUP_STATUS_MISMATCH: return "mismatch";
    case SETUP_STATUS_ADDRESS_IN_USE: return "address_in_use";
    case SETUP_STATUS_NO_ANSWER_UNICAST: return "no_answer_unicast";
    case SETUP_STATUS_SOURCE_CONFLICT: return "source_conflict";
    case SETUP_STATUS_NOT_HEARD: return "not_heard";
    case SETUP_STATUS_HEARD_TABLE_FULL: return "heard_table_full";
    default: return nullptr;
    }
}

int setup_status_of_code(uint8_t code)
{
    switch (code) {
    case QD_SETUP_RSP_OK: return SETUP_STATUS_OK;
    case QD_SETUP_RSP_PERMISSION: return SETUP_STATUS_PERMISSION_DENIED;
    case QD_SETUP_RSP_AUTH: return SETUP_STATUS_AUTH_FAILED;
    case QD_SETUP_RSP_PARAM: return SETUP_STATUS_PARAMETER_ERROR;
    default: return SETUP_STATUS_UNKNOWN_ERROR;
    }
}
