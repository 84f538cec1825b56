// gui.cpp - the graphical mode: start-up, the callbacks of the windows and
// the actions behind them, the device choice, and the presenter through
// which perform_request fills the form and raises dialogs.
//
// This file is the body of device-setup-gui.so.  The executable loads it
// only when the command line holds no option and calls run_graphical_mode;
// everything else it needs (param_table, the targets, perform_request,
// collect_targets) the executable exports.
//
// Every scan and every exchange runs on a worker thread while the event
// loop goes on (busy.cpp): the window stays drawn, greys the buttons that
// would start another wait, counts the seconds, and can be closed.  The
// status line keeps its texts; it is still drawn first with Fl::check().
//
// Test seam: when QD_GUI_TRACE names a file, the program appends to it one
// line for each thing a user would read off the screen, so that a test
// driving the window with synthetic input can check it:
//
//     alert: TEXT            just before an alert dialog opens
//     message: TEXT          just before a message dialog opens
//     choice: V LABEL|LABEL  the device choice after a scan (V: selected)
//     form: ipacp=I ip=A nm=M gw=G type=T new=N confirm=C
//                            the form after an answer was shown
//     status: TEXT           each text put into the status line
//     ask: TEXT              just before a question dialog opens
//     form-device: TEXT      the label naming the form's device, when it
//                            changes
//     busy: scan|query|setup|off
//                            a wait begins (cursor, greyed buttons) or ends
//     wait-drawn: TEXT       the progress box drawn during a wait
//     start-failure: TEXT    just before the dialog of a window that
//                            cannot start opens
//
// Newlines inside a text are written as \n.  The values are read back from
// the widgets; the dialogs are shown as always.  The two new-password
// fields are never written: N and C are "" for an empty field and "***"
// otherwise, since the file outlives the window and anyone who can read it
// would learn the device's next password.  The seam exists for the window
// tests; the program is not meant to be run with it otherwise.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_ask.H>

#include "core/address_check.h"
#include "core/app_state.h"
#include "core/discovery.h"
#include "core/host_drops.h"
#include "core/params.h"
#include "core/request.h"
#include "core/i18n.h"
#include "gui/busy.h"
#include "gui/devices_window.h"
#include "gui/gui.h"
#include "gui/question.h"
#include "gui/window_entry.h"

// ---- dialogs ------------------------------------------------------------

namespace {

void trace(const char *kind, const char *text)
{
    const char *path = getenv("QD_GUI_TRACE");
    if (!path || !*path)
        return;
    FILE *log = fopen(path, "a");
    if (!log)
        return;
    fprintf(log, "%s: ", kind);
    for (const char *c = text; *c; c++) {
        if (*c == '\n')
            fputs("\\n", log);
        else
            fputc(*c, log);
    }
    fputc('\n', log);
    fclose(log);
}

bool tracing()
{
    const char *path = getenv("QD_GUI_TRACE");
    return path && *path;
}

void gui_alert(const char *text)
{
    trace("alert", text);
    fl_alert("%s", text);
}

void gui_message(const char *text)
{
    trace("message", text);
    fl_message("%s", text);
}

void trace_choice()
{
    if (!tracing())
        return;
    std::string line = std::to_string(mac_choice->value()) + " ";
    for (int i = 0; i + 1 < mac_choice->size(); i++) {
        if (i)
            line += "|";
        line += mac_choice->text(i) ? mac_choice->text(i) : "";
    }
    trace("choice", line.c_str());
}

// What the trace writes for a password field: whether it holds anything.
const char *masked(const char *password)
{
    return password && *password ? "***" : "";
}

// What a field shows: the mode's entry or the input's text.
std::string shown(const request_param &p)
{
    Fl_Choice *choice = form_choice(p);
    if (choice)
        return choice->text() ? choice->text() : "";
    return form_input(p)->value();
}

void trace_form()
{
    if (!tracing())
        return;
    std::string line;
    for (const request_param &p : k_request_params)
        if (p.verified)
            line += std::string(line.empty() ? "" : " ") + p.key + "=" + shown(p);
    line += std::string(" type=") + type_output->value();
    for (const request_param &p : k_request_params) {
        if (p.setup && p.secret) {
            line += std::string(" new=") + masked(form_input(p)->value());
            if (form_confirm(p))
                line += std::string(" confirm=") +
                        masked(form_confirm(p)->value());
        }
    }
    trace("form", line.c_str());
}

// ---- which device the form's values belong to -------------------------

// The form keeps its values when another device is picked (values typed
// once serve several devices), so it remembers the device they were read
// from (the last answer shown) or typed for (the device selected while
// the user changed a value), shows it beside the form, and a setup of any
// other device asks first.
std::string g_form_device;
bool g_form_typed = false;

// How the form names a target: its MAC address or its node.
std::string device_name(const SetupTarget *target)
{
    if (target->kind == TARGET_USB)
        return target->path ? target->path : "";
    char *label = target_label(target);
    std::string name = label ? label : "";
    free(label);
    return name;
}

void set_form_device(const std::string &device, bool typed)
{
    if (device == g_form_device && typed == g_form_typed &&
        form_device_box->label())
        return;
    g_form_device = device;
    g_form_typed = typed;
    std::string text = form_device_text(typed, device);
    form_device_box->copy_label(text.c_str());
    use_language_font(form_device_box);
    form_device_box->redraw_label();
    trace("form-device", text.c_str());
}

// ---- the presenter ------------------------------------------------------

const char *answer_text(const SetupMessage *rsp, const char *key)
{
    const char *value =
        qd_setup_proto_rsp_get(rsp, key);
    return value ? value : "";
}

// A successful answer: the form shows the device's configuration, and the
// new password, now in effect (or refused earlier), is no longer offered.
void show_answer(const SetupMessage *rsp, const SetupTarget *target,
                 int code)
{
    for (const request_param &p : k_request_params) {
        if (p.setup && p.secret) {
            form_input(p)->value("");
            if (form_confirm(p))
                form_confirm(p)->value("");
        }
        if (!p.verified)
            continue;
        const char *value = answer_text(rsp, p.key);
        if (Fl_Choice *choice = form_choice(p)) {
            // A mode the form does not offer shows as the first entry.
            int entry = 0;
            for (int i = 0; i + 1 < choice->size(); i++)
                if (strcmp(static_cast<const char *>(
                               choice->menu()[i].user_data()), value) == 0)
                    entry = i;
            choice->value(entry);
        } else {
            form_input(p)->value(value);
        }
    }
    type_output->value(_(device_type_name(rsp, target)));
    devices_note_answer(target, rsp);
    trace_form();
    set_form_device(device_name(target), false);

    if (code == 1)
        gui_message(_("Device configured successfully."));
}

// The presenter's alerts may come from a worker (a scan's unreadable
// node): busy_alert shows them on the main thread.
const setup_presenter k_window_presenter = {busy_alert, show_answer};

}  // namespace

