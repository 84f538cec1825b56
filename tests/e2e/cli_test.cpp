// device-setup's command line end to end: the real program against
// simulated devices (device-sim over UDP, the SG shim for USB nodes), each
// case in a network namespace of its own.  What the tool sent is read back
// from the simulator's log and compared with hand-written datagram bytes.

#include "core/target.h"
#include "support/device_sim.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using qdtest::DeviceSim;
using qdtest::RunResult;
using qdtest::SimLogEntry;
using qdtest::TempDir;
using json = nlohmann::json;

const char k_mac[] = "00:11:22:45:00:01";
const char k_mac_hex[] = "001122450001";
const char k_broadcast_hex[] = "ffffffffffff";

// The four lines a query prints.
std::string answer_lines(const char *ipacp, const char *ip, const char *nm,
                         const char *gw)
{
    return std::string("IP auto configuration: ") + ipacp + "\n" +
           "IP address: " + ip + "\n" + "Subnet mask: " + nm + "\n" +
           "Gateway: " + gw + "\n";
}

// What device-sim's default device answers to a query.
const std::string k_default_lines =
    answer_lines("none", "10.1.0.1", "255.255.0.0", "10.1.0.254");

// What the tool says when no answer came.
const char k_no_response[] = "Device did not respond.\n";

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string hex32(uint32_t value)
{
    char buffer[9];
    snprintf(buffer, sizeof buffer, "%08x", value);
    return buffer;
}

// The datagram the tool should have sent, written out by hand: magic
// "QUMO", version 1, MAC, code, big-endian sequence number, the parameter
// text and its NUL.  seq is the number the simulator saw.
std::string datagram_hex(const std::string &mac_hex, int code, uint32_t seq,
                         const std::string &text)
{
    char code_hex[3];
    snprintf(code_hex, sizeof code_hex, "%02x", code);
    return "51554d4f" "01" + mac_hex + code_hex + hex32(seq) + hex(text) + "00";
}

uint32_t seq_of(const SimLogEntry &e)
{
    return static_cast<uint32_t>(std::stoul(e.field("seq")));
}

// A setup datagram as a device (or anyone else) would send it.
std::string answer_bytes(const uint8_t mac[6], int code, uint32_t seq,
                         const std::string &text)
{
    std::string d = "QUMO";
    d += char(1);
    d.append(reinterpret_cast<const char *>(mac), 6);
    d += char(code);
    for (int shift = 24; shift >= 0; shift -= 8)
        d += char(seq >> shift);
    return d + text + '\0';
}

const uint8_t k_mac_bytes[6] = {0x00, 0x11, 0x22, 0x45, 0x00, 0x01};

// One datagram to the tool's port from this namespace's loopback.
void send_to_tool(const std::string &bytes)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(25832);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(ssize_t(bytes.size()),
              sendto(fd, bytes.data(), bytes.size(), 0,
                     reinterpret_cast<sockaddr *>(&to), sizeof to));
    close(fd);
}

class CliTest : public ::testing::Test {
protected:
    RunResult tool(const std::vector<std::string> &args,
                   const std::vector<std::string> &env = {},
                   double timeout = 60)
    {
        std::vector<std::string> argv = {qdtest::bin_path("device-setup")};
        argv.insert(argv.end(), args.begin(), args.end());
        return qdtest::run_program(argv, env, timeout);
    }

    // device-setup started in the background with its standard output and
    // error going to the files "out" and "err" of the test's directory;
    // its pid, or -1.  The caller waits for it.
    pid_t start_tool(const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {qdtest::bin_path("device-setup")};
        argv.insert(argv.end(), args.begin(), args.end());
        return qdtest::spawn_to_files(argv, env, dir_.file("out"),
                                      dir_.file("err"));
    }

    // A running simulator, or a failed test.
    DeviceSim &sim(std::vector<std::string> args, const std::string &name = "sim")
    {
        sims_.push_back(std::make_unique<DeviceSim>(dir_, std::move(args), name));
        DeviceSim &s = *sims_.back();
        EXPECT_TRUE(s.start()) << s.error();
        return s;
    }

    std::vector<std::string> query(const std::string &mac,
                                   const std::string &pw = "tovu")
    {
        return {"--mac", mac, "--login", "super", "--pw", pw};
    }

    // The end of a start_tool() run that got no answer (status: its
    // waitpid() status, waited: seconds from the request to its end):
    // status 0, nothing on standard output, the message on standard error,
    // and no sooner than one whole receive wait of 20 s - the documented
    // wait, not a speed.
    void expect_no_response(int status, double waited)
    {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_EQ("", qdtest::read_file(dir_.file("out")));
        EXPECT_EQ(k_no_response, qdtest::read_file(dir_.file("err")));
        EXPECT_GE(waited, 19.5);
    }

    TempDir dir_;
    std::vector<std::unique_ptr<DeviceSim>> sims_;
};

// device-setup started in the background with the given descriptors as
// its standard input, output and error; -1 leaves that descriptor closed.
pid_t spawn_with(const std::vector<std::string> &args, const int fds[3],
                 const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv = {qdtest::bin_path("device-setup")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs = qdtest::child_environment(env);
    std::vector<char *> a, e;
    for (std::string &s : argv)
        a.push_back(&s[0]);
    a.push_back(nullptr);
    for (std::string &s : envs)
        e.push_back(&s[0]);
    e.push_back(nullptr);
    // Move the wanted descriptors out of the way of 0..2 first.
    int moved[3];
    for (int i = 0; i < 3; i++)
        moved[i] = fds[i] < 0 ? -1 : fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (int i = 0; i < 3; i++) {
            if (moved[i] < 0)
                close(i);
            else
                dup2(moved[i], i);
        }
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    for (int fd : moved)
        if (fd >= 0)
            close(fd);
    return pid;
}

// The exit status of pid (-1 when it did not exit normally).
int wait_status(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// ---- the command line ------------------------------------------------------

struct ErrorRow {
    std::vector<std::string> args;
    const char *err;        // exact standard error, or
    const char *diagnostic; // a piece of getopt_long's own message
};

// Every command-line error ends the program at the option where it occurs,
// with status 0, nothing on standard output and nothing sent.
TEST_F(CliTest, CommandLineErrorsSendNothing)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});
    const std::string two = "Two or more targets specified.\n";
    const std::string bad = "Invalid MAC syntax.\n";
    const std::string none = "No target specified.\n";
    const ErrorRow rows[] = {
        { { "--login", "super" }, none.c_str(), nullptr },
        { { "--login", "super", "--pw", "tovu", "--ip", "10.0.0.1" },
          none.c_str(),
          nullptr },
        { { "stray", "--pw-new", "x" }, none.c_str(), nullptr },
        { { "--mac", k_mac, "--device", "/dev/sg7" }, two.c_str(), nullptr },
        { { "--device", "/dev/sg7", "--mac", k_mac }, two.c_str(), nullptr },
        { { "--device", "/dev/sg1", "--device", "/dev/sg2" },
          two.c_str(),
          nullptr },
        { { "--mac", k_mac, "--login", "super", "--mac", k_mac },
          two.c_str(),
          nullptr },
        // a second target is refused before its value is looked at
        { { "--device", "/dev/sg1", "--mac", "00:11:22:33:44" },
          two.c_str(),
          nullptr },
        { { "--mac", "00:11:22:33:44" }, bad.c_str(), nullptr },
        { { "--mac", "00:11:22:33:44:100" }, bad.c_str(), nullptr },
        { { "--mac", "00::11:22:45:00:01" }, bad.c_str(), nullptr },
        { { "--mac", "00:11:22:45:00:-1" }, bad.c_str(), nullptr },
        // not cut to 32 bits: this is no other spelling of the device's 01
        { { "--mac", "00:11:22:45:00:100000001", "--login", "super", "--pw",
            "tovu" },
          bad.c_str(),
          nullptr },
        { { "--mac", "00.11.22.45.00.01" }, bad.c_str(), nullptr },
        { { "--mac", "" }, bad.c_str(), nullptr },
        // the first error ends the program: the second target is not seen
        { { "--mac", "00:11:22:33:44", "--device", "/dev/sg1" },
          bad.c_str(),
          nullptr },
        // a required argument is the next word, whatever it looks like
        { { "--mac", "--login", "super" }, bad.c_str(), nullptr },
        // a line break would reach the device as a parameter of its own:
        // refused in every value, where it occurs
        { { "--mac", k_mac, "--login", "super", "--pw", "tovu\nip=6.6.6.6" },
          "Line break in --pw.\n", nullptr },
        { { "--mac", k_mac, "--login", "super\r", "--pw", "tovu" },
          "Line break in --login.\n", nullptr },
        { { "--pw-new", "abcd\r\nsupw=x", "--mac", k_mac },
          "Line break in --pw-new.\n", nullptr },
        { { "--mac", k_mac, "--ipacp", "none\n" }, "Line break in --ipacp.\n", nullptr },
        { { "--mac", k_mac, "--ip", "10.0.0.1\rnm=0.0.0.0" },
          "Line break in --ip.\n", nullptr },
        { { "--mac", k_mac, "--netmask", "\n" }, "Line break in --netmask.\n", nullptr },
        { { "--mac", k_mac, "--gate=10.0.0.1\n" }, "Line break in --gateway.\n", nullptr },
        { { "--ip", "\n", "--mac", "00:11:22:33:44" },
          "Line break in --ip.\n", nullptr },
        { { "--mac", k_mac, "--bogus" },
          nullptr,
          "unrecognized option '--bogus'" },
        { { "--bogus", "--mac", k_mac },
          nullptr,
          "unrecognized option '--bogus'" },
        { { "--mac", k_mac, "--login", "super", "--pw", "tovu", "--gatewayx",
            "1" },
          nullptr,
          "unrecognized option '--gatewayx" },
        { { "--macs", k_mac }, nullptr, "unrecognized option '--macs" },
        { { "-m", k_mac }, nullptr, "invalid option -- 'm'" },
        { { "--mac" }, nullptr, "option '--mac' requires an argument" },
        { { "--mac", k_mac, "--login" },
          nullptr,
          "option '--login' requires an argument" },
        { { "--mac", k_mac, "--pw-new" },
          nullptr,
          "option '--pw-new' requires an argument" },
    };
    for (const ErrorRow &row : rows) {
        std::string label;
        for (const std::string &a : row.args)
            label += "[" + a + "] ";
        RunResult r = tool(row.args);
        EXPECT_EQ(0, r.exit_code) << label;
        EXPECT_EQ("", r.out) << label;
        if (row.err) {
            EXPECT_EQ(row.err, r.err) << label;
        } else {
            EXPECT_NE(std::string::npos, r.err.find(row.diagnostic))
                << label << r.err;
            // one line of the platform's, nothing of ours after it
            EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n'))
                << label << r.err;
        }
    }
    EXPECT_TRUE(s.received().empty()) << qdtest::read_file(s.log_path());
}

