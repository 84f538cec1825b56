// See sys_fault.h.  Each stand-in looks up the system's own function with
// RTLD_NEXT.

#include "sys_fault.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

namespace {

// Armed faults sit in these globals, which socket() and setsockopt() check first: a match sets
// errno and returns -1 without reaching the system, and other calls go to the real function,
// looked up on first use. The settings outlive a test, so whoever arms a fault must clear it.
int g_socket_error;
int g_sockopt_level, g_sockopt_name, g_sockopt_error;
int g_sockopt_times = -1;       // below 0: every call

template <typename Fn> Fn next_symbol(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

void fault_socket(int error) { g_socket_error = error; }

void fault_setsockopt(int level, int name, int error, int times)
{
    g_sockopt_times = times;
    g_sockopt_level = level;
    g_sockopt_name = name;
    g_sockopt_error = error;
}

extern "C" int socket(int domain, int type, int protocol) __THROW
{
    if (g_socket_error) {
        errno = g_socket_error;
        return -1;
    }
    static auto real = next_symbol<int (*)(int, int, int)>("socket");
    return real(domain, type, protocol);
}

extern "C" int setsockopt(int fd, int level, int name, const void *value,
                          socklen_t length) __THROW
{
    if (g_sockopt_error && level == g_sockopt_level && name == g_sockopt_name &&
        g_sockopt_times != 0) {
        // Only matching calls are counted: times 2 fails two of them, then stays at 0 and lets the
        // rest through.
        if (g_sockopt_times > 0)
            g_sockopt_times--;
        errno = g_sockopt_error;
        return -1;
    }
    static auto real = next_symbol<int (*)(int, int, int, const void *, socklen_t)>(
        "setsockopt");
    return real(fd, level, name, value, length);
}
