/*
 * burst_sender.c - the devices of bench/wire_scan_bench.py: answers each
 * scan request with COUNT answers at once, as fast as sendmmsg goes, so
 * that a scan benchmark measures the tool and not its simulator.
 *
 *     burst_sender COUNT READY_FILE
 *
 * Device k (1..COUNT) answers from MAC fe:00:00:42:HH:LL (HHLL = k) with
 * the parameters device-sim gives its devices (about 80 bytes), to the
 * request's source address and port.  READY_FILE is written once the
 * socket on port 25833 is bound.  Runs until killed.
 *
 *     burst_sender --flood KIND COUNT
 *
 * The neighbour of the flood test and benchmark: sends COUNT answers to
 * 127.0.0.1:25832 from port 25833 as fast as it can, whether or not
 * anyone asked, then exits.  KIND: "distinct" (each from another MAC,
 * with another sequence number), "identical" (one answer COUNT times) or
 * "near" (one answer whose last byte of text differs: as close to one
 * another as a sender can make answers, the most a sender that cannot
 * read the duplicate check's secret can do to make them collide).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BATCH = 64, ANSWER_MAX = 160 };

/* One prepared answer (about 80 bytes) into a; its length. */
static size_t answer_of(unsigned char *a, long k)
{
    memcpy(a, "QUMO\x01\x02\x00\x00\x42", 9);
    a[9] = (unsigned char)(k >> 8);
    a[10] = (unsigned char)k;
    a[11] = 0;                       /* code; seq (12..15) per request */
    int n = snprintf((char *)a + 16, ANSWER_MAX - 16,
                     "ip=10.1.%ld.%ld\nnm=255.255.0.0\ngw=10.1.0.254\n"
                     "bn=Kestrel\nipacp=none\n", k >> 8, k & 0xff);
    return 16 + (size_t)n + 1;       /* and the NUL */
}

static int flood(const char *kind, long count)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1, room = 1 << 22;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    struct sockaddr_in here = {0}, to = {0};
    here.sin_family = to.sin_family = AF_INET;
    here.sin_port = htons(25833);
    to.sin_port = htons(25832);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (struct sockaddr *)&here, sizeof here) != 0) {
        perror("burst_sender: bind");
        return 1;
    }
    int distinct = strcmp(kind, "distinct") == 0, near = strcmp(kind, "near") == 0;
    if (!distinct && !near && strcmp(kind, "identical") != 0) {
        fprintf(stderr, "burst_sender: KIND is distinct, identical or near\n");
        return 2;
    }
    static unsigned char answers[BATCH][ANSWER_MAX];
    struct mmsghdr messages[BATCH];
    struct iovec parts[BATCH];
    for (long sent = 0; sent < count;) {
        unsigned batch = count - sent < BATCH ? (unsigned)(count - sent) : BATCH;
        memset(messages, 0, sizeof messages);
        for (unsigned i = 0; i < batch; i++) {
            long n = sent + i;
            unsigned char *a = answers[i];
            size_t length = answer_of(a, distinct ? 1 + n % 65535 : 1);
            unsigned long seq = distinct ? (unsigned long)n : 7;
            a[12] = (unsigned char)(seq >> 24);
            a[13] = (unsigned char)(seq >> 16);
            a[14] = (unsigned char)(seq >> 8);
            a[15] = (unsigned char)seq;
            if (near)       /* the last letter of "none", before \n\0 */
                a[length - 3] = (unsigned char)(n * 2654435761u >> 24);
            parts[i].iov_base = a;
            parts[i].iov_len = length;
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int r = sendmmsg(s, messages, batch, 0);
        if (r > 0)
            sent += r;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--flood") == 0)
        return flood(argv[2], strtol(argv[3], NULL, 10));
    if (argc != 3) {
        fprintf(stderr, "usage: burst_sender COUNT READY_FILE\n"
                        "       burst_sender --flood KIND COUNT\n");
        return 2;
    }
    long count = strtol(argv[1], NULL, 10);
    if (count < 1 || count > 65535) {
        fprintf(stderr, "burst_sender: COUNT from 1 to 65535\n");
        return 2;
    }
    unsigned char (*answers)[ANSWER_MAX] = calloc((size_t)count, ANSWER_MAX);
    size_t *lengths = calloc((size_t)count, sizeof *lengths);
    if (!answers || !lengths)
        return 1;
    for (long k = 1; k <= count; k++) {
        lengths[k - 1] = answer_of(answers[k - 1], k);
    }

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1, room = 1 << 22;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    struct sockaddr_in here = {0};
    here.sin_family = AF_INET;
    here.sin_port = htons(25833);
    if (bind(s, (struct sockaddr *)&here, sizeof here) != 0) {
        perror("burst_sender: bind");
        return 1;
    }
    FILE *ready = fopen(argv[2], "w");
    if (!ready || fclose(ready) != 0)
        return 1;

    for (;;) {
        unsigned char request[2048];
        struct sockaddr_in from;
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(s, request, sizeof request, 0,
                             (struct sockaddr *)&from, &fromlen);
        if (n < 16 || memcmp(request, "QUMO", 4) != 0 || request[11] != 2)
            continue;
        struct mmsghdr messages[BATCH];
        struct iovec parts[BATCH];
        for (long first = 0; first < count; first += BATCH) {
            unsigned batch = count - first < BATCH ? (unsigned)(count - first) : BATCH;
            memset(messages, 0, sizeof messages);
            for (unsigned i = 0; i < batch; i++) {
                unsigned char *a = answers[first + i];
                memcpy(a + 12, request + 12, 4);
                parts[i].iov_base = a;
                parts[i].iov_len = lengths[first + i];
                messages[i].msg_hdr.msg_name = &from;
                messages[i].msg_hdr.msg_namelen = sizeof from;
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            for (unsigned sent = 0; sent < batch;) {
                int r = sendmmsg(s, messages + sent, batch - sent, 0);
                if (r > 0)
                    sent += (unsigned)r;
            }
        }
    }
}