// With an option for scripts every value is held to its row's check, as a
// batch's cells are: a usage error (status 2) naming the option, a
// secret not shown, nothing sent.
TEST_F(CliTest, ScriptOptionsHoldValuesToTheRowCheck)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});
    const struct {
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {{"--pw", "tovu\nip=6.6.6.6"}, "--pw holds a line break."},
        {{"--pw-new", "abcd\rsupw=x"}, "--pw-new holds a line break."},
        {{"--login", "super\n"}, "--login holds a line break."},
        {{"--ip", " 1.2.3.4"},
         "--ip \" 1.2.3.4\" is not an IPv4 address (four numbers 0 to 255,"
         " such as 10.1.0.9)."},
        {{"--gateway", "+1.2.3.4"},
         "--gateway \"+1.2.3.4\" is not an IPv4 address (four numbers 0 to"
         " 255, such as 10.1.0.9)."},
        {{"--ip", "010.001.000.009"},
         "--ip \"010.001.000.009\" is not an IPv4 address (four numbers 0 to"
         " 255, such as 10.1.0.9)."},
        {{"--netmask", "255.0.255.0"},
         "--netmask \"255.0.255.0\" is not a subnet mask (an IPv4 address"
         " whose ones come first, such as 255.255.255.0)."},
        {{"--ipacp", "sometimes"}, "--ipacp \"sometimes\" is not none, dhcp or bootp."},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = {"--mac", k_mac, "--json", "--login", "super",
                                         "--pw", "tovu"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunResult r = tool(args);
        SCOPED_TRACE(row.message);
        EXPECT_EQ(2, r.exit_code);
        std::string quoted;
        for (const char *c = row.message; *c; c++)
            quoted += *c == '"' ? std::string("\\\"") : std::string(1, *c);
        EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"usage\",\"message\":\"" +
                             quoted + "\"}\n");
        EXPECT_EQ(r.err, std::string(row.message) + "\n");
        // another option for scripts without --json: the same line alone
        args[2] = "--broadcast";
        r = tool(args);
        EXPECT_EQ(2, r.exit_code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(row.message) + "\n");
    }
    EXPECT_TRUE(s.received().empty()) << qdtest::read_file(s.log_path());
}

// With an option for scripts --mac reads as a batch row's mac cell: the
// whole text in one of the forms, else a usage error naming the forms;
// the nine options alone keep their lenient reading (AcceptedMacForms).
TEST_F(CliTest, ScriptOptionsReadTheMacStrictly)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});
    const char *refused[] = {
        "02:00:00:42:00:01:99", "00:11:22:45:00:01junk", "00:11-22:45-00:01",
        "+0:11:22:45:0:1", "00:0a:0B:c:0x1d:ff", " 00:11:22:45:00:01",
    };
    for (const char *mac : refused) {
        SCOPED_TRACE(mac);
        RunResult r = tool({"--mac", mac, "--broadcast", "--login", "super", "--pw", "tovu"});
        EXPECT_EQ(2, r.exit_code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Invalid MAC syntax: \"") + mac +
                             "\" (write it such as 02:00:00:42:00:01, 02-00-00-42-00-01,"
                             " 020000420001 or 0200.0042.0001).\n");
    }
    EXPECT_TRUE(s.received().empty()) << qdtest::read_file(s.log_path());
    // the forms themselves are taken
    for (const char *mac : {"00:11:22:45:00:01", "0-11-22-45-0-1", "001122450001",
                            "0011.2245.0001"}) {
        SCOPED_TRACE(mac);
        RunResult r = tool({"--mac", mac, "--broadcast", "--login", "super", "--pw", "tovu"});
        EXPECT_EQ(0, r.exit_code) << r.err;
    }
    EXPECT_EQ(s.received().size(), 4u);
}

// Without any option the window module is loaded from the executable's
// directory.  A copy of the program without the module beside it says so
// in one line, sends nothing and ends with status 0; stray words are no
// options and lead there too, and so does a lone "--" (the end of the
// options, itself none).
TEST_F(CliTest, NoOptionWithoutWindowModule)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});
    std::string copy = dir_.file("device-setup");
    std::filesystem::copy_file(qdtest::bin_path("device-setup"), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    for (std::vector<std::string> argv :
         {std::vector<std::string>{copy}, std::vector<std::string>{copy, "foo", "bar"},
          std::vector<std::string>{copy, "--"}}) {
        RunResult r = qdtest::run_program(argv, {"DISPLAY"});
        EXPECT_EQ(0, r.exit_code) << argv.back();
        EXPECT_EQ("", r.out) << argv.back();
        EXPECT_EQ(0u, r.err.find("Cannot start the graphical mode: ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(dir_.file("device-setup-gui.so")))
            << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
    EXPECT_TRUE(s.received().empty());
}

// Without any option the window runs: one scan at start, announced on
// standard output, nothing on standard error.  (The window itself is
// tested with its module; here only what the command line promises.)
TEST_F(CliTest, NoOptionRunsTheWindowAndScansOnce)
{
    if (!qdtest::Xvfb::available())
        GTEST_SKIP() << "no Xvfb";
    if (access(qdtest::bin_path("device-setup-gui.so").c_str(), F_OK) != 0)
        GTEST_SKIP() << "built without the window module";
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});

    qdtest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start(dir_.file("xvfb.log"))) << xvfb.error();

    std::string out_path = dir_.file("out"), err_path = dir_.file("err");
    qdtest::Child window(start_tool({}, {"DISPLAY=" + xvfb.display()}));
    ASSERT_TRUE(window.running());
    qdtest::wait_until(
        [&] {
            return qdtest::read_file(out_path).find('\n') != std::string::npos;
        },
        30);
    std::string maps =
        qdtest::read_file("/proc/" + std::to_string(window.pid()) + "/maps");

    EXPECT_EQ("Looking for devices ... done.\n", qdtest::read_file(out_path));
    EXPECT_EQ("", qdtest::read_file(err_path));
    EXPECT_NE(std::string::npos, maps.find("device-setup-gui.so"));
    auto rx = s.received();
    ASSERT_EQ(1u, rx.size());
    EXPECT_EQ("2", rx[0].field("code"));
    EXPECT_EQ(datagram_hex(k_broadcast_hex, 2, seq_of(rx[0]), ""),
              rx[0].field("hex"));
}

// ---- query ---------------------------------------------------------------

TEST_F(CliTest, QuerySendsCredentialsAndPrintsFourLines)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac +
                                        ",ipacp=dhcp,ip=192.168.7.9,nm=255.255.255.0,"
                                        "gw=192.168.7.1,supw=pa ss"});
    RunResult r = tool(query(k_mac, "pa ss"));
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(
        answer_lines("dhcp", "192.168.7.9", "255.255.255.0", "192.168.7.1"),
        r.out);

    auto rx = s.received();
    ASSERT_EQ(1u, rx.size());
    EXPECT_EQ(
        datagram_hex(k_mac_hex, 0, seq_of(rx[0]), "su=super\nsupw=pa ss\n"),
        rx[0].field("hex"));
    // from the tool's own port, to every device
    const std::string src = rx[0].field("src");
    EXPECT_EQ(":25832", src.substr(src.size() - 6)) << src;
}

