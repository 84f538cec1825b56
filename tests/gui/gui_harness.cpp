// gui_harness.cpp - processes, X server access and log reading for the
// window tests (see gui_harness.h).
#include "gui/gui_harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

using qdtest::lines_of;
using qdtest::read_file;

namespace {

// Runs a real program window inside a private X server and turns what happens there into values a
// test can check. SetUp brings up the server and the connection x; start_sim and start_app then
// add the simulator and the program, and start_app fills main_window, which most input helpers
// need. Input goes out through the xdotool command, while results are read back from the X window
// tree and from files in the test's folder. Because the program runs on its own clock, the waiting
// helpers poll through wait_for, whose timeout exception fails the test.
constexpr int k_wait_ms = 20000;

using Clock = std::chrono::steady_clock;

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls ready() every 20 ms; throws (a test failure) after timeout_ms.
template <typename F>
void wait_for(const std::string &what, F ready, int timeout_ms = k_wait_ms)
{
    // The steady clock keeps the deadline right when the system time is changed. ready() is asked
    // before the deadline is looked at, so it runs at least once even with a timeout of 0.
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ready()) {
        if (Clock::now() > end)
            throw std::runtime_error("timed out waiting for " + what);
        pause_ms(20);
    }
}

// Windows come and go between a query of the tree and a look at one of
// them; such a request fails with BadWindow and is simply not counted.
int ignore_x_error(Display *, XErrorEvent *)
{
    // Xlib ignores the returned value. What matters is that the handler returns, since Xlib's
    // default one ends the process; the failed call then reports failure to its caller.
    return 0;
}

}  // namespace

void GuiTest::SetUp()
{
    ASSERT_FALSE(dir_.path().empty()) << "no temporary folder";
    ASSERT_TRUE(xvfb_.start(path("xvfb.log"))) << xvfb_.error();
    display_name = xvfb_.display();
    x = XOpenDisplay(display_name.c_str());
    ASSERT_NE(x, nullptr) << display_name;
    // The handler is global to the process, not tied to this connection. The window queries below
    // count on it whenever a window vanishes under them.
    XSetErrorHandler(ignore_x_error);
}

void GuiTest::TearDown()
{
    // The order matters: the clients go first, then this connection, then the server. Xlib ends
    // the whole process when it finds a connection's server gone, so x must be closed while Xvfb
    // still runs.
    app_.stop(SIGKILL);
    stop_sim();
    // x is still null when SetUp stopped at an earlier assertion; TearDown runs all the same.
    if (x)
        XCloseDisplay(x);
    xvfb_.stop();
    if (HasFailure()) {
        std::cerr << "trace:\n" << read_file(path("trace"))
                  << "program stdout:\n" << read_file(path("app.out"))
                  << "program stderr:\n" << read_file(path("app.err"))
                  << "simulator log:\n" << read_file(path("sim.log"));
    }
}

