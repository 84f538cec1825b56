// errno_reg.cpp - private error-number ranges above the system's, and
// qd_strerror for every number.
//
// Ranges follow each other from QD_ERRNO_BASE on.  g_range_start[i] is the
// first number of range i and g_range_start[i + 1] its end, so 16 ranges need
// 17 boundaries.  Unregistering drops the newest range but keeps the
// boundary that ended it: registering the same count again gives back the
// same numbers.  The table is set up during the single-threaded start and
// end of a program and is not locked.
//
// System texts are copied into a 128-byte buffer per thread (thread-
// specific storage, released by free() when the thread ends), so any thread
// may call qd_strerror while others do.
#include "qd_base.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#if defined(__GLIBC__)
// The POSIX form of strerror_r, which reports an unknown number as a
// failure; with _GNU_SOURCE the name strerror_r means glibc's own form,
// which never fails.
extern "C" int __xpg_strerror_r(int number, char *buffer, size_t size);
#define qd_posix_strerror_r __xpg_strerror_r
#else
#define qd_posix_strerror_r strerror_r
#endif

namespace {

enum { TEXT_SIZE = 128 };

unsigned g_range_start[QD_ERRNO_MAX_RANGES + 1];
qd_errno_text_fn g_range_text[QD_ERRNO_MAX_RANGES];
int g_range_count;

pthread_once_t g_text_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_text_key;
bool g_text_key_ok;

void text_key_create()
{
    g_text_key_ok = pthread_key_create(&g_text_key, free) == 0;
}

// The calling thread's text buffer, created at its first use; NULL when
// it cannot be created.
char *thread_text_buffer()
{
    pthread_once(&g_text_key_once, text_key_create);
    if (!g_text_key_ok)
        return nullptr;
    char *buffer = static_cast<char *>(pthread_getspecific(g_text_key));
    if (buffer)
        return buffer;
    buffer = static_cast<char *>(malloc(TEXT_SIZE));
    if (!buffer)
        return nullptr;
    if (pthread_setspecific(g_text_key, buffer) != 0) {
        free(buffer);
        return nullptr;
    }
    return buffer;
}

} // namespace

int qd_register_errnos(int count, qd_errno_text_fn text_function)
{
    if (g_range_count == 0)
        g_range_start[0] = QD_ERRNO_BASE;
    if (g_range_count == QD_ERRNO_MAX_RANGES) {
        errno = ENOSPC;
        return -1;
    }
    unsigned start = g_range_start[g_range_count];
    // A range needs a text function, and its numbers have to be ints:
    // its end may be INT_MAX + 1 at most.
    if (!text_function || count < 0 ||
        static_cast<unsigned>(count) >
            static_cast<unsigned>(INT_MAX) + 1u - start) {
        errno = EINVAL;
        return -1;
    }
    g_range_text[g_range_count] = text_function;
    g_range_count++;
    g_range_start[g_range_count] = start + static_cast<unsigned>(count);
    QD_LOG(QD_MOD_BASE, QD_LOG_DBG, 0, "Registered errno range %u..%u ...",
           start, start + static_cast<unsigned>(count) - 1);
    return static_cast<int>(start);
}

int qd_unregister_errnos(int first)
{
    QD_LOG(QD_MOD_BASE, QD_LOG_DBG, 0, "Unregistering errno range @%u ...",
           static_cast<unsigned>(first));
    // Ranges go in the reverse order of their registration, whatever the
    // argument names.
    if (g_range_count > 0)
        g_range_count--;
    return g_range_count;
}

const char *qd_strerror(int number)
{
    if (number >= QD_ERRNO_BASE) {
        unsigned n = static_cast<unsigned>(number);
        for (int i = 0; i < g_range_count; i++) {
            if (g_range_start[i] <= n && n < g_range_start[i + 1]) {
                const char *text = g_range_text[i](number);
                return text ? text : "Unknown Error";
            }
        }
        return "Unknown Error";
    }

    char message[TEXT_SIZE];
    if (qd_posix_strerror_r(number, message, sizeof message) != 0)
        return "strerror_r failed";
    char *buffer = thread_text_buffer();
    if (!buffer)
        return "No memory for the error text";
    size_t length = strnlen(message, TEXT_SIZE - 1);
    memcpy(buffer, message, length);
    buffer[length] = '\0';
    return buffer;
}
