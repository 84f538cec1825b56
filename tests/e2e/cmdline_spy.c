/*
 * cmdline_spy.c - LD_PRELOAD library for the command-line tests: at the
 * first socket() the program opens (its first step on the network, early
 * in its start-up), a copy of /proc/self/cmdline - what any user sees in
 * the process list - is written to the file named by QD_CMDLINE_SPY.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static void copy_cmdline(const char *path)
{
    int in = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buffer[4096];
    ssize_t got;
    while (in >= 0 && out >= 0 && (got = read(in, buffer, sizeof buffer)) > 0)
        if (write(out, buffer, (size_t)got) != got)
            break;
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
}

int socket(int domain, int type, int protocol)
{
    static int seen;
    const char *path = getenv("QD_CMDLINE_SPY");
    if (!seen && path) {
        seen = 1;
        copy_cmdline(path);
    }
    static int (*real)(int, int, int);
    if (!real)
        real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return real(domain, type, protocol);
}