void GuiTest::start_sim(const std::vector<std::string> &devices,
                        const std::vector<std::string> &extra, bool log)
{
    std::vector<std::string> args;
    // Each description becomes two arguments, so two devices give --device A --device B, followed
    // by the extra arguments.
    for (const auto &d : devices) {
        args.push_back("--device");
        args.push_back(d);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<qdtest::DeviceSim>(dir_, args, "sim", log);
    // The simulator takes seconds: 20000 / 1000.0 is 20.0.
    if (!sim_->start(k_wait_ms / 1000.0))
        throw std::runtime_error(sim_->error());
}

void GuiTest::stop_sim()
{
    sim_.reset();
}

void GuiTest::start_app(const std::vector<std::string> &extra_env,
                        bool wait_scan, const std::vector<std::string> &args,
                        const std::vector<std::string> &launcher)
{
    // The leak suppressions go with the test's own files: a program the
    // test starts as another user cannot read them inside a clone in
    // root's 0700 home, and a sanitizer that cannot read its suppressions
    // ends the program with a failure.
    std::filesystem::copy_file(qdtest::source_path("tests/gui/lsan.supp"),
                               path("lsan.supp"),
                               std::filesystem::copy_options::overwrite_existing);
    // copy_file carries over the mode of the source, which may be closed to other users.
    chmod(path("lsan.supp").c_str(), 0644);
    std::vector<std::string> env = {
        "DISPLAY=" + display_name, "QD_GUI_TRACE=" + path("trace"),
        "LSAN_OPTIONS=suppressions=" + path("lsan.supp"),
        // Under the sanitizers the USB cases preload the SG shim ahead of
        // the ASan runtime, which is fine for the shim's few interposed
        // calls.
        qdtest::asan_options_for_preload()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // The launcher's words come first, then the program, then its arguments, as in "setpriv
    // --reuid=nobody device-setup -- -display :5". An empty launcher leaves the program as the
    // command itself.
    std::vector<std::string> command = launcher;
    command.push_back(program.empty() ? qdtest::bin_path("device-setup") : program);
    command.insert(command.end(), args.begin(), args.end());
    app_.reset(qdtest::spawn_to_files(command, env, path("app.out"),
                                      path("app.err")));
    if (!app_.running())
        throw std::runtime_error("cannot start device-setup");
    // The title must match exactly, version included, so it has to change along with the
    // program's. A window exists before it is mapped, and input sent in between would be lost, so
    // both are waited for.
    wait_for("the main window", [&] {
        main_window = find_window("Device Setup 1.2.3");
        return main_window && is_mapped(main_window);
    });
    // A dialog raised during the first scan holds back the choice line. A test that expects one
    // passes false and answers the dialog first.
    if (wait_scan)
        wait_trace("choice", 1);
}

// The caller owns the returned pid and must stop or reap it, as TearDown knows only the program of
// start_app. A further call writes to the same two output files.
pid_t GuiTest::spawn_program(const std::vector<std::string> &args,
                             const std::vector<std::string> &extra_env)
{
    return qdtest::spawn_to_files(args, extra_env, path("cli.out"),
                                  path("cli.err"));
}

void GuiTest::click(Window window, Spot at)
{
    // The coordinates count from the window's own top left corner, so a Spot stays right wherever
    // the window has been moved.
    std::string cmd = "DISPLAY=" + display_name + " xdotool mousemove --window " +
                      std::to_string(window) + " " + std::to_string(at.x) + " " +
                      std::to_string(at.y) + " click 1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

void GuiTest::type_text(const std::string &text)
{
    if (text.empty())
        return;
    // Started without a shell, so quotes, blanks and $ in the text are typed as they are. The "--"
    // lets the text begin with a dash.
    qdtest::Child typing(qdtest::spawn_to_files(
        {"xdotool", "type", "--delay", "5", "--", text},
        {"DISPLAY=" + display_name}, "", ""));
    ASSERT_TRUE(typing.running()) << "cannot start xdotool";
    ASSERT_EQ(typing.wait(), 0);
}

void GuiTest::key(const std::string &keys)
{
    // The keys go through the shell unquoted, so "Tab space" becomes two arguments and thus two
    // key presses.
    std::string cmd = "DISPLAY=" + display_name + " xdotool key " + keys;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

void GuiTest::xdotool(std::string args)
{
    // A window id is written in digits only, so a replacement never makes a new "%W" and the loop
    // ends.
    for (size_t at; (at = args.find("%W")) != std::string::npos;)
        args.replace(at, 2, std::to_string(main_window));
    std::string cmd = "DISPLAY=" + display_name + " xdotool " + args;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

void GuiTest::fill(Spot at, const std::string &text)
{
    click(at);
    // Selecting everything and deleting it comes before typing, so an empty text leaves the field
    // empty.
    key("ctrl+a BackSpace");
    type_text(text);
}

namespace {

// A menu sets override_redirect, which ordinary windows and dialogs do not; mapped_toplevels uses
// the same flag to leave menus out.
bool popup_open(Display *x)
{
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    bool open = false;
    XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; i++) {
        XWindowAttributes a;
        if (XGetWindowAttributes(x, children[i], &a) &&
            a.map_state == IsViewable && a.override_redirect)
            open = true;
    }
    if (children)
        XFree(children);
    return open;
}

}  // namespace

void GuiTest::pick(Spot at, int index)
{
    click(at);
    // Keys sent before the menu is up would go to the main window instead.
    wait_for("the popup menu", [&] { return popup_open(x); });
    // The popup opens on the selected entry; Up stops at the first.
    key("Up Up Up Up Up Up Up Up");
    // Eight Ups reach the first entry from index 8 or lower. From there index 0 needs no Down and
    // index 2 needs two.
    for (int i = 0; i < index; i++)
        key("Down");
    key("Return");
    wait_for("the popup menu to close", [&] { return !popup_open(x); });
}

std::vector<std::string> GuiTest::trace(const std::string &kind)
{
    std::vector<std::string> out;
    // The colon and blank belong to the prefix, so "form" does not pick up the lines of
    // "form-device".
    std::string prefix = kind + ": ";
    for (const auto &line : lines_of(read_file(path("trace"))))
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

std::string GuiTest::wait_trace(const std::string &kind, size_t n)
{
    std::vector<std::string> lines;
    wait_for("trace line " + std::to_string(n) + " of " + kind, [&] {
        lines = trace(kind);
        return lines.size() >= n;
    });
    // n counts from 1 and must not be 0: n = 2 returns lines[1].
    return lines[n - 1];
}

std::string GuiTest::answer_dialog(const std::string &kind, size_t n,
                                   const std::string &keys)
{
    std::string text = wait_trace(kind, n);
    Window dialog = 0;
    // The dialog is found by elimination: a mapped window that is neither the main window nor one
    // of the secondary ones, the last of which is known by its 459x309 size. A new secondary
    // window must be added here, or it would be taken for a dialog. XQueryTree lists windows from
    // bottom to top, so the topmost candidate wins.
    wait_for("the dialog", [&] {
        for (Window w : mapped_toplevels()) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(x, w, &a))
                continue;
            if (w != main_window && find_window("Device Setup Info") != w &&
                find_window("Device Setup - Devices") != w &&
                !(a.width == 459 && a.height == 309))
                dialog = w;
        }
        return dialog != 0;
    });
    // key() names no window, so the pointer is first brought into the dialog.
    click(dialog, {10, 10});
    screenshot(kind + "-" + std::to_string(n));
    key(keys);
    // Without this wait, the next call could find the same dialog still on the screen and answer
    // it again.
    wait_unmapped(dialog);
    return text;
}

void GuiTest::screenshot(const std::string &name)
{
    const char *folder = getenv("QD_GUI_SHOTS");
    if (!folder || !*folder)
        return;
    // Makes the server finish the requests already sent before the picture is taken.
    XSync(x, False);
    // Let the toolkit finish drawing what was just mapped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Window root = DefaultRootWindow(x);
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, root, &a))
        return;
    XImage *image = XGetImage(x, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image)
        return;
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parameterized case's name holds a '/' (Suite/Case/Param).
    std::string base = test ? test->name() : "shot";
    std::replace(base.begin(), base.end(), '/', '-');
    std::string file = std::string(folder) + "/" + base + "-" + name + ".ppm";
    if (FILE *out = fopen(file.c_str(), "wb")) {
        fprintf(out, "P6\n%d %d\n255\n", a.width, a.height);
        for (int row = 0; row < a.height; row++)
            for (int col = 0; col < a.width; col++) {
                unsigned long pixel = XGetPixel(image, col, row);
                // Each mask keeps one colour and the shift brings it down to a byte: with 8 bits
                // per colour, pixel 0x336699 gives 0x33, 0x66, 0x99, the order a P6 file wants.
                unsigned char rgb[3] = {
                    static_cast<unsigned char>((pixel & image->red_mask) >> 16),
                    static_cast<unsigned char>((pixel & image->green_mask) >> 8),
                    static_cast<unsigned char>(pixel & image->blue_mask)};
                fwrite(rgb, 1, 3, out);
            }
        fclose(out);
    }
    XDestroyImage(image);
}

std::vector<SimRequest> GuiTest::sim_requests(int code)
{
    std::vector<SimRequest> out;
    for (const auto &e :
         qdtest::select(qdtest::read_sim_log(path("sim.log")), "rx")) {
        if (e.bad())
            continue;
        SimRequest r;
        r.mac = e.field("mac");
        r.code = atoi(e.field("code").c_str());
        r.seq = e.field("seq");
        // The default code of -1 lets every request through.
        if (code >= 0 && r.code != code)
            continue;
        for (const std::string &item : e.params) {
            // Only the first '=' splits, so "k=a=b" gives the value "a=b". "k=" and a bare "k"
            // both give an empty value. A repeated key stays twice in keys, while params holds its
            // last value.
            size_t eq = item.find('=');
            std::string k = item.substr(0, eq);
            r.keys.push_back(k);
            r.params[k] =
                eq == std::string::npos ? std::string() : item.substr(eq + 1);
        }
        out.push_back(r);
    }
    return out;
}

size_t GuiTest::sim_tx_count(const std::string &device_mac)
{
    size_t n = 0;
    for (const auto &e :
         qdtest::select(qdtest::read_sim_log(path("sim.log")), "tx"))
        if (e.field("dev") == device_mac)
            n++;
    return n;
}

void GuiTest::wait_requests(int code, size_t n)
{
    wait_for(std::to_string(n) + " requests of code " + std::to_string(code),
             [&] { return sim_requests(code).size() >= n; });
}

void GuiTest::wait_answers(const std::string &device_mac, size_t n)
{
    wait_for(std::to_string(n) + " answers of " + device_mac,
             [&] { return sim_tx_count(device_mac) >= n; });
}

Window GuiTest::find_window(const std::string &name)
{
    Window found = 0, root, parent, *children = nullptr;
    unsigned count = 0;
    // Only direct children of the root are searched, so a window manager that puts windows into
    // frames of its own would hide them from this. Unmapped windows are found too; callers that
    // need a visible one also ask is_mapped.
    XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count && !found; i++) {
        char *title = nullptr;
        if (XFetchName(x, children[i], &title) && title) {
            if (name == title)
                found = children[i];
            XFree(title);
        }
    }
    if (children)
        XFree(children);
    return found;
}

