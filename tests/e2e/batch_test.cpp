// --batch end to end: device-setup against device-sim playing a few
// devices (some silent, some refusing), each case in a network namespace
// of its own.  What the devices received is read back from the simulator's
// log; the results are read as JSON.

#include "support/device_sim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using qdtest::DeviceSim;
using qdtest::RunResult;
using qdtest::SimLogEntry;
using qdtest::TempDir;

// Generated device k of device-sim.
std::string mac_of(int k)
{
    char text[18];
    snprintf(text, sizeof text, "fe:00:00:42:%02x:%02x", k >> 8, k & 0xff);
    return text;
}

struct Output {
    RunResult run;
    std::map<std::string, json> rows;   // by target
    json summary;
    bool parsed = true;
};

class BatchTest : public ::testing::Test {
protected:
    DeviceSim &sim(std::vector<std::string> args)
    {
        sim_ = std::make_unique<DeviceSim>(dir_, std::move(args));
        EXPECT_TRUE(sim_->start()) << sim_->error();
        return *sim_;
    }

    // Writes a batch file with the given mode.
    std::string file(const std::string &name, const std::string &text,
                     mode_t mode = 0600)
    {
        std::string path = dir_.file(name);
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_TRUE(f);
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
        chmod(path.c_str(), mode);
        return path;
    }

    RunResult tool(const std::vector<std::string> &args, double timeout = 60)
    {
        std::vector<std::string> argv = {qdtest::bin_path("device-setup")};
        argv.insert(argv.end(), args.begin(), args.end());
        return qdtest::run_program(argv, {}, timeout);
    }

    // Runs with --json and reads every line of the output as JSON.
    Output batch(const std::vector<std::string> &args, double timeout = 60)
    {
        Output o;
        std::vector<std::string> all = args;
        all.push_back("--json");
        o.run = tool(all, timeout);
        std::istringstream lines(o.run.out);
        std::string line;
        while (std::getline(lines, line)) {
            json value = json::parse(line, nullptr, false);
            if (value.is_discarded()) {
                ADD_FAILURE() << "not JSON: " << line;
                o.parsed = false;
            } else if (value.contains("summary")) {
                o.summary = value["summary"];
            } else {
                o.rows[value.value("target", "")] = value;
            }
        }
        return o;
    }

    // The requests of one code the simulator received, by addressed MAC.
    std::map<std::string, std::vector<SimLogEntry>> received(int code)
    {
        std::map<std::string, std::vector<SimLogEntry>> by_mac;
        for (const SimLogEntry &e : sim_->received())
            if (e.field("code") == std::to_string(code))
                by_mac[e.field("mac")].push_back(e);
        return by_mac;
    }

    TempDir dir_;
    std::unique_ptr<DeviceSim> sim_;
};

json summary(int rows, int set, int unchanged, int would_change, int failed)
{
    return {{"rows", rows}, {"set", set}, {"unchanged", unchanged},
            {"would_change", would_change}, {"failed", failed}};
}

