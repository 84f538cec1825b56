// busy.cpp - the window's waits on a worker thread (busy.h).
//
// run_busy starts one thread for the work and runs the event loop until
// it is done: FLTK's thread support (Fl::lock, once, in
// run_graphical_mode) lets the worker end the loop's wait at once with
// Fl::awake, and the loop also wakes five times a second to count the
// seconds in the progress box.  The worker never touches a widget; what
// it would show (the presenter's alerts) waits in a queue for the main
// thread.
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>

#include "core/app_state.h"
#include "gui/busy.h"
#include "gui/gui.h"

namespace {

std::mutex g_protocol_lock;
bool g_busy = false;
std::thread::id g_main_thread = std::this_thread::get_id();

std::mutex g_alerts_lock;
std::vector<std::string> g_alerts;

std::vector<Fl_Window *> g_cursor_windows;

// The progress box: a label that says, when it is drawn, what it shows,
// so that a test can see the window being redrawn during a wait.
class progress_box : public Fl_Box {
public:
    progress_box(int x, int y, int w, int h) : Fl_Box(x, y, w, h) {}
    void draw() override
    {
        Fl_Box::draw();
        if (label() && *label())
            gui_trace("wait-drawn", label());
    }
};

progress_box *g_progress = nullptr;

// The main window's buttons that start a wait, found by their callbacks
// (the builder keeps no pointer to them).
void collect_wait_buttons(Fl_Group *group, std::vector<Fl_Widget *> &out)
{
    for (int i = 0; i < group->children(); i++) {
        Fl_Widget *child = group->child(i);
        Fl_Callback *cb = child->callback();
        if (cb == refresh_cb || cb == query_cb || cb == setup_cb)
            out.push_back(child);
        else if (child->as_group())
            collect_wait_buttons(child->as_group(), out);
    }
}

const char *kind_word(busy_kind kind)
{
    switch (kind) {
    case busy_kind::scan:
        return "scan";
    case busy_kind::query:
        return "query";
    case busy_kind::setup:
        return "setup";
    case busy_kind::check:
        return "check";
    case busy_kind::batch:
        return "batch";
    }
    return "";
}

void show_busy(bool busy, busy_kind kind)
{
    std::vector<Fl_Widget *> buttons;
    if (main_window)
        collect_wait_buttons(main_window, buttons);
    for (Fl_Widget *button : buttons) {
        if (busy)
            button->deactivate();
        else
            button->activate();
    }
    for (Fl_Window *window : g_cursor_windows)
        window->cursor(busy ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
    if (main_window)
        main_window->cursor(busy ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
    if (g_progress && !busy) {
        g_progress->copy_label("");
        g_progress->redraw();
    }
    gui_trace("busy", busy ? kind_word(kind) : "off");
}

// "Scanning: 3 s", or for an exchange the seconds against its wait.
void show_progress(busy_kind kind, long seconds)
{
    if (!g_progress)
        return;
    char text[64];
    if (kind == busy_kind::scan)
        snprintf(text, sizeof text, "Scanning: %ld s", seconds);
    else if (kind == busy_kind::check)
        snprintf(text, sizeof text, "Checking the addresses: %ld s", seconds);
    else if (kind == busy_kind::batch)
        snprintf(text, sizeof text, "Setting devices: %ld s", seconds);
    else
        snprintf(text, sizeof text, "Waiting for the answer: %ld s of %ld s",
                 seconds, static_cast<long>(answer_wait_us / 1000000));
    if (g_progress->label() && std::string(g_progress->label()) == text)
        return;
    g_progress->copy_label(text);
    g_progress->redraw();
}

void show_alert_now(const std::string &text)
{
    gui_trace("alert", text);
    fl_alert("%s", text.c_str());
}

}  // namespace

std::mutex &protocol_lock() { return g_protocol_lock; }

bool window_busy() { return g_busy; }

namespace {

busy_kind g_kind = busy_kind::scan;
std::chrono::steady_clock::time_point g_started;

void tick(void *)
{
    if (!g_busy || g_kind != busy_kind::batch)
        return;
    show_progress(g_kind, static_cast<long>(
                              std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now() - g_started)
                                  .count()));
    Fl::repeat_timeout(0.2, tick);
}

void show_kept_alerts()
{
    std::vector<std::string> alerts;
    {
        std::lock_guard<std::mutex> hold(g_alerts_lock);
        alerts.swap(g_alerts);
    }
    for (const std::string &text : alerts)
        show_alert_now(text);
}

}  // namespace

bool busy_begin(busy_kind kind)
{
    if (g_busy)
        return false;
    g_busy = true;
    g_kind = kind;
    g_started = std::chrono::steady_clock::now();
    show_busy(true, kind);
    show_progress(kind, 0);
    if (kind == busy_kind::batch)
        Fl::add_timeout(0.2, tick);
    return true;
}

void busy_end()
{
    if (!g_busy)
        return;
    Fl::remove_timeout(tick);
    show_busy(false, g_kind);
    g_busy = false;
    show_kept_alerts();
}

bool run_busy(busy_kind kind, const std::function<void()> &work)
{
    if (g_busy)
        return false;
    g_busy = true;
    g_kind = kind;
    show_busy(true, kind);
    show_progress(kind, 0);

    std::atomic<bool> done{false};
    std::thread worker([&] {
        {
            std::lock_guard<std::mutex> hold(g_protocol_lock);
            work();
        }
        done = true;
        Fl::awake();
    });
    const auto start = std::chrono::steady_clock::now();
    while (!done) {
        Fl::wait(0.2);
        auto elapsed = std::chrono::steady_clock::now() - start;
        show_progress(kind, static_cast<long>(
                                std::chrono::duration_cast<std::chrono::seconds>(elapsed)
                                    .count()));
    }
    worker.join();
    show_busy(false, kind);
    g_busy = false;
    show_kept_alerts();
    return true;
}

void busy_alert(const char *text)
{
    if (std::this_thread::get_id() == g_main_thread && !g_busy) {
        show_alert_now(text);
        return;
    }
    std::lock_guard<std::mutex> hold(g_alerts_lock);
    g_alerts.push_back(text);
}

void add_progress_box(Fl_Window *window)
{
    g_main_thread = std::this_thread::get_id();
    window->begin();
    g_progress = new progress_box(15, 50, 215, 25);
    g_progress->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
    g_progress->labelsize(12);
    window->end();
}

void busy_cursor_window(Fl_Window *window)
{
    g_cursor_windows.push_back(window);
}
