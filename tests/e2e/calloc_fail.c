/*
 * calloc_fail.c - LD_PRELOAD library for the command-line tests: the first
 * calloc(COUNT, SIZE) of the process fails with ENOMEM, where
 * QD_CALLOC_FAIL="COUNT SIZE".  Every other call goes to the C library.
 * Lets a test reach the tool's out-of-memory paths (its parameter table,
 * its target record) by the shape of the one allocation it means.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

extern void *__libc_calloc(size_t count, size_t size);

void *calloc(size_t count, size_t size)
{
    static int state; /* 0 unread, 1 armed, 2 done or off */
    static size_t fail_count, fail_size;
    if (state == 0) {
        const char *setting = getenv("QD_CALLOC_FAIL");
        state = setting && sscanf(setting, "%zu %zu", &fail_count, &fail_size) == 2 ? 1 : 2;
    }
    if (state == 1 && count == fail_count && size == fail_size) {
        state = 2;
        fprintf(stderr, "calloc(%zu, %zu) fails\n", count, size);
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}
