// frame.cpp - the Ethernet, IPv4 and UDP headers around a setup datagram,
// read and written by this library itself.
//
// The wire receive path (wire.cpp) takes frames straight from the card, so
// nothing in the kernel has checked them yet: every length, the IP header
// checksum and, when the sender gave one, the UDP checksum are checked
// here, and fragments are refused (the kernel's own socket gets those,
// reassembled).  The simulator writes its layer-2 answers with
// qd_setup_proto_frame_build and reads requests with the same parser.

#include "qd_setup_proto.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

enum {
    k_eth_len = 14,
    k_ip_min = 20,
    k_udp_len = 8,
    k_ethertype_ipv4 = 0x0800,
    k_proto_udp = 17,
    k_ip_more_fragments = 0x2000,
    k_ip_offset_mask = 0x1fff
};

uint16_t read16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void write16(uint8_t *p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// The ones' complement sum of length bytes (RFC 1071), added to sum and
// not yet folded: a pseudo-header and a body sum up in two calls.
uint32_t add_words(uint32_t sum, const uint8_t *p, size_t length)
{
    while (length > 1) {
        sum += read16(p);
        p += 2;
        length -= 2;
    }
    if (length)
        sum += static_cast<uint32_t>(p[0]) << 8;
    return sum;
}

uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

// The UDP checksum of a segment: pseudo-header (addresses, protocol, UDP
// length) and the segment itself, its checksum field included.  0 when a
// segment carrying its checksum is intact.
uint16_t udp_sum(const uint8_t *ip, const uint8_t *udp, size_t udp_length)
{
    uint32_t sum = add_words(0, ip + 12, 8);   // source and destination
    sum += k_proto_udp;
    sum += static_cast<uint32_t>(udp_length);
    return fold(add_words(sum, udp, udp_length));
}

} // namespace

extern "C" {

int qd_setup_proto_frame_parse(const void *frame, size_t length,
                               unsigned flags, qd_setup_frame *out)
{
    if (!frame || !out || length < k_eth_len + k_ip_min + k_udp_len)
        return -1;
    const uint8_t *eth = static_cast<const uint8_t *>(frame);
    if (read16(eth + 12) != k_ethertype_ipv4)
        return -1;

    const uint8_t *ip = eth + k_eth_len;
    size_t avail = length - k_eth_len;
    if ((ip[0] >> 4) != 4)
        return -1;
    size_t ip_header = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (ip_header < k_ip_min || ip_header > avail)
        return -1;
    // The total length counts, not the frame's: Ethernet pads short frames.
    size_t total = read16(ip + 2);
    if (total < ip_header + k_udp_len || total > avail)
        return -1;
    if (read16(ip + 6) & (k_ip_more_fragments | k_ip_offset_mask))
        return -1;
    if (ip[9] != k_proto_udp)
        return -1;
    if (fold(add_words(0, ip, ip_header)) != 0)
        return -1;

    const uint8_t *udp = ip + ip_header;
    size_t udp_length = read16(udp + 4);
    if (udp_length < k_udp_len || udp_length > total - ip_header)
        return -1;
    // A zero checksum means the sender computed none (allowed on IPv4).
    if (read16(udp + 6) != 0 && !(flags & QD_SETUP_FRAME_SUM_PENDING) &&
        udp_sum(ip, udp, udp_length) != 0)
        return -1;

    memcpy(out->dst_mac, eth, 6);
    memcpy(out->src_mac, eth + 6, 6);
    memcpy(&out->src, ip + 12, 4);
    memcpy(&out->dst, ip + 16, 4);
    out->src_port = read16(udp);
    out->dst_port = read16(udp + 2);
    out->payload = udp + k_udp_len;
    out->length = udp_length - k_udp_len;
    return 0;
}

size_t qd_setup_proto_frame_build(uint8_t *out, size_t room,
                                  const qd_setup_frame *frame)
{
    if (!out || !frame || (frame->length && !frame->payload))
        return 0;
    size_t udp_length = k_udp_len + frame->length;
    size_t total = k_ip_min + udp_length;
    if (total > 0xffff || k_eth_len + total > room)
        return 0;

    memcpy(out, frame->dst_mac, 6);
    memcpy(out + 6, frame->src_mac, 6);
    write16(out + 12, k_ethertype_ipv4);

    uint8_t *ip = out + k_eth_len;
    memset(ip, 0, k_ip_min);
    ip[0] = 0x45;                               // version 4, 20 bytes
    write16(ip + 2, static_cast<uint16_t>(total));
    ip[8] = 64;                                 // time to live
    ip[9] = k_proto_udp;
    memcpy(ip + 12, &frame->src, 4);
    memcpy(ip + 16, &frame->dst, 4);
    write16(ip + 10, fold(add_words(0, ip, k_ip_min)));

    uint8_t *udp = ip + k_ip_min;
    write16(udp, frame->src_port);
    write16(udp + 2, frame->dst_port);
    write16(udp + 4, static_cast<uint16_t>(udp_length));
    write16(udp + 6, 0);
    if (frame->length)
        memcpy(udp + k_udp_len, frame->payload, frame->length);
    uint16_t sum = udp_sum(ip, udp, udp_length);
    // A computed 0 is sent as ffff: 0 on the wire means "none".
    write16(udp + 6, sum ? sum : 0xffff);
    return k_eth_len + total;
}

} // extern "C"
