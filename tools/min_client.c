/*
 * min_client.c - the smallest program that queries one setup device: the
 * baseline against which bench/query_bench.sh measures device-setup.
 *
 *     min_client MAC LOGIN PASSWORD
 *
 * One UDP socket bound to port 25832, one query datagram broadcast to
 * 255.255.255.255:25833, then receive until a datagram carries the query's
 * sequence number (20 s per datagram) and print the four configuration
 * lines.  No libraries beyond the C library, no checks beyond the
 * necessary: it only has to do the same work on the wire.  Exit status 0
 * with an answer, 1 without.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

enum { DATAGRAM_MAX = 1432, HEADER_LEN = 16 };

static const char *find_value(char *payload, const char *key)
{
    size_t key_length = strlen(key);
    for (char *line = payload; *line;) {
        char *end = strchr(line, '\n');
        if (strncmp(line, key, key_length) == 0 && line[key_length] == '=') {
            if (end)
                *end = '\0';
            return line + key_length + 1;
        }
        if (!end)
            break;
        line = end + 1;
    }
    return NULL;
}

int main(int argc, char **argv)
{
    unsigned mac[6];
    if (argc != 4 ||
        sscanf(argv[1], "%x:%x:%x:%x:%x:%x", &mac[0], &mac[1], &mac[2],
               &mac[3], &mac[4], &mac[5]) != 6) {
        fprintf(stderr, "usage: min_client MAC LOGIN PASSWORD\n");
        return 2;
    }

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    struct sockaddr_in self = {0};
    self.sin_family = AF_INET;
    self.sin_port = htons(25832);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) ||
        bind(fd, (struct sockaddr *)&self, sizeof self)) {
        perror("min_client: socket");
        return 1;
    }

    struct timeval now;
    gettimeofday(&now, NULL);
    srandom((unsigned)now.tv_usec);
    uint32_t seq = (uint32_t)random();

    uint8_t out[DATAGRAM_MAX];
    memcpy(out, "QUMO", 4);
    out[4] = 1;
    for (int i = 0; i < 6; i++)
        out[5 + i] = (uint8_t)mac[i];
    out[11] = 0;
    out[12] = (uint8_t)(seq >> 24);
    out[13] = (uint8_t)(seq >> 16);
    out[14] = (uint8_t)(seq >> 8);
    out[15] = (uint8_t)seq;
    int text = snprintf((char *)out + HEADER_LEN, DATAGRAM_MAX - HEADER_LEN,
                        "su=%s\nsupw=%s\n", argv[2], argv[3]);
    if (text < 0 || text >= DATAGRAM_MAX - HEADER_LEN)
        return 1;

    struct sockaddr_in all = {0};
    all.sin_family = AF_INET;
    all.sin_port = htons(25833);
    all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (sendto(fd, out, (size_t)(HEADER_LEN + text + 1), 0,
               (struct sockaddr *)&all, sizeof all) < 0) {
        perror("min_client: sendto");
        return 1;
    }

    struct timeval wait = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    uint8_t in[DATAGRAM_MAX + 1];
    for (;;) {
        ssize_t n = recv(fd, in, DATAGRAM_MAX, 0);
        if (n < HEADER_LEN + 1 || memcmp(in, "QUMO", 4) != 0) {
            fputs("Device did not respond.\n", stderr);
            return 1;
        }
        uint32_t got = (uint32_t)in[12] << 24 | (uint32_t)in[13] << 16 |
                       (uint32_t)in[14] << 8 | in[15];
        if (got != seq)
            continue;
        in[n] = '\0';
        if (in[11] != 0) {
            fprintf(stderr, "Error code %u.\n", in[11]);
            return 1;
        }
        static const char *const keys[4] = {"ipacp", "ip", "nm", "gw"};
        static const char *const names[4] = {
            "IP auto configuration", "IP address", "Subnet mask", "Gateway"};
        for (int i = 0; i < 4; i++) {
            /* Each lookup may cut a line: search a fresh copy. */
            char payload[DATAGRAM_MAX + 1];
            memcpy(payload, in + HEADER_LEN, (size_t)(n - HEADER_LEN) + 1);
            const char *value = find_value(payload, keys[i]);
            printf("%s: %s\n", names[i], value ? value : "<not set>");
        }
        close(fd);
        return 0;
    }
}
