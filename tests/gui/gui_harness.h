// gui_harness.h - drives the real device-setup window in a private X
// server against simulated devices.
//
// Each test gets its own Xvfb (a free display picked by -displayfd), its
// own device-sim (when it asks for one) and the program started with no
// option, as a user would start it.  Input is synthetic (xdotool: pointer
// moves, clicks, typed keys); what the user would read comes from the
// program's trace file (QD_GUI_TRACE: dialog texts, the device choice, the
// form after an answer), from the X server (which windows are mapped) and
// from the simulator's log (what was sent).  The tests run inside a
// private network namespace (NETNS), so the broadcasts stay on loopback.
#ifndef QD_TESTS_GUI_HARNESS_H
#define QD_TESTS_GUI_HARNESS_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "support/device_sim.h"
#include "support/process.h"
#include "support/xvfb.h"

// Xlib's names stay out of the tests (its macros clash with GoogleTest):
// a window is an X resource id, the display an opaque connection.
typedef unsigned long XWindowId;
struct _XDisplay;

// One request the simulator received (an "rx" line of its log).
struct SimRequest {
    std::string mac;
    int code = -1;
    std::string seq;
    std::map<std::string, std::string> params;
    std::vector<std::string> keys;    // in payload order
};

// Widget centres in main-window coordinates, from the window's layout.
struct Spot {
    int x, y;
};
namespace spot {
constexpr Spot mac_choice{312, 27};
constexpr Spot refresh{435, 27};
constexpr Spot query{312, 62};
constexpr Spot help{435, 62};
constexpr Spot login{312, 107};
constexpr Spot password{312, 142};
constexpr Spot info_help{435, 142};
constexpr Spot new_password{312, 227};
constexpr Spot confirm_password{312, 262};
constexpr Spot ipacp{312, 297};
constexpr Spot ip{312, 332};
constexpr Spot netmask{312, 367};
constexpr Spot gateway{312, 402};
constexpr Spot setup{312, 437};
constexpr Spot help_back{412, 317};   // in the help window
constexpr Spot info_back{407, 287};   // in the information window
}  // namespace spot

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts device-sim with one --device per device description and extra arguments;
    // returns when its socket is bound.  Without log the simulator keeps
    // no log (and answers at full speed).
    void start_sim(const std::vector<std::string> &devices,
                   const std::vector<std::string> &extra = {},
                   bool log = true);
    // Stops the simulator (SIGTERM) and waits for it.
    void stop_sim();
    // Starts device-setup without options (extra_env: NAME=VALUE; args:
    // arguments after the program's name; launcher: a command that runs
    // it, such as setpriv as an ordinary user); returns when the window is
    // mapped and, with wait_scan, when the first scan has been published.
    void start_app(const std::vector<std::string> &extra_env = {},
                   bool wait_scan = true,
                   const std::vector<std::string> &args = {},
                   const std::vector<std::string> &launcher = {});
    // Starts any program with extra environment entries, output to
    // cli.out and cli.err in the test's directory; returns its pid.
    pid_t spawn_program(const std::vector<std::string> &args,
                        const std::vector<std::string> &extra_env);

    // Input.
    void click(XWindowId window, Spot at);
    void click(Spot at) { click(main_window, at); }
    void type_text(const std::string &text);
    void key(const std::string &keys);
    // Runs one xdotool command line (several actions, no pauses between
    // them); "%W" in args stands for the main window.
    void xdotool(std::string args);
    // Replaces the text of the input at `at` with text.
    void fill(Spot at, const std::string &text);
    // Picks entry `index` of the choice at `at` through its popup menu.
    void pick(Spot at, int index);

    // The trace lines of one kind ("alert", "message", "choice", "form"),
    // their text after "kind: ".
    std::vector<std::string> trace(const std::string &kind);
    // Waits until there are at least n lines of kind; returns the n-th.
    std::string wait_trace(const std::string &kind, size_t n);
    // Waits for the alert, message or question dialog to be mapped,
    // presses keys in it (Return: the default button; Escape: the first,
    // Cancel) and waits until it is gone.  Returns the dialog's trace
    // text: the n-th line of kind.
    std::string answer_dialog(const std::string &kind, size_t n,
                              const std::string &keys = "Return");

    // With QD_GUI_SHOTS naming a folder, writes the screen there as
    // TEST-name.ppm (for a person to look at); otherwise does nothing.
    // answer_dialog takes one of every dialog it answers.
    void screenshot(const std::string &name);

    // Simulator log.
    std::vector<SimRequest> sim_requests(int code = -1);
    size_t sim_tx_count(const std::string &device_mac);
    // Waits until the simulator has received n requests of code.
    void wait_requests(int code, size_t n);
    // Waits until device_mac has sent n answers.
    void wait_answers(const std::string &device_mac, size_t n);

    // X windows.
    XWindowId find_window(const std::string &name);         // 0 if none
    std::vector<XWindowId> mapped_toplevels();
    bool is_mapped(XWindowId window);
    XWindowId wait_toplevel(int width, int height);          // mapped
    XWindowId wait_named(const std::string &name);           // mapped
    void wait_unmapped(XWindowId window);
    void move_window(XWindowId window, int x, int y);
    // Where the window's top left corner is on the screen.
    std::pair<int, int> window_position(XWindowId window);
    // Asks the main window to close as a window manager would
    // (WM_DELETE_WINDOW) and returns the program's exit status (waitpid
    // status), or -1 when it does not end within timeout_ms.
    int close_main_window(int timeout_ms = 10000);

    std::string app_stdout();
    pid_t app_pid() const { return app_.pid(); }
    std::string path(const std::string &name) const
    {
        return dir_.file(name);
    }

    std::string display_name;
    // The program start_app runs; the build's device-setup when empty.
    std::string program;
    _XDisplay *x = nullptr;
    XWindowId main_window = 0;

private:
    qdtest::TempDir dir_{"qd-gui"};
    qdtest::Xvfb xvfb_;
    std::unique_ptr<qdtest::DeviceSim> sim_;
    qdtest::Child app_;
};

#endif
