// verify_text.h - what the verify stage says, for the single command and
// the batch alike: the answer the checking query got, a mismatch as a
// line and as a row's sentence, and addresses kept but not in effect.
// The rule that finds them is verify_after_setup (core/params.h).
#ifndef QD_APP_VERIFY_TEXT_H
#define QD_APP_VERIFY_TEXT_H

#include <string>
#include <vector>

#include "core/params.h"

// The checking query's answer for the verify rule, from its status
// (SETUP_STATUS_OK: answered with the configuration).
verify_answer verify_answer_of(int status);

// The message of a mismatch in a JSON object (the batch row's text goes
// on with the fields, mismatch_sentence).
constexpr const char k_mismatch_text[] =
    "The device reports other values than were sent.";

// One difference as the single command tells a person on its own line,
// in the user's language: "Mismatch: ip: sent 10.0.0.9, the device
// reports 10.0.0.7.\n" (values made printable).
std::string mismatch_line(const param_difference &d);

// Every difference in one sentence, a batch row's message: "The device
// reports other values than were sent: ip 10.0.0.7 instead of 10.0.0.9;
// ...".  found is not empty.  The values are as they came: the report
// makes them printable where it shows them.
std::string mismatch_sentence(const std::vector<param_difference> &found);

// The text for addresses a device stored but does not use under its mode
// (a setup's "not in effect" fields), for the --verify line and the batch
// row alike.
std::string stored_text(const std::vector<param_difference> &unused, const char *mode);

#endif // QD_APP_VERIFY_TEXT_H