void gui_trace(const char *kind, const std::string &text)
{
    trace(kind, text.c_str());
}

// ---- discovery ----------------------------------------------------------

namespace {

// The host's drop counters before the last scan, for the status line
// after it.
scan_watch g_before_scan;

}  // namespace

void scan_devices()
{
    // The old list stays while the worker scans: nothing may start a
    // request meanwhile, but the windows may still name its targets.
    qd_vector *found = nullptr;
    scan_watch before{};
    std::vector<device_seen> seen;
    if (!run_busy(busy_kind::scan, [&] {
            before = watch_scan();
            found = collect_targets_noted(devices_scan_note, &seen);
        }))
        return;
    if (target_list)
        qd_vector_delete(target_list);
    target_list = found;
    g_before_scan = before;

    // The list holds each MAC address once; should two targets still get
    // the same label, they share one entry and find_target hands out the
    // first of them.
    fill_device_menu(mac_choice, target_list);
    mac_choice->value(0);
    mac_choice->redraw();
    trace_choice();
    devices_scan_done(seen);
}

// ---- actions ------------------------------------------------------------

namespace {

void set_status(const char *text)
{
    trace("status", text);
    status_output->value(text);
}

// value() is -1 while the choice is empty; no target is listed there.
SetupTarget *selected_target()
{
    int index = mac_choice->value();
    return index < 0 ? nullptr : find_target(index);
}

// " Status: Ready" after the scan scan_devices just ran, or the hint
// that the host kept answers from it: those it counted as dropped, or,
// when nothing answered and the window cannot read the wire, that it may
// have.
void set_ready_after_scan()
{
    size_t found = 0;
    uint32_t count = target_list ? qd_vector_size(target_list) : 0;
    for (uint32_t i = 0; i < count; i++) {
        auto *target = static_cast<SetupTarget *>(qd_vector_get(target_list, i));
        found += target && target->kind == TARGET_NETWORK;
    }
    scan_drops drops = drops_since(&g_before_scan, nullptr);
    uint64_t dropped = answers_lost(&drops);
    std::string hint;
    if (dropped)
        hint = scan_status_hint_text(dropped);
    else if (found == 0 && !drops.wire)
        hint = scan_status_hint_text(0);
    set_status(hint.empty() ? _(" Status: Ready") : hint.c_str());
}

}  // namespace

void refresh_devices()
{
    set_status(_(" Status: Looking for devices ..."));
    Fl::check();
    scan_devices();
    set_ready_after_scan();
    main_window->redraw();
}

