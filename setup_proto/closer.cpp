// closer.cpp - the last reference to a packet socket, handed to a
// detached process (closer.h says why).
//
// This process forks a child that closes every descriptor but the
// sockets and one pipe, forks the closer itself and ends at once, so the
// closer belongs to nobody who waits for it (no zombie in a process that
// goes on, as the window does).  The closer blocks on the pipe until this
// process has closed its own copies: only then is its copy the last, and
// the kernel's release runs there.  It ends when the pipe reaches its end
// of file; its exit releases the sockets.
#include "closer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

namespace qd_closer {
namespace {

// Closes every descriptor of this (child) process except those of keep:
// close_range over the gaps, with close() as the fallback of a kernel
// before 5.9.  Only system calls: it runs between fork and _exit.
void close_all_but(const int *keep, size_t count)
{
    int from = 0;
    for (;;) {
        int next = -1;  // the lowest kept descriptor at or above from
        for (size_t i = 0; i < count; i++)
            if (keep[i] >= from && (next < 0 || keep[i] < next))
                next = keep[i];
        unsigned last = next < 0 ? ~0u : unsigned(next) - 1;
        if (next != from &&
            syscall(SYS_close_range, unsigned(from), last, 0) != 0) {
            long max = sysconf(_SC_OPEN_MAX);
            for (long fd = from; fd <= (next < 0 ? max : next - 1); fd++)
                close(int(fd));
        }
        if (next < 0)
            return;
        from = next + 1;
    }
}

} // namespace

void close_detached(const int *fds, size_t count)
{
    // The sockets and the pipe's reading end stay open in the closer;
    // past k_most (more cards than any host has) the rest close here.
    enum { k_most = 64 };
    int keep[k_most + 1];
    size_t kept = 0;
    for (size_t i = 0; i < count && kept < k_most; i++)
        if (fds[i] >= 0)
            keep[kept++] = fds[i];
    int gate[2] = {-1, -1};
    pid_t child = -1;
    if (kept > 0 && pipe2(gate, O_CLOEXEC) == 0) {
        keep[kept] = gate[0];
        child = fork();
        if (child == 0) {
            // Only system calls here: no handler, no flush, no allocation.
            close_all_but(keep, kept + 1);
            if (fork() == 0) {
                char byte;
                while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
                }
                _exit(0);   // the exit releases the sockets
            }
            _exit(0);
        }
    }
    if (child > 0) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (size_t i = 0; i < count; i++)
        if (fds[i] >= 0)
            close(fds[i]);
    // The closer's copies are the last now: its wait ends.
    if (gate[0] >= 0) {
        close(gate[0]);
        close(gate[1]);
    }
}

} // namespace qd_closer
