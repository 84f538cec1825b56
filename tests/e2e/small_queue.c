/*
 * small_queue.c - LD_PRELOAD library for the full-queue test: the socket
 * receive queue a stock Debian host gives a program without
 * CAP_NET_ADMIN (net.core.rmem_max 212992), whatever this machine's own
 * limit is, so that a burst of answers overflows it as it would there.
 * SO_RCVBUFFORCE is refused as for a process without the capability and
 * SO_RCVBUF is held to that limit; every other call goes through.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

enum { STOCK_RMEM_MAX = 212992 };

int setsockopt(int fd, int level, int name, const void *value, socklen_t length)
{
    static int (*real)(int, int, int, const void *, socklen_t);
    if (!real)
        real = (int (*)(int, int, int, const void *, socklen_t))dlsym(RTLD_NEXT,
                                                                     "setsockopt");
    if (level == SOL_SOCKET && name == SO_RCVBUFFORCE) {
        errno = EPERM;
        return -1;
    }
    if (level == SOL_SOCKET && name == SO_RCVBUF && length == sizeof(int) &&
        *(const int *)value > STOCK_RMEM_MAX) {
        int stock = STOCK_RMEM_MAX;
        return real(fd, level, name, &stock, sizeof stock);
    }
    return real(fd, level, name, value, length);
}