// Each accepted spelling addresses the same device.
TEST_F(CliTest, AcceptedMacForms)
{
    DeviceSim &s = sim({"--device", "mac=00:0a:0b:0c:1d:ff"});
    const char *forms[] = {
        "00:0a:0B:c:0x1d:ff",       // case, short numbers, 0x prefix
        "00-0a:0b-0c:1d-ff",        // mixed separators
        "00:0a:0b:0c:1d:ffjunk",    // text after the sixth number
        "0:A:B:C:1D:FF",
    };
    for (const char *form : forms) {
        RunResult r = tool(query(form));
        EXPECT_EQ(0, r.exit_code) << form;
        EXPECT_EQ("", r.err) << form;
        EXPECT_EQ(k_default_lines,
                  r.out)
            << form;
    }
    auto rx = s.received();
    ASSERT_EQ(std::size(forms), rx.size());
    for (const SimLogEntry &e : rx) {
        EXPECT_EQ("00:0a:0b:0c:1d:ff", e.field("mac"));
        EXPECT_EQ(datagram_hex("000a0b0c1dff", 0, seq_of(e), "su=super\nsupw=tovu\n"),
                  e.field("hex"));
    }
}

// "--p" is --pw and "--i" is --ipacp (the first candidates), "--gate" is
// --gateway, "--ip" is exact; the option=value form works; the last --ip
// wins; any configuring option makes the request a setup.
TEST_F(CliTest, AbbreviationsAndLastOccurrenceWin)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});
    RunResult r = tool({"--ip", "10.5.5.5", "--p", "tovu", "--i", "dhcp",
                        "--gate=10.1.0.1", "--ip", "10.6.6.6", "--login", "super",
                        "--mac", k_mac});
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Device configured successfully.\n", r.err);
    auto rx = s.received();
    ASSERT_EQ(1u, rx.size());
    EXPECT_EQ(datagram_hex(k_mac_hex, 1, seq_of(rx[0]),
                           "ip=10.6.6.6\ngw=10.1.0.1\nsu=super\nipacp=dhcp\nsupw=tovu\n"),
              rx[0].field("hex"));

    // The change is there: the next query shows it.
    r = tool(query(k_mac));
    EXPECT_EQ(answer_lines("dhcp", "10.6.6.6", "255.255.0.0", "10.1.0.1"),
              r.out);
}

// A setup with every option: parameters in the table's bucket order,
// whatever the order on the command line; the new values and the new
// password are in force afterwards and the old password is refused.
TEST_F(CliTest, SetupWithAllOptionsThenQueryShowsTheChange)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});
    RunResult r = tool({"--pw-new", "fresh", "--ipacp", "bootp", "--mac", k_mac,
                        "--netmask", "255.255.255.0", "--gateway", "10.7.0.1",
                        "--pw", "tovu", "--ip", "10.7.0.9", "--login", "super"});
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Device configured successfully.\n", r.err);
    auto rx = s.received();
    ASSERT_EQ(1u, rx.size());
    EXPECT_EQ(datagram_hex(k_mac_hex, 1, seq_of(rx[0]),
                           "ip=10.7.0.9\nnm=255.255.255.0\ngw=10.7.0.1\nsu=super\n"
                           "supwnew=fresh\nipacp=bootp\nsupw=tovu\n"),
              rx[0].field("hex"));

    r = tool(query(k_mac, "fresh"));
    EXPECT_EQ("", r.err);
    EXPECT_EQ(answer_lines("bootp", "10.7.0.9", "255.255.255.0", "10.7.0.1"),
              r.out);

    r = tool(query(k_mac, "tovu"));
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Authentication failed.\n", r.err);

    // A value the device refuses: its error, and nothing changes.
    r = tool({ "--mac", k_mac, "--login", "super", "--pw", "fresh", "--ip",
               "10.7.0.300" });
    EXPECT_EQ("", r.out);
    EXPECT_EQ("An parameter error occurred.\n", r.err);
    r = tool(query(k_mac, "fresh"));
    EXPECT_NE(std::string::npos, r.out.find("IP address: 10.7.0.9\n")) << r.out;

    // Every request had its own sequence number.
    rx = s.received();
    ASSERT_EQ(5u, rx.size());
    for (size_t i = 1; i < rx.size(); i++)
        EXPECT_NE(rx[i - 1].field("seq"), rx[i].field("seq"));
}

// Each configuring option alone, even with an empty value, makes a setup
// (code 1) and travels as "key=" (which the device reads as not given).
TEST_F(CliTest, EachConfiguringOptionMakesASetup)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});
    const struct {
        const char *option;
        const char *text;
        const char *err;
    } rows[] = {
        {"--ipacp", "su=super\nipacp=\nsupw=tovu\n", "Device configured successfully.\n"},
        {"--ip", "ip=\nsu=super\nsupw=tovu\n", "Device configured successfully.\n"},
        {"--netmask", "nm=\nsu=super\nsupw=tovu\n", "Device configured successfully.\n"},
        {"--gateway", "gw=\nsu=super\nsupw=tovu\n", "Device configured successfully.\n"},
        {"--pw-new", "su=super\nsupwnew=\nsupw=tovu\n", "Device configured successfully.\n"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = query(k_mac);
        args.push_back(row.option);
        args.push_back("");
        RunResult r = tool(args);
        EXPECT_EQ(0, r.exit_code) << row.option;
        EXPECT_EQ("", r.out) << row.option;
        EXPECT_EQ(row.err, r.err) << row.option;
    }
    auto rx = s.received();
    ASSERT_EQ(std::size(rows), rx.size());
    for (size_t i = 0; i < rx.size(); i++)
        EXPECT_EQ(datagram_hex(k_mac_hex, 1, seq_of(rx[i]), rows[i].text),
                  rx[i].field("hex"))
            << rows[i].option;
}

// The four lines print what the device sent; a missing key is "<not set>";
// the device type is not printed.
TEST_F(CliTest, ResultLinesAndNotSet)
{
    sim({"--device", "mac=00:11:22:45:00:01,omit=ip:gw",
         "--device", "mac=00:11:22:45:00:02,ipacp=DHCP,omit=nm:bn",
         "--device", "mac=00:11:22:45:00:03,omit=ipacp:ip:nm:gw:bn"});
    const struct {
        const char *mac;
        std::string out;
    } rows[] = {
        { "00:11:22:45:00:01",
          answer_lines("none", "<not set>", "255.255.0.0", "<not set>") },
        { "00:11:22:45:00:02",
          answer_lines("DHCP", "10.1.0.2", "<not set>", "10.1.0.254") },
        { "00:11:22:45:00:03",
          answer_lines("<not set>", "<not set>", "<not set>", "<not set>") },
    };
    for (const auto &row : rows) {
        RunResult r = tool(query(row.mac));
        EXPECT_EQ(0, r.exit_code) << row.mac;
        EXPECT_EQ("", r.err) << row.mac;
        EXPECT_EQ(row.out, r.out) << row.mac;
    }
}

// Values a device sends to take over the terminal (clear the screen, write
// the clipboard, rewrite the line, a raw C1 introducer) are printed with
// those bytes escaped; the rest of each line is as the device sent it.
TEST_F(CliTest, TerminalControlsInAnswersAreEscaped)
{
    sim({"--device", std::string("mac=") + k_mac +
                         ",ipacp=\x1b]52;c;aGk=\x07,ip=\x1b[2J10.1.0.1"
                         ",nm=255.255.0.0\rGateway: 6.6.6.6,gw=\x9b" "2J\xc3\xa4"});
    RunResult r = tool(query(k_mac));
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("IP auto configuration: \\x1b]52;c;aGk=\\x07\n"
              "IP address: \\x1b[2J10.1.0.1\n"
              "Subnet mask: 255.255.0.0\\x0dGateway: 6.6.6.6\n"
              "Gateway: \\x9b2J\xc3\xa4\n",
              r.out);
}

