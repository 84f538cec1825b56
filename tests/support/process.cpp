// process.cpp - see process.h.
#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Starts programs with a chosen environment and descriptors, and collects how they end and what
// they print. run_program() and spawn_to_files() apply environment changes through
// child_environment() and hand the full result to spawn(), which does the fork and exec. A Child
// can then own the pid: ended() is the non-blocking reap that wait() polls through wait_until(),
// and stop() builds on wait(). run_program() keeps its pid local and reaps it itself.
extern char **environ;

namespace qdtest {

namespace {

// How long a stopped child gets to end after its signal before SIGKILL.
constexpr double k_stop_grace_seconds = 10;

// The result points into texts, which must outlive it unchanged; the null entry marks the end of
// the array for exec.
std::vector<char *> pointers(const std::vector<std::string> &texts)
{
    std::vector<char *> out;
    for (const std::string &t : texts)
        out.push_back(const_cast<char *>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string bin_path(const std::string &name)
{
    return std::string(QD_BIN_DIR) + "/" + name;
}

std::string source_path(const std::string &relative)
{
    return std::string(QD_SOURCE_DIR) + "/" + relative;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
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

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) +
           static_cast<double>(ts.tv_nsec) / 1e9;
}

bool wait_until(const std::function<bool()> &ready, double timeout)
{
    double start = now_seconds();
    for (;;) {
        // Tested before the clock, so ready() runs at least once even with a timeout of 0.
        if (ready())
            return true;
        if (now_seconds() - start >= timeout)
            return false;
        usleep(5000);
    }
}

TempDir::TempDir(const std::string &prefix)
{
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return;
    std::string templ = (base / (prefix + "-XXXXXX")).string();
    // mkdtemp() overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

std::vector<std::string>
child_environment(const std::vector<std::string> &given)
{
    // A preloaded library comes before the sanitizer runtime in a
    // sanitizer build, which the runtime refuses unless told otherwise.
    std::vector<std::string> changes = given;
    bool preload = false, asan = false;
    for (const std::string &c : changes) {
        preload |= c.compare(0, 11, "LD_PRELOAD=") == 0;
        asan |= c.compare(0, 13, "ASAN_OPTIONS=") == 0;
    }
    if (preload && !asan)
        changes.push_back(asan_options_for_preload());

    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    for (const std::string &c : changes) {
        std::string name = c.substr(0, c.find('='));
        for (size_t i = 0; i < env.size();) {
            // The '=' is part of the comparison so that changing PATH leaves a variable such as
            // PATH_X alone. Every entry of that name goes, so a later change replaces an earlier
            // one.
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

std::string asan_options_for_preload()
{
    const char *own = getenv("ASAN_OPTIONS");
    std::string options = own && *own ? std::string(own) + ":" : "";
    return "ASAN_OPTIONS=" + options + "verify_asan_link_order=0";
}

pid_t spawn(const std::vector<std::string> &argv,
            const std::vector<std::string> &env, int out_fd, int err_fd,
            int extra_fd)
{
    if (argv.empty())
        return -1;
    // Built before fork(): if this process has threads, the child may only make async-signal-safe
    // calls until exec, which rules out allocating there.
    std::vector<char *> args = pointers(argv), envp = pointers(env);
    // The child reports a failed exec through this pipe, so that a missing
    // program is -1 here rather than a child that exits with 127.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, the death signal would never come; a
        // changed parent pid reveals that.
        if (getppid() != parent)
            _exit(127);
        dup2(null_fd, 0);
        if (out_fd >= 0)
            dup2(out_fd, 1);
        if (err_fd >= 0)
            dup2(err_fd, 2);
        if (extra_fd >= 0)
            dup2(extra_fd, 3);
        // A program name without a slash is looked up in the PATH of this process, not in that of
        // env.
        execvpe(args[0], args.data(), envp.data());
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    // The parent's write end has to go before the read below, or end of file would never arrive. A
    // successful exec closes the child's copy and read() returns 0; a full int means that exec
    // failed.
    close(report[1]);
    if (null_fd >= 0)
        close(null_fd);
    if (pid < 0) {
        close(report[0]);
        return -1;
    }
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR)
        ;
    close(report[0]);
    if (got == sizeof error) {
        // The child is already exiting, so this only reaps it. errno is set last because the calls
        // before it may change it.
        waitpid(pid, nullptr, 0);
        errno = error;
        return -1;
    }
    return pid;
}

pid_t spawn_to_files(const std::vector<std::string> &argv,
                     const std::vector<std::string> &env,
                     const std::string &out, const std::string &err)
{
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int out_fd = out.empty() ? -1 : open(out.c_str(), flags, 0600);
    int err_fd = err.empty() ? -1 : open(err.c_str(), flags, 0600);
    pid_t pid = -1;
    if ((out.empty() || out_fd >= 0) && (err.empty() || err_fd >= 0))
        pid = spawn(argv, child_environment(env), out_fd, err_fd);
    if (out_fd >= 0)
        close(out_fd);
    if (err_fd >= 0)
        close(err_fd);
    return pid;
}

void Child::reset(pid_t pid)
{
    stop();
    pid_ = pid;
}

bool Child::ended(int *status)
{
    if (pid_ <= 0)
        return true;
    int s = 0;
    if (waitpid(pid_, &s, WNOHANG) != pid_)
        return false;
    // Once reaped, the number may be given to another process, so it must not be signalled or
    // waited for again.
    pid_ = -1;
    if (status)
        *status = s;
    return true;
}

int Child::wait(double timeout)
{
    if (pid_ <= 0)
        return -1;
    int status = -1;
    if (!wait_until([&] { return ended(&status); }, timeout))
        return -1;
    return status;
}

int Child::stop(int sig)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, sig);
    int status = wait(k_stop_grace_seconds);
    // wait() clears pid_ through ended() when the child ends, so a pid still here means that the
    // grace period ran out. SIGKILL cannot be caught, and the blocking waitpid() then fills
    // status.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    return status;
}

RunResult run_program(const std::vector<std::string> &argv,
                      const std::vector<std::string> &env, double timeout)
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
    // Only the child side may hold the write ends now; with a copy open here the pipes would never
    // reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Both pipes are drained together, as a child blocked on a full one could not go on to finish
    // the other.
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
        // The added millisecond rounds up: 0.0004 s left would otherwise truncate to 0 and make
        // the loop spin.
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
                // poll() ignores negative descriptors, so the other stream can go on alone until
                // it ends too.
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    // A child ended by SIGKILL leaves exit_code at -1 and sets signal to 9. After a failed spawn
    // both keep their defaults.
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

}  // namespace qdtest
