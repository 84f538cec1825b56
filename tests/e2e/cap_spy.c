/*
 * cap_spy.c - LD_PRELOAD library for the --diagnose tests: at the first
 * opendir() the program makes (--diagnose looking through /proc for the
 * port's holders), the capability lines of /proc/self/status are copied
 * to the file named by QD_CAP_SPY: what the process could still do while
 * it reads other people's files.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void copy_capabilities(const char *path)
{
    FILE *in = fopen("/proc/self/status", "re");
    FILE *out = fopen(path, "we");
    char line[256];
    while (in && out && fgets(line, sizeof line, in))
        if (strncmp(line, "Cap", 3) == 0)
            fputs(line, out);
    if (in)
        fclose(in);
    if (out)
        fclose(out);
}

DIR *opendir(const char *name)
{
    static int seen;
    const char *path = getenv("QD_CAP_SPY");
    if (!seen && path) {
        seen = 1;
        copy_capabilities(path);
    }
    static DIR *(*real)(const char *);
    if (!real)
        real = (DIR * (*)(const char *)) dlsym(RTLD_NEXT, "opendir");
    return real(name);
}
