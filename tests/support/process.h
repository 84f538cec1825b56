// process.h - child processes, temporary folders and files for tests.
//
// Every program a test starts goes through spawn(): its standard input is
// /dev/null, it dies with the test process (PR_SET_PDEATHSIG), and a Child
// guard stops it when the test leaves its scope, failed or not.
//
//     qdtest::TempDir dir;
//     qdtest::RunResult r = qdtest::run_program(
//         {qdtest::bin_path("device-setup"), "--mac", "00:11:22:45:00:01"});
//     EXPECT_EQ(0, r.exit_code);
//
//     qdtest::Child tool(qdtest::spawn_to_files(
//         {qdtest::bin_path("device-setup")}, {"DISPLAY=:5"},
//         dir.file("out"), dir.file("err")));
//     ASSERT_TRUE(tool.running());
//     ...
//     int status = tool.wait();    // or let the guard stop it
//
// Environment changes are "NAME=value" (replace or add) or "NAME" (remove),
// applied to this process's environment.
#ifndef QD_TESTS_SUPPORT_PROCESS_H
#define QD_TESTS_SUPPORT_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qdtest {

// A program of this build (build/bin/NAME).
std::string bin_path(const std::string &name);
// A file of the source tree, by its path from the top.
std::string source_path(const std::string &relative);

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string &path);
// The lines of text, without their line feeds.
std::vector<std::string> lines_of(const std::string &text);

// Seconds on the monotonic clock.
double now_seconds();
// Calls ready() every 5 ms until it returns true (true) or timeout seconds
// pass (false).
bool wait_until(const std::function<bool()> &ready, double timeout);

// A fresh folder in the system's temporary folder ($TMPDIR, else the
// platform's), removed with its contents when the object goes.  path() is
// "" when the folder could not be made.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "qd-test");
    ~TempDir();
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

// This process's environment with changes applied ("NAME=value" sets,
// "NAME" removes).  Changes that preload a library and say nothing of
// ASAN_OPTIONS get asan_options_for_preload() as well.
std::vector<std::string>
child_environment(const std::vector<std::string> &changes);

// The ASAN_OPTIONS entry for a child that preloads a library of ours:
// the sanitizer wants its runtime first in the library list, and the
// preloaded library comes before it on purpose.  The options this process
// runs with are kept.
std::string asan_options_for_preload();

// Starts argv (argv[0] by path, or looked up in PATH when it holds no
// slash) with the complete environment env.  Standard output and error go
// to out_fd and err_fd (-1: inherited); extra_fd, when not -1, becomes
// the child's descriptor 3.  Returns the pid, or -1.
pid_t spawn(const std::vector<std::string> &argv,
            const std::vector<std::string> &env, int out_fd, int err_fd,
            int extra_fd = -1);
// spawn() with env as changes, standard output and error truncated into
// the files out and err ("" : inherited).  Returns the pid, or -1.
pid_t spawn_to_files(const std::vector<std::string> &argv,
                     const std::vector<std::string> &env,
                     const std::string &out, const std::string &err);

// Owns a child process: the destructor stops it (stop(SIGTERM)).
class Child {
public:
    explicit Child(pid_t pid = -1) : pid_(pid) {}
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Takes another process; the one owned before is stopped first.
    void reset(pid_t pid);
    // Sends sig and waits up to 5 s, then SIGKILL.  Returns the waitpid()
    // status, or -1 when there was no child.
    int stop(int sig = SIGTERM);
    // Waits for the child to end on its own; the waitpid() status, or -1
    // when there was no child or it did not end within timeout seconds (it
    // is then left running, still owned).
    int wait(double timeout = 60);
    // Whether the child has ended, without waiting; the status goes to
    // *status when it has.
    bool ended(int *status = nullptr);

private:
    pid_t pid_;
};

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
RunResult run_program(const std::vector<std::string> &argv,
                      const std::vector<std::string> &env = {},
                      double timeout = 60);

}  // namespace qdtest

#endif  // QD_TESTS_SUPPORT_PROCESS_H
