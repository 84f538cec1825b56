// The window, driven as a user drives it: device-setup started without
// options in a private X server, simulated devices on loopback, synthetic
// clicks and keys.  See gui_harness.h for how results are observed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "gui/gui_harness.h"

namespace {

// device-sim's default credentials: those of a Kestrel as delivered,
// which the device information window lists.
const char k_login[] = "super";
const char k_password[] = "tovu";

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, sep);)
        out.push_back(item);
    return out;
}

// "V LABEL|LABEL" of a choice trace line -> the labels.
std::vector<std::string> choice_labels(const std::string &line)
{
    return split(line.substr(line.find(' ') + 1), '|');
}

bool exited_with_zero(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string maps_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The status line's hint that the host keeps answers from the window:
// " Status: Ready - the host may drop answers (device-setup --diagnose)",
// or the counted " ... - host dropped N answer(s) (device-setup --diagnose)".
bool is_drop_hint(const std::string &text)
{
    const std::string ready = " Status: Ready - ";
    const std::string tail = " (device-setup --diagnose)";
    if (text.compare(0, ready.size(), ready) != 0 || text.size() < ready.size() + tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    std::string middle = text.substr(ready.size(), text.size() - ready.size() - tail.size());
    if (middle == "the host may drop answers")
        return true;
    const std::string dropped = "host dropped ";
    if (middle.compare(0, dropped.size(), dropped) != 0)
        return false;
    size_t digits = middle.find_first_not_of("0123456789", dropped.size());
    if (digits == dropped.size() || digits == std::string::npos)
        return false;
    std::string rest = middle.substr(digits);
    return rest == " answer" || rest == " answers";
}

}  // namespace

// Nothing answers: the choice stays empty, both device buttons refuse, and
// the program still starts and ends as it should.
TEST_F(GuiTest, EmptyScanLeavesNothingToSelect)
{
    start_app();
    EXPECT_EQ(trace("choice").at(0), "-1 ");

    click(spot::query);
    EXPECT_EQ(answer_dialog("alert", 1), "No device selected!");
    click(spot::setup);
    EXPECT_EQ(answer_dialog("alert", 2), "No device selected!");
    // The start-up scan's status, then the refused setup resets it.
    wait_trace("status", 3);
    EXPECT_EQ(trace("status"),
              (std::vector<std::string>{" Status: Looking for devices ...",
                                        " Status: Ready", " Status: Ready"}));

    EXPECT_TRUE(exited_with_zero(close_main_window()));
    EXPECT_EQ(app_stdout(), "Looking for devices ... done.\n");
}

// Without the privilege to read the wire, an empty scan may be the host's
// doing (reverse-path filter, firewall): the status line says so, and how
// to see them, after the start-up scan and after Refresh.  (Run as root,
// as the case above, it stays " Status: Ready".)
TEST_F(GuiTest, EmptyScanWithoutThePrivilegeSaysAnswersMayBeDropped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the program as another user";
    // The ordinary user writes the trace file.
    ASSERT_EQ(chmod(path("").c_str(), 0755), 0);
    FILE *trace_file = fopen(path("trace").c_str(), "w");
    ASSERT_NE(trace_file, nullptr);
    fclose(trace_file);
    ASSERT_EQ(chmod(path("trace").c_str(), 0666), 0);
    // The ordinary user runs a copy of the program and its window module
    // from the test's folder: the build folder may sit where it cannot
    // look (a clone in root's 0700 home, as on a fresh machine; setpriv
    // still starts the program there, but its dlopen of the module
    // fails).
    for (const char *name : {"device-setup", "device-setup-gui.so"}) {
        std::filesystem::copy_file(qdtest::bin_path(name), path(name),
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chmod(path(name).c_str(), 0755), 0);
    }
    program = path("device-setup");

    start_app({}, true, {},
              {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
               "--inh-caps=-all"});
    EXPECT_EQ(trace("choice").at(0), "-1 ");
    // The martian-source counter is the whole machine's: a drop elsewhere
    // during the scan turns the hint into the counted one, which says as
    // much.
    wait_trace("status", 2);
    click(spot::refresh);
    wait_trace("status", 4);
    std::vector<std::string> status = trace("status");
    ASSERT_EQ(status.size(), 4u);
    for (size_t i : {0, 2})
        EXPECT_EQ(status[i], " Status: Looking for devices ...");
    for (size_t i : {1, 3})
        EXPECT_TRUE(is_drop_hint(status[i])) << status[i];
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

TEST_F(GuiTest, DeviceAnsweringTwiceIsListedOnce)
{
    start_sim({"mac=fe:00:00:42:00:01,twice", "mac=fe:00:00:43:00:02"});
    start_app();

    EXPECT_EQ(sim_tx_count("fe:00:00:42:00:01"), 2u);
    std::vector<std::string> labels = choice_labels(trace("choice").at(0));
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"fe:00:00:42:00:01",
                                                "fe:00:00:43:00:02"}));

    // The shared entry leads to the device; an empty login and password
    // still go out, as empty values.
    int twice = labels[0] == choice_labels(trace("choice").at(0))[0] ? 0 : 1;
    pick(spot::mac_choice, twice);
    click(spot::query);
    EXPECT_EQ(answer_dialog("alert", 1), "Authentication failed.");
    ASSERT_EQ(sim_requests(0).size(), 1u);
    EXPECT_EQ(sim_requests(0).at(0).mac, "fe:00:00:42:00:01");
    EXPECT_EQ(sim_requests(0).at(0).params,
              (std::map<std::string, std::string>{{"su", ""}, {"supw", ""}}));
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// A thousand devices answer the scan at the same moment (a socket queue
// of the kernel's default size holds about a quarter of their answers):
// every one of them reaches the device choice.
TEST_F(GuiTest, ManyDevicesAnsweringAtOnceAreAllListed)
{
    start_sim({}, {"--count", "1000"}, false);
    start_app();
    std::vector<std::string> labels = choice_labels(trace("choice").at(0));
    EXPECT_EQ(labels.size(), 1000u);
    EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()).size(),
              1000u);
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// A device that answers only after the first scan has given up: its answer
// waits in the socket and arrives at the start of the next scan, carrying
// the first scan's sequence number.  It must not be listed.
TEST_F(GuiTest, LateAnswerToAnEarlierScanIsNotListed)
{
    start_sim({"mac=fe:00:00:42:00:01", "mac=fe:00:00:42:00:02,delay=4500"});
    start_app();
    EXPECT_EQ(trace("choice").at(0), "0 fe:00:00:42:00:01");

    wait_requests(2, 1);
    std::string first_seq = sim_requests(2).at(0).seq;
    // The late answer has gone out (to the first scan's sequence number).
    wait_answers("fe:00:00:42:00:02", 1);

    click(spot::refresh);
    EXPECT_EQ(wait_trace("choice", 2), "0 fe:00:00:42:00:01");
    ASSERT_EQ(sim_requests(2).size(), 2u);
    EXPECT_NE(sim_requests(2).at(1).seq, first_seq);
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

TEST_F(GuiTest, RefreshSelectsTheFirstEntryAgain)
{
    start_sim({"mac=fe:00:00:42:00:01", "mac=fe:00:00:42:00:02"});
    start_app();
    std::vector<std::string> labels = choice_labels(trace("choice").at(0));
    ASSERT_EQ(labels.size(), 2u);
    fill(spot::login, k_login);
    fill(spot::password, k_password);

    pick(spot::mac_choice, 1);
    click(spot::query);
    wait_requests(0, 1);
    EXPECT_EQ(sim_requests(0).at(0).mac, labels[1]);
    wait_trace("form", 1);

    click(spot::refresh);
    labels = choice_labels(wait_trace("choice", 2));
    ASSERT_EQ(labels.size(), 2u);
    click(spot::query);
    wait_requests(0, 2);
    EXPECT_EQ(sim_requests(0).at(1).mac, labels[0]);
    // Each scan shows it is looking; the queries leave the status alone.
    wait_trace("form", 2);
    EXPECT_EQ(trace("status"),
              (std::vector<std::string>{" Status: Looking for devices ...",
                                        " Status: Ready",
                                        " Status: Looking for devices ...",
                                        " Status: Ready"}));
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// The new-password checks: the comparison comes before the length check,
// every refusal sends nothing, and a good password goes out as supwnew
// together with the rest of the form.
TEST_F(GuiTest, SetupChecksTheNewPasswordFirstForEqualityThenLength)
{
    start_sim({"mac=fe:00:00:42:00:01"});
    start_app();
    fill(spot::login, k_login);
    fill(spot::password, k_password);

    const struct {
        const char *new_password, *confirmation, *dialog;
    } refused[] = {
        {"", "abcd", "Password mismatch. Try again!"},
        {"ab", "abc", "Password mismatch. Try again!"},
        {"abcd", "abce", "Password mismatch. Try again!"},
        {"abc", "abc",
         "New super user password: password to short. Minimal length is 4 "
         "characters."},
        {"a", "a",
         "New super user password: password to short. Minimal length is 4 "
         "characters."},
    };
    size_t n = 0;
    for (const auto &c : refused) {
        SCOPED_TRACE(std::string(c.new_password) + "/" + c.confirmation);
        fill(spot::new_password, c.new_password);
        fill(spot::confirm_password, c.confirmation);
        click(spot::setup);
        EXPECT_EQ(answer_dialog("alert", ++n), c.dialog);
    }
    EXPECT_TRUE(sim_requests(1).empty());

    fill(spot::new_password, "abcd");
    fill(spot::confirm_password, "abcd");
    click(spot::setup);
    EXPECT_EQ(answer_dialog("message", 1), "Device configured successfully.");
    ASSERT_EQ(sim_requests(1).size(), 1u);
    SimRequest sent = sim_requests(1).at(0);
    EXPECT_EQ(sent.mac, "fe:00:00:42:00:01");
    EXPECT_EQ(sent.params, (std::map<std::string, std::string>{
                               {"su", k_login}, {"supw", k_password},
                               {"supwnew", "abcd"}, {"ipacp", "none"},
                               {"ip", ""}, {"nm", ""}, {"gw", ""}}));
    // The form shows the answer, and the new password is no longer offered.
    EXPECT_EQ(trace("form").at(0), "ipacp=None ip=10.1.0.1 nm=255.255.0.0 "
                                   "gw=10.1.0.254 type=Kestrel new= confirm=");
    EXPECT_EQ(trace("alert").size(), n);
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

TEST_F(GuiTest, SetupChecksTheAddressFields)
{
    start_sim({"mac=fe:00:00:42:00:01"});
    start_app();
    fill(spot::login, k_login);
    fill(spot::password, k_password);

    // The rows' check, as the options for scripts and a batch hold it: an
    // address is the dotted quad alone (no blanks or sign around it, no
    // leading zeros a device may read as octal), a mask's ones come first.
    const struct {
        Spot field;
        const char *text, *dialog;
    } refused[] = {
        {spot::ip, "192.168.1.256", "IP address: invalid syntax"},
        {spot::ip, "1.2.3.4 ", "IP address: invalid syntax"},
        {spot::ip, "1.2.3", "IP address: invalid syntax"},
        {spot::ip, "  10.0.0.9", "IP address: invalid syntax"},
        {spot::ip, "+10.0.0.9", "IP address: invalid syntax"},
        {spot::ip, "010.000.000.009", "IP address: invalid syntax"},
        {spot::ip, "10.0.0.9", nullptr},
        {spot::netmask, "255.255.255.0.0", "Subnet mask: invalid syntax"},
        {spot::netmask, "255.0.255.0", "Subnet mask: invalid syntax"},
        {spot::netmask, "255.255.255.0", nullptr},
        {spot::gateway, "10.0.0.x", "Gateway: invalid syntax"},
    };
    size_t n = 0;
    for (const auto &c : refused) {
        SCOPED_TRACE(c.text);
        fill(c.field, c.text);
        if (!c.dialog)
            continue;
        click(spot::setup);
        EXPECT_EQ(answer_dialog("alert", ++n), c.dialog);
    }
    EXPECT_TRUE(sim_requests(1).empty());

    fill(spot::gateway, "10.0.0.1");
    click(spot::setup);
    EXPECT_EQ(answer_dialog("message", 1), "Device configured successfully.");
    ASSERT_EQ(sim_requests(1).size(), 1u);
    SimRequest sent = sim_requests(1).at(0);
    EXPECT_EQ(sent.params["ip"], "10.0.0.9");
    EXPECT_EQ(sent.params["nm"], "255.255.255.0");
    EXPECT_EQ(sent.params["gw"], "10.0.0.1");
    EXPECT_EQ(trace("alert").size(), n);
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// A query fills the form from the answer: the ipacp word maps to the
// choice (exactly, so "DHCP" is not dhcp), missing keys empty their
// fields, the type comes from "bn", else from the fourth MAC byte.
TEST_F(GuiTest, QueryFillsTheForm)
{
    const struct {
        const char *mac, *spec, *form;
    } devices[] = {
        {"fe:00:00:47:00:01",
         "mac=fe:00:00:47:00:01,bn=Norvik,ipacp=dhcp,ip=10.0.0.5,"
         "nm=255.0.0.0,gw=10.0.0.1",
         "ipacp=DHCP ip=10.0.0.5 nm=255.0.0.0 gw=10.0.0.1 type=Norvik"},
        {"fe:00:00:45:00:02", "mac=fe:00:00:45:00:02,bn=,ipacp=DHCP,ip=10.0.0.6",
         "ipacp=None ip=10.0.0.6 nm=255.255.0.0 gw=10.1.0.254 type=KX-8/KX-16"},
        {"fe:00:00:99:00:03", "mac=fe:00:00:99:00:03,bn=,ipacp=bootp,omit=ip:gw",
         "ipacp=BOOTP ip= nm=255.255.0.0 gw= type=Unknown"},
        {"fe:00:00:47:00:04", "mac=fe:00:00:47:00:04,bn=",
         "ipacp=None ip=10.1.0.4 nm=255.255.0.0 gw=10.1.0.254 type=Kestrel II"},
    };
    std::vector<std::string> specs;
    for (const auto &d : devices)
        specs.push_back(d.spec);
    start_sim(specs);
    start_app();
    fill(spot::login, k_login);
    fill(spot::password, k_password);

    std::vector<std::string> labels = choice_labels(trace("choice").at(0));
    ASSERT_EQ(labels.size(), 4u);
    for (size_t i = 0; i < labels.size(); i++) {
        SCOPED_TRACE(labels[i]);
        const auto *d = std::find_if(
            std::begin(devices), std::end(devices),
            [&](const auto &dev) { return labels[i] == dev.mac; });
        ASSERT_NE(d, std::end(devices));
        fill(spot::new_password, "zzzz");
        fill(spot::confirm_password, "zzzz");
        pick(spot::mac_choice, static_cast<int>(i));
        click(spot::query);
        EXPECT_EQ(wait_trace("form", i + 1),
                  std::string(d->form) + " new= confirm=");
        SimRequest sent = sim_requests(0).at(i);
        EXPECT_EQ(sent.mac, d->mac);
        EXPECT_EQ(sent.params, (std::map<std::string, std::string>{
                                   {"su", k_login}, {"supw", k_password}}));
    }
    EXPECT_TRUE(trace("alert").empty());
    EXPECT_TRUE(trace("message").empty());
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// What a query put into the form is what the next setup sends.
TEST_F(GuiTest, SetupSendsWhatTheQueryFilledIn)
{
    start_sim({"mac=fe:00:00:42:00:01,ipacp=bootp,ip=10.2.3.4,nm=255.255.255.0,"
               "gw=10.2.3.1"});
    start_app();
    fill(spot::login, k_login);
    fill(spot::password, k_password);
    click(spot::query);
    wait_trace("form", 1);
    click(spot::setup);
    EXPECT_EQ(answer_dialog("message", 1), "Device configured successfully.");
    SimRequest sent = sim_requests(1).at(0);
    EXPECT_EQ(sent.params, (std::map<std::string, std::string>{
                               {"su", k_login}, {"supw", k_password},
                               {"ipacp", "bootp"}, {"ip", "10.2.3.4"},
                               {"nm", "255.255.255.0"}, {"gw", "10.2.3.1"}}));
    wait_trace("status", 4);
    EXPECT_EQ(trace("status"),
              (std::vector<std::string>{" Status: Looking for devices ...",
                                        " Status: Ready",
                                        " Status: Setup Device ...",
                                        " Status: Ready"}));
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// The form keeps its values when another device is picked, and a label
// beside it names the device they were read from or typed for.  A setup
// of any other device asks first, naming both devices and the values that
// would go out: Cancel sends nothing, and so does Enter, wherever the
// focus is, and Escape (the question is there to stop a hasty user);
// Setup Device sends.  An address
// edited after the query is no reason to skip the question; values typed
// for the selected device go out without one.
TEST_F(GuiTest, SetupOfAnotherDeviceThanTheFormsAsksFirst)
{
    const std::string a = "fe:00:00:42:00:01", b = "fe:00:00:42:00:02";
    start_sim({"mac=" + a + ",ip=10.2.3.4,nm=255.255.0.0,gw=10.2.0.1", "mac=" + b + ",ip=10.2.3.5,delay=200"});
    start_app();
    std::vector<std::string> labels = choice_labels(trace("choice").at(0));
    ASSERT_EQ(labels, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(trace("form-device").empty());
    fill(spot::login, k_login);
    fill(spot::password, k_password);
    click(spot::query);
    wait_trace("form", 1);
    EXPECT_EQ("Form: read from " + a, wait_trace("form-device", 1));
    fill(spot::ip, "10.20.1.31");
    EXPECT_EQ("Form: typed for " + a, wait_trace("form-device", 2));
    screenshot("typed-for-a");

    pick(spot::mac_choice, 1);
    click(spot::setup);
    const std::string question = "The form holds the values typed for " + a + ", not " + b +
                                 ":\\n\\nIP auto configuration: None\\nIP address: 10.20.1.31"
                                 "\\nSubnet mask: 255.255.0.0\\nGateway: 10.2.0.1\\n\\nSend them to " +
                                 b + "?";
    EXPECT_EQ(question, answer_dialog("ask", 1, "Return"));
    wait_trace("status", 4);
    size_t asked = 1;
    for (const char *keys : {"Escape", "Tab Return"}) {
        SCOPED_TRACE(keys);
        click(spot::setup);
        EXPECT_EQ(question, answer_dialog("ask", ++asked, keys));
    }
    wait_trace("status", 4 + 2 * (asked - 1));
    EXPECT_TRUE(sim_requests(1).empty());

    // The send button is the other one: Tab reaches it, space presses it.
    click(spot::setup);
    EXPECT_EQ(question, answer_dialog("ask", ++asked, "Tab space"));
    EXPECT_EQ(answer_dialog("message", 1), "Device configured successfully.");
    std::vector<SimRequest> sent = sim_requests(1);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(b, sent[0].mac);
    EXPECT_EQ("10.20.1.31", sent[0].params["ip"]);
    EXPECT_EQ("Form: read from " + b, wait_trace("form-device", 3));

    // Typed for the device selected: no question.
    fill(spot::netmask, "255.255.255.0");
    EXPECT_EQ("Form: typed for " + b, wait_trace("form-device", 4));
    click(spot::setup);
    EXPECT_EQ(answer_dialog("message", 2), "Device configured successfully.");
    sent = sim_requests(1);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(b, sent[1].mac);
    EXPECT_EQ("255.255.255.0", sent[1].params["nm"]);
    EXPECT_EQ(asked, trace("ask").size());
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// A Refresh selects the first entry again and the form stays: when the
// form was read from another device, the setup asks, and Cancel keeps the
// first device untouched.  A new password counts among the values named.
TEST_F(GuiTest, SetupAfterARefreshChangedTheSelectionAsksFirst)
{
    const std::string a = "fe:00:00:42:00:01", b = "fe:00:00:42:00:02";
    start_sim({"mac=" + a + ",ip=10.2.3.4", "mac=" + b + ",ip=10.2.3.5,nm=255.0.0.0,gw=10.0.0.1,delay=200"});
    start_app();
    ASSERT_EQ(choice_labels(trace("choice").at(0)), (std::vector<std::string>{a, b}));
    fill(spot::login, k_login);
    fill(spot::password, k_password);
    pick(spot::mac_choice, 1);
    click(spot::query);
    wait_trace("form", 1);
    EXPECT_EQ("Form: read from " + b, wait_trace("form-device", 1));

    click(spot::refresh);
    wait_trace("choice", 2);
    fill(spot::login, k_login);   // no change of the form's device
    click(spot::setup);
    const std::string question = "The form holds the values read from " + b + ", not " + a +
                                 ":\\n\\nIP auto configuration: None\\nIP address: 10.2.3.5"
                                 "\\nSubnet mask: 255.0.0.0\\nGateway: 10.0.0.1\\n\\nSend them to " +
                                 a + "?";
    EXPECT_EQ(question, answer_dialog("ask", 1, "Escape"));
    wait_trace("status", 6);
    EXPECT_TRUE(sim_requests(1).empty());
    EXPECT_EQ(1u, trace("form-device").size());

    fill(spot::new_password, "abcd");
    fill(spot::confirm_password, "abcd");
    EXPECT_EQ("Form: typed for " + a, wait_trace("form-device", 2));
    pick(spot::mac_choice, 1);
    click(spot::setup);
    EXPECT_EQ("The form holds the values typed for " + a + ", not " + b +
                  ":\\n\\nIP auto configuration: None\\nIP address: 10.2.3.5"
                  "\\nSubnet mask: 255.0.0.0\\nGateway: 10.0.0.1"
                  "\\nNew super user password: (changed)\\n\\nSend them to " + b + "?",
              answer_dialog("ask", 2, "Tab space"));
    EXPECT_EQ(answer_dialog("message", 1), "Device configured successfully.");
    std::vector<SimRequest> sent = sim_requests(1);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(b, sent[0].mac);
    EXPECT_EQ("abcd", sent[0].params["supwnew"]);
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// A static address another station holds: the window asks before the
// setup, naming the address, the station and the card; Cancel (and
// Enter) sends nothing, Set anyway sends.  Here the station is the host itself (the
// address is one of its loopback card's, the card the window uses in the
// test's namespace).
TEST_F(GuiTest, SetupOfAnAddressInUseAsksNamingTheHolder)
{
    if (system("ip addr add 10.20.1.31/32 dev lo 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot give the loopback card an address here";
    const std::string a = "fe:00:00:42:00:01";
    start_sim({"mac=" + a + ",ip=10.2.3.4"});
    start_app();
    fill(spot::login, k_login);
    fill(spot::password, k_password);
    fill(spot::ip, "10.20.1.31");
    click(spot::setup);
    const std::string question = "IP address 10.20.1.31 is in use by station 00:00:00:00:00:00"
                                 " on card lo.\\nSet IP address 10.20.1.31 on " + a + " anyway?";
    EXPECT_EQ(question, answer_dialog("ask", 1, "Return"));
    wait_trace("status", 4);
    EXPECT_TRUE(sim_requests(1).empty());

    click(spot::setup);
    EXPECT_EQ(question, answer_dialog("ask", 2, "Tab space"));
    EXPECT_EQ(answer_dialog("message", 1), "Device configured successfully.");
    std::vector<SimRequest> sent = sim_requests(1);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("10.20.1.31", sent[0].params["ip"]);

    // DHCP hands out its own address: nothing to ask.
    pick(spot::ipacp, 1);
    click(spot::setup);
    EXPECT_EQ(answer_dialog("message", 2), "Device configured successfully.");
    EXPECT_EQ(2u, trace("ask").size());
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// While the window waits (the start-up scan, a setup to a slow device)
// Refresh, Query Device and Setup Device are greyed: a press starts
// nothing, neither then nor after the wait, so no request can lose the
// target list it was given.  Once the wait is over they work again.
TEST_F(GuiTest, ButtonsPressedDuringAWaitStartNothing)
{
    start_sim({"mac=fe:00:00:42:00:01,delay=1500"});
    start_app({}, false);
    EXPECT_EQ(wait_trace("busy", 1), "scan");
    xdotool("mousemove --window %W 312 437 mousedown 1 mouseup 1 "
            "mousemove --window %W 312 62 mousedown 1 mouseup 1 "
            "mousemove --window %W 435 27 mousedown 1 mouseup 1");
    EXPECT_EQ(wait_trace("choice", 1), "0 fe:00:00:42:00:01");
    EXPECT_EQ(wait_trace("busy", 2), "off");

    fill(spot::login, k_login);
    fill(spot::password, k_password);
    click(spot::setup);
    EXPECT_EQ(wait_trace("busy", 3), "setup");
    xdotool("mousemove --window %W 435 27 mousedown 1 mouseup 1 "
            "mousemove --window %W 312 62 mousedown 1 mouseup 1 "
            "mousemove --window %W 312 437 mousedown 1 mouseup 1");
    EXPECT_EQ(answer_dialog("message", 1), "Device configured successfully.");
    usleep(500000);
    EXPECT_TRUE(trace("alert").empty());
    EXPECT_EQ(sim_requests(2).size(), 1u);
    EXPECT_TRUE(sim_requests(0).empty());
    EXPECT_EQ(sim_requests(1).size(), 1u);
    EXPECT_EQ(trace("busy"), (std::vector<std::string>{"scan", "off", "setup", "off"}));

    click(spot::refresh);
    EXPECT_EQ(wait_trace("choice", 2), "0 fe:00:00:42:00:01");
    EXPECT_EQ(sim_requests(2).size(), 2u);
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// A query to a device that never answers: for the whole wait the window
// keeps drawing (the progress box counts the seconds against the 20 s),
// shows it is busy, opens the help window when asked, starts no second
// query, and closes at once when the user closes it.
TEST_F(GuiTest, WindowAnswersWhileASilentDeviceIsWaitedFor)
{
    // It answers the scan, not the query.
    start_sim({"mac=fe:00:00:42:00:01,ignore=0"});
    start_app();
    fill(spot::login, k_login);
    fill(spot::password, k_password);
    click(spot::query);
    wait_requests(0, 1);
    EXPECT_EQ(wait_trace("busy", 3), "query");
    for (const char *seconds : {"1", "2"}) {
        const std::string text = std::string("Waiting for the answer: ") + seconds + " s of 20 s";
        bool drawn = false;
        for (int i = 0; i < 50 && !drawn; i++, usleep(100000)) {
            std::vector<std::string> lines = trace("wait-drawn");
            drawn = std::find(lines.begin(), lines.end(), text) != lines.end();
        }
        EXPECT_TRUE(drawn) << text;
    }
    screenshot("waiting");

    click(spot::help);
    XWindowId help = wait_named("Device Setup Info");
    EXPECT_TRUE(is_mapped(help));
    click(spot::query);
    usleep(500000);
    EXPECT_EQ(sim_requests(0).size(), 1u);
    EXPECT_EQ(trace("busy").size(), 3u);
    EXPECT_TRUE(trace("alert").empty());

    // Closed well before the wait's 20 s are over.
    EXPECT_TRUE(exited_with_zero(close_main_window(4000)));
}

// An answer ends the wait: the cursor and the buttons come back, the
// progress box empties, and the next query goes out.
TEST_F(GuiTest, AnswerEndsTheWait)
{
    start_sim({"mac=fe:00:00:42:00:01,delay=2500"});
    start_app();
    fill(spot::login, k_login);
    fill(spot::password, k_password);
    click(spot::query);
    EXPECT_EQ(wait_trace("busy", 3), "query");
    wait_trace("form", 1);
    std::vector<std::string> drawn = trace("wait-drawn");
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), "Waiting for the answer: 1 s of 20 s"),
              drawn.end());
    EXPECT_EQ(wait_trace("busy", 4), "off");
    click(spot::query);
    wait_requests(0, 2);
    wait_trace("form", 2);
    EXPECT_EQ(trace("busy"),
              (std::vector<std::string>{"scan", "off", "query", "off", "query", "off"}));
    EXPECT_TRUE(trace("alert").empty());
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// A window that cannot start (the port is taken) says why in a dialog:
// the line the command line prints for scripts, naming the port's holder;
// the line is on standard error too, and the program ends with status 1.
TEST_F(GuiTest, WindowThatCannotStartSaysWhyInADialog)
{
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(25832);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    auto last_line = [](const std::string &text) {
        std::vector<std::string> lines = split(text, '\n');
        return lines.empty() ? std::string() : lines.back();
    };
    // The holder is this test; the text goes on to name the process that
    // tried, which differs between the two runs.
    const std::string named = "UDP port 25832 is taken by gui_test (user root, PID " +
                              std::to_string(getpid()) + ")";
    qdtest::RunResult scripts = qdtest::run_program(
        {qdtest::bin_path("device-setup"), "--scan"}, {});
    ASSERT_EQ(scripts.exit_code, 1);
    EXPECT_EQ(last_line(scripts.err).compare(0, named.size(), named), 0) << scripts.err;

    qdtest::Child app(spawn_program(
        {qdtest::bin_path("device-setup")},
        {"DISPLAY=" + display_name, "QD_GUI_TRACE=" + path("trace")}));
    std::string shown = answer_dialog("start-failure", 1);
    EXPECT_EQ(shown.compare(0, named.size(), named), 0) << shown;
    int status = app.wait(10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::ifstream err(path("cli.err"));
    std::stringstream text;
    text << err.rdbuf();
    EXPECT_EQ(last_line(text.str()), shown);
    close(holder);
}

// A refused setup leaves the new password in place, so trying again with
// the right login sends it once more.
TEST_F(GuiTest, FailedSetupKeepsTheNewPassword)
{
    start_sim({"mac=fe:00:00:42:00:01"});
    start_app();
    fill(spot::login, k_login);
    fill(spot::password, "wrong");
    fill(spot::new_password, "n3wpass");
    fill(spot::confirm_password, "n3wpass");
    click(spot::setup);
    EXPECT_EQ(answer_dialog("alert", 1), "Authentication failed.");
    EXPECT_TRUE(trace("form").empty());

    fill(spot::password, k_password);
    click(spot::setup);
    EXPECT_EQ(answer_dialog("message", 1), "Device configured successfully.");
    std::vector<SimRequest> sent = sim_requests(1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].params["supwnew"], "n3wpass");
    EXPECT_EQ(sent[1].params["supwnew"], "n3wpass");
    EXPECT_EQ(sent[1].params["supw"], k_password);
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// A USB device has no MAC address to name its type by.
TEST_F(GuiTest, UsbDeviceIsListedByPathAndHasUnknownType)
{
    start_app({"LD_PRELOAD=" QD_BIN_DIR "/libsgshim.so",
               "QD_SGSHIM_NODES=/dev/sg3=bn="});
    EXPECT_EQ(trace("choice").at(0), "0 USB: /dev/sg3\\n");
    fill(spot::login, k_login);
    fill(spot::password, k_password);
    click(spot::query);
    EXPECT_EQ(wait_trace("form", 1), "ipacp=None ip=10.1.0.1 nm=255.255.0.0 "
                                     "gw=10.1.0.254 type=Unknown new= "
                                     "confirm=");
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// A node the user may not open is reported once per scan and not listed.
TEST_F(GuiTest, UnreadableUsbDeviceIsReportedDuringTheScan)
{
    start_sim({"mac=fe:00:00:42:00:01"});
    std::vector<std::string> env = {"LD_PRELOAD=" QD_BIN_DIR "/libsgshim.so",
                                    "QD_SGSHIM_NODES=/dev/sg4=eacces"};
    // The dialog comes up inside the first scan, before the choice.
    start_app(env, false);
    EXPECT_EQ(answer_dialog("alert", 1),
              "The SCSI device /dev/sg4 seems to be a remote\\nmanagement "
              "device, but you don't have the required\\npermissions to "
              "access it.");
    EXPECT_EQ(wait_trace("choice", 1), "0 fe:00:00:42:00:01");
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

TEST_F(GuiTest, ClosingTheMainWindowWithHelpOpenEndsTheProgram)
{
    start_app();
    click(spot::help);
    wait_named("Device Setup Info");
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// Both secondary windows open side by side; the main window keeps
// working; Help twice shows one window; Back hides it until the next Help.
TEST_F(GuiTest, SecondaryWindowsStayOpenWhileTheMainWindowWorks)
{
    start_sim({"mac=fe:00:00:42:00:01"});
    start_app();
    click(spot::help);
    XWindowId help = wait_named("Device Setup Info");
    move_window(help, 500, 0);
    click(spot::info_help);
    XWindowId info = wait_toplevel(459, 309);
    move_window(info, 500, 380);

    // A second press raises the shown window, it opens no other.
    click(spot::help);
    click(spot::info_help);
    usleep(300000);
    EXPECT_EQ(mapped_toplevels().size(), 3u);
    EXPECT_TRUE(is_mapped(help));
    EXPECT_TRUE(is_mapped(info));

    fill(spot::login, k_login);
    fill(spot::password, k_password);
    click(spot::query);
    EXPECT_EQ(wait_trace("form", 1), "ipacp=None ip=10.1.0.1 nm=255.255.0.0 "
                                     "gw=10.1.0.254 type=Kestrel new= "
                                     "confirm=");
    EXPECT_TRUE(is_mapped(help));
    EXPECT_TRUE(is_mapped(info));

    // Back is the window's return button: Enter presses it.
    xdotool("mousemove --window " + std::to_string(help) + " 100 100");
    key("Return");
    wait_unmapped(help);
    EXPECT_TRUE(is_mapped(info));
    click(info, spot::info_back);
    wait_unmapped(info);
    // The toolkit gives a shown-again window a new X window.
    click(spot::help);
    help = wait_named("Device Setup Info");
    EXPECT_FALSE(is_mapped(info));
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// The window module, FLTK and X11 are loaded only by the graphical mode.
TEST_F(GuiTest, OnlyTheGraphicalModeLoadsTheToolkit)
{
    start_sim({"mac=fe:00:00:42:00:01,silent"});
    // A query to a device that never answers keeps the program waiting.
    qdtest::Child cli(spawn_program(
        {qdtest::bin_path("device-setup"), "--mac", "fe:00:00:42:00:01",
         "--login", "a", "--pw", "b"},
        {"DISPLAY=" + display_name}));
    ASSERT_TRUE(cli.running());
    wait_requests(0, 1);
    std::string cli_maps = maps_of(cli.pid());
    cli.stop(SIGKILL);
    ASSERT_NE(cli_maps.find("device-setup"), std::string::npos);
    EXPECT_EQ(cli_maps.find("libfltk"), std::string::npos);
    EXPECT_EQ(cli_maps.find("libX11"), std::string::npos);
    EXPECT_EQ(cli_maps.find("device-setup-gui"), std::string::npos);

    start_app();
    std::string gui_maps = maps_of(app_pid());
    EXPECT_NE(gui_maps.find("libfltk"), std::string::npos);
    EXPECT_NE(gui_maps.find("libX11"), std::string::npos);
    EXPECT_NE(gui_maps.find("device-setup-gui.so"), std::string::npos);
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}

// After "--" the toolkit's options reach the window: -display wins over
// $DISPLAY, and -geometry places it.
TEST_F(GuiTest, ToolkitOptionsAfterTheEndOfOptions)
{
    start_app({"DISPLAY=:97"}, true,
              {"--", "-display", display_name, "-geometry", "+123+45"});
    EXPECT_EQ(std::make_pair(123, 45), window_position(main_window));
    EXPECT_TRUE(exited_with_zero(close_main_window()));
}