// Whoever chose the bytes - a device, a file, the command line - what goes
// to a terminal comes out with C0 and C1 controls (raw or UTF-8), bytes
// outside UTF-8 and the backslash escaped: the --scan lines, --verify's
// differences, and the error messages that quote outside text.
TEST_F(CliTest, OutsideTextIsEscapedOnEveryOutput)
{
    sim({"--device", std::string("mac=") + k_mac +
                         ",bn=Kx\x9b" "2J\xc2\x9b\\\xff,keep=ip,ip=10.1.0.1\xc2\x9b"});
    RunResult r = tool({"--scan"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(0u, r.out.find(std::string(k_mac) + "\t")) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("\tKx\\x9b2J\\xc2\\x9b\\x5c\\xff\n")) << r.out;

    r = tool({"--mac", k_mac, "--login", "super", "--pw", "tovu", "--ip",
              "10.9.9.9", "--verify"});
    EXPECT_EQ(9, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("Mismatch: ip: sent 10.9.9.9, the device reports"
                         " 10.1.0.1\\xc2\\x9b.\n")) << r.err;

    std::string rows = dir_.file("rows.csv");
    FILE *f = fopen(rows.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("m\x9b" "c,ip\n", f);
    fclose(f);
    const std::string missing = dir_.file("r\x1b[2J");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--scan", "--interface", "e\x9b\x1b]0;x"},
         "Unknown interface: e\\x9b\\x1b]0;x\n"},
        {{"--scan", "--timeout", "\x1b[2J\\"},
         "Invalid value \"\\x1b[2J\\x5c\" for --timeout.\n"},
        {{"--mac", k_mac, "--pw-file", "/nonexistent/\x1b]0;t\x07"},
         "Cannot read the password file /nonexistent/\\x1b]0;t\\x07: No such"
         " file or directory\n"},
        {{"--batch", rows},
         rows + ": line 1: unknown column \"m\\x9bc\" (the columns are mac,"
                " device, login, pw, pw-new, ipacp, ip, netmask, gateway; for a"
                " name or comment: name, label, comment, description, note or"
                " notes)\n"},
        {{"--batch", missing},
         "Cannot read " + dir_.path() + "/r\\x1b[2J: No such file or"
         " directory\n"},
    };
    for (const auto &c : cases) {
        r = tool(c.args);
        EXPECT_EQ(2, r.exit_code) << c.err;
        EXPECT_EQ(c.err, r.err);
    }
}

// An answer with code c shows error number base + c - 1; codes outside the
// four registered ones read "Unknown Error".  Status 0 all the same.
TEST_F(CliTest, ErrorCodesOfTheAnswer)
{
    const struct {
        int code;
        const char *err;
    } rows[] = {
        {1, "An unknown error occurred.\n"},
        {2, "Permission denied.\n"},
        {3, "Authentication failed.\n"},
        {4, "An parameter error occurred.\n"},
        {5, "Unknown Error\n"},
        {255, "Unknown Error\n"},
    };
    std::vector<std::string> args;
    for (size_t i = 0; i < std::size(rows); i++) {
        args.push_back("--device");
        args.push_back("mac=00:11:22:45:01:0" + std::to_string(i) +
                       ",code=" + std::to_string(rows[i].code));
    }
    sim(args);
    for (size_t i = 0; i < std::size(rows); i++) {
        std::string mac = "00:11:22:45:01:0" + std::to_string(i);
        for (int setup = 0; setup < 2; setup++) {
            std::vector<std::string> a = query(mac);
            if (setup) {
                a.push_back("--ip");
                a.push_back("10.0.0.1");
            }
            RunResult r = tool(a);
            EXPECT_EQ(0, r.exit_code) << rows[i].code;
            EXPECT_EQ("", r.out) << rows[i].code;
            EXPECT_EQ(rows[i].err, r.err) << rows[i].code;
        }
    }
}

// A refused password, for scripts, says where the factory passwords are
// (the window's device information, the manual page's table): a line of
// its own in text, "hint" in JSON; the message, the word and the status
// stay.  The nine options
// alone keep the one plain line (ErrorCodesOfTheAnswer).
TEST_F(CliTest, RefusedPasswordForScriptsNamesTheFactoryPasswords)
{
    sim({"--device", "mac=fe:00:00:45:00:01,bn=KX-8,supw=7352kz"});
    const std::string hint =
        "A device whose password was never changed takes its family's default"
        " password: see the device information window (Help beside the"
        " password in the window) or FACTORY PASSWORDS in device-setup(1).";
    RunResult r = tool({"--mac", "fe:00:00:45:00:01", "--login", "super", "--pw",
                        "tovu", "--timeout", "5"});
    EXPECT_EQ(4, r.exit_code) << r.err;
    EXPECT_EQ("Authentication failed. (device code 3)\n" + hint + "\n", r.err);
    r = tool({"--mac", "fe:00:00:45:00:01", "--login", "super", "--pw", "tovu",
              "--json"});
    EXPECT_EQ(4, r.exit_code) << r.err;
    json o = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(o.is_object()) << r.out;
    EXPECT_EQ("auth_failed", o.value("error", ""));
    EXPECT_EQ("Authentication failed.", o.value("message", ""));
    EXPECT_EQ(hint, o.value("hint", ""));
    r = tool({"--mac", "fe:00:00:45:00:01", "--login", "super", "--pw", "tovu"});
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("Authentication failed.\n", r.err);
}

// An answer to another request (a foreign sequence number) is dropped and
// the tool keeps waiting for its own; a device answering twice prints once.
TEST_F(CliTest, ForeignSequenceNumberIsDropped)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac + ",foreignseq",
                        "--device", "mac=00:11:22:45:00:02,twice,version=0"});
    RunResult r = tool(query(k_mac));
    EXPECT_EQ("", r.err);
    EXPECT_EQ(k_default_lines, r.out);
    // the log line of the last answer may follow the tool's exit
    EXPECT_TRUE(s.wait_for("tx", 2));
    auto tx = s.sent();
    ASSERT_EQ(2u, tx.size());
    EXPECT_EQ("foreign", tx[0].field("kind"));
    EXPECT_EQ("1", tx[0].field("code"));
    EXPECT_EQ("answer", tx[1].field("kind"));

    r = tool(query("00:11:22:45:00:02"));
    EXPECT_EQ("", r.err);
    EXPECT_EQ(answer_lines("none", "10.1.0.2", "255.255.0.0", "10.1.0.254"),
              r.out);
}

// A device that sends a broken answer first and the right one a little
// later (two simulators playing the same device): the broken one is passed
// over and the right one printed.
TEST_F(CliTest, BrokenDatagramIsPassedOver)
{
    for (const char *fault : {"malformed", "version=2"}) {
        TempDir dir;
        DeviceSim broken(
            dir, { "--device", std::string("mac=") + k_mac + "," + fault },
            "broken");
        DeviceSim late(
            dir, { "--device", std::string("mac=") + k_mac + ",delay=300" },
            "late");
        ASSERT_TRUE(broken.start()) << broken.error();
        ASSERT_TRUE(late.start()) << late.error();
        RunResult r = tool(query(k_mac));
        EXPECT_EQ(0, r.exit_code) << fault;
        EXPECT_EQ("", r.err) << fault;
        EXPECT_EQ(k_default_lines, r.out) << fault;
        // the broken answer did go out (the device took the request)
        EXPECT_TRUE(broken.wait_for("tx", 1)) << fault;
    }
}

// No answer at all: the full 20-second wait, then the message; status 0.
// While it waits, the passwords are gone from the process's command line
// (they were sent all the same) and the window toolkit is not mapped.
TEST_F(CliTest, SilentDeviceHidesPasswordsAndWaitsTwentySeconds)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac + ",silent"});
    double start = qdtest::now_seconds();
    pid_t pid = start_tool({"--mac", k_mac, "--login", "super", "--pw=s3cretpw",
                            "--pw-new", "n3wsecret", "--ip", "10.0.0.9"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(s.wait_for("rx", 1));

    std::string proc = "/proc/" + std::to_string(pid);
    std::string cmdline = qdtest::read_file(proc + "/cmdline");
    std::string maps = qdtest::read_file(proc + "/maps");

    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    double waited = qdtest::now_seconds() - start;

    EXPECT_EQ(std::string::npos, cmdline.find("s3cretpw"));
    EXPECT_EQ(std::string::npos, cmdline.find("n3wsecret"));
    EXPECT_NE(std::string::npos,
              cmdline.find(std::string("--mac") + '\0' + k_mac));
    EXPECT_NE(std::string::npos, cmdline.find(std::string("10.0.0.9")));
    EXPECT_NE(std::string::npos, maps.find("device-setup")) << maps;
    EXPECT_EQ(std::string::npos, maps.find("fltk")) << maps;
    EXPECT_EQ(std::string::npos, maps.find("libX11")) << maps;
    EXPECT_EQ(std::string::npos, maps.find("device-setup-gui")) << maps;

    auto rx = s.received();
    ASSERT_EQ(1u, rx.size());
    EXPECT_EQ(datagram_hex(k_mac_hex, 1, seq_of(rx[0]),
                           "ip=10.0.0.9\nsu=super\nsupwnew=n3wsecret\nsupw=s3cretpw\n"),
              rx[0].field("hex"));

    expect_no_response(status, waited);
}

// Answers to other requests do not stretch the wait: with a foreign
// answer every second, the tool still gives up 20 seconds after sending.
TEST_F(CliTest, ForeignAnswersDoNotStretchTheWait)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac + ",silent"});
    double start = qdtest::now_seconds();
    pid_t pid = start_tool(query(k_mac));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(s.wait_for("rx", 1));
    const uint32_t foreign = seq_of(s.received().at(0)) + 1;

    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           qdtest::now_seconds() - start < 40) {
        // a valid answer (code 0) to another request, from the device
        send_to_tool(answer_bytes(k_mac_bytes, 0, foreign, "ip=10.6.6.6\n"));
        usleep(1000000);
    }
    double waited = qdtest::now_seconds() - start;
    ASSERT_EQ(pid, done);
    expect_no_response(status, waited);
    // and no later than the deadline with some room
    EXPECT_LT(waited, 23.0);
}

