// The detached closer: the descriptors it is given are closed here at
// once and released by a process of its own, which holds nothing else of
// this one's (a pipe's writing end left open here reaches its end of file
// as soon as this process closes it) and leaves no child behind.

#include "closer.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether fd's pipe reaches its end of file within 10 s (a bound so that a
// fault fails the test instead of hanging it, no timing asserted).
bool ends(int fd)
{
    struct pollfd ready = {fd, POLLIN, 0};
    char byte;
    return poll(&ready, 1, 10000) == 1 && read(fd, &byte, 1) == 0;
}

TEST(CloserTest, ReleasesWhatItIsGivenAndHoldsNothingElse)
{
    int given[2][2];
    int kept[2];
    ASSERT_EQ(pipe(given[0]), 0);
    ASSERT_EQ(pipe(given[1]), 0);
    ASSERT_EQ(pipe(kept), 0);
    // The writing ends go to the closer, with a closed slot between them.
    const int fds[] = {given[0][1], -1, given[1][1]};
    qd_closer::close_detached(fds, 3);
    for (int fd : {given[0][1], given[1][1]}) {
        errno = 0;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
    }
    // Released: the closer's copies went with it.
    EXPECT_TRUE(ends(given[0][0]));
    EXPECT_TRUE(ends(given[1][0]));
    // Not held by the closer, nor by anything it left: the end of file is
    // there at once, while the closer may still be on its way out.
    close(kept[1]);
    struct pollfd ready = {kept[0], POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 0), 1);
    EXPECT_TRUE(ends(kept[0]));
    // No child of this process is left to reap.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    for (int fd : {given[0][0], given[1][0], kept[0]})
        close(fd);
}

} // namespace
