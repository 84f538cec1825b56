// The devices window, driven as a user drives it (see gui_harness.h):
// the table of every device, its sorting and filter, devices that come
// and go, a row selecting its device in the main window, and several
// devices set from one form with addresses from a range.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "gui/gui_harness.h"

namespace {

const char k_login[] = "super";
const char k_password[] = "tovu";   // a Kestrel's (fe:00:00:42:...)

// Places in the devices window (from its builder).
namespace at {
constexpr Spot open_button{75, 27};     // in the main window
constexpr Spot filter{190, 22};
constexpr Spot select_all{380, 22};
constexpr Spot first{180, 427};
constexpr Spot mask{430, 427};
constexpr Spot gateway{680, 427};
constexpr Spot new_password{680, 462};
constexpr Spot confirm{880, 462};
constexpr Spot set{205, 502};
constexpr Spot cancel{360, 502};
constexpr Spot close{900, 502};
// The table: the header row, then rows of 22 pixels.
constexpr int k_header_y = 59;
constexpr int k_first_row_y = 82;
constexpr int k_row_h = 22;
Spot header(int column)
{
    const int starts[] = {12, 142, 202, 312, 402};
    const int widths[] = {130, 60, 110, 90, 215};
    return {starts[column] + widths[column] / 2, k_header_y};
}
Spot row(int r) { return {77, k_first_row_y + k_row_h * r}; }
}  // namespace at

enum { col_mac = 0, col_type = 3 };

std::string mac_of(int i)
{
    char text[18];
    snprintf(text, sizeof text, "fe:00:00:42:01:%02x", i);
    return text;
}

class DevicesTest : public GuiTest {
protected:
    // Waits until a trace line of kind satisfies ok; returns it.
    std::string wait_line(const std::string &kind,
                          const std::function<bool(const std::string &)> &ok,
                          int timeout_ms = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<std::string> lines = trace(kind);
            for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                if (ok(*it))
                    return *it;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "no " << kind << " line as wanted; last: "
                      << (trace(kind).empty() ? "(none)" : trace(kind).back());
        return "";
    }
    // Waits for the table to show exactly these rows, in this order.
    void wait_rows(const std::vector<std::string> &rows, int timeout_ms = 20000)
    {
        std::string want;
        for (const std::string &r : rows)
            want += (want.empty() ? "" : "|") + r;
        wait_line("devices-rows", [&](const std::string &l) { return l == want; }, timeout_ms);
        EXPECT_EQ(trace("devices-rows").back(), want);
    }
    XWindowId open_devices()
    {
        click(at::open_button);
        devices = wait_named("Device Setup - Devices");
        move_window(devices, 0, 0);
        usleep(300000);
        return devices;
    }
    void fill_in(Spot spot, const std::string &text)
    {
        click(devices, spot);
        key("ctrl+a");
        key("BackSpace");
        type_text(text);
    }
    void stop_in_the_middle(bool by_closing);
    XWindowId devices = 0;
};

}  // namespace

// The table lists the scan's devices with their card, source and type;
// a click on a heading sorts by that column (again: the other way); the
// filter keeps the rows whose MAC, address or type holds its text.
TEST_F(DevicesTest, TableSortsByColumnAndFilters)
{
    start_sim({"mac=fe:00:00:42:00:03,bn=Kestrel", "mac=fe:00:00:43:00:01,bn=Merlin",
               "mac=fe:00:00:47:00:02,bn=Alpha"});
    start_app();
    open_devices();
    const std::string a = "fe:00:00:42:00:03", b = "fe:00:00:43:00:01",
                      c = "fe:00:00:47:00:02";
    wait_rows({a, b, c});
    screenshot("table");
    // The first address offered: after the card's own, in its subnet.
    EXPECT_EQ(trace("devices-proposed").at(0), "127.0.0.2 255.0.0.0");

    click(devices, at::header(col_type));
    wait_rows({c, a, b});
    click(devices, at::header(col_type));
    wait_rows({b, a, c});
    click(devices, at::header(col_mac));
    wait_rows({a, b, c});
    click(devices, at::header(col_mac));
    wait_rows({c, b, a});

    const struct {
        const char *filter;
        std::vector<std::string> rows;
    } filters[] = {
        {"merlin", {b}},
        {"00:0", {c, b, a}},
        {"47:00", {c}},
        {"127.0.0.1", {c, b, a}},   // the address the answers came from
        {"nothing-like-it", {}},
    };
    for (const auto &f : filters) {
        SCOPED_TRACE(f.filter);
        fill_in(at::filter, f.filter);
        wait_rows(f.rows);
    }
    EXPECT_TRUE(trace("alert").empty());
}

