// gui_harness.cpp - processes, X server access and log reading for the
// window tests (see gui_harness.h).
#include "gui/gui_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace {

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
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ready()) {
        if (Clock::now() > end)
            throw std::runtime_error("timed out waiting for " + what);
        pause_ms(20);
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Starts argv[0] from PATH or by path with extra environment entries and
// standard output/error sent to files (empty: inherited).  dup_fd, when
// not -1, becomes descriptor 3 of the child.
pid_t spawn(const std::vector<std::string> &args,
            const std::vector<std::string> &extra_env,
            const std::string &out, const std::string &err, int dup_fd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!out.empty())
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!err.empty())
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (dup_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, dup_fd, 3);

    // An extra entry replaces an inherited one of the same name.
    auto overridden = [&](const char *entry) {
        for (const auto &e : extra_env) {
            size_t eq = e.find('=');
            if (strncmp(entry, e.c_str(), eq + 1) == 0)
                return true;
        }
        return false;
    };
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++)
        if (!overridden(*e))
            env_text.emplace_back(*e);
    for (const auto &e : extra_env)
        env_text.push_back(e);
    std::vector<char *> envp, argv;
    for (auto &e : env_text)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                          envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " +
                                 strerror(rc));
    return pid;
}

void stop(pid_t &pid, int sig)
{
    if (pid <= 0)
        return;
    kill(pid, sig);
    int status;
    for (int i = 0; i < 250; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        pause_ms(20);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(
                strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string field(const std::string &line, const std::string &name)
{
    std::string key = " " + name + "=";
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? end : end - at);
}

// Windows come and go between a query of the tree and a look at one of
// them; such a request fails with BadWindow and is simply not counted.
int ignore_x_error(Display *, XErrorEvent *)
{
    return 0;
}

}  // namespace

void GuiTest::SetUp()
{
    char templ[] = "/tmp/qd-gui-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24",
                      "-nolisten", "tcp"},
                     {}, path("xvfb.out"), path("xvfb.err"), fds[1]);
    close(fds[1]);
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos &&
           poll(&p, 1, 10000) == 1) {
        char buf[16];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, n);
    }
    close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
    display_name = ":" + number.substr(0, number.find('\n'));
    x = XOpenDisplay(display_name.c_str());
    ASSERT_NE(x, nullptr) << display_name;
    XSetErrorHandler(ignore_x_error);
}

