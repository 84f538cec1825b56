// device_sim.h - simulated devices for tests: start and stop device-sim,
// load the SG shim into a program, read what either logged.
//
// Tests that talk UDP run in a private network namespace (NETNS); every
// process started here inherits it and dies with the test process.
//
//     qdtest::TempDir dir;
//     qdtest::DeviceSim sim(dir, {"--device", "mac=fe:00:00:45:00:01"});
//     ASSERT_TRUE(sim.start()) << sim.error();
//     qdtest::RunResult r = qdtest::run_program(
//         {qdtest::bin_path("device-setup"), "--mac", "fe:00:00:45:00:01",
//          "--login", "super", "--pw", "tovu"});
//     auto rx = sim.received();            // what the tool sent
//     ASSERT_EQ(rx.size(), 1u);
//     EXPECT_EQ(rx[0].param("su"), "super");
//
// The SG shim:
//
//     qdtest::RunResult r = qdtest::run_program(
//         {qdtest::bin_path("device-setup"), "--device", "/dev/sg7", ...},
//         qdtest::sg_shim_env("/dev/sg7=supw=x", dir.file("sg.log")));
//     auto log = qdtest::read_sim_log(dir.file("sg.log"));
//
// Log line format: tools/device-sim.md.
#ifndef QD_TESTS_SUPPORT_DEVICE_SIM_H
#define QD_TESTS_SUPPORT_DEVICE_SIM_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace qdtest {

// \xHH escapes of the log back to bytes.
std::string sim_unescape(const std::string &text);

// One line of a device-sim or SG shim log.
struct SimLogEntry {
    std::string line;
    std::string kind;                   // "rx", "tx" or "sg"
    std::string op;                     // sg lines: open, ioctl, close,
                                        // file, scandir
    std::map<std::string, std::string> fields;  // key=value tokens
    std::vector<std::string> flags;     // tokens without '=' ("bad")
    std::vector<std::string> params;    // payload lines, unescaped
    std::vector<uint8_t> bytes;         // from hex=

    bool bad() const;
    // The token key=value's value, or "".
    std::string field(const std::string &key) const;
    bool has(const std::string &key) const { return fields.count(key) != 0; }
    // The value of the first payload line "key=value" ("" for "key=" or a
    // bare "key"); nullopt when no line has that key.
    std::optional<std::string> param(const std::string &key) const;
};

SimLogEntry parse_sim_log_line(const std::string &line);
std::vector<SimLogEntry> parse_sim_log(const std::string &text);
std::vector<SimLogEntry> read_sim_log(const std::string &path);

// Entries of one kind ("rx", "tx", "sg") and, for sg, one op.
std::vector<SimLogEntry> select(const std::vector<SimLogEntry> &log,
                                const std::string &kind,
                                const std::string &op = "");

// Environment changes that load the SG shim with the given node list
// ("PATH=SPEC;PATH=SPEC"), log file and scan mode ("" keeps the default).
std::vector<std::string> sg_shim_env(const std::string &nodes,
                                     const std::string &log,
                                     const std::string &scan = "");

// One device-sim process with its files in dir: NAME.log (unless
// keep_log is false: a simulator without a log answers at full speed),
// NAME.ready, and NAME.out for its standard output and error.
class DeviceSim {
public:
    DeviceSim(const TempDir &dir, std::vector<std::string> args,
              const std::string &name = "sim", bool keep_log = true);
    ~DeviceSim() { stop(); }
    DeviceSim(const DeviceSim &) = delete;
    DeviceSim &operator=(const DeviceSim &) = delete;

    // Starts the simulator and waits (up to timeout seconds) until its
    // socket is bound.  False when it exits or does not get ready; error()
    // then tells why.
    bool start(double timeout = 10);
    // SIGTERM, then waits; returns the exit status (-1 when it died of a
    // signal or was not running).
    int stop();

    pid_t pid() const { return child_.pid(); }
    const std::string &error() const { return error_; }
    const std::string &log_path() const { return log_; }
    const std::string &ready_path() const { return ready_; }
    std::string output() const { return read_file(out_); }
    std::vector<SimLogEntry> log() const { return read_sim_log(log_); }
    // The datagrams the simulator received / sent, in order.
    std::vector<SimLogEntry> received() const { return select(log(), "rx"); }
    std::vector<SimLogEntry> sent() const { return select(log(), "tx"); }

    // Waits until the log holds at least count lines of kind (the log is
    // written as things happen); false after timeout seconds.
    bool wait_for(const std::string &kind, size_t count, double timeout = 10);

private:
    std::vector<std::string> args_;
    std::string log_, ready_, out_;
    bool keep_log_;
    Child child_;
    int status_ = -1;
    std::string error_;
};

}  // namespace qdtest

#endif  // QD_TESTS_SUPPORT_DEVICE_SIM_H
