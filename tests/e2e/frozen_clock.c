/*
 * frozen_clock.c - LD_PRELOAD library for the command-line tests: the wall
 * clock stands still.  gettimeofday(), time() and clock_gettime() of the
 * real-time clocks always read 2023-11-14 22:13:20.123456 UTC, in every run;
 * the monotonic clocks go on as usual (waits still end).  Two runs of the
 * tool under it are two runs at the same moment.
 */
#include <dlfcn.h>
#include <stddef.h>
#include <sys/time.h>
#include <time.h>

enum { FROZEN_SECONDS = 1700000000, FROZEN_MICROSECONDS = 123456 };

int gettimeofday(struct timeval *restrict now, void *restrict zone)
{
    (void)zone;
    now->tv_sec = FROZEN_SECONDS;
    now->tv_usec = FROZEN_MICROSECONDS;
    return 0;
}

time_t time(time_t *now)
{
    if (now)
        *now = FROZEN_SECONDS;
    return FROZEN_SECONDS;
}

int clock_gettime(clockid_t clock, struct timespec *now)
{
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
        now->tv_sec = FROZEN_SECONDS;
        now->tv_nsec = FROZEN_MICROSECONDS * 1000L;
        return 0;
    }
    static int (*real)(clockid_t, struct timespec *);
    if (!real)
        real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    return real(clock, now);
}