// A CSV file sets what differs, leaves alone what is right, and reports
// each device's refusal with its error word; every set row was verified
// by a query after the setup.  Run again, the same file changes nothing
// and sends no setup.
TEST_F(BatchTest, CsvSetsWhatDiffersAndASecondRunChangesNothing)
{
    // The --device one is device 1: the generated ones are 2 to 5.
    sim({"--count", "4", "--device", "mac=02:00:00:45:00:09,supw=other"});
    std::string rows = file(
        "rows.csv",
        "mac,ip,netmask,gateway\n"
        + mac_of(2) + ",10.2.0.1,255.255.255.0,10.2.0.254\n"
        + mac_of(3) + ",10.1.0.3,255.255.0.0,\n"       // as it is
        + mac_of(4) + ",10.2.0.4,,\n"
        + "02:00:00:45:00:09,10.2.0.9,,\n"             // other password
        + mac_of(5) + ",,,10.2.0.254\n");
    std::vector<std::string> args = {"--batch", rows, "--login", "super",
                                     "--pw", "tovu", "--timeout", "2"};

    Output first = batch(args);
    EXPECT_EQ(10, first.run.exit_code) << first.run.err;
    EXPECT_EQ(first.summary, summary(5, 3, 1, 0, 1));
    ASSERT_EQ(5u, first.rows.size()) << first.run.out;

    const json &set = first.rows[mac_of(2)];
    EXPECT_EQ(set["row"], 1);
    EXPECT_EQ(set["kind"], "network");
    EXPECT_EQ(set["mac"], mac_of(2));
    EXPECT_EQ(set["result"], "set");
    EXPECT_EQ(set["operation"], "setup");
    EXPECT_EQ(set["ok"], true);
    EXPECT_EQ(set["verified"], true);
    EXPECT_EQ(set["config"], json({{"ipacp", "none"}, {"ip", "10.2.0.1"},
                                   {"netmask", "255.255.255.0"},
                                   {"gateway", "10.2.0.254"}}));
    EXPECT_EQ(set["changes"]["ip"], json({{"from", "10.1.0.2"},
                                          {"to", "10.2.0.1"}}));
    EXPECT_EQ(set["changes"]["netmask"], json({{"from", "255.255.0.0"},
                                               {"to", "255.255.255.0"}}));

    EXPECT_EQ(first.rows[mac_of(3)]["result"], "unchanged");
    EXPECT_EQ(first.rows[mac_of(3)]["operation"], "query");
    EXPECT_FALSE(first.rows[mac_of(3)].contains("changes"));

    EXPECT_EQ(first.rows[mac_of(4)]["result"], "set");

    const json &refused = first.rows["02:00:00:45:00:09"];
    EXPECT_EQ(refused["error"], "auth_failed");
    EXPECT_EQ(refused["operation"], "query");
    EXPECT_EQ(refused["message"], "Authentication failed.");
    // where the factory passwords are: the window's table, the manual's
    EXPECT_NE(refused.value("hint", "").find("FACTORY PASSWORDS in device-setup(1)"),
              std::string::npos)
        << refused;
    EXPECT_FALSE(first.rows[mac_of(4)].contains("hint"));

    EXPECT_EQ(first.rows[mac_of(5)]["result"], "set");

    // One setup per row that needed one, each followed by a verifying
    // query; the unchanged device was only asked.
    auto setups = received(1);
    auto queries = received(0);
    EXPECT_EQ(setups.size(), 3u);
    EXPECT_EQ(setups[mac_of(2)].size(), 1u);
    EXPECT_EQ(setups[mac_of(4)].size(), 1u);
    EXPECT_EQ(setups[mac_of(5)].size(), 1u);
    EXPECT_EQ(setups.count(mac_of(3)), 0u);
    EXPECT_EQ(setups.count("02:00:00:45:00:09"), 0u);
    EXPECT_EQ(queries[mac_of(2)].size(), 2u);
    EXPECT_EQ(queries[mac_of(3)].size(), 1u);
    // The setup carries only the cells that hold a value.
    const SimLogEntry &fourth = setups[mac_of(5)][0];
    EXPECT_EQ(fourth.param("gw"), std::optional<std::string>("10.2.0.254"));
    EXPECT_EQ(fourth.param("ip"), std::nullopt);
    EXPECT_EQ(fourth.param("nm"), std::nullopt);
    EXPECT_EQ(fourth.param("su"), std::optional<std::string>("super"));

    // Again: what was done stays done; only the row the device refused
    // is tried once more.
    Output second = batch(args);
    EXPECT_EQ(10, second.run.exit_code);    // the refusal remains
    EXPECT_EQ(second.summary, summary(5, 0, 4, 0, 1));
    EXPECT_EQ(second.rows[mac_of(2)]["result"], "unchanged");
    EXPECT_EQ(second.rows[mac_of(5)]["result"], "unchanged");
    auto again = received(1);
    EXPECT_EQ(again[mac_of(2)].size(), 1u);
    EXPECT_EQ(again[mac_of(5)].size(), 1u);
    EXPECT_EQ(again[mac_of(4)].size(), 1u);
}

// A device that refuses with an error code of its own: the row fails with
// the code's error word and text, and the device's number, which tells
// one unknown error from another.
TEST_F(BatchTest, DeviceErrorCodesAreReported)
{
    const struct {
        std::string mac;
        int code;
        const char *error, *message;
    } cases[] = {
        {"02:00:00:42:00:0a", 2, "permission_denied", "Permission denied."},
        {"02:00:00:42:00:0b", 4, "parameter_error",
         "An parameter error occurred."},
        {"02:00:00:42:00:0c", 5, "unknown_error", "Unknown Error"},
    };
    std::vector<std::string> args;
    std::string text = "mac,login,pw\n";
    for (const auto &c : cases) {
        args.push_back("--device");
        args.push_back("mac=" + c.mac + ",code=" + std::to_string(c.code));
        text += c.mac + ",super,tovu\n";
    }
    sim(args);
    Output o = batch({"--batch", file("rows.csv", text)});
    EXPECT_EQ(10, o.run.exit_code) << o.run.err;
    for (const auto &c : cases) {
        const json &row = o.rows[c.mac];
        EXPECT_EQ(row["result"], "failed") << row.dump();
        EXPECT_EQ(row["error"], c.error) << row.dump();
        EXPECT_EQ(row["message"], c.message) << row.dump();
        EXPECT_EQ(row["code"], c.code) << row.dump();
    }
    RunResult table = tool({"--batch", dir_.file("rows.csv")});
    std::vector<std::string> lines = qdtest::lines_of(table.out);
    ASSERT_EQ(lines.size(), 5u) << table.out;
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(lines[i + 1], std::to_string(i + 1) + "     " + cases[i].mac
                                    + "        failed       "
                                    + cases[i].message + " (code "
                                    + std::to_string(cases[i].code) + ")");
}

