// verify_text.cpp - the verify stage's texts (see verify_text.h).
#include "core/verify_text.h"

#include "core/i18n.h"
#include "core/printable.h"
#include "core/status.h"

// Maps a query's status to the verify rule's answer and words the differences handed in as text.
// Any status other than OK or a refused login counts as failed. The functions share no state and
// leave their input alone, so they can be called in any order.
verify_answer verify_answer_of(int status)
{
    return status == SETUP_STATUS_OK            ? VERIFY_ANSWERED
           : status == SETUP_STATUS_AUTH_FAILED ? VERIFY_REFUSED
                                                : VERIFY_FAILED;
}

std::string mismatch_line(const param_difference &d)
{
    // Returns before either value is formatted, so the password sent never reaches the text.
    if (d.param->role == PARAM_NEW_PASSWORD)
        return format_text(_("Mismatch: %s: the new password does not work.\n"),
                           d.param->option);
    // The temporary strings behind c_str() live until the whole return expression ends, so the
    // pointers stay valid during the call.
    return format_text(_("Mismatch: %s: sent %s, the device reports %s.\n"),
                       d.param->option, printable_text(d.sent).c_str(),
                       d.reported_set ? printable_text(d.reported).c_str()
                                      : _("<not set>"));
}

std::string mismatch_sentence(const std::vector<param_difference> &found)
{
    // The JSON message without its full stop, then the fields.
    std::string text(k_mismatch_text, sizeof k_mismatch_text - 2);
    // sizeof counts the closing NUL, so the 2 taken off above drops the NUL and the full stop.
    text += ":";
    for (const param_difference &m : found) {
        if (m.param->secret)
            text += std::string(" ") + m.param->option +
                    ": the new password does not work;";
        else
            text += std::string(" ") + m.param->option + " " +
                    (m.reported_set ? m.reported : std::string("<not set>")) +
                    " instead of " + m.sent + ";";
    }
    // Each field ends in ';', so the last one becomes the full stop; with found empty this would
    // overwrite the ':'.
    text.back() = '.';
    return text;
}

std::string stored_text(const std::vector<param_difference> &unused, const char *mode)
{
    std::string text = "Stored, not in effect:";
    for (size_t i = 0; i < unused.size(); i++)
    {
        const param_difference &d = unused[i];
        text += std::string(i ? ", " : " ") + d.param->option + " " + printable_text(d.sent);
        // Under a server's mode a device may report the address it got
        // instead: then nothing shows what it keeps.
        if (!d.stored)
            text += " (the device reports " +
                    (d.reported_set ? printable_text(d.reported) : std::string("none")) + ")";
    }
    return text + " (the address mode is " + printable_text(mode ? mode : "?") +
           ": the device keeps " + (unused.size() == 1 ? "it" : "them") +
           " but does not use " + (unused.size() == 1 ? "it" : "them") + ").";
}
