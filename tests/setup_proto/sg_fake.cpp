// Test-only SG_IO and sleep() stand-ins; see sg_fake.h.

#include "sg_fake.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

// Each SG_IO request passes through answer(), which records it as an SgCall, asks the installed
// responder for an SgAnswer and writes that back into the caller's header and buffer. Other
// requests, and SG_IO while no responder is set, go on to the next ioctl() in lookup order. The
// responder and both records are globals without a lock, so use them from one thread.
// sg_fake_set() empties the records, so read them before installing the next script.
SgResponder g_responder;
std::vector<SgCall> g_calls;
std::vector<unsigned> g_sleeps;

std::string fd_path(int fd)
{
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    // readlink() adds no terminator, so the string is built from the returned length.
    return n < 0 ? std::string() : std::string(target, n);
}

int answer(int fd, sg_io_hdr *header)
{
    SgCall call;
    call.path = fd_path(fd);
    call.open_mode = fcntl(fd, F_GETFL) & O_ACCMODE;
    // Copied before the reply is applied, so resid and the status fields show what the caller
    // passed in.
    call.header = *header;
    memset(call.cdb, 0, sizeof call.cdb);
    if (header->cmdp)
        memcpy(call.cdb, header->cmdp,
               header->cmd_len < sizeof call.cdb ? header->cmd_len : sizeof call.cdb);
    const uint8_t *data = static_cast<const uint8_t *>(header->dxferp);
    // Stays true for writes and null buffers; it tells something only about reads.
    call.data_was_zero = true;
    if (data && header->dxfer_direction == SG_DXFER_TO_DEV)
        call.data.assign(data, data + header->dxfer_len);
    if (data && header->dxfer_direction == SG_DXFER_FROM_DEV)
        for (unsigned i = 0; i < header->dxfer_len; i++)
            call.data_was_zero = call.data_was_zero && data[i] == 0;
    g_calls.push_back(call);

    SgAnswer reply = g_responder(call);
    if (header->dxferp && header->dxfer_direction == SG_DXFER_FROM_DEV) {
        uint8_t *out = static_cast<uint8_t *>(header->dxferp);
        if (reply.scribble)
            memset(out, 'x', header->dxfer_len);
        // Copies the shorter of the two lengths; the rest of the buffer keeps its old bytes, or
        // 'x'.
        size_t n = reply.data.size() < header->dxfer_len ? reply.data.size()
                                                         : header->dxfer_len;
        if (n)
            memcpy(out, reply.data.data(), n);
    }
    // Taken as scripted, not worked out from the data size, so a test can make them disagree.
    header->resid = reply.resid;
    header->status = reply.status;
    header->masked_status = uint8_t(reply.status >> 1);
    header->host_status = reply.host_status;
    header->driver_status = reply.driver_status;
    if (reply.result != 0)
        errno = reply.error;
    return reply.result;
}

} // namespace

void sg_fake_set(SgResponder responder)
{
    g_responder = std::move(responder);
    g_calls.clear();
    g_sleeps.clear();
}

const std::vector<SgCall> &sg_fake_calls() { return g_calls; }
const std::vector<unsigned> &sg_fake_sleeps() { return g_sleeps; }

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (request == SG_IO && g_responder)
        return answer(fd, static_cast<sg_io_hdr *>(argument));
    using ioctl_fn = int (*)(int, unsigned long, ...);
    static ioctl_fn real =
        reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, argument);
}

extern "C" unsigned int sleep(unsigned int seconds)
{
    // Only the thread that drives the library is faked; another one (a
    // fuzzer's watchdog, say) really sleeps.
    if (gettid() != getpid()) {
        struct timespec pause = {static_cast<time_t>(seconds), 0};
        // nanosleep() stores the time left in pause, so an interrupted sleep resumes instead of
        // restarting.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        return 0;
    }
    g_sleeps.push_back(seconds);
    return 0;
}