// The table is the default output: a header, one line per row with what
// changed, in the rows' order although the first device is the slower
// one, and the summary.
TEST_F(BatchTest, TableOutput)
{
    // device 1 answers late, device 2 at once
    sim({"--device", "delay=400", "--count", "1"});
    std::string rows = file("rows.csv", "mac,login,pw,ip\n"
                                        + mac_of(1) + ",super,tovu,10.3.0.1\n"
                                        + mac_of(2) + ",super,tovu,\n");
    RunResult r = tool({"--batch", rows});
    EXPECT_EQ(0, r.exit_code) << r.err;
    std::vector<std::string> lines = qdtest::lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "ROW   TARGET                   RESULT       DETAILS");
    lines.erase(lines.begin());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "1     " + mac_of(1)
                             + "        set          ip 10.1.0.1 -> 10.3.0.1",
                         "2     " + mac_of(2) + "        unchanged    ",
                         "2 rows: 1 set, 1 unchanged, 0 would change, 0 failed",
                     }));

    r = tool({"--batch", file("one.csv", "mac,login,pw\n" + mac_of(2)
                                             + ",super,tovu\n")});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(qdtest::lines_of(r.out).back(),
              "1 row: 0 set, 1 unchanged, 0 would change, 0 failed");
}

// A file as a German spreadsheet saves it: semicolons, a name column.
// Its two typos are both reported in the first run, nothing sent; fixed,
// the dry run says how the file was read, and the name goes into the
// table and the JSON rows.
TEST_F(BatchTest, SemicolonFileWithANameColumn)
{
    sim({"--device", "mac=fe:00:00:45:00:01,supw=7352kz",
         "--device", "mac=fe:00:00:45:00:02,supw=7352kz"});
    const std::string typos = file(
        "halle.csv", "name;mac;login;pw;ip\r\n"
                     "Halle 1, Tor;FE:00:00:45:00:01;super;7352kz;10.1.0.300\r\n"
                     "Halle 2;FE:00:00:45:0002;super;7352kz;10.1.0.22\r\n");
    RunResult r = tool({"--batch", typos});
    EXPECT_EQ(2, r.exit_code);
    EXPECT_EQ("", r.out);
    std::vector<std::string> problems = qdtest::lines_of(r.err);
    ASSERT_EQ(2u, problems.size()) << r.err;
    EXPECT_EQ(typos + ": line 2: ip \"10.1.0.300\" is not an IPv4 address (four"
                      " numbers 0 to 255, such as 10.1.0.9)",
              problems[0]);
    EXPECT_EQ(0u, problems[1].find(typos + ": line 3: invalid MAC address"
                                           " \"FE:00:00:45:0002\" ("))
        << problems[1];
    Output o = batch({"--batch", typos});
    EXPECT_EQ(2, o.run.exit_code);
    EXPECT_TRUE(sim_->received().empty());
    json error = json::parse(o.run.out, nullptr, false);
    ASSERT_TRUE(error.is_object()) << o.run.out;
    EXPECT_EQ("usage", error.value("error", ""));
    ASSERT_EQ(2u, error["problems"].size()) << o.run.out;
    EXPECT_EQ(0u, error["problems"][1].get<std::string>().find("line 3: invalid MAC"));

    const std::string fixed = file(
        "fixed.csv", "name;mac;login;pw;ip\r\n"
                     "Halle 1, Tor;FE:00:00:45:00:01;super;7352kz;10.1.0.30\r\n"
                     "Halle 2;FE:00:00:45:00:02;super;7352kz;\r\n");
    o = batch({"--batch", fixed, "--dry-run"});
    EXPECT_EQ(11, o.run.exit_code) << o.run.err;
    EXPECT_NE(std::string::npos,
              o.run.err.find(fixed + ": CSV, columns separated by semicolons, 2 rows.\n"))
        << o.run.err;
    EXPECT_EQ("Halle 1, Tor", o.rows["fe:00:00:45:00:01"].value("name", ""));
    EXPECT_EQ("Halle 2", o.rows["fe:00:00:45:00:02"].value("name", ""));

    r = tool({"--batch", fixed});
    EXPECT_EQ(0, r.exit_code) << r.err;
    std::vector<std::string> lines = qdtest::lines_of(r.out);
    ASSERT_EQ(4u, lines.size()) << r.out;
    EXPECT_EQ("ROW   TARGET                   NAME         RESULT       DETAILS", lines[0]);
    EXPECT_EQ("1     fe:00:00:45:00:01        Halle 1, Tor set          ip 10.1.0.1 -> 10.1.0.30",
              lines[1]);
    EXPECT_EQ("2     fe:00:00:45:00:02        Halle 2      unchanged    ", lines[2]);
}

