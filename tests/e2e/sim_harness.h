// sim_harness.h - helpers for end-to-end tests: run programs, start and
// stop device-sim, read the simulator's and the SG shim's logs.
//
// Tests that talk UDP run in a private network namespace (NETNS); every
// process started here inherits it and dies with the test process.
//
//     qdtest::TempDir dir;
//     qdtest::DeviceSim sim(dir, {"--device", "mac=00:11:22:45:00:01"});
//     ASSERT_TRUE(sim.start()) << sim.error();
//     qdtest::RunResult r = qdtest::run_program(
//         {qdtest::bin_path("device-setup"), "--mac", "00:11:22:45:00:01",
//          "--login", "root", "--pw", "secret"});
//     EXPECT_EQ(r.out, "IP auto configuration: none\n...");
//     auto rx = sim.received();            // what the tool sent
//     ASSERT_EQ(rx.size(), 1u);
//     EXPECT_EQ(rx[0].param("su"), "root");
//
// The SG shim:
//
//     qdtest::RunResult r = qdtest::run_program(
//         {qdtest::bin_path("device-setup"), "--device", "/dev/sg7", ...},
//         qdtest::sg_shim_env("/dev/sg7=supw=x", dir.file("sg.log")));
//     auto log = qdtest::read_sim_log(dir.file("sg.log"));
//
// Log line format: tools/device-sim.md.
#ifndef QD_TESTS_E2E_SIM_HARNESS_H
#define QD_TESTS_E2E_SIM_HARNESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace qdtest {

inline std::string bin_path(const std::string &name)
{
    return std::string(QD_BIN_DIR) + "/" + name;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) +
           static_cast<double>(ts.tv_nsec) / 1e9;
}

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp")
                            + "/qd-e2e-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const
    {
        return path_ + "/" + name;
    }

private:
    std::string path_;
};

// The environment of a child: this process's, with each "NAME=value" of
// changes replacing or adding that variable ("NAME" alone removes it).
inline std::vector<std::string>
child_environment(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    for (const std::string &c : changes) {
        std::string name = c.substr(0, c.find('='));
        for (size_t i = 0; i < env.size();) {
            if (env[i].compare(0, name.size() + 1, name + "=") == 0)
                env.erase(env.begin() + static_cast<long>(i));
            else
                i++;
        }
        if (c.find('=') != std::string::npos)
            env.push_back(c);
    }
    return env;
}

// Forks and execs argv with env; the child's stdin is /dev/null, its
// stdout and stderr go to the given descriptors, and it is killed when
// this process dies.  Returns the pid, or -1.
inline pid_t spawn(const std::vector<std::string> &argv,
                   const std::vector<std::string> &env, int out_fd,
                   int err_fd)
{
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(null_fd);
    return pid;
}

struct RunResult {
    int exit_code = -1;     // -1 when killed by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out, err;
    double seconds = 0;
};

// Runs a program to its end (killing it after timeout seconds) and
// captures its standard output and error.  env: changes as for
// child_environment.
inline RunResult run_program(const std::vector<std::string> &argv,
                             const std::vector<std::string> &env = {},
                             double timeout = 60)
{
    RunResult r;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return r;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    double start = now_seconds();
    pid_t pid = spawn(argv, child_environment(env), out_pipe[1], err_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *dest[2] = {&r.out, &r.err};
    int open_count = 2;
    while (pid > 0 && open_count > 0) {
        double left = timeout - (now_seconds() - start);
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                dest[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status))
            r.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            r.signal = WTERMSIG(status);
    }
    r.seconds = now_seconds() - start;
    return r;
}

// Environment changes that load the SG shim with the given node list
// ("PATH=SPEC;PATH=SPEC"), log file and scan mode ("" keeps the default).
inline std::vector<std::string> sg_shim_env(const std::string &nodes,
                                            const std::string &log,
                                            const std::string &scan = "")
{
    std::vector<std::string> env = {
        "LD_PRELOAD=" + bin_path("libsgshim.so"),
        "QD_SGSHIM_NODES=" + nodes,
        "QD_SGSHIM_LOG=" + log,
    };
    // A sanitized program wants its runtime first in the library list; the
    // shim comes before it on purpose.
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? asan : "")
                  + (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
    if (!scan.empty())
        env.push_back("QD_SGSHIM_SCAN=" + scan);
    return env;
}

// \xHH escapes of the log back to bytes.
inline std::string sim_unescape(const std::string &text)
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

    bool bad() const
    {
        for (const std::string &f : flags)
            if (f == "bad")
                return true;
        return false;
    }
    std::string field(const std::string &key) const
    {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
    bool has(const std::string &key) const { return fields.count(key) != 0; }
    // The value of the first payload line "key=value" ("" for "key=" or a
    // bare "key"); nullopt when no line has that key.
    std::optional<std::string> param(const std::string &key) const
    {
        for (const std::string &p : params) {
            size_t eq = p.find('=');
            if (p.substr(0, eq) == key)
                return eq == std::string::npos ? std::string()
                                               : p.substr(eq + 1);
        }
        return std::nullopt;
    }
};