namespace {

// The parameters every request carries (the credentials) from the form;
// 0, or -1 without memory.
int set_credentials()
{
    for (const request_param &p : k_request_params) {
        if (p.setup)
            continue;
        // A pasted line break would reach the device as a parameter of
        // its own: the row's check refuses it.
        if (param_value_problem(p, form_input(p)->value())) {
            setup_alert("%s: invalid syntax", p.form);
            return -1;
        }
        if (set_param(p.key, form_input(p)->value()) != 0)
            return -1;
    }
    return 0;
}

// The exchange of perform_request, its wait on a worker; the outcome is
// shown on the main thread.
void exchange(SetupTarget *target, int code)
{
    if (target->kind != TARGET_NETWORK && target->kind != TARGET_USB)
        return;
    request_outcome outcome{};
    bool ran = run_busy(code ? busy_kind::setup : busy_kind::query, [&] {
        run_request(param_table, target, code, &outcome);
    });
    if (!ran)
        return;
    present_outcome(target, code, &outcome);
    request_outcome_release(&outcome);
}

} // namespace

void query_selected_device()
{
    SetupTarget *target = selected_target();
    if (!target) {
        gui_alert(_("No device selected!"));
        main_window->redraw();
        return;
    }
    qd_hash_clear(param_table);
    if (set_credentials() == 0)
        exchange(target, 0);
    main_window->redraw();
}

namespace {

// What the field of p sends: the input's text, or the word of the mode's
// entry (the first entry's while none is chosen).
const char *sent_text(const request_param &p)
{
    Fl_Choice *choice = form_choice(p);
    if (!choice)
        return form_input(p)->value();
    const Fl_Menu_Item *entry = choice->mvalue() ? choice->mvalue() : choice->menu();
    return static_cast<const char *>(entry->user_data());
}

// Checks the form in the order the user reads it and fills param_table;
// 0 when the request may go out, -1 after a dialog (or without memory).
int fill_setup_params()
{
    qd_hash_clear(param_table);

    for (const request_param &p : k_request_params) {
        if (form_confirm(p) &&
            strcmp(form_input(p)->value(), form_confirm(p)->value()) != 0) {
            gui_alert(_("Password mismatch. Try again!"));
            return -1;
        }
    }
    if (set_credentials() != 0)
        return -1;
    for (const request_param &p : k_request_params) {
        if (!p.setup)
            continue;
        const char *text = sent_text(p);
        if (p.secret) {
            // An empty new password leaves the device's password as it is.
            if (!*text)
                continue;
            if (strlen(text) < 4) {
                setup_alert(_("%s: password to short. Minimal length is 4 characters."),
                            _(p.form));
                return -1;
            }
        }
        // The row's check, as the options for scripts and the batch hold
        // it: no blanks or sign around an address, no leading zeros, a
        // mask's ones first, no line break in any value.
        if (param_value_problem(p, text)) {
            setup_alert(_("%s: invalid syntax"), _(p.form));
            return -1;
        }
        if (set_param(p.key, text) != 0)
            return -1;
    }
    return 0;
}

// The values a setup sends, one per line, as the question shows them.
std::string outgoing_values()
{
    std::string text;
    for (const request_param &p : k_request_params)
        if (p.setup && !p.secret)
            text += std::string(text.empty() ? "" : "\n") + _(p.form) + ": " +
                    shown(p);
    // A password is never shown; only that it changes.
    for (const request_param &p : k_request_params)
        if (p.setup && p.secret && *form_input(p)->value())
            text += std::string("\n") + _(p.form) + ": " + _("(changed)");
    return text;
}

// True when the setup may go to target: the form's values belong to it
// (or to no device yet), or the user says to send them anyway.
bool form_fits(const SetupTarget *target)
{
    std::string name = device_name(target);
    if (g_form_device.empty() || g_form_device == name)
        return true;
    std::string text =
        format_text(g_form_typed ? _("The form holds the values typed for %s, not %s:")
                                 : _("The form holds the values read from %s, not %s:"),
                    g_form_device.c_str(), name.c_str()) +
        "\n\n" + outgoing_values() + "\n\n" +
        format_text(_("Send them to %s?"), name.c_str());
    trace("ask", text.c_str());
    return ask_before_sending(text, _("Setup Device"));
}

// True when the setup may go to target: it gives no static address, no
// station other than the device holds the address (whatever the device
// itself reports), or the user says to set it all the same.
bool address_free(const SetupTarget *target)
{
    std::string address = static_address_in(param_table);
    if (address.empty() || target->kind != TARGET_NETWORK)
        return true;
    address_verdict verdict = check_addresses({{address, target}}).at(0);
    if (!verdict.in_use)
        return true;
    std::string text = address_in_use_text(address, verdict) + "\n" +
                       format_text(_("Set IP address %s on %s anyway?"),
                                   address.c_str(), device_name(target).c_str());
    trace("ask", text.c_str());
    return ask_before_sending(text, _("Set anyway"));
}

}  // namespace