// JSON Lines in, a dry run: every row is queried, nothing is set, and each
// row says what would change.  The new password counts as a change but
// its value is never shown.
TEST_F(BatchTest, JsonLinesDryRunOnlyQueries)
{
    sim({"--count", "3"});
    std::string rows = file(
        "rows.jsonl",
        "{\"mac\":\"" + mac_of(1) + "\",\"login\":\"super\",\"pw\":\"tovu\","
        "\"ipacp\":\"dhcp\",\"ip\":\"10.9.9.9\"}\n"
        "{\"mac\":\"" + mac_of(2) + "\",\"login\":\"super\",\"pw\":\"tovu\","
        "\"pw-new\":\"n3w\"}\n"
        "{\"mac\":\"" + mac_of(3) + "\",\"login\":\"super\",\"pw\":\"tovu\","
        "\"gateway\":\"10.1.0.254\"}\n");
    Output o = batch({"--batch", rows, "--dry-run"});
    EXPECT_EQ(11, o.run.exit_code) << o.run.err;    // something would change
    EXPECT_EQ(o.summary, summary(3, 0, 1, 2, 0));
    // With dhcp the address is stored, not in effect: the mode changes,
    // and the address the device is to keep is sent with it.
    EXPECT_EQ(o.rows[mac_of(1)]["result"], "would_change");
    EXPECT_EQ(o.rows[mac_of(1)]["changes"]["ipacp"],
              json({{"from", "none"}, {"to", "dhcp"}}));
    EXPECT_EQ(o.rows[mac_of(1)]["changes"]["ip"]["to"], "10.9.9.9");
    EXPECT_EQ(o.rows[mac_of(2)]["changes"], json({{"pw-new", json::object()}}));
    EXPECT_EQ(o.run.out.find("n3w"), std::string::npos);
    EXPECT_EQ(o.rows[mac_of(3)]["result"], "unchanged");
    EXPECT_TRUE(received(1).empty());
    EXPECT_EQ(received(0).size(), 3u);

    // Status 11 only when nothing failed, and 0 when all is in order.
    const struct {
        std::string text;
        int status;
    } cases[] = {
        {"{\"mac\":\"" + mac_of(3) + "\",\"login\":\"super\",\"pw\":\"tovu\"}\n", 0},
        {"{\"mac\":\"" + mac_of(1) + "\",\"login\":\"super\",\"pw\":\"tovu\","
         "\"ip\":\"10.9.9.9\"}\n"
         "{\"mac\":\"" + mac_of(2) + "\",\"login\":\"super\",\"pw\":\"wrong\"}\n",
         10},
    };
    for (const auto &c : cases) {
        Output again = batch({"--batch", file("again.jsonl", c.text),
                              "--dry-run"});
        EXPECT_EQ(c.status, again.run.exit_code) << c.text << again.run.err;
    }
}

// A new password: the first run sets it; the second finds the old one
// refused, asks with the new one and reports the row unchanged.
TEST_F(BatchTest, NewPasswordIsNotSetTwice)
{
    sim({"--count", "1"});
    std::string rows = file("rows.csv", "mac,login,pw,pw-new\n" + mac_of(1)
                                            + ",super,tovu,n3w\n");
    Output first = batch({"--batch", rows});
    EXPECT_EQ(0, first.run.exit_code) << first.run.out << first.run.err;
    EXPECT_EQ(first.rows[mac_of(1)]["result"], "set");
    // the verifying query already used the new password
    auto queries = received(0);
    ASSERT_EQ(queries[mac_of(1)].size(), 2u);
    EXPECT_EQ(queries[mac_of(1)][1].param("supw"),
              std::optional<std::string>("n3w"));

    // Which password the device took when first asked.
    EXPECT_EQ(first.rows[mac_of(1)]["password_accepted"], "pw");

    Output second = batch({"--batch", rows});
    EXPECT_EQ(0, second.run.exit_code) << second.run.out;
    EXPECT_EQ(second.rows[mac_of(1)]["result"], "unchanged");
    EXPECT_EQ(received(1)[mac_of(1)].size(), 1u);
    // The old password is wrong by now, and only the result tells.
    EXPECT_EQ(second.rows[mac_of(1)]["password_accepted"], "pw-new");
    RunResult table = tool({"--batch", rows});
    EXPECT_NE(table.out.find("unchanged    pw-new already in use\n"),
              std::string::npos) << table.out;
    // A row without a new password has nothing to tell.
    std::string plain = file("plain.csv", "mac,login,pw\n" + mac_of(1)
                                              + ",super,n3w\n");
    Output third = batch({"--batch", plain});
    EXPECT_FALSE(third.rows[mac_of(1)].contains("password_accepted"))
        << third.run.out;
}