void GuiTest::TearDown()
{
    stop(app_pid, SIGKILL);
    stop(sim_pid, SIGTERM);
    if (x)
        XCloseDisplay(x);
    stop(xvfb_pid, SIGTERM);
    if (HasFailure()) {
        std::cerr << "trace:\n" << read_file(path("trace"))
                  << "program stdout:\n" << read_file(path("app.out"))
                  << "program stderr:\n" << read_file(path("app.err"))
                  << "simulator log:\n" << read_file(path("sim.log"));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void GuiTest::start_sim(const std::vector<std::string> &devices,
                        const std::vector<std::string> &extra, bool log)
{
    std::vector<std::string> args = {QD_BIN_DIR "/device-sim", "--ready",
                                     path("sim.ready")};
    if (log) {
        args.push_back("--log");
        args.push_back(path("sim.log"));
    }
    for (const auto &d : devices) {
        args.push_back("--device");
        args.push_back(d);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    sim_pid = spawn(args, {}, path("sim.out"), path("sim.err"));
    wait_for("the simulator", [&] {
        return std::filesystem::exists(path("sim.ready"));
    });
}

void GuiTest::start_app(const std::vector<std::string> &extra_env,
                        bool wait_scan)
{
    std::vector<std::string> env = {
        "DISPLAY=" + display_name, "QD_GUI_TRACE=" + path("trace"),
        "LSAN_OPTIONS=suppressions=" QD_SOURCE_DIR "/tests/gui/lsan.supp"};
    // Under the sanitizers the USB cases preload the SG shim ahead of the
    // ASan runtime, which is fine for the shim's few interposed calls.
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") +
                  (asan && *asan ? std::string(asan) + ":" : std::string()) +
                  "verify_asan_link_order=0");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    app_pid = spawn({QD_BIN_DIR "/device-setup"}, env, path("app.out"),
                    path("app.err"));
    wait_for("the main window", [&] {
        main_window = find_window("Device Setup 1.2.3");
        return main_window && is_mapped(main_window);
    });
    if (wait_scan)
        wait_trace("choice", 1);
}

pid_t GuiTest::spawn_program(const std::vector<std::string> &args,
                             const std::vector<std::string> &extra_env)
{
    return spawn(args, extra_env, path("cli.out"), path("cli.err"));
}

void GuiTest::click(Window window, Spot at)
{
    std::string cmd = "DISPLAY=" + display_name + " xdotool mousemove --window " +
                      std::to_string(window) + " " + std::to_string(at.x) + " " +
                      std::to_string(at.y) + " click 1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

void GuiTest::type_text(const std::string &text)
{
    if (text.empty())
        return;
    std::vector<std::string> args = {"xdotool", "type", "--delay", "5", "--",
                                     text};
    pid_t pid = spawn(args, {"DISPLAY=" + display_name}, "", "");
    int status;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
}

void GuiTest::key(const std::string &keys)
{
    std::string cmd = "DISPLAY=" + display_name + " xdotool key " + keys;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

void GuiTest::xdotool(std::string args)
{
    for (size_t at; (at = args.find("%W")) != std::string::npos;)
        args.replace(at, 2, std::to_string(main_window));
    std::string cmd = "DISPLAY=" + display_name + " xdotool " + args;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

void GuiTest::fill(Spot at, const std::string &text)
{
    click(at);
    key("ctrl+a BackSpace");
    type_text(text);
}

namespace {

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
    wait_for("the popup menu", [&] { return popup_open(x); });
    // The popup opens on the selected entry; Up stops at the first.
    key("Up Up Up Up Up Up Up Up");
    for (int i = 0; i < index; i++)
        key("Down");
    key("Return");
    wait_for("the popup menu to close", [&] { return !popup_open(x); });
}

std::vector<std::string> GuiTest::trace(const std::string &kind)
{
    std::vector<std::string> out;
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
    return lines[n - 1];
}

std::string GuiTest::answer_dialog(const std::string &kind, size_t n)
{
    std::string text = wait_trace(kind, n);
    Window dialog = 0;
    wait_for("the dialog", [&] {
        for (Window w : mapped_toplevels()) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(x, w, &a))
                continue;
            if (w != main_window && find_window("Device Setup Info") != w &&
                !(a.width == 459 && a.height == 309))
                dialog = w;
        }
        return dialog != 0;
    });
    click(dialog, {10, 10});
    key("Return");
    wait_unmapped(dialog);
    return text;
}

std::vector<SimRequest> GuiTest::sim_requests(int code)
{
    std::vector<SimRequest> out;
    for (const auto &line : lines_of(read_file(path("sim.log")))) {
        if (line.compare(0, 3, "rx ") != 0 || line.find(" bad ") != std::string::npos)
            continue;
        SimRequest r;
        r.mac = field(line, "mac");
        r.code = atoi(field(line, "code").c_str());
        r.seq = field(line, "seq");
        if (code >= 0 && r.code != code)
            continue;
        size_t open = line.find(" params=[");
        size_t close = line.find("] hex=");
        if (open != std::string::npos && close != std::string::npos) {
            std::istringstream items(line.substr(open + 9, close - open - 9));
            for (std::string item; items >> item;) {
                size_t eq = item.find('=');
                std::string k = unescape(item.substr(0, eq));
                r.keys.push_back(k);
                r.params[k] = eq == std::string::npos
                                  ? std::string()
                                  : unescape(item.substr(eq + 1));
            }
        }
        out.push_back(r);
    }
    return out;
}

size_t GuiTest::sim_tx_count(const std::string &device_mac)
{
    size_t n = 0;
    for (const auto &line : lines_of(read_file(path("sim.log"))))
        if (line.compare(0, 3, "tx ") == 0 && field(line, "dev") == device_mac)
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

void GuiTest::move_window(Window window, int to_x, int to_y)
{
    XMoveWindow(x, window, to_x, to_y);
    XSync(x, False);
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
    XSendEvent(x, main_window, False, NoEventMask, &e);
    XFlush(x);
    int status = -1;
    try {
        wait_for("the program to end", [&] {
            return waitpid(app_pid, &status, WNOHANG) == app_pid;
        }, timeout_ms);
    } catch (const std::runtime_error &) {
        return -1;
    }
    app_pid = -1;
    return status;
}

std::string GuiTest::app_stdout()
{
    return read_file(path("app.out"));
}