void setup_selected_device()
{
    if (!selected_target()) {
        gui_alert(_("No device selected!"));
    } else {
        set_status(_(" Status: Setup Device ..."));
        Fl::check();
        // Fl::check() runs whatever input is pending - a Refresh pressed
        // right after Setup Device replaces the target list - so the
        // target is looked up only now.
        SetupTarget *target = selected_target();
        if (!target)
            gui_alert(_("No device selected!"));   // that scan found none
        else if (fill_setup_params() == 0 && form_fits(target) &&
                 address_free(target))
            exchange(target, 1);
    }
    set_status(_(" Status: Ready"));
    main_window->redraw();
}

// Closing the main window ends the program; the information window simply
// goes with the process.
void close_main_window(Fl_Double_Window *window)
{
    if (window_busy()) {
        // A worker still waits for a device, with the target list and the
        // parameters in hand, and cannot be called back: the windows go at
        // once and the process ends without running the destructors the
        // worker might still touch.
        help_window->hide();
        window->hide();
        Fl::flush();
        fflush(stdout);
        _exit(0);
    }
    stop_devices_window();
    help_window->hide();
    delete help_window;
    help_window = nullptr;
    window->hide();
    delete window;
    main_window = nullptr;
    if (target_list) {
        qd_vector_delete(target_list);
        target_list = nullptr;
    }
    exit(0);
}

// ---- callbacks ----------------------------------------------------------

// A value of the form changed by the user: from now on it is typed for the
// device selected.  The login and password are not the device's settings
// (a pallet shares them) and change nothing here.
void form_changed_cb(Fl_Widget *, void *)
{
    SetupTarget *target = selected_target();
    if (target)
        set_form_device(device_name(target), true);
}

void refresh_cb(Fl_Widget *, void *) { refresh_devices(); }
void query_cb(Fl_Widget *, void *) { query_selected_device(); }
void setup_cb(Fl_Widget *, void *) { setup_selected_device(); }
void show_help_cb(Fl_Widget *, void *) { help_window->show(); }
void show_info_cb(Fl_Widget *, void *) { info_window->show(); }
void hide_help_cb(Fl_Widget *, void *) { help_window->hide(); }
void hide_info_cb(Fl_Widget *, void *) { info_window->hide(); }
void close_cb(Fl_Widget *, void *window)
{
    close_main_window(static_cast<Fl_Double_Window *>(window));
}

// ---- start --------------------------------------------------------------

extern "C" __attribute__((visibility("default"))) void
run_graphical_mode(int argc, char **argv)
{
    set_presenter(&k_window_presenter);
    // The toolkit's thread support: a worker ends the event loop's wait
    // with Fl::awake when its scan or exchange is done.
    Fl::lock();
    // The toolkit's options first: building the text windows below opens
    // the display, and -display must be known by then.  show() below
    // then finds them read.
    Fl::args(argc, argv);

    setup_window_fonts();
    setup_toolkit_texts();
    main_window = make_main_window();
    add_progress_box(main_window);
    add_devices_button(main_window);
    help_window = make_help_window();
    help_window->set_non_modal();
    help_buffer.text(_(help_text));
    help_display->buffer(&help_buffer);
    info_window = make_info_window();
    info_window->set_non_modal();
    info_buffer.text(_(info_text));
    info_display->buffer(&info_buffer);
    main_window->callback(close_cb, main_window);
    for (const request_param &p : k_request_params) {
        if (!p.setup)
            continue;
        for (Fl_Input *field : {form_input(p), form_confirm(p)}) {
            if (field) {
                field->callback(form_changed_cb);
                field->when(FL_WHEN_CHANGED);
            }
        }
        if (form_choice(p))
            form_choice(p)->callback(form_changed_cb);
    }

    main_window->show(argc, argv);
    set_status(_(" Status: Looking for devices ..."));
    Fl::check();

    printf("%s", _("Looking for devices ... "));
    fflush(stdout);
    scan_devices();
    puts(_("done."));
    fflush(stdout);
    set_ready_after_scan();

    Fl::run();
}

// A window that cannot start: the reason the command line printed, in the
// toolkit's alert, since a window started from a desktop entry has no
// standard error anyone reads.
extern "C" __attribute__((visibility("default"))) void
show_start_failure(int argc, char **argv, const char *text)
{
    Fl::args(argc, argv);
    setup_window_fonts();
    trace("start-failure", text);
    // The line's sentences on lines of their own: one line of a hundred
    // and fifty characters would run off a small screen.
    std::string shown = text;
    for (size_t at = shown.find(".  "); at != std::string::npos; at = shown.find(".  ", at))
        shown.replace(at, 3, ".\n");
    fl_alert("%s", shown.c_str());
}
