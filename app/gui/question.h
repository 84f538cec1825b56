// question.h - the question asked before values go to a device they may
// not fit.
#ifndef QD_SETUP_GUI_QUESTION_H
#define QD_SETUP_GUI_QUESTION_H

#include <string>

// Asks text with two buttons, send_label and "Cancel", and waits for the
// answer; true only when the user presses send_label.  Cancel is the
// default: Enter, Escape and closing the dialog send nothing, since the
// question is there to stop a hasty user.
bool ask_before_sending(const std::string &text, const char *send_label);

#endif  // QD_SETUP_GUI_QUESTION_H