// The watch keeps the table current: a device that starts answering
// appears, one that stops leaves, without a Refresh.
TEST_F(DevicesTest, DevicesAppearAndLeaveWithoutARefresh)
{
    const std::string a = "fe:00:00:42:00:01", b = "fe:00:00:42:00:02";
    start_sim({"mac=" + a});
    start_app();
    open_devices();
    wait_rows({a});
    stop_sim();
    start_sim({"mac=" + a, "mac=" + b});
    wait_rows({a, b});
    // A device the scan did not list joins the end of the main window's
    // choice when its row is clicked.
    click(devices, at::row(1));
    EXPECT_EQ(wait_line("selected", [](const std::string &) { return true; }), "1 " + b);
    stop_sim();
    start_sim({"mac=" + b});
    wait_rows({b}, 30000);
    // The main window's choice keeps what its scan listed.
    EXPECT_EQ(trace("choice").size(), 1u);
}

// A device that went while the devices window was closed leaves the
// table once it is opened again, when the new watch has not heard it.
TEST_F(DevicesTest, DeviceGoneWhileTheWindowWasClosedLeaves)
{
    const std::string a = "fe:00:00:42:00:01", b = "fe:00:00:42:00:02";
    start_sim({"mac=" + a, "mac=" + b});
    start_app();
    open_devices();
    wait_rows({a, b});
    click(devices, at::close);
    wait_unmapped(devices);
    stop_sim();
    start_sim({"mac=" + a});
    open_devices();
    wait_rows({a}, 30000);
}

// A click on a row selects its device in the main window's choice; a
// query then goes to it.
TEST_F(DevicesTest, RowSelectsItsDeviceInTheMainWindow)
{
    const std::string a = "fe:00:00:42:00:01", b = "fe:00:00:42:00:02", c = "fe:00:00:42:00:03";
    start_sim({"mac=" + a, "mac=" + b, "mac=" + c});
    start_app();
    fill(spot::login, k_login);
    fill(spot::password, k_password);
    open_devices();
    wait_rows({a, b, c});
    click(devices, at::row(2));
    std::string selected = wait_line("selected", [](const std::string &) { return true; });
    EXPECT_EQ(selected.substr(selected.find(' ') + 1), c);
    move_window(devices, 500, 0);
    usleep(300000);
    click(spot::query);
    wait_requests(0, 1);
    EXPECT_EQ(sim_requests(0).at(0).mac, c);
    wait_trace("form", 1);
    // The answer's settings in the device's row too.
    wait_line("devices-rows", [](const std::string &) { return true; });
    screenshot("main");
}

