// addr.cpp - small stateless helpers: hex text, packed decimal, number
// parsing with a default, and the text forms of network addresses.
//
// Nothing here allocates, keeps state or logs.  Every interface lookup
// opens its own socket or file and closes it on every path, and leaves
// its output untouched when it fails.
#include "qd_base.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// ---- hex text and packed decimal ----

char qd_nibble_to_hex(unsigned value)
{
    return "0123456789ABCDEF"[value & 15];
}

// No validation: a character that is no hex digit gives a meaningless
// value, never an error.
unsigned char qd_hex_to_nibble(char c)
{
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned char>(c - 0x57);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned char>(c - 0x37);
    return static_cast<unsigned char>(c - 0x30);
}

char *qd_bin_to_hex(char *buf, const void *data, size_t count)
{
    if (count == 0)
        return buf;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < count; i++) {
        buf[2 * i] = qd_nibble_to_hex(bytes[i] >> 4);
        buf[2 * i + 1] = qd_nibble_to_hex(bytes[i]);
    }
    buf[2 * count] = '\0';
    return buf;
}

void *qd_hex_to_bin(const char *hex, void *out, size_t count)
{
    unsigned char *bytes = static_cast<unsigned char *>(out);
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<unsigned char>(
            (qd_hex_to_nibble(hex[2 * i]) << 4) |
            qd_hex_to_nibble(hex[2 * i + 1]));
    return out;
}

// Seven decimal digits, most significant first.  The first quotient is not
// limited to one digit: 12345678 gives 0x0C345678.
uint32_t qd_dec_to_bcd(uint32_t value)
{
    uint32_t result = 0;
    for (uint32_t divisor = 1000000; divisor > 0; divisor /= 10) {
        result = (result << 4) | (value / divisor);
        value %= divisor;
    }
    return result;
}

int qd_strcmp_safe(const char *a, const char *b)
{
    if (a && b)
        return strcmp(a, b);
    return (a || b) ? 1 : 0;
}

// ---- number parsing ----

namespace {

// The text must be non-empty and fully consumed; errno is not consulted,
// so an out-of-range number gives the platform's clamped value.
template <typename T, typename Convert>
T parse_number(const char *text, T def, int *error, Convert convert)
{
    if (!text || text[0] == '\0') {
        if (error)
            *error = 1;
        return def;
    }
    char *end = nullptr;
    T value = convert(text, &end);
    if (!end || *end != '\0') {
        if (error)
            *error = 1;
        return def;
    }
    if (error)
        *error = 0;
    return value;
}

}  // namespace

float qd_str_to_float(const char *text, float def, int *error)
{
    return parse_number<float>(text, def, error, [](const char *t, char **e) {
        return strtof(t, e);
    });
}

long qd_str_to_long(const char *text, long def, int base, int *error)
{
    return parse_number<long>(text, def, error, [base](const char *t, char **e) {
        return strtol(t, e, base);
    });
}

unsigned long qd_str_to_ulong(const char *text, unsigned long def, int base,
                              int *error)
{
    return parse_number<unsigned long>(
        text, def, error,
        [base](const char *t, char **e) { return strtoul(t, e, base); });
}

int64_t qd_str_to_llong(const char *text, int64_t def, int base, int *error)
{
    return parse_number<int64_t>(
        text, def, error, [base](const char *t, char **e) {
            return static_cast<int64_t>(strtoll(t, e, base));
        });
}

uint64_t qd_str_to_ullong(const char *text, uint64_t def, int base, int *error)
{
    return parse_number<uint64_t>(
        text, def, error, [base](const char *t, char **e) {
            return static_cast<uint64_t>(strtoull(t, e, base));
        });
}

// ---- address text ----

int qd_eui64_to_str(const uint8_t eui[8], char *buf, size_t size)
{
    return snprintf(buf, size,
                    "%2.2hhx:%2.2hhx:%2.2hhx:%2.2hhx:%2.2hhx:%2.2hhx:%2.2hhx:%2.2hhx",
                    eui[0], eui[1], eui[2], eui[3], eui[4], eui[5], eui[6],
                    eui[7]);
}

int qd_mac_to_str(const uint8_t mac[6], char *buf, size_t size, int compact)
{
    const char *sep = compact ? "" : ":";
    return snprintf(buf, size, "%02hhx%s%02hhx%s%02hhx%s%02hhx%s%02hhx%s%02hhx",
                    mac[0], sep, mac[1], sep, mac[2], sep, mac[3], sep, mac[4],
                    sep, mac[5]);
}

// ---- interface lookups ----

