/*
 * socket_spy.c - LD_PRELOAD library for packet_need_test.py: every packet
 * socket the program opens ("socket raw", "socket arp") and every ring it
 * asks for ("ring"), one line each, appended to the file named by
 * QD_SOCKET_SPY: what a run opened on the packet path.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

static void note(const char *what)
{
    const char *path = getenv("QD_SOCKET_SPY");
    FILE *out = path ? fopen(path, "ae") : NULL;
    if (out) {
        fprintf(out, "%s\n", what);
        fclose(out);
    }
}

int socket(int domain, int type, int protocol)
{
    static int (*real)(int, int, int);
    if (!real)
        real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    int fd = real(domain, type, protocol);
    if (fd >= 0 && domain == AF_PACKET)
        note(protocol == (int)htons(ETH_P_ARP) ? "socket arp" : "socket raw");
    return fd;
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t size)
{
    static int (*real)(int, int, int, const void *, socklen_t);
    if (!real)
        real = (int (*)(int, int, int, const void *, socklen_t))dlsym(RTLD_NEXT,
                                                                      "setsockopt");
    if (level == SOL_PACKET && name == PACKET_RX_RING && size > 0 &&
        ((const struct tpacket_req3 *)value)->tp_block_nr > 0)
        note("ring");
    return real(fd, level, name, value, size);
}
