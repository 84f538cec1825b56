// sysv_guard.h - SysV keys of a test's own, and removal of everything the
// test made, also when it fails.
//
//     SysvGuard ipc;                 // in the fixture
//     key_t key = ipc.key();         // unique to this process and call
//     int id = ipc.track_set(semget(IPC_PRIVATE, 1, 0666));
//     ...
//     // ~SysvGuard (or ipc.release()) removes the key's semaphore set and
//     // segment and every tracked set; ipc.leftovers() lists what
//     // /proc/sysvipc still shows of them.
//
// Keys carry the process id, so tests that ctest runs in parallel (one
// process each) never share a key; a counter separates the keys of one
// process.  Death tests must run in the "fast" style (fork at the
// statement), so that the child uses the objects its parent made and
// removes.
#ifndef QD_TESTS_SYSV_GUARD_H
#define QD_TESTS_SYSV_GUARD_H

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

class SysvGuard {
public:
    SysvGuard() = default;
    ~SysvGuard() { release(); }
    SysvGuard(const SysvGuard &) = delete;
    SysvGuard &operator=(const SysvGuard &) = delete;

    // A fresh key: 0x40000000 | pid (22 bits) << 7 | counter (7 bits).
    key_t key()
    {
        static unsigned counter;
        key_t k = static_cast<key_t>(
            0x40000000u | (static_cast<unsigned>(getpid()) & 0x3fffffu) << 7 |
            (++counter & 0x7fu));
        keys_.insert(k);
        return k;
    }

    // Remembers a set id for removal; returns it.
    int track_set(int id)
    {
        if (id >= 0)
            sets_.insert(id);
        return id;
    }

    // Removes the semaphore sets and segments of every key and every
    // tracked set.  Safe to call twice.
    void release()
    {
        for (key_t k : keys_) {
            int id = semget(k, 0, 0);
            if (id >= 0)
                semctl(id, 0, IPC_RMID);
            int shmid = shmget(k, 0, 0);
            if (shmid >= 0)
                shmctl(shmid, IPC_RMID, nullptr);
        }
        for (int id : sets_)
            semctl(id, 0, IPC_RMID);
    }

    // What the kernel still lists of the keys and tracked sets, one entry
    // per object ("sem key 0x...", "shm key 0x...", "sem id N").
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        scan("/proc/sysvipc/sem", "sem", true, out);
        scan("/proc/sysvipc/shm", "shm", false, out);
        return out;
    }

    // Is a segment of the key still in the system?
    static bool segment_exists(key_t k) { return shmget(k, 0, 0) >= 0; }
    static bool set_exists(int id)
    {
        struct semid_ds ds;
        return semctl(id, 0, IPC_STAT, &ds) == 0;
    }

    // For death statements: moves the calling process into an IPC
    // namespace of its own and writes value to /proc/sys/kernel/<limit>
    // there ("shmmax", "sem"), so that the next semget() or shmget() fails
    // as on a machine at its limits.  Aborts when that cannot be done, so
    // that the death test fails on the wrong message.
    static void limit_ipc(const char *limit, const char *value)
    {
        if (unshare(CLONE_NEWIPC) != 0)
            abort();
        std::string path = std::string("/proc/sys/kernel/") + limit;
        std::ofstream f(path);
        f << value << std::endl;
        if (!f)
            abort();
    }

    // Can limit_ipc work here (root, or a kernel that lets us)? Tried in a
    // child, so the test process stays in its namespace.
    static bool can_limit_ipc()
    {
        pid_t pid = fork();
        if (pid == 0)
            _exit(unshare(CLONE_NEWIPC) == 0 ? 0 : 1);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid &&
               WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    void scan(const char *path, const char *kind, bool with_ids,
              std::vector<std::string> &out) const
    {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            long long k, id;
            if (!(fields >> k >> id))
                continue;
            std::ostringstream what;
            if (k != 0 && keys_.count(static_cast<key_t>(k))) {
                what << kind << " key 0x" << std::hex << k;
                out.push_back(what.str());
            } else if (with_ids && sets_.count(static_cast<int>(id))) {
                what << kind << " id " << id;
                out.push_back(what.str());
            }
        }
    }

    std::set<key_t> keys_;
    std::set<int> sets_;
};

// Waits for a child up to a minute; a child that hangs (a lock that never
// comes free) is killed and reported as -1.  Else its exit status, or -1
// when it did not exit.
inline int wait_child(pid_t pid)
{
    for (int i = 0; i < 6000; i++) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0)
            return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Runs fn() in a child process; the child ends with _exit(fn()).
template <typename Fn> int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid < 0 ? -1 : wait_child(pid);
}

#endif // QD_TESTS_SYSV_GUARD_H
