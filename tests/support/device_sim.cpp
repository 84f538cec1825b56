// device_sim.cpp - see device_sim.h.
#include "support/device_sim.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <utility>

namespace qdtest {

// Turns the text logs of device-sim and the SG shim into structured entries, and runs one
// device-sim process for a test. Log text goes through read_file() and lines_of() to
// parse_sim_log_line(), which unescapes the payload tokens, and select() then filters the entries.
// Constructing a simulator object only fixes its file names; start() launches the process, and
// stop() ends it and keeps its exit status. Nothing is cached: log queries on the object read and
// parse the whole file again.
std::string sim_unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(
                std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool SimLogEntry::bad() const
{
    for (const std::string &f : flags)
        if (f == "bad")
            return true;
    return false;
}

std::string SimLogEntry::field(const std::string &key) const
{
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

std::optional<std::string> SimLogEntry::param(const std::string &key) const
{
    for (const std::string &p : params) {
        // Without an '=' eq is npos, so substr(0, eq) is the whole token and a bare key still
        // matches.
        size_t eq = p.find('=');
        if (p.substr(0, eq) == key)
            return eq == std::string::npos ? std::string() : p.substr(eq + 1);
    }
    return std::nullopt;
}

SimLogEntry parse_sim_log_line(const std::string &line)
{
    SimLogEntry e;
    e.line = line;
    std::string rest = line;
    size_t open = rest.find(" params=[");
    if (open != std::string::npos) {
        size_t close = rest.find(']', open);
        // The marker is 9 characters long, so the payload starts at open + 9. The list is cut out
        // before the general split because its key=value tokens would otherwise land in fields.
        std::string inner = rest.substr(open + 9, close - open - 9);
        std::istringstream ps(inner);
        std::string p;
        // Split on whitespace first, unescape second: a space written as \x20 stays inside its
        // payload line.
        while (ps >> p)
            e.params.push_back(sim_unescape(p));
        rest = rest.substr(0, open) +
               (close == std::string::npos ? "" : rest.substr(close + 1));
    }
    std::istringstream ts(rest);
    std::string tok;
    ts >> e.kind;
    if (e.kind == "sg")
        ts >> e.op;
    // Only the first '=' splits, so a value may hold more of them; a repeated key keeps its last
    // value.
    while (ts >> tok) {
        size_t eq = tok.find('=');
        if (eq == std::string::npos)
            e.flags.push_back(tok);
        else
            e.fields[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    const std::string hex = e.field("hex");
    // Two digits make one byte, so "0aff" gives 0x0a and 0xff; an odd digit at the end is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        e.bytes.push_back(
            static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return e;
}

std::vector<SimLogEntry> parse_sim_log(const std::string &text)
{
    std::vector<SimLogEntry> entries;
    for (const std::string &line : lines_of(text))
        if (!line.empty())
            entries.push_back(parse_sim_log_line(line));
    return entries;
}

std::vector<SimLogEntry> read_sim_log(const std::string &path)
{
    return parse_sim_log(read_file(path));
}

std::vector<SimLogEntry> select(const std::vector<SimLogEntry> &log,
                                const std::string &kind, const std::string &op)
{
    std::vector<SimLogEntry> out;
    for (const SimLogEntry &e : log)
        if (e.kind == kind && (op.empty() || e.op == op))
            out.push_back(e);
    return out;
}

std::vector<std::string> sg_shim_env(const std::string &nodes,
                                     const std::string &log,
                                     const std::string &scan)
{
    std::vector<std::string> env = {
        "LD_PRELOAD=" + bin_path("libsgshim.so"),
        "QD_SGSHIM_NODES=" + nodes,
        "QD_SGSHIM_LOG=" + log,
        asan_options_for_preload(),
    };
    if (!scan.empty())
        env.push_back("QD_SGSHIM_SCAN=" + scan);
    return env;
}

DeviceSim::DeviceSim(const TempDir &dir, std::vector<std::string> args,
                     const std::string &name, bool keep_log)
    : args_(std::move(args)), log_(dir.file(name + ".log")),
      ready_(dir.file(name + ".ready")), out_(dir.file(name + ".out")),
      keep_log_(keep_log)
{
}

bool DeviceSim::start(double timeout)
{
    std::vector<std::string> argv = {bin_path("device-sim"), "--ready",
                                     ready_};
    if (keep_log_) {
        argv.push_back("--log");
        argv.push_back(log_);
    }
    argv.insert(argv.end(), args_.begin(), args_.end());
    // A ready file left by an earlier run would end the wait below before the new process is up.
    unlink(ready_.c_str());
    // One open file for both streams, so that neither overwrites the other.
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   0644);
    if (out < 0) {
        error_ = "cannot create " + out_;
        return false;
    }
    child_.reset(spawn(argv, child_environment({}), out, out));
    close(out);
    if (!child_.running()) {
        error_ = "cannot start device-sim";
        return false;
    }
    int status = 0;
    bool ready = wait_until(
        [&] {
            // ended() reaps the child and clears its pid, so running() is false afterwards and
            // status tells how it ended. Watching for that too avoids sitting out the timeout
            // after an early exit.
            return access(ready_.c_str(), F_OK) == 0 || child_.ended(&status);
        },
        timeout);
    if (ready && child_.running())
        return true;
    if (!child_.running()) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        error_ = "device-sim exited with status " + std::to_string(status_) +
                 ": " + output();
        return false;
    }
    error_ = "device-sim not ready after " + std::to_string(timeout) +
             " s: " + output();
    stop();
    return false;
}

int DeviceSim::stop()
{
    // After an earlier stop(), or once start() saw the process exit, no child is left and the
    // stored status is returned again.
    if (child_.running()) {
        int status = child_.stop();
        status_ = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
}

bool DeviceSim::wait_for(const std::string &kind, size_t count,
                         double timeout)
{
    // count is a total over the whole log, so a caller waiting for one more line must add those
    // already there.
    return wait_until([&] { return select(log(), kind).size() >= count; },
                      timeout);
}

}  // namespace qdtest