// What others on the network (or the system) do while the tool waits for
// its answer, which comes from the device 600 ms after the request.  None
// of it ends the wait or takes the answer's place: the device's own lines
// are printed.
TEST_F(CliTest, HostilePeersDoNotDecideTheAnswer)
{
    const uint8_t other_mac[6] = {0x00, 0x11, 0x22, 0x45, 0x00, 0x02};
    struct Attack {
        const char *name;
        // what the attacker does once the request is seen; seq is the
        // request's sequence number, pid the tool's
        std::function<void(uint32_t seq, pid_t pid)> act;
        // the one line logged about it on standard error, if any
        const char *logged;
    };
    const Attack attacks[] = {
        { "a stray one-byte datagram",
          [](uint32_t, pid_t) { send_to_tool("Q"); }, nullptr },
        { "datagrams that are no setup datagrams",
          [](uint32_t seq, pid_t) {
              std::string bad =
                  answer_bytes(k_mac_bytes, 0, seq, "ip=10.6.6.6\n");
              bad[3] = 'X';
              send_to_tool(bad);
              bad[3] = 'O';
              bad[4] = 2; // a version from the future
              send_to_tool(bad);
              send_to_tool(answer_bytes(k_mac_bytes, 0, seq, "=broken\n"));
              send_to_tool(std::string(12, 'Q'));
          },
          // the parameter text's parser says what it could not read
          "Parse error in line 1" },
        { "the right sequence number in another device's name",
          [other_mac](uint32_t seq, pid_t) {
              send_to_tool(answer_bytes(
                  other_mac, 0, seq,
                  "ipacp=none\nip=10.6.6.6\nnm=255.0.0.0\ngw=10.6.6.1\n"));
          },
          nullptr },
        { "stopped and continued while waiting",
          [](uint32_t, pid_t pid) {
              kill(pid, SIGSTOP);
              usleep(200000);
              kill(pid, SIGCONT);
          },
          nullptr },
    };
    DeviceSim &s =
        sim({ "--device", std::string("mac=") + k_mac + ",delay=600" });
    for (const Attack &attack : attacks) {
        SCOPED_TRACE(attack.name);
        size_t before = s.received().size();
        pid_t pid = start_tool(query(k_mac));
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(s.wait_for("rx", before + 1));
        attack.act(seq_of(s.received().at(before)), pid);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_EQ(k_default_lines, qdtest::read_file(dir_.file("out")));
        std::string err = qdtest::read_file(dir_.file("err"));
        if (attack.logged) {
            EXPECT_NE(std::string::npos, err.find(attack.logged)) << err;
            EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
        } else {
            EXPECT_EQ("", err);
        }
    }
}

// Sequence numbers do not follow the clock: two runs at the same moment
// (the wall clock frozen for both) still send different numbers.
TEST_F(CliTest, SequenceNumbersDoNotFollowTheClock)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});
    const std::vector<std::string> frozen = {"LD_PRELOAD=" +
                                             qdtest::bin_path("libfrozenclock.so")};
    for (int run = 0; run < 2; run++) {
        RunResult r = tool(query(k_mac), frozen);
        EXPECT_EQ(k_default_lines, r.out);
        EXPECT_EQ("", r.err);
    }
    auto rx = s.received();
    ASSERT_EQ(2u, rx.size());
    EXPECT_NE(rx[0].field("seq"), rx[1].field("seq"));
}

// The passwords are gone from the process list before the program does
// anything else: by its first socket() they are wiped, in every spelling
// getopt_long accepts, and the device still gets them.  A value that only
// looks like --pw (the login "--pw" here) is no password and stays.
TEST_F(CliTest, PasswordsAreWipedBeforeStartUp)
{
    DeviceSim &s =
        sim({ "--device", std::string("mac=") + k_mac + ",supw=s3cretpw" });
    const struct {
        std::vector<std::string> args;
        const char *login;
        bool setup;
    } rows[] = {
        {{"--login", "super", "--pw=s3cretpw"}, "super", false},
        {{"--login", "super", "--pw", "s3cretpw"}, "super", false},
        {{"--login", "super", "--p", "s3cretpw"}, "super", false},
        {{"--pw", "s3cretpw", "--login", "super", "--pw-n", "n3wsecret"}, "super", true},
        {{"--pw-new=n3wsecret", "--login=super", "--pw", "s3cretpw"}, "super", true},
        {{"stray", "--pw", "s3cretpw", "--login", "super", "--pw-new", "n3wsecret"},
         "super", true},
        {{"--login", "--pw", "--pw", "s3cretpw"}, "--pw", false},
        // an option without a value does not take the next word
        {{"--json", "--pw", "s3cretpw", "--login", "super"}, "super", false},
    };
    const std::string spy = dir_.file("cmdline");
    size_t sent = 0;
    for (const auto &row : rows) {
        std::string label;
        for (const std::string &a : row.args)
            label += "[" + a + "] ";
        std::vector<std::string> args = {"--mac", k_mac};
        args.insert(args.end(), row.args.begin(), row.args.end());
        unlink(spy.c_str());
        RunResult r = tool(args, {"LD_PRELOAD=" + qdtest::bin_path("libcmdlinespy.so"),
                                  "QD_CMDLINE_SPY=" + spy});
        std::string cmdline = qdtest::read_file(spy);
        EXPECT_NE(std::string::npos,
                  cmdline.find(std::string("--mac") + '\0' + k_mac))
            << label << cmdline;
        EXPECT_EQ(std::string::npos, cmdline.find("s3cretpw")) << label;
        EXPECT_EQ(std::string::npos, cmdline.find("n3wsecret")) << label;
        EXPECT_NE(std::string::npos, cmdline.find(std::string(row.login) + '\0'))
            << label;

        auto rx = s.received();
        ASSERT_EQ(++sent, rx.size()) << label;
        EXPECT_EQ(row.login, rx.back().param("su").value_or("<none>")) << label;
        EXPECT_EQ("s3cretpw", rx.back().param("supw").value_or("<none>")) << label;
        EXPECT_EQ(row.setup ? "n3wsecret" : "<none>",
                  rx.back().param("supwnew").value_or("<none>"))
            << label;
        EXPECT_EQ(row.setup ? "1" : "0", rx.back().field("code")) << label;
        if (std::string(row.login) == "super" && !row.setup && row.args[0] != "--json") {
            EXPECT_EQ(k_default_lines, r.out) << label;
        }
    }
}

// A descriptor 0, 1 or 2 that the program was started without is opened
// on /dev/null before anything else: the socket never takes its place
// (the answer would be written into it), and the run goes as usual.
TEST_F(CliTest, MissingStandardDescriptorsAreOpenedOnNull)
{
    sim({"--device", std::string("mac=") + k_mac + ",delay=1000"});
    for (int missing = 0; missing < 3; missing++) {
        SCOPED_TRACE(missing);
        int out = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int fds[3] = {in, out, err};
        fds[missing] = -1;
        pid_t pid = spawn_with(query(k_mac), fds);
        for (int fd : {in, out, err})
            close(fd);
        ASSERT_GT(pid, 0);
        // while it waits for the answer
        usleep(400000);
        std::error_code ec;
        auto target = std::filesystem::read_symlink(
            "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(missing), ec);
        EXPECT_EQ("/dev/null", target.string());
        EXPECT_EQ(0, wait_status(pid));
        if (missing != 1) {
            EXPECT_EQ(k_default_lines, qdtest::read_file(dir_.file("out")));
        }
        if (missing != 2) {
            EXPECT_EQ("", qdtest::read_file(dir_.file("err")));
        }
    }
}

// What the program had to say could not be written (a full disc): status
// 1, whichever stream it was.  Output that did get written keeps status 0.
TEST_F(CliTest, OutputThatFailedEndsWithStatusOne)
{
    sim({"--device", std::string("mac=") + k_mac});
    const std::vector<std::string> setup = {"--mac", k_mac, "--login", "super",
                                            "--pw", "tovu", "--ip", "10.1.0.1"};
    const std::vector<std::string> refused = {"--mac", k_mac, "--login", "super",
                                              "--pw", "wrong"};
    const struct {
        const char *name;
        std::vector<std::string> args;
        int full;       // the descriptor that goes to /dev/full
        int status;
    } rows[] = {
        {"query result on a full stdout", query(k_mac), 1, 1},
        {"setup message on a full stderr", setup, 2, 1},
        {"device error on a full stderr", refused, 2, 1},
        {"usage error on a full stderr", {"--login", "super"}, 2, 1},
        {"setup with a full stdout it does not use", setup, 1, 0},
        {"query with a full stderr it does not use", query(k_mac), 2, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        int fds[3] = {null_fd, null_fd, null_fd};
        fds[row.full] = full;
        pid_t pid = spawn_with(row.args, fds);
        close(null_fd);
        close(full);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(row.status, wait_status(pid));
    }
}

// Parameters too long for one datagram: nothing can be sent, so there is
// nothing to wait for - the message comes at once (well inside the
// 15 seconds given here, against a wait of 20 for a request that left).
TEST_F(CliTest, RequestTooLongForADatagramIsNotAwaited)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});
    RunResult r = tool({ "--mac", k_mac, "--login", std::string(1410, 'a'),
                         "--pw", "tovu" },
                       {}, 15);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.out);
    // the parameter text's own log line about the overflow, then ours
    const std::string tail =
        std::string("Not enough space in buffer of size 1416\n") +
        k_no_response;
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(tail, r.err.substr(r.err.size() - tail.size()));
    EXPECT_TRUE(s.received().empty());

    // Over USB the exchange refuses it before the write command.
    std::string log = dir_.file("sg.log");
    r = tool({"--device", "/dev/sg1", "--login", std::string(1410, 'a'), "--pw", "tovu"},
             qdtest::sg_shim_env("/dev/sg1=", log), 15);
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(tail, r.err.substr(r.err.size() - tail.size()));
    // only the INQUIRY that asks the node what it is
    auto ioctls = qdtest::select(qdtest::read_sim_log(log), "sg", "ioctl");
    ASSERT_EQ(1u, ioctls.size());
    EXPECT_EQ("12:00:00:00:60:00", ioctls[0].field("cdb"));
}

