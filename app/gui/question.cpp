// question.cpp - the question before sending (question.h).
//
// The toolkit's fl_choice makes its second button the Return button and
// gives it the focus; a question meant to stop a user must not send on
// Enter, so the dialog is built here: the send button first in focus
// order, Cancel the Return button with the focus, the window's close
// (Escape, the window manager) Cancel too.  The dialog is modal and runs
// its own loop, as fl_choice does.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_draw.H>

#include "gui/question.h"

namespace {

struct answer {
    bool done = false;
    bool send = false;
};

void send_cb(Fl_Widget *, void *data)
{
    auto *a = static_cast<answer *>(data);
    a->send = true;
    a->done = true;
}

void cancel_cb(Fl_Widget *, void *data)
{
    static_cast<answer *>(data)->done = true;
}

const int k_margin = 10;
const int k_button_w = 110;
const int k_button_h = 25;

}  // namespace

bool ask_before_sending(const std::string &text, const char *send_label)
{
    // The text's size decides the dialog's: measured in the face the
    // dialog draws it in.
    fl_font(FL_HELVETICA, 14);
    int text_w = 0, text_h = 0;
    fl_measure(text.c_str(), text_w, text_h, 0);
    int w = text_w + 2 * k_margin;
    if (w < 2 * k_button_w + 3 * k_margin)
        w = 2 * k_button_w + 3 * k_margin;
    int h = text_h + 3 * k_margin + k_button_h;

    answer a;
    Fl_Double_Window dialog(w, h, "Device Setup");
    Fl_Box message(k_margin, k_margin, w - 2 * k_margin, text_h);
    message.copy_label(text.c_str());
    message.align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP);
    message.labelsize(14);
    const int button_y = h - k_margin - k_button_h;
    Fl_Button send(w - 2 * (k_button_w + k_margin), button_y, k_button_w,
                   k_button_h, send_label);
    send.box(FL_PLASTIC_UP_BOX);
    send.callback(send_cb, &a);
    Fl_Return_Button cancel(w - k_button_w - k_margin, button_y, k_button_w,
                            k_button_h, "Cancel");
    cancel.box(FL_PLASTIC_UP_BOX);
    cancel.callback(cancel_cb, &a);
    dialog.end();
    dialog.callback(cancel_cb, &a);
    dialog.set_modal();
    // Under the pointer, as the toolkit places its own dialogs.
    dialog.hotspot(&cancel);
    dialog.show();
    cancel.take_focus();
    while (!a.done && dialog.shown())
        Fl::wait();
    dialog.hide();
    return a.send;
}