// Twenty devices set from one form: the range skips the two addresses
// stations hold and shows them; the question names the count and the
// range, Enter on it sends nothing; then every device is set and says so.
TEST_F(DevicesTest, RangeOverTwentyDevicesSkipsAddressesInUse)
{
    if (system("ip addr add 10.20.1.52/32 dev lo 2>/dev/null") != 0 ||
        system("ip addr add 10.20.1.55/32 dev lo 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot give the loopback card addresses here";
    std::vector<std::string> specs, macs;
    for (int i = 1; i <= 20; i++) {
        macs.push_back(mac_of(i));
        specs.push_back("mac=" + mac_of(i));
    }
    start_sim(specs);
    start_app();
    fill(spot::login, k_login);
    fill(spot::password, k_password);
    open_devices();
    wait_rows(macs);
    fill_in(at::first, "10.20.1.50");
    fill_in(at::mask, "255.255.255.0");
    fill_in(at::gateway, "10.20.1.1");
    fill_in(at::new_password, "n3wpass");
    fill_in(at::confirm, "n3wpass");
    click(devices, at::select_all);
    click(devices, at::set);
    const std::string question =
        "Set 20 devices to the addresses 10.20.1.50 to 10.20.1.71?\\n"
        "2 addresses in use are skipped.\\n\\nSubnet mask: 255.255.255.0\\n"
        "Gateway: 10.20.1.1\\nNew super user password: (changed)";
    EXPECT_EQ(answer_dialog("ask", 1, "Return"), question);
    std::string skipped = trace("devices-skipped").at(0);
    EXPECT_EQ(skipped, "10.20.1.52=in_use 00:00:00:00:00:00|10.20.1.55=in_use 00:00:00:00:00:00");
    screenshot("planned");
    usleep(500000);
    EXPECT_TRUE(sim_requests(1).empty());

    click(devices, at::set);
    EXPECT_EQ(answer_dialog("ask", 2, "Tab space"), question);
    wait_line("devices-progress",
              [](const std::string &l) { return l.rfind("Done: ", 0) == 0; });
    EXPECT_EQ(trace("devices-progress").back(), "Done: 20 set, 0 unchanged, 0 failed.");
    screenshot("done");
    // Taller, the table shows every row and the skipped addresses below.
    xdotool("windowsize " + std::to_string(devices) + " 960 740");
    screenshot("done-tall");
    std::set<std::string> given;
    for (const SimRequest &r : sim_requests(1)) {
        EXPECT_EQ(r.params.at("nm"), "255.255.255.0");
        EXPECT_EQ(r.params.at("gw"), "10.20.1.1");
        EXPECT_EQ(r.params.at("supwnew"), "n3wpass");
        EXPECT_EQ(r.params.at("ipacp"), "none");
        given.insert(r.params.at("ip"));
    }
    EXPECT_EQ(given.size(), 20u);
    EXPECT_EQ(given.count("10.20.1.52") + given.count("10.20.1.55"), 0u);
    EXPECT_EQ(*given.begin(), "10.20.1.50");
    EXPECT_EQ(*given.rbegin(), "10.20.1.71");
    std::vector<std::string> results = trace("devices-result");
    ASSERT_EQ(results.size(), 20u);
    for (const std::string &r : results)
        EXPECT_NE(r.find(" set"), std::string::npos) << r;
    EXPECT_TRUE(trace("alert").empty());
}

// Cancel in the middle, or closing the devices window: the rows done keep
// their result, nothing more is sent, the rest say how far they got, and
// the progress line counts both (after a close, in a message of its own).
void DevicesTest::stop_in_the_middle(bool by_closing)
{
    std::vector<std::string> specs, macs;
    for (int i = 1; i <= 6; i++) {
        macs.push_back(mac_of(i));
        // The last three answer the scan, never a query: their rows
        // wait for an answer until stopped.
        specs.push_back("mac=" + mac_of(i) + (i > 3 ? ",ignore=0:1" : ""));
    }
    start_sim(specs);
    start_app();
    fill(spot::login, k_login);
    fill(spot::password, k_password);
    open_devices();
    wait_rows(macs);
    fill_in(at::first, "10.30.0.10");
    fill_in(at::mask, "255.255.0.0");
    click(devices, at::select_all);
    click(devices, at::set);
    answer_dialog("ask", 1, "Tab space");
    wait_line("devices-progress",
              [](const std::string &l) { return l.find(" 3 done") != std::string::npos; });
    click(devices, by_closing ? at::close : at::cancel);
    std::string end = wait_line("devices-progress",
                                [](const std::string &l) { return l.rfind("Stopped: ", 0) == 0; });
    EXPECT_EQ(end.rfind("Stopped: 3 set, 0 unchanged, 0 failed, 3 stopped.", 0), 0u) << end;
    if (by_closing) {
        EXPECT_EQ(answer_dialog("message", 1), end);
        EXPECT_FALSE(is_mapped(devices));
    }
    for (const SimRequest &r : sim_requests(1))
        EXPECT_TRUE(r.mac <= mac_of(3)) << r.mac;
    std::vector<std::string> results = trace("devices-result");
    ASSERT_EQ(results.size(), 6u);
    for (int i = 4; i <= 6; i++) {
        auto it = std::find_if(results.begin(), results.end(), [&](const std::string &r) {
            return r.rfind(mac_of(i) + " ", 0) == 0;
        });
        ASSERT_NE(it, results.end());
        EXPECT_EQ(*it, mac_of(i) + " interrupted: Interrupted before the setup was sent:"
                                   " nothing was changed.");
    }
}

TEST_F(DevicesTest, CancelInTheMiddleStopsWhatWasNotSent) { stop_in_the_middle(false); }
TEST_F(DevicesTest, ClosingTheWindowInTheMiddleStopsAndSaysWhatWasSet)
{
    stop_in_the_middle(true);
}

// Rows are picked as in any list: a click takes one, Shift-click the run
// up to it, Ctrl-click adds or removes one; the range goes to those
// alone, in the table's order.
TEST_F(DevicesTest, ClickShiftAndCtrlPickTheRowsToSet)
{
    std::vector<std::string> specs, macs;
    for (int i = 1; i <= 5; i++) {
        macs.push_back(mac_of(i));
        specs.push_back("mac=" + mac_of(i));
    }
    start_sim(specs);
    start_app();
    open_devices();
    wait_rows(macs);
    fill_in(at::first, "10.40.0.10");
    fill_in(at::mask, "255.255.255.0");
    const std::string w = "--window " + std::to_string(devices) + " ";
    auto spot_of = [](int r) {
        return std::to_string(at::row(r).x) + " " + std::to_string(at::row(r).y);
    };
    click(devices, at::row(4));           // replaced by the next click
    xdotool("mousemove " + w + spot_of(0) + " click 1 "
            "mousemove " + w + spot_of(3) + " keydown shift click 1 keyup shift "
            "mousemove " + w + spot_of(1) + " keydown ctrl click 1 keyup ctrl");
    usleep(300000);
    click(devices, at::set);
    EXPECT_EQ(answer_dialog("ask", 1, "Escape"),
              "Set 3 devices to the addresses 10.40.0.10 to 10.40.0.12?\\n\\n"
              "Subnet mask: 255.255.255.0");
    EXPECT_EQ(trace("devices-plan").at(0), mac_of(1) + "=10.40.0.10|" + mac_of(3) +
                                               "=10.40.0.11|" + mac_of(4) + "=10.40.0.12");
    usleep(300000);
    EXPECT_TRUE(sim_requests(1).empty());
}

// Two hundred devices: all listed, sorted and filtered, and the main
// window still answers while the watch runs.
TEST_F(DevicesTest, TwoHundredDevicesFillTheTable)
{
    std::vector<std::string> specs, macs;
    for (int i = 0; i < 200; i++) {
        char mac[18];
        snprintf(mac, sizeof mac, "fe:00:00:%02x:02:%02x", i % 2 ? 0x42 : 0x43, i);
        macs.push_back(mac);
        specs.push_back(std::string("mac=") + mac);
    }
    start_sim(specs, {}, false);
    start_app();
    open_devices();
    std::vector<std::string> sorted = macs;
    std::sort(sorted.begin(), sorted.end());
    wait_rows(sorted);
    click(devices, at::header(col_mac));
    std::reverse(sorted.begin(), sorted.end());
    wait_rows(sorted);
    fill_in(at::filter, ":43:02:0");
    std::vector<std::string> kept;
    for (const std::string &m : sorted)
        if (m.find(":43:02:0") != std::string::npos)
            kept.push_back(m);
    ASSERT_EQ(kept.size(), 8u);
    wait_rows(kept);
    move_window(devices, 500, 0);
    usleep(300000);
    click(spot::refresh);
    EXPECT_EQ(wait_trace("choice", 2).substr(0, 2), "0 ");
    EXPECT_TRUE(trace("alert").empty());
}