inline SimLogEntry parse_sim_log_line(const std::string &line)
{
    SimLogEntry e;
    e.line = line;
    std::string rest = line;
    size_t open = rest.find(" params=[");
    if (open != std::string::npos) {
        size_t close = rest.find(']', open);
        std::string inner = rest.substr(open + 9, close - open - 9);
        std::istringstream ps(inner);
        std::string p;
        while (ps >> p)
            e.params.push_back(sim_unescape(p));
        rest = rest.substr(0, open)
               + (close == std::string::npos ? "" : rest.substr(close + 1));
    }
    std::istringstream ts(rest);
    std::string tok;
    ts >> e.kind;
    if (e.kind == "sg")
        ts >> e.op;
    while (ts >> tok) {
        size_t eq = tok.find('=');
        if (eq == std::string::npos)
            e.flags.push_back(tok);
        else
            e.fields[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    const std::string hex = e.field("hex");
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        e.bytes.push_back(
            static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return e;
}

inline std::vector<SimLogEntry> parse_sim_log(const std::string &text)
{
    std::vector<SimLogEntry> entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            entries.push_back(parse_sim_log_line(line));
    return entries;
}

inline std::vector<SimLogEntry> read_sim_log(const std::string &path)
{
    return parse_sim_log(read_file(path));
}

// Entries of one kind ("rx", "tx", "sg") and, for sg, one op.
inline std::vector<SimLogEntry> select(const std::vector<SimLogEntry> &log,
                                       const std::string &kind,
                                       const std::string &op = "")
{
    std::vector<SimLogEntry> out;
    for (const SimLogEntry &e : log)
        if (e.kind == kind && (op.empty() || e.op == op))
            out.push_back(e);
    return out;
}

// One device-sim process, started with its log and ready file in dir.
class DeviceSim {
public:
    DeviceSim(const TempDir &dir, std::vector<std::string> args,
              const std::string &name = "sim")
        : args_(std::move(args)), log_(dir.file(name + ".log")),
          ready_(dir.file(name + ".ready")), out_(dir.file(name + ".out"))
    {
    }
    ~DeviceSim() { stop(); }
    DeviceSim(const DeviceSim &) = delete;
    DeviceSim &operator=(const DeviceSim &) = delete;

    // Starts the simulator and waits (up to timeout seconds) until its
    // socket is bound.  False when it exits or does not get ready; error()
    // then tells why.
    bool start(double timeout = 10)
    {
        std::vector<std::string> argv = {bin_path("device-sim"), "--log",
                                         log_, "--ready", ready_};
        argv.insert(argv.end(), args_.begin(), args_.end());
        unlink(ready_.c_str());
        int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                       0644);
        if (out < 0) {
            error_ = "cannot create " + out_;
            return false;
        }
        pid_ = spawn(argv, child_environment({}), out, out);
        close(out);
        if (pid_ < 0) {
            error_ = "fork failed";
            return false;
        }
        double start = now_seconds();
        while (now_seconds() - start < timeout) {
            if (access(ready_.c_str(), F_OK) == 0)
                return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                error_ = "device-sim exited with status "
                         + std::to_string(status_) + ": " + output();
                return false;
            }
            usleep(5000);
        }
        error_ = "device-sim not ready after " + std::to_string(timeout)
                 + " s: " + output();
        stop();
        return false;
    }

    // SIGTERM, then waits; returns the exit status (-1 when it died of a
    // signal or was not running).
    int stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            pid_t done;
            double start = now_seconds();
            while ((done = waitpid(pid_, &status, WNOHANG)) == 0) {
                if (now_seconds() - start > 10) {
                    kill(pid_, SIGKILL);
                    done = waitpid(pid_, &status, 0);
                    break;
                }
                usleep(2000);
            }
            status_ = done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status)
                                                        : -1;
            pid_ = -1;
        }
        return status_;
    }

    pid_t pid() const { return pid_; }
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
    bool wait_for(const std::string &kind, size_t count, double timeout = 10)
    {
        double start = now_seconds();
        do {
            if (select(log(), kind).size() >= count)
                return true;
            usleep(5000);
        } while (now_seconds() - start < timeout);
        return false;
    }

private:
    std::vector<std::string> args_;
    std::string log_, ready_, out_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string error_;
};

} // namespace qdtest

#endif // QD_TESTS_E2E_SIM_HARNESS_H
