// busy.h - the window's waits: a scan or an exchange runs on a worker
// thread while the event loop goes on, so the window stays drawn, answers
// its buttons and can be closed while a silent device is waited for.
//
// The protocol library and the shared core are used from one thread at a
// time: every piece of work that touches them runs through run_busy (the
// main window's scans and exchanges) or holds protocol_lock() (the devices
// window's watch and batch), and the main thread itself calls neither
// while a worker runs.  Widgets are touched only on the main thread.
#ifndef QD_SETUP_GUI_BUSY_H
#define QD_SETUP_GUI_BUSY_H

#include <functional>
#include <mutex>
#include <string>

class Fl_Window;

// What the window waits for; it decides the progress box's text.
enum class busy_kind { scan, query, setup, check, batch };

// Runs work on a worker thread and returns when it has returned; in the
// meantime the event loop runs: the main window shows the busy cursor, its
// Refresh, Query Device and Setup Device buttons are greyed, and the
// progress box counts the seconds against the wait (answer_wait_us for an
// exchange).  Alerts raised on the worker (through the presenter) are
// shown here, after the work, in the order they came.  Returns false, and
// runs nothing, when another wait is already under way.
bool run_busy(busy_kind kind, const std::function<void()> &work);

// True while run_busy waits for its worker, or between busy_begin and
// busy_end.
bool window_busy();

// The busy state alone, for work that reports back through Fl::awake
// itself (the devices window's batch): false, and nothing changed, when
// another wait is under way.  busy_end shows the alerts kept meanwhile.
bool busy_begin(busy_kind kind);
void busy_end();

// Held by whoever uses the protocol library off the main thread.
std::mutex &protocol_lock();

// The presenter's alert from any thread: on the main thread outside a
// wait it opens the dialog at once, otherwise it is kept for the main
// thread, which shows it when the wait ends.
void busy_alert(const char *text);

// Adds the progress box to the main window, where the window has room
// (left of Query Device); after make_main_window, before show.
void add_progress_box(Fl_Window *window);

// A window the busy cursor is also shown over (the devices window).
void busy_cursor_window(Fl_Window *window);

// Writes one line of the test trace (gui.cpp's QD_GUI_TRACE), from the
// main thread.
void gui_trace(const char *kind, const std::string &text);

#endif  // QD_SETUP_GUI_BUSY_H