// The tool's port is taken: start-up fails, the log says why, status 1.
TEST_F(CliTest, InitialisationFailureWhenThePortIsTaken)
{
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(25832);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));

    for (std::vector<std::string> args :
         {query(k_mac), std::vector<std::string>{"--bogus"}}) {
        RunResult r = tool(args);
        EXPECT_EQ(1, r.exit_code);
        EXPECT_EQ("", r.out);
        // the library's line, then the program's, nothing else
        size_t bind_line = r.err.find("bind() failed: Address already in use");
        size_t init_line = r.err.find("qd_setup_proto_init() failed.");
        EXPECT_NE(std::string::npos, bind_line) << r.err;
        EXPECT_NE(std::string::npos, init_line) << r.err;
        EXPECT_LT(bind_line, init_line) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("[ERR]:")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("[setup.cpp:")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("unrecognized")) << r.err;
        // nothing but the log: the line for scripts is theirs alone
        EXPECT_EQ(std::string::npos, r.err.find("UDP port")) << r.err;
        EXPECT_EQ(r.err.size(), r.err.find('\n', init_line) + 1) << r.err;
    }
    close(fd);
    EXPECT_TRUE(s.received().empty());
}

// No memory for the parameter table (calloc of its 19 buckets and end
// slot): start-up fails with the log line and status 1, before any option
// is read.  No memory for the target record (calloc of one SetupTarget):
// "Out of memory.", status 0.  Nothing is sent either way.
TEST_F(CliTest, OutOfMemoryAtStartAndForTheTarget)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator comes first";
#endif
    DeviceSim &s = sim({"--device", std::string("mac=") + k_mac});
    const std::string target = "1 " + std::to_string(sizeof(SetupTarget));
    const std::string no_target = "calloc(1, " + std::to_string(sizeof(SetupTarget))
                                  + ") fails\nOut of memory.\n";
    const struct {
        std::string calloc;
        std::vector<std::string> args;
        int status;
        const char *err;    // exact standard error, or
        const char *line;   // the log line's message
    } rows[] = {
        { "20 8", query(k_mac), 1, nullptr, "qd_hash_create() failed." },
        { "20 8", { "--bogus" }, 1, nullptr, "qd_hash_create() failed." },
        { target, { "--mac", k_mac }, 0, no_target.c_str(), nullptr },
        { target,
          { "--device", "/dev/sg1", "--login", "super" },
          0,
          no_target.c_str(),
          nullptr },
    };
    for (const auto &row : rows) {
        RunResult r = tool(
            row.args, { "LD_PRELOAD=" + qdtest::bin_path("libqdallocfault.so"),
                        std::string("QD_ALLOC_FAULT=calloc ") + row.calloc });
        EXPECT_EQ(row.status, r.exit_code) << row.calloc;
        EXPECT_EQ("", r.out) << row.calloc;
        if (row.err) {
            EXPECT_EQ(row.err, r.err) << row.calloc;
            continue;
        }
        // the shim's note, then one log line of the program's
        EXPECT_EQ(0u, r.err.find("calloc(20, 8) fails\n")) << r.err;
        EXPECT_EQ(2, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("[ERR]:[setup]:[setup.cpp:")) << r.err;
        // standard error is a file here: no colour sequences
        EXPECT_NE(std::string::npos, r.err.find(std::string(row.line) + "\n"))
            << r.err;
        EXPECT_EQ(std::string::npos, r.err.find('\x1b')) << r.err;
    }
    EXPECT_TRUE(s.received().empty());
}

// ---- USB ---------------------------------------------------------------------

class CliUsbTest : public CliTest {
protected:
    std::vector<std::string> shim(const std::string &nodes)
    {
        return qdtest::sg_shim_env(nodes, log_path());
    }
    std::string log_path() const { return dir_.file("sg.log"); }
    std::vector<SimLogEntry> log() const { return qdtest::read_sim_log(log_path()); }
};

TEST_F(CliUsbTest, QueryThroughTheNode)
{
    RunResult r = tool({"--device", "/dev/sg7", "--login", "super", "--pw", "tovu"},
                       shim("/dev/sg7=ip=10.3.0.5,gw=10.3.0.1,ipacp=bootp"));
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(answer_lines("bootp", "10.3.0.5", "255.255.0.0", "10.3.0.1"),
              r.out);

    auto entries = log();
    auto opens = qdtest::select(entries, "sg", "open");
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ("/dev/sg7", opens[0].field("path"));
    // for reading and writing, and not handed on to a child process: the
    // same open as a batch row's
    EXPECT_EQ("0x80002", opens[0].field("flags"));  // O_RDWR | O_CLOEXEC
    EXPECT_EQ(1u, qdtest::select(entries, "sg", "close").size());

    // first the node is asked what it is, then the exchange
    auto ioctls = qdtest::select(entries, "sg", "ioctl");
    ASSERT_EQ(3u, ioctls.size());
    EXPECT_EQ("12:00:00:00:60:00", ioctls[0].field("cdb"));
    EXPECT_EQ("-3", ioctls[0].field("dir"));
    EXPECT_EQ("96", ioctls[0].field("dxfer_len"));
    const SimLogEntry &w = ioctls[1], &rd = ioctls[2];
    EXPECT_EQ("c0:00:00:00:00:00", w.field("cdb"));
    EXPECT_EQ("S", w.field("iface"));
    EXPECT_EQ("-2", w.field("dir"));
    EXPECT_EQ("6", w.field("cmd_len"));
    EXPECT_EQ("32", w.field("mx_sb_len"));
    EXPECT_EQ("2000", w.field("timeout"));
    EXPECT_EQ("c1:00:00:00:00:00", rd.field("cdb"));
    EXPECT_EQ("-3", rd.field("dir"));
    EXPECT_EQ("1432", rd.field("dxfer_len"));
    EXPECT_EQ("32", rd.field("mx_sb_len"));
    EXPECT_EQ("2000", rd.field("timeout"));

    // USB requests carry the broadcast MAC address.
    auto rx = qdtest::select(entries, "rx");
    ASSERT_EQ(1u, rx.size());
    std::string expected = datagram_hex(k_broadcast_hex, 0, seq_of(rx[0]),
                                        "su=super\nsupw=tovu\n");
    EXPECT_EQ(expected, rx[0].field("hex"));
    EXPECT_EQ(std::to_string(expected.size() / 2), w.field("dxfer_len"));
}

TEST_F(CliUsbTest, SetupThroughTheNode)
{
    RunResult r = tool({"--device", "/dev/sg3", "--login", "super", "--pw", "tovu",
                        "--netmask", "255.0.0.0", "--pw-new", "next"},
                       shim("/dev/sg3=bn=Kestrel"));
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Device configured successfully.\n", r.err);
    auto rx = qdtest::select(log(), "rx");
    ASSERT_EQ(1u, rx.size());
    EXPECT_EQ(datagram_hex(k_broadcast_hex, 1, seq_of(rx[0]),
                           "nm=255.0.0.0\nsu=super\nsupwnew=next\nsupw=tovu\n"),
              rx[0].field("hex"));
}

