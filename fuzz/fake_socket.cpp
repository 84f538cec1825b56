// Scripted network for the fuzz targets; see fake_socket.h.

#include "fake_socket.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <deque>

namespace {

std::deque<FakeEvent> g_script;
std::vector<std::vector<uint8_t>> g_sent;
int g_last_error;

const int k_errors[] = {EAGAIN, EINTR, ECONNREFUSED, ENOMEM, EBADF};

template <typename Fn>
Fn real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

ssize_t take(void *buffer, size_t size)
{
    if (g_script.empty()) {
        errno = EAGAIN;
        return -1;
    }
    FakeEvent event = std::move(g_script.front());
    g_script.pop_front();
    g_last_error = event.error;
    if (event.error) {
        errno = event.error;
        return -1;
    }
    if (!g_sent.empty()) {
        const std::vector<uint8_t> &last = g_sent.back();
        if (event.stamp_mac && event.bytes.size() >= 11 && last.size() >= 11)
            memcpy(&event.bytes[5], &last[5], 6);
        if (event.stamp_seq && event.bytes.size() >= 16 && last.size() >= 16)
            memcpy(&event.bytes[12], &last[12], 4);
    }
    size_t n = event.bytes.size() < size ? event.bytes.size() : size;
    if (n)
        memcpy(buffer, event.bytes.data(), n);
    return static_cast<ssize_t>(n);
}

} // namespace

void fake_socket_load(FuzzedDataProvider &data, size_t max_events)
{
    g_script.clear();
    g_sent.clear();
    g_last_error = 0;
    size_t count = data.ConsumeIntegralInRange<size_t>(0, max_events);
    for (size_t i = 0; i < count && data.remaining_bytes() > 0; i++) {
        FakeEvent event;
        uint8_t kind = data.ConsumeIntegral<uint8_t>();
        if (kind < 24)
            event.error = k_errors[kind % (sizeof k_errors / sizeof k_errors[0])];
        event.poll_says_nothing = kind & 0x20;
        event.stamp_seq = kind & 0x40;
        event.stamp_mac = kind & 0x80;
        event.bytes = data.ConsumeBytes<uint8_t>(
            data.ConsumeIntegralInRange<size_t>(0, 1600));
        g_script.push_back(std::move(event));
    }
}

size_t fake_socket_left()
{
    return g_script.size();
}

int fake_socket_last_error()
{
    return g_last_error;
}

const std::vector<std::vector<uint8_t>> &fake_socket_sent()
{
    return g_sent;
}

extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    if (count != 1 || fds[0].fd != -1)
        return real<int (*)(struct pollfd *, nfds_t, int)>("poll")(fds, count, timeout);
    if (g_script.empty()) {
        errno = EBADF;
        return -1;
    }
    if (g_script.front().poll_says_nothing) {
        g_script.front().poll_says_nothing = false;
        return 0;
    }
    fds[0].revents = POLLIN;
    return 1;
}

extern "C" ssize_t recv(int fd, void *buffer, size_t size, int flags)
{
    if (fd != -1)
        return real<ssize_t (*)(int, void *, size_t, int)>("recv")(fd, buffer, size, flags);
    return take(buffer, size);
}

extern "C" ssize_t recvfrom(int fd, void *buffer, size_t size, int flags,
                            struct sockaddr *from, socklen_t *from_length)
{
    if (fd != -1)
        return real<ssize_t (*)(int, void *, size_t, int, struct sockaddr *, socklen_t *)>(
            "recvfrom")(fd, buffer, size, flags, from, from_length);
    return take(buffer, size);
}

// One datagram as recv() would take it; no sender address and no control
// data (no arrival interface) come with it.
extern "C" ssize_t recvmsg(int fd, struct msghdr *message, int flags)
{
    if (fd != -1)
        return real<ssize_t (*)(int, struct msghdr *, int)>("recvmsg")(fd, message, flags);
    if (message->msg_name && message->msg_namelen > 0)
        memset(message->msg_name, 0, message->msg_namelen);
    message->msg_controllen = 0;
    message->msg_flags = 0;
    if (message->msg_iovlen == 0)
        return take(nullptr, 0);
    return take(message->msg_iov[0].iov_base, message->msg_iov[0].iov_len);
}

// A batch: the first event as recv() would take it, then the datagrams
// that follow it, up to count; a failure or a poll() wake-up without data
// ends the batch and waits for the next call.
extern "C" int recvmmsg(int fd, struct mmsghdr *messages, unsigned int count,
                        int flags, struct timespec *timeout)
{
    if (fd != -1)
        return real<int (*)(int, struct mmsghdr *, unsigned int, int, struct timespec *)>(
            "recvmmsg")(fd, messages, count, flags, timeout);
    unsigned int taken = 0;
    while (taken < count) {
        if (taken > 0 && (g_script.empty() || g_script.front().error ||
                          g_script.front().poll_says_nothing))
            break;
        const struct iovec &into = messages[taken].msg_hdr.msg_iov[0];
        ssize_t n = take(into.iov_base, into.iov_len);
        if (n < 0)
            return -1;   // only the first take can fail: see above
        messages[taken].msg_len = static_cast<unsigned int>(n);
        taken++;
    }
    return static_cast<int>(taken);
}

extern "C" ssize_t sendto(int fd, const void *buffer, size_t size, int flags,
                          const struct sockaddr *to, socklen_t to_length)
{
    if (fd != -1)
        return real<ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *,
                                socklen_t)>("sendto")(fd, buffer, size, flags, to, to_length);
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    g_sent.emplace_back(bytes, bytes + size);
    return static_cast<ssize_t>(size);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr *message, int flags)
{
    if (fd != -1)
        return real<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg")(fd, message,
                                                                          flags);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < message->msg_iovlen; i++) {
        const uint8_t *part = static_cast<const uint8_t *>(message->msg_iov[i].iov_base);
        bytes.insert(bytes.end(), part, part + message->msg_iov[i].iov_len);
    }
    g_sent.push_back(bytes);
    return static_cast<ssize_t>(bytes.size());
}

extern "C" int setsockopt(int fd, int level, int name, const void *value,
                          socklen_t length)
{
    if (fd != -1)
        return real<int (*)(int, int, int, const void *, socklen_t)>("setsockopt")(
            fd, level, name, value, length);
    return 0;
}