// Silent devices are asked again with a new sequence number, retries
// times, and then reported; the others are done meanwhile.  A device that
// answers late, within the timeout, is no silent one.
TEST_F(BatchTest, SilentDevicesAreReportedAfterTheirRetries)
{
    DeviceSim &s = sim({"--count", "20", "--faults", "silent=3,delay=2:300",
                        "--seed", "7"});
    std::set<std::string> silent;
    for (const SimLogEntry &e : s.log())
        if (e.kind == "fault" && std::count(e.flags.begin(), e.flags.end(),
                                            std::string("silent")))
            silent.insert(e.field("dev"));
    ASSERT_EQ(silent.size(), 3u);

    std::string text = "mac,ip\n";
    for (int k = 1; k <= 20; k++)
        text += mac_of(k) + ",10.5.0." + std::to_string(k) + "\n";
    std::string rows = file("rows.csv", text);
    Output o = batch({"--batch", rows, "--login", "super", "--pw", "tovu",
                      "--timeout", "1", "--retries", "2", "--parallel", "8"});
    EXPECT_EQ(10, o.run.exit_code) << o.run.err;
    EXPECT_EQ(o.summary, summary(20, 17, 0, 0, 3));
    auto queries = received(0);
    for (int k = 1; k <= 20; k++) {
        std::string mac = mac_of(k);
        const json &row = o.rows[mac];
        if (silent.count(mac)) {
            EXPECT_EQ(row["error"], "no_answer") << mac;
            EXPECT_EQ(row["message"], "Device did not respond.") << mac;
            ASSERT_EQ(queries[mac].size(), 3u) << mac;
            std::set<std::string> seqs;
            for (const SimLogEntry &e : queries[mac])
                seqs.insert(e.field("seq"));
            EXPECT_EQ(seqs.size(), 3u) << mac;
        } else {
            EXPECT_EQ(row["result"], "set") << mac << row.dump();
        }
    }
}

// A device slower than --timeout answers while a later try of the same
// request waits: that answer counts, although it carries the sequence
// number of an earlier try, and the row says it came late.  A device
// slower than every try together is still silent; one in time is not late.
TEST_F(BatchTest, SlowDeviceAnswersAnEarlierTry)
{
    const std::string slow = "02:00:00:42:00:0a", quick = "02:00:00:42:00:0b",
                      gone = "02:00:00:42:00:0c";
    // tries at 0, 1 and 2 s: the answer to the first comes at 2.5 s, the
    // third try still waiting; one of 6 s comes after the last deadline
    sim({"--device", "mac=" + slow + ",delay=2500", "--device", "mac=" + quick,
         "--device", "mac=" + gone + ",delay=6000"});
    std::string rows = file("rows.csv", "mac,login,pw\n" + slow
                                            + ",super,tovu\n" + quick
                                            + ",super,tovu\n" + gone
                                            + ",super,tovu\n");
    std::vector<std::string> args = {"--batch", rows, "--timeout", "1",
                                     "--retries", "2"};
    Output o = batch(args);
    EXPECT_EQ(10, o.run.exit_code) << o.run.err;
    EXPECT_EQ(o.summary, summary(3, 0, 2, 0, 1));
    const json &late = o.rows[slow];
    EXPECT_EQ(late["result"], "unchanged") << late.dump();
    ASSERT_TRUE(late.contains("late")) << late.dump();
    EXPECT_EQ(late["late"]["timeout"], 1.0);
    // what it took is the device's: only that it passed the timeout
    EXPECT_GT(late["late"]["after"].get<double>(), 1.0);
    EXPECT_EQ(o.rows[quick]["result"], "unchanged");
    EXPECT_FALSE(o.rows[quick].contains("late")) << o.rows[quick].dump();
    EXPECT_EQ(o.rows[gone]["error"], "no_answer");
    EXPECT_FALSE(o.rows[gone].contains("late"));

    // the table's details say it too
    RunResult table = tool(args);
    std::string line;
    for (const std::string &l : qdtest::lines_of(table.out))
        if (l.find(slow) != std::string::npos)
            line = l;
    EXPECT_NE(line.find("unchanged    a late answer: after "), std::string::npos)
        << table.out;
    EXPECT_NE(line.find(" s (timeout 1 s)"), std::string::npos) << table.out;
}