std::vector<Window> GuiTest::mapped_toplevels()
{
    std::vector<Window> out;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; i++) {
        XWindowAttributes a;
        if (XGetWindowAttributes(x, children[i], &a) &&
            a.map_state == IsViewable && !a.override_redirect)
            out.push_back(children[i]);
    }
    if (children)
        XFree(children);
    return out;
}

bool GuiTest::is_mapped(Window window)
{
    XWindowAttributes a;
    // A destroyed window makes the query fail and so counts as not mapped, which lets
    // wait_unmapped cover both hiding and destroying.
    return window && XGetWindowAttributes(x, window, &a) &&
           a.map_state == IsViewable;
}

Window GuiTest::wait_toplevel(int width, int height)
{
    Window found = 0;
    wait_for("a window of " + std::to_string(width) + "x" +
                 std::to_string(height),
             [&] {
                 for (Window w : mapped_toplevels()) {
                     XWindowAttributes a;
                     if (!XGetWindowAttributes(x, w, &a))
                         continue;
                     if (a.width == width && a.height == height)
                         found = w;
                 }
                 return found != 0;
             });
    return found;
}

Window GuiTest::wait_named(const std::string &name)
{
    Window found = 0;
    wait_for("the window " + name, [&] {
        found = find_window(name);
        return is_mapped(found);
    });
    return found;
}

void GuiTest::wait_unmapped(Window window)
{
    wait_for("a window to close", [&] { return !is_mapped(window); });
}

std::pair<int, int> GuiTest::window_position(Window window)
{
    int root_x = 0, root_y = 0;
    Window child;
    // Translates the window's point (0, 0) into root coordinates.
    XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &root_x,
                          &root_y, &child);
    return {root_x, root_y};
}

void GuiTest::move_window(Window window, int to_x, int to_y)
{
    XMoveWindow(x, window, to_x, to_y);
    XSync(x, False);
    // XSync covers only the server; the program gets this time to handle the move.
    pause_ms(100);
}

int GuiTest::close_main_window(int timeout_ms)
{
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = main_window;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] =
        static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, here the program.
    XSendEvent(x, main_window, False, NoEventMask, &e);
    // The wait below makes no X call, so an unflushed request could stay in Xlib's buffer until
    // the timeout.
    XFlush(x);
    int status = -1;
    try {
        wait_for("the program to end", [&] {
            return app_.ended(&status);
        }, timeout_ms);
    } catch (const std::runtime_error &) {
        // The program is left running here; TearDown kills it.
        return -1;
    }
    return status;
}

std::string GuiTest::app_stdout()
{
    return read_file(path("app.out"));
}