// A device that answers with an error, one whose answer is no setup
// datagram, and one whose reads fail: each ends after its first read.
TEST_F(CliUsbTest, ErrorAnswersAndBrokenReads)
{
    const struct {
        const char *device;
        const char *err;
    } rows[] = {
        {"code=2", "Permission denied.\n"},
        {"supw=other", "Authentication failed.\n"},
        {"code=7", "Unknown Error\n"},
        {"malformed", k_no_response},
        {"ioerr", k_no_response},
    };
    for (const auto &row : rows) {
        unlink(log_path().c_str());
        RunResult r = tool({"--device", "/dev/sg1", "--login", "super", "--pw", "tovu"},
                           shim(std::string("/dev/sg1=") + row.device));
        EXPECT_EQ(0, r.exit_code) << row.device;
        EXPECT_EQ("", r.out) << row.device;
        EXPECT_EQ(row.err, r.err) << row.device;
        auto ioctls = qdtest::select(log(), "sg", "ioctl");
        EXPECT_EQ(3u, ioctls.size()) << row.device;   // INQUIRY, write, read
        EXPECT_EQ(1u, qdtest::select(log(), "sg", "close").size()) << row.device;
    }
}

// A silent node: ten read commands, then the message.
TEST_F(CliUsbTest, SilentNodeGetsTenReads)
{
    RunResult r = tool({"--device", "/dev/sg2", "--login", "super", "--pw", "tovu"},
                       shim("/dev/sg2=silent"));
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(k_no_response, r.err);
    auto ioctls = qdtest::select(log(), "sg", "ioctl");
    ASSERT_EQ(12u, ioctls.size());
    EXPECT_EQ("12:00:00:00:60:00", ioctls[0].field("cdb"));
    EXPECT_EQ("c0:00:00:00:00:00", ioctls[1].field("cdb"));
    for (size_t i = 2; i < ioctls.size(); i++) {
        EXPECT_EQ("c1:00:00:00:00:00", ioctls[i].field("cdb"));
        EXPECT_EQ("1432", ioctls[i].field("resid"));   // nothing moved
    }
    EXPECT_EQ(1u, qdtest::select(log(), "sg", "close").size());
}