// An interrupted batch: device a is quick, b answers 1.5 s late, c and d
// are never reached (--parallel 1 takes the rows in order).  The signal
// comes once b has its setup: a is reported set, b as sent but not
// confirmed, c and d as not tried, then the summary, and the status is
// 128 + the signal - well before b's answer would have come.
TEST_F(BatchTest, InterruptedBatchReportsEveryRow)
{
    const std::string a = "02:00:00:42:00:0a", b = "02:00:00:42:00:0b",
                      c = "02:00:00:42:00:0c", d = "02:00:00:42:00:0d";
    const struct {
        int signal;
        bool json;
        int status;
        const char *word;
    } cases[] = {
        {SIGINT, true, 130, "SIGINT"},
        {SIGTERM, false, 143, "SIGTERM"},
    };
    for (const auto &c_ : cases) {
        SCOPED_TRACE(c_.word);
        // a simulator (and log) of its own for each case
        sim_ = std::make_unique<DeviceSim>(
            dir_, std::vector<std::string>{"--device", "mac=" + a,
                                           "--device", "mac=" + b + ",delay=1500",
                                           "--device", "mac=" + c,
                                           "--device", "mac=" + d},
            c_.word);
        DeviceSim &s = *sim_;
        ASSERT_TRUE(s.start()) << s.error();
        std::string rows = file("rows.csv", "mac,ip\n" + a + ",10.7.0.1\n"
                                            + b + ",10.7.0.2\n" + c
                                            + ",10.7.0.3\n" + d
                                            + ",10.7.0.4\n");
        std::vector<std::string> argv = {
            qdtest::bin_path("device-setup"), "--batch", rows, "--login",
            "super", "--pw", "tovu", "--parallel", "1", "--timeout", "10"};
        if (c_.json)
            argv.push_back("--json");
        qdtest::Child tool(qdtest::spawn_to_files(argv, {}, dir_.file("out"),
                                                  dir_.file("err")));
        ASSERT_TRUE(tool.running());
        // a: query, setup, verify; b: query, then its setup
        ASSERT_TRUE(s.wait_for("rx", 5, 20)) << qdtest::read_file(
            dir_.file("err"));
        double signalled = qdtest::now_seconds();
        kill(tool.pid(), c_.signal);
        int status = tool.wait(20);
        EXPECT_LT(qdtest::now_seconds() - signalled, 1.0);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(c_.status, WEXITSTATUS(status));
        std::string out = qdtest::read_file(dir_.file("out"));
        auto sent = received(1);
        EXPECT_EQ(sent.count(b), 1u);
        EXPECT_EQ(sent.count(c) + sent.count(d), 0u);
        EXPECT_EQ(received(0).count(c) + received(0).count(d), 0u);

        if (c_.json) {
            std::map<std::string, json> by_target;
            json last;
            for (const std::string &line : qdtest::lines_of(out)) {
                last = json::parse(line, nullptr, false);
                ASSERT_FALSE(last.is_discarded()) << line;
                by_target[last.value("target", "")] = last;
            }
            ASSERT_EQ(by_target.size(), 5u) << out;
            EXPECT_EQ(by_target[a]["result"], "set");
            const struct {
                std::string target;
                const char *operation, *progress;
            } caught[] = {{b, "setup", "setup_sent"},
                          {c, "query", "not_tried"},
                          {d, "query", "not_tried"}};
            for (const auto &row : caught) {
                const json &o = by_target[row.target];
                EXPECT_EQ(o["result"], "interrupted") << o.dump();
                EXPECT_EQ(o["ok"], false) << o.dump();
                EXPECT_EQ(o["error"], "interrupted") << o.dump();
                EXPECT_EQ(o["operation"], row.operation) << o.dump();
                EXPECT_EQ(o["progress"], row.progress) << o.dump();
            }
            json want = summary(4, 1, 0, 0, 0);
            want["interrupted"] = 3;
            want["signal"] = c_.word;
            EXPECT_EQ(last["summary"], want);
        } else {
            std::vector<std::string> lines = qdtest::lines_of(out);
            ASSERT_EQ(lines.size(), 6u) << out;
            EXPECT_NE(lines[1].find("set"), std::string::npos) << out;
            EXPECT_NE(lines[2].find("interrupted  Interrupted after the"
                                    " setup was sent"),
                      std::string::npos) << out;
            for (int i : {3, 4})
                EXPECT_NE(lines[i].find("interrupted  Interrupted before"
                                        " anything was sent"),
                          std::string::npos) << out;
            EXPECT_EQ(lines[5], std::string("4 rows: 1 set, 0 unchanged, 0"
                                            " would change, 0 failed, 3"
                                            " interrupted (") + c_.word + ")");
        }
        s.stop();
    }
}

// A reader that goes away (| head -1) ends the batch like SIGPIPE would,
// but with a report: no further request goes out, the summary goes to
// standard error, and the status is 141.
TEST_F(BatchTest, ClosedOutputEndsTheBatchWithItsSummaryOnStandardError)
{
    const std::string a = "02:00:00:42:00:0a", b = "02:00:00:42:00:0b";
    sim({"--device", "mac=" + a, "--device", "mac=" + b});
    std::string rows = file("rows.csv", "mac,ip\n" + a + ",10.7.0.1\n" + b
                                        + ",10.7.0.2\n");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);  // nobody reads
    std::string err_path = dir_.file("err");
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    qdtest::Child tool(qdtest::spawn(
        {qdtest::bin_path("device-setup"), "--batch", rows, "--login", "super",
         "--pw", "tovu", "--parallel", "1", "--timeout", "5"},
        qdtest::child_environment({}), fds[1], err));
    close(fds[1]);
    close(err);
    ASSERT_TRUE(tool.running());
    int status = tool.wait(30);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(141, WEXITSTATUS(status));
    // Loopback has no ARP: the addresses go unchecked, which is said first.
    EXPECT_EQ(qdtest::read_file(err_path),
              "Note: the IP address of 2 rows could not be checked: no card"
              " could ask for it.\n"
              "2 rows: 1 set, 0 unchanged, 0 would change, 0 failed,"
              " 1 interrupted (SIGPIPE)\n");
    EXPECT_EQ(received(0).count(b), 0u);
}