int qd_if_get_mac(const char *ifname, uint8_t mac[6])
{
    if (!ifname)
        return -1;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", ifname);

    // SIOCGIFHWADDR answers on any socket of the host; a datagram socket
    // needs no privilege.  (An AF_INET raw socket with the protocol
    // htons(ETH_P_ALL) is refused by current kernels: that number is no
    // IP protocol.)
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return -1;
    int rc = ioctl(sock, SIOCGIFHWADDR, &request);
    close(sock);
    if (rc != 0)
        return -1;
    memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    return 0;
}

int qd_if_get_mac_str(const char *ifname, char *buf, size_t size, int compact)
{
    uint8_t mac[6];
    if (qd_if_get_mac(ifname, mac) != 0) {
        if (size != 0)
            buf[0] = '\0';
        return -1;
    }
    qd_mac_to_str(mac, buf, size, compact);
    return 0;
}

int qd_if_get_ipv4(const char *ifname, char *buf, size_t size)
{
    if (!ifname)
        return -1;
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return -1;

    // Room for the first ten interfaces with an IPv4 address; the others
    // are not seen.  Records are struct ifreq, whose size depends on the
    // platform (40 bytes on 64-bit Linux).
    struct ifreq records[10];
    struct ifconf conf;
    memset(records, 0, sizeof records);
    conf.ifc_len = sizeof records;
    conf.ifc_req = records;
    int rc = ioctl(sock, SIOCGIFCONF, &conf);
    close(sock);
    if (rc != 0)
        return -1;

    size_t n = static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq);
    if (n > 10)
        n = 10;
    for (size_t i = 0; i < n; i++) {
        if (strcmp(records[i].ifr_name, ifname) != 0)
            continue;
        const struct sockaddr_in *address =
            reinterpret_cast<const struct sockaddr_in *>(&records[i].ifr_addr);
        socklen_t room = size > INET6_ADDRSTRLEN
                             ? INET6_ADDRSTRLEN
                             : static_cast<socklen_t>(size);
        return inet_ntop(AF_INET, &address->sin_addr, buf, room) ? 0 : -1;
    }
    return -1;
}

int qd_if_get_ipv6_linklocal(const char *ifname, char *buf, size_t size)
{
    if (!ifname)
        return -1;
    FILE *file = fopen("/proc/net/if_inet6", "r");
    if (!file)
        return -1;

    int result = -1;
    socklen_t room = size > INET6_ADDRSTRLEN ? INET6_ADDRSTRLEN
                                             : static_cast<socklen_t>(size);
    char group[8][5];
    unsigned index, prefix, scope, flags;
    char device[21];
    // Lines read "fe80000000000000021a2bfffe3c4d5e 02 40 20 80 eth0".  The
    // numbers are read without a width: the interface index has more than
    // two digits from 256 on.
    while (fscanf(file, "%4s%4s%4s%4s%4s%4s%4s%4s %x %x %x %x %20s\n",
                  group[0], group[1], group[2], group[3], group[4], group[5],
                  group[6], group[7], &index, &prefix, &scope, &flags,
                  device) == 13) {
        if (strcmp(device, ifname) != 0 || scope != 0x20)
            continue;
        char text[40];
        snprintf(text, sizeof text, "%s:%s:%s:%s:%s:%s:%s:%s", group[0],
                 group[1], group[2], group[3], group[4], group[5], group[6],
                 group[7]);
        struct sockaddr_in6 address;
        memset(&address, 0, sizeof address);
        address.sin6_family = AF_INET6;
        address.sin6_port = 0;
        if (inet_pton(AF_INET6, text, &address.sin6_addr) <= 0)
            break;
        if (!inet_ntop(AF_INET6, &address.sin6_addr, buf, room))
            break;
        result = 0;
    }
    fclose(file);
    return result;
}

// ---- validity of address text ----

// The groups are read as unsigned long so that a number too large for
// unsigned int clamps to the maximum (and fails the range check) instead
// of wrapping into range.
int qd_mac_str_valid(const char *text)
{
    if (!text)
        return -1;
    unsigned long g[6];
    char rest[2];
    if (sscanf(text, "%lx:%lx:%lx:%lx:%lx:%lx%1[^\n]", &g[0], &g[1], &g[2],
               &g[3], &g[4], &g[5], rest) != 6)
        return -1;
    for (unsigned long v : g)
        if (v > 0xff)
            return -1;
    return 0;
}

int qd_ipv4_str_valid(const char *text)
{
    if (!text)
        return -1;
    unsigned long g[4];
    char rest[2];
    if (sscanf(text, "%lu.%lu.%lu.%lu%1[^\n]", &g[0], &g[1], &g[2], &g[3],
               rest) != 4)
        return -1;
    for (unsigned long v : g)
        if (v > 255)
            return -1;
    return 0;
}