// One read attempt per 2 s of the answer wait, at least one, for a single
// --device and for a batch row alike: a row used to make ten whatever its
// --timeout.
TEST_F(CliUsbTest, SilentNodeReadsFollowTheTimeout)
{
    std::string rows = dir_.file("rows.csv");
    {
        FILE *f = fopen(rows.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("device,login,pw\n/dev/sg2,super,tovu\n", f);
        fclose(f);
    }
    const struct {
        const char *name;
        std::vector<std::string> args;
        size_t reads;
    } cases[] = {
        {"single, 4 s", {"--device", "/dev/sg2", "--login", "super", "--pw", "tovu",
                         "--timeout", "4"}, 2},
        {"batch, 4 s", {"--batch", rows, "--retries", "0", "--timeout", "4"}, 2},
        {"batch, 1.5 s: still one", {"--batch", rows, "--retries", "0",
                                     "--timeout", "1.5"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log_path().c_str());
        RunResult r = tool(c.args, shim("/dev/sg2=silent"));
        EXPECT_NE(0, r.exit_code) << r.err;
        size_t reads = 0;
        for (const SimLogEntry &e : qdtest::select(log(), "sg", "ioctl"))
            reads += e.field("cdb") == "c1:00:00:00:00:00";
        EXPECT_EQ(c.reads, reads);
    }
}

// --device names a node that is no setup device: it is asked with an
// INQUIRY only, nothing is written to it, and one line says why.
TEST_F(CliUsbTest, NodeThatIsNoSetupDeviceGetsNoWrite)
{
    const struct {
        const char *name;
        const char *node;
    } rows[] = {
        {"another model (a disc)", "/dev/sg5=model=Samsung SSD"},
        {"INQUIRY moves 36 of 96 bytes", "/dev/sg5=inqshort"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        unlink(log_path().c_str());
        RunResult r = tool({"--device", "/dev/sg5", "--login", "super", "--pw", "tovu",
                            "--ip", "10.0.0.1"},
                           shim(row.node));
        EXPECT_EQ(0, r.exit_code);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("/dev/sg5 is not a remote management device.\n", r.err);
        auto ioctls = qdtest::select(log(), "sg", "ioctl");
        ASSERT_EQ(1u, ioctls.size());
        EXPECT_EQ("12:00:00:00:60:00", ioctls[0].field("cdb"));
        EXPECT_TRUE(qdtest::select(log(), "rx").empty());
        EXPECT_EQ(1u, qdtest::select(log(), "sg", "close").size());
    }

    // Not an sg node at all: the INQUIRY itself fails.
    RunResult r = tool({"--device", "/dev/null", "--login", "super", "--pw", "tovu"});
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("/dev/null is not a remote management device.\n", r.err);
}

// A --batch row names the node: it is asked what it is before the vendor
// write too, as a single --device is.  The disc gets the INQUIRY alone;
// the setup device the INQUIRY and then its exchanges.
TEST_F(CliUsbTest, BatchRowsAskTheNodeBeforeWriting)
{
    std::string rows = dir_.file("rows.csv");
    {
        FILE *f = fopen(rows.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("device,login,pw,ip\n/dev/sg5,super,tovu,10.0.0.1\n"
              "/dev/sg7,super,tovu,10.3.0.9\n", f);
        fclose(f);
    }
    RunResult r = tool({"--batch", rows, "--json"},
                       shim("/dev/sg5=model=Samsung SSD;/dev/sg7=ip=10.3.0.5"));
    EXPECT_EQ(10, r.exit_code) << r.err;
    auto lines = qdtest::lines_of(r.out);
    ASSERT_EQ(3u, lines.size()) << r.out;
    EXPECT_NE(std::string::npos,
              lines[0].find("\"error\":\"not_setup_device\",\"message\":"
                            "\"/dev/sg5 is not a remote management device.\""))
        << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("\"result\":\"set\"")) << lines[1];
    // the node is named as a single --device's object names it
    EXPECT_NE(std::string::npos,
              lines[1].find("\"kind\":\"usb\",\"device\":\"/dev/sg7\""))
        << lines[1];

    std::vector<std::string> disc, device;
    for (const SimLogEntry &e : qdtest::select(log(), "sg", "ioctl"))
        (e.field("path") == "/dev/sg5" ? disc : device).push_back(e.field("cdb"));
    EXPECT_EQ(std::vector<std::string>{"12:00:00:00:60:00"}, disc);
    ASSERT_FALSE(device.empty());
    EXPECT_EQ("12:00:00:00:60:00", device[0]);
    EXPECT_NE(device.end(),
              std::find(device.begin(), device.end(), "c0:00:00:00:00:00"));
}

// A USB unit by the MAC on its label: the scan lists that MAC beside the
// node (a field after the four in text, "mac" in JSON), and --mac with an
// option for scripts, like a batch row, goes to the node whose unit
// answers with it.  The scan's own "USB: /dev/sgN" names the node too.
// The nine options alone keep to the network: no node is opened.
TEST_F(CliUsbTest, UnitIsFoundByTheMacItsAnswerCarries)
{
    const std::string nodes =
        "/dev/sg4=mac=fe:00:00:45:00:09,bn=KX-8,supw=7352kz,ip=10.3.0.4;"
        "/dev/sg6=mac=fe:00:00:42:00:06,ip=10.3.0.6";
    RunResult r = tool({"--scan"}, shim(nodes));
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("USB: /dev/sg4\t-\t-\tKX-8\tmac fe:00:00:45:00:09\n"
              "USB: /dev/sg6\t-\t-\tKestrel\tmac fe:00:00:42:00:06\n",
              r.out);
    r = tool({"--scan", "--json"}, shim(nodes));
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(0u, r.out.find(R"({"target":"USB: /dev/sg4","kind":"usb",)"
                             R"("device":"/dev/sg4","mac":"fe:00:00:45:00:09",)"
                             R"("type":"KX-8"})" "\n"))
        << r.out;

    // --mac for scripts, in a label's form too
    for (const char *mac : {"fe:00:00:45:00:09", "FE-00-00-45-00-09", "fe0000450009"}) {
        SCOPED_TRACE(mac);
        unlink(log_path().c_str());
        r = tool({"--mac", mac, "--login", "super", "--pw", "7352kz", "--json"},
                 shim(nodes));
        EXPECT_EQ(0, r.exit_code) << r.err;
        json o = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(o.is_object()) << r.out;
        EXPECT_EQ("USB: /dev/sg4", o.value("target", ""));
        EXPECT_EQ("/dev/sg4", o.value("device", ""));
        EXPECT_EQ("fe:00:00:45:00:09", o.value("mac", ""));
        EXPECT_EQ("10.3.0.4", o["config"].value("ip", ""));
        // the query went to sg4 alone, after each node's scan answer
        std::vector<std::string> queried;
        for (const SimLogEntry &e : qdtest::select(log(), "rx"))
            if (e.field("code") == "0")
                queried.push_back(e.field("src"));
        EXPECT_EQ(std::vector<std::string>{"sg:/dev/sg4"}, queried);
    }

    // The nine options alone: the network only, as ever (the whole
    // answer wait, 20 s).
    unlink(log_path().c_str());
    r = tool({"--mac", "fe:00:00:45:00:09", "--login", "super", "--pw", "7352kz"},
             shim(nodes));
    EXPECT_EQ(k_no_response, r.err);
    EXPECT_TRUE(qdtest::select(log(), "sg", "open").empty());

    // The scan's form of a node, for scripts; alone it is a path as given.
    r = tool({"--device", "USB: /dev/sg6", "--login", "super", "--pw", "tovu",
              "--json"},
             shim(nodes));
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(R"("device":"/dev/sg6")")) << r.out;
    r = tool({"--device", "USB: /dev/sg6", "--login", "super", "--pw", "tovu"},
             shim(nodes));
    EXPECT_EQ("Failed to open USB: /dev/sg6.\n", r.err);

    // A batch: one row by the unit's MAC, one by the scan's form of a node.
    std::string rows = dir_.file("rows.csv");
    {
        FILE *f = fopen(rows.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("mac,device,login,pw,ip\n"
              "FE:00:00:45:00:09,,super,7352kz,10.3.0.40\n"
              ",USB: /dev/sg6,super,tovu,10.3.0.60\n", f);
        fclose(f);
    }
    r = tool({"--batch", rows, "--json", "--timeout", "4"}, shim(nodes));
    EXPECT_EQ(0, r.exit_code) << r.err;
    auto lines = qdtest::lines_of(r.out);
    ASSERT_EQ(3u, lines.size()) << r.out;
    json by_mac = json::parse(lines[0], nullptr, false);
    json by_node = json::parse(lines[1], nullptr, false);
    EXPECT_EQ("fe:00:00:45:00:09", by_mac.value("target", "")) << lines[0];
    EXPECT_EQ("usb", by_mac.value("kind", "")) << lines[0];
    EXPECT_EQ("/dev/sg4", by_mac.value("device", "")) << lines[0];
    EXPECT_EQ("fe:00:00:45:00:09", by_mac.value("mac", "")) << lines[0];
    EXPECT_EQ("set", by_mac.value("result", "")) << lines[0];
    EXPECT_EQ("/dev/sg6", by_node.value("target", "")) << lines[1];
    EXPECT_EQ("/dev/sg6", by_node.value("device", "")) << lines[1];
    EXPECT_FALSE(by_node.contains("mac")) << lines[1];
    EXPECT_EQ("set", by_node.value("result", "")) << lines[1];

    // One unit named by two rows, by its MAC and by its node: refused
    // before anything is sent.
    {
        FILE *f = fopen(rows.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("mac,device,login,pw\n"
              ",/dev/sg4,super,7352kz\n"
              "fe:00:00:45:00:09,,super,7352kz\n", f);
        fclose(f);
    }
    chmod(rows.c_str(), 0600);
    unlink(log_path().c_str());
    r = tool({"--batch", rows}, shim(nodes));
    EXPECT_EQ(2, r.exit_code) << r.err;
    EXPECT_EQ(rows + ": line 3: fe:00:00:45:00:09 is the unit behind /dev/sg4,"
                     " which line 2 names too\n",
              r.err);
    for (const SimLogEntry &e : qdtest::select(log(), "rx"))
        EXPECT_EQ("2", e.field("code")) << e.line;   // the scan's asking alone
}

TEST_F(CliUsbTest, NodeThatCannotBeOpened)
{
    RunResult r = tool({"--device", "/dev/sg4", "--login", "super", "--pw", "tovu"},
                       shim("/dev/sg4=eacces"));
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Failed to open /dev/sg4.\n", r.err);
    EXPECT_TRUE(qdtest::select(log(), "sg", "ioctl").empty());

    // A path that does not exist at all, without the shim.
    std::string missing = dir_.file("no-such-sg");
    r = tool({"--device", missing, "--ip", "10.0.0.1"});
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Failed to open " + missing + ".\n", r.err);
}

// A node this user may not open: for scripts "permission denied" with
// its own word and status, the way to the permission named, never "not a
// setup device"; the single request and a batch row alike.  (The plain
// command keeps its line, above.)
TEST_F(CliUsbTest, NodeWithoutPermissionIsNamedForScripts)
{
    const std::vector<std::string> env = shim("/dev/sg4=eacces");
    RunResult r = tool({"--device", "/dev/sg4", "--login", "super", "--pw", "tovu",
                        "--json"}, env);
    EXPECT_EQ(18, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"error\":\"node_permission\"")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Permission denied: this user may not open"
                                            " /dev/sg4")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("not_setup_device")) << r.out;

    r = tool({"--device", "/dev/sg4", "--login", "super", "--pw", "tovu", "--timeout", "5"},
             env);
    EXPECT_EQ(18, r.exit_code) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Permission denied")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("udev rule")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Failed to open")) << r.err;

    std::string rows = dir_.file("denied.csv");
    {
        FILE *f = fopen(rows.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("device,login,pw\n/dev/sg4,super,tovu\n", f);
        fclose(f);
    }
    r = tool({"--batch", rows, "--json"}, env);
    EXPECT_EQ(10, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"error\":\"node_permission\"")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Permission denied")) << r.out;
    EXPECT_TRUE(qdtest::select(log(), "sg", "ioctl").empty());
}

// A real node file without read and write for the user: the group the
// file belongs to is named, with the command that joins it; the plain
// command keeps its one line.
TEST_F(CliUsbTest, NodeFileOfAGroupNamesTheGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    std::string node = dir_.file("sg9");
    FILE *f = fopen(node.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    ASSERT_EQ(0, chown(node.c_str(), 0, 0));
    ASSERT_EQ(0, chmod(node.c_str(), 0660));
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    const std::vector<std::string> nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                             "--clear-groups",
                                             qdtest::bin_path("device-setup"),
                                             "--device", node, "--login", "super",
                                             "--pw", "tovu"};
    std::vector<std::string> argv = nobody;
    argv.push_back("--json");
    RunResult r = qdtest::run_program(argv);
    EXPECT_EQ(18, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("The node belongs to group root: add the user"
                                            " to it (sudo usermod -aG root"))
        << r.out;
    r = qdtest::run_program(nobody);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("Failed to open " + node + ".\n", r.err);
}

// ---- two hosts ---------------------------------------------------------------

// The tool in this namespace, the device in another one behind a veth
// pair: the broadcast crosses the link, the answer comes back to the
// tool's address.
TEST_F(CliTest, QueryAcrossAVethPair)
{
    std::string ready = dir_.file("peer.ready"), log = dir_.file("peer.log");
    std::string script =
        "set -e; "
        "while ! ip link show vpeer >/dev/null 2>&1; do sleep 0.02; done; "
        "ip link set lo up; ip addr add 10.77.0.2/24 dev vpeer; "
        "ip link set vpeer up; ip route add default dev vpeer; "
        "exec " + qdtest::bin_path("device-sim") + " --log " + log +
        " --ready " + ready + " --device mac=" + k_mac + ",ip=10.77.0.2";
    qdtest::Child peer_process(qdtest::spawn_to_files(
        {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", script}, {},
        "/dev/null", "/dev/null"));
    ASSERT_TRUE(peer_process.running());
    const pid_t peer = peer_process.pid();

    // The peer's shell has unshared once it runs; retry until the link
    // lands in its namespace.
    std::string link = "ip link add vhost type veth peer name vpeer netns " +
                       std::to_string(peer) + " 2>/dev/null";
    std::error_code ec;
    auto own_ns = std::filesystem::read_symlink("/proc/self/ns/net", ec);
    std::string peer_ns_link = "/proc/" + std::to_string(peer) + "/ns/net";
    bool linked = false;
    for (int i = 0; i < 500 && !linked; i++) {
        auto peer_ns = std::filesystem::read_symlink(peer_ns_link, ec);
        if (!ec && peer_ns != own_ns)
            linked = system(link.c_str()) == 0;
        else
            usleep(10000);
    }
    ASSERT_TRUE(linked);
    ASSERT_EQ(0, system("ip addr add 10.77.0.1/24 dev vhost && ip link set vhost up && "
                        "ip route replace default dev vhost"));
    for (int i = 0; i < 500 && access(ready.c_str(), F_OK) != 0; i++)
        usleep(10000);
    ASSERT_EQ(0, access(ready.c_str(), F_OK));

    RunResult r = tool(query(k_mac));
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(answer_lines("none", "10.77.0.2", "255.255.0.0", "10.1.0.254"),
              r.out);
    // The query leaves from the card's own address, by broadcast or (with
    // the packet path) as a frame to the device alone; before the latter
    // a discovery without credentials asks where the device is.
    auto rx = qdtest::select(qdtest::read_sim_log(log), "rx");
    ASSERT_FALSE(rx.empty());
    EXPECT_EQ("10.77.0.1:25832", rx.back().field("src"));
    EXPECT_EQ("0", rx.back().field("code"));
    EXPECT_EQ(std::optional<std::string>("super"), rx.back().param("su"));
    ASSERT_LE(rx.size(), 2u);
    if (rx.size() == 2) {
        EXPECT_EQ("2", rx[0].field("code"));
        EXPECT_EQ(std::nullopt, rx[0].param("supw"));
    }
}

} // namespace