// At most --parallel requests are out at once, and that many are.  The
// devices answer 200 ms late, so the simulator's log shows how many
// requests were waiting for an answer at each moment.
TEST_F(BatchTest, ParallelBoundsTheRequestsInFlight)
{
    DeviceSim &s = sim({"--count", "12", "--faults", "delay=12:200"});
    std::string text = "mac,login,pw\n";
    for (int k = 1; k <= 12; k++)
        text += mac_of(k) + ",super,tovu\n";
    std::string rows = file("rows.csv", text);
    Output o = batch({"--batch", rows, "--parallel", "3"});
    EXPECT_EQ(0, o.run.exit_code) << o.run.err;
    EXPECT_EQ(o.summary, summary(12, 0, 12, 0, 0));
    int waiting = 0, most = 0;
    for (const SimLogEntry &e : s.log()) {
        if (e.kind == "rx")
            waiting++;
        else if (e.kind == "tx")
            waiting--;
        most = std::max(most, waiting);
    }
    EXPECT_EQ(most, 3);
}

// A file that holds passwords and can be read by group or others draws a
// warning; a private file, or one whose passwords come from the command
// line, does not.
TEST_F(BatchTest, WarnsAboutPasswordsOthersCanRead)
{
    sim({"--count", "1"});
    const std::string warning = "holds passwords and can be read by other"
                                " users";
    struct Case {
        std::string text;
        mode_t mode;
        bool warns;
    } cases[] = {
        {"mac,login,pw\n" + mac_of(1) + ",super,tovu\n", 0644, true},
        {"mac,login,pw\n" + mac_of(1) + ",super,tovu\n", 0640, true},
        {"mac,login,pw-new\n" + mac_of(1) + ",super,tovu\n", 0604, true},
        {"mac,login,pw\n" + mac_of(1) + ",super,tovu\n", 0600, false},
        {"mac,login,pw\n" + mac_of(1) + ",super,\n", 0644, false},
    };
    for (const Case &c : cases) {
        std::string rows = file("rows.csv", c.text, c.mode);
        RunResult r = tool({"--batch", rows, "--pw", "tovu", "--json"});
        EXPECT_EQ(0, r.exit_code) << c.text << r.err;
        EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warns)
            << std::oct << c.mode << " " << c.text << r.err;
    }
}

// A batch with no login and no password anywhere is warned about once,
// before anything is sent, and still runs; credentials in any row or as an
// option are enough.
TEST_F(BatchTest, WarnsOnceWhenNoCredentialsAreGiven)
{
    sim({"--count", "2"});
    const std::string warning = "Warning: no login or password given (the"
                                " columns login and pw, or --login and --pw):"
                                " a device that asks for them refuses every"
                                " row.\n";
    const std::string two = "mac\n" + mac_of(1) + "\n" + mac_of(2) + "\n";
    struct Case {
        std::string text;
        std::vector<std::string> options;
        bool warns;
        int status;
    } cases[] = {
        {two, {}, true, 10},
        {"mac,login\n" + mac_of(1) + ",\n" + mac_of(2) + ",\n", {}, true, 10},
        {"mac,login,pw\n" + mac_of(1) + ",,\n" + mac_of(2) + ",super,tovu\n",
         {}, false, 10},
        {two, {"--login", "super"}, false, 10},
        {two, {"--pw", "tovu"}, false, 10},
        {two, {"--login", "super", "--pw", "tovu"}, false, 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--batch", file("rows.csv", c.text)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Output o = batch(args);
        SCOPED_TRACE(c.text + (c.options.empty() ? "" : c.options[0]));
        EXPECT_EQ(c.status, o.run.exit_code) << o.run.err;
        EXPECT_EQ(o.run.err, c.warns ? warning : "");
        EXPECT_EQ(o.summary["rows"], 2);
    }
}

// The switches among the new options (--json, --dry-run) take no value:
// a password after one is still found and wiped from the process list,
// and "--d" still abbreviates --device although --dry-run begins with a
// d as well.
TEST_F(BatchTest, SwitchesKeepPasswordWipingAndAbbreviations)
{
    DeviceSim &s = sim({"--device", "supw=s3cretpw"});
    std::string rows = file("rows.csv", "mac,login\n" + mac_of(1) + ",super\n");
    const std::string spy = dir_.file("cmdline");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--json", "--pw", "s3cretpw", "--batch", rows},
          std::vector<std::string>{"--dry-run", "--p", "s3cretpw", "--batch", rows,
                                   "--json"}}) {
        unlink(spy.c_str());
        std::vector<std::string> argv = {qdtest::bin_path("device-setup")};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = qdtest::run_program(
            argv, {"LD_PRELOAD=" + qdtest::bin_path("libcmdlinespy.so"),
                   "QD_CMDLINE_SPY=" + spy});
        EXPECT_EQ(0, r.exit_code) << args[0] << r.out << r.err;
        EXPECT_NE(r.out.find("\"result\":\"unchanged\""), std::string::npos)
            << r.out;
        std::string cmdline = qdtest::read_file(spy);
        EXPECT_NE(cmdline.find("--batch"), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find("s3cretpw"), std::string::npos) << args[0];
    }
    ASSERT_TRUE(s.wait_for("rx", 2));
    for (const SimLogEntry &e : s.received())
        EXPECT_EQ(e.param("supw"), std::optional<std::string>("s3cretpw"));

    for (const char *abbreviation : {"--d", "--d=/dev/sg77"}) {
        std::vector<std::string> args = {abbreviation};
        if (std::string(abbreviation) == "--d")
            args.push_back("/dev/sg77");
        RunResult r = tool(args);
        EXPECT_EQ(r.err, "Failed to open /dev/sg77.\n") << abbreviation;
        EXPECT_EQ(0, r.exit_code) << abbreviation;
    }
}

// Input errors stop the batch before anything is sent, with the file and
// line named and status 2.
TEST_F(BatchTest, BadInputSendsNothing)
{
    DeviceSim &s = sim({"--count", "2"});
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--batch", dir_.file("missing.csv")},
         "Cannot read " + dir_.file("missing.csv")
             + ": No such file or directory\n"},
        {{"--batch", file("a.csv", "mac,ip\n" + mac_of(1) + ",10.0.0.1\n"
                                       + mac_of(2) + ",\"2\n")},
         dir_.file("a.csv") + ": line 3: a quoted field is never closed\n"},
        {{"--batch", file("b.csv", "mac,colour\n")},
         dir_.file("b.csv") + ": line 1: unknown column \"colour\" (the"
                              " columns are mac, device, login, pw, pw-new,"
                              " ipacp, ip, netmask, gateway; for a name or"
                              " comment: name, label, comment, description,"
                              " note or notes)\n"},
        {{"--batch", file("c.jsonl", "{\"mac\":\"" + mac_of(1) + "\"}\n{\n")},
         dir_.file("c.jsonl") + ": line 2: not a JSON value\n"},
        {{"--batch", file("d.csv", "mac\n" + mac_of(1) + "\n" + mac_of(1)
                                       + "\n")},
         dir_.file("d.csv") + ": line 3: " + mac_of(1)
             + " is named by an earlier row too\n"},
        {{"--batch", file("e.csv", "mac\n" + mac_of(1) + "\n"), "--mac",
          mac_of(1)},
         "--batch takes its targets from the file.\n"},
        {{"--batch", file("f.csv", "mac\n" + mac_of(1) + "\n"), "--parallel",
          "0"},
         "Invalid value \"0\" for --parallel.\n"},
        {{"--batch", file("g.csv", "mac\n" + mac_of(1) + "\n"), "--retries",
          "x"},
         "Invalid value \"x\" for --retries.\n"},
        // values the devices would refuse, in a row or as the options
        // that fill empty cells
        {{"--batch", file("h.csv", "mac,ip\n" + mac_of(1) + ",10.0.0.1\n"
                                       + mac_of(2) + ",10.1.0.300\n")},
         dir_.file("h.csv") + ": line 3: ip \"10.1.0.300\" is not an IPv4"
                              " address (four numbers 0 to 255, such as"
                              " 10.1.0.9)\n"},
        {{"--batch", file("i.csv", "mac\n" + mac_of(1) + "\n"), "--netmask",
          "255.0.255.0"},
         "--netmask \"255.0.255.0\" is not a subnet mask (an IPv4 address"
         " whose ones come first, such as 255.255.255.0).\n"},
        {{"--batch", file("j.csv", "mac,ip\n" + mac_of(1) + ",\n"), "--ip",
          "10.1.0.300"},
         "--ip \"10.1.0.300\" is not an IPv4 address (four numbers 0 to 255,"
         " such as 10.1.0.9).\n"},
        {{"--batch", file("k.csv", "mac\n" + mac_of(1) + "\n"), "--ipacp",
          "static"},
         "--ipacp \"static\" is not none, dhcp or bootp.\n"},
        // one address for two devices, in the rows or through the option
        // that fills their empty cells
        {{"--batch", file("l.csv", "mac,ipacp,ip\n" + mac_of(1) + ",none,10.20.1.31\n"
                                       + mac_of(2) + ",none,10.20.1.31\n")},
         dir_.file("l.csv") + ": line 3: ip 10.20.1.31 of " + mac_of(2)
             + " is given to " + mac_of(1) + " on line 2 too\n"},
        {{"--batch", file("m.csv", "mac,ip\n" + mac_of(1) + ",\n" + mac_of(2) + ",\n"),
          "--ip", "10.20.1.31"},
         dir_.file("m.csv") + ": line 3: ip 10.20.1.31 of " + mac_of(2)
             + " is given to " + mac_of(1) + " on line 2 too\n"},
    };
    for (const Case &c : cases) {
        RunResult r = tool(c.args);
        EXPECT_EQ(2, r.exit_code) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // with --json the same text comes as the error object as well
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        r = tool(args);
        EXPECT_EQ(2, r.exit_code) << c.err;
        EXPECT_EQ(r.err, c.err);
        ASSERT_FALSE(r.out.empty()) << c.err;
        json want = {{"ok", false}, {"error", "usage"},
                     {"message", c.err.substr(0, c.err.size() - 1)}};
        ASSERT_EQ(r.out.back(), '\n') << r.out;
        EXPECT_EQ(json::parse(r.out, nullptr, false), want) << r.out;
    }
    EXPECT_TRUE(s.received().empty());
}

} // namespace
