// The Ethernet, IPv4 and UDP headers around a setup datagram: what the
// wire path accepts and what it refuses.  Each case starts from one good
// frame (built by the library, its checksums checked against values
// worked out by hand below) and breaks one thing.

#include "qd_setup_proto.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The 0x02 in the first octet marks a locally administered unicast address, so neither MAC belongs
// to a real card.
const uint8_t k_host_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t k_device_mac[6] = {0x02, 0x00, 0x00, 0x42, 0x00, 0x07};
// These 22 bytes feed the fixed checksums in the first test: changing a byte means working out the
// UDP sum again, and changing the length the IP sum as well. Bytes 5 to 10 repeat k_device_mac.
const uint8_t k_datagram[] = {'Q', 'U', 'M', 'O', 1, 0x02, 0, 0, 0x42, 0, 7,
                              0, 0, 0, 0, 9, 'i', 'p', '=', '1', '\n', 0};

// Describes a datagram from device to host. The payload pointer refers to the static k_datagram,
// so the returned struct stays usable after this function ends.
qd_setup_frame answer_headers(const char *source)
{
    qd_setup_frame f;
    memset(&f, 0, sizeof f);
    memcpy(f.dst_mac, k_host_mac, 6);
    memcpy(f.src_mac, k_device_mac, 6);
    inet_pton(AF_INET, source, &f.src);
    inet_pton(AF_INET, "10.30.2.1", &f.dst);
    // Ports are held in host order: the tests find these same values by reading the wire
    // big-endian through at16.
    f.src_port = QD_SETUP_DEVICE_PORT;
    f.dst_port = QD_SETUP_CLIENT_PORT;
    f.payload = k_datagram;
    f.length = sizeof k_datagram;
    return f;
}

// The buffer starts larger than needed and is cut to the length the builder returns. A refused
// build returns 0 and would leave an empty frame, which the size assertion in the first test
// catches.
Bytes good_frame(const char *source = "0.0.0.0")
{
    Bytes frame(1600);
    qd_setup_frame f = answer_headers(source);
    frame.resize(qd_setup_proto_frame_build(frame.data(), frame.size(), &f));
    return frame;
}

// Reads a big-endian 16-bit field. There is no bounds check, so offset + 1 must lie inside the
// frame.
uint16_t at16(const Bytes &b, size_t offset)
{
    return static_cast<uint16_t>(b[offset] << 8 | b[offset + 1]);
}

void put16(Bytes &b, size_t offset, uint16_t value)
{
    b[offset] = static_cast<uint8_t>(value >> 8);
    b[offset + 1] = static_cast<uint8_t>(value);
}

// The IP header checksum made right again after a change to the header,
// so that a case tests the field it changed and not the checksum.
void fix_ip_sum(Bytes &b)
{
    // The checksum field lies inside the range summed below, so the old value has to be zeroed
    // first or it would count towards the new one.
    put16(b, 24, 0);
    uint32_t sum = 0;
    // The low nibble of byte 14 is the header length in 32-bit words: 0x45 gives an end of 34,
    // 0x46 gives 38. A case must therefore set that byte before calling this.
    size_t end = 14 + size_t(b[14] & 0x0f) * 4;
    for (size_t i = 14; i < end && i + 1 < b.size(); i += 2)
        sum += at16(b, i);
    // Folds the carries back in, as ones' complement addition needs: 0x10002 becomes 0x0003. It
    // loops because a fold can itself carry.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put16(b, 24, static_cast<uint16_t>(~sum));
}

// With the 22-byte datagram the frame is 64 bytes, the IP total length 50 and the UDP length 30.
// The IP sum can be followed by hand: 0x4500 + 0x0032 + 0x4011 + 0x0a1e + 0x0201 = 0x9162, whose
// complement is 0x6e9d.
TEST(FrameTest, BuiltFrameHasTheHeadersAndChecksumsOfTheWire)
{
    Bytes frame = good_frame();
    // Fatal on a mismatch, because the checks below index the frame without testing its size.
    ASSERT_EQ(frame.size(), 14u + 20 + 8 + sizeof k_datagram);
    EXPECT_EQ(0, memcmp(frame.data(), k_host_mac, 6));
    EXPECT_EQ(0, memcmp(frame.data() + 6, k_device_mac, 6));
    EXPECT_EQ(at16(frame, 12), 0x0800);
    EXPECT_EQ(frame[14], 0x45);
    EXPECT_EQ(at16(frame, 16), 20 + 8 + sizeof k_datagram);     // total length
    EXPECT_EQ(frame[23], 17);
    EXPECT_EQ(at16(frame, 34), QD_SETUP_DEVICE_PORT);
    EXPECT_EQ(at16(frame, 36), QD_SETUP_CLIENT_PORT);
    EXPECT_EQ(at16(frame, 38), 8 + sizeof k_datagram);
    // Worked out apart from the library for these exact bytes (RFC 1071
    // sums over the header, and over pseudo-header and segment).
    EXPECT_EQ(at16(frame, 24), 0x6e9d);     // IP header
    EXPECT_EQ(at16(frame, 40), 0x9070);     // UDP with pseudo-header
    EXPECT_EQ(0, memcmp(frame.data() + 42, k_datagram, sizeof k_datagram));
}

TEST(FrameTest, ParseGivesBackWhatWasBuilt)
{
    Bytes frame = good_frame("10.99.3.7");
    qd_setup_frame got;
    ASSERT_EQ(qd_setup_proto_frame_parse(frame.data(), frame.size(), 0, &got), 0);
    EXPECT_EQ(0, memcmp(got.src_mac, k_device_mac, 6));
    EXPECT_EQ(0, memcmp(got.dst_mac, k_host_mac, 6));
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &got.src, text, sizeof text), "10.99.3.7");
    EXPECT_STREQ(inet_ntop(AF_INET, &got.dst, text, sizeof text), "10.30.2.1");
    EXPECT_EQ(got.src_port, QD_SETUP_DEVICE_PORT);
    EXPECT_EQ(got.dst_port, QD_SETUP_CLIENT_PORT);
    ASSERT_EQ(got.length, sizeof k_datagram);
    // The payload points into the frame and is not a copy, so it is valid only as long as the
    // frame's storage is.
    EXPECT_EQ(got.payload, frame.data() + 42);
}

// One row of the table: change edits a fresh good frame, flags goes to the parser, and accepted
// selects an expected result of 0 or -1.
struct FrameCase {
    const char *what;
    std::function<void(Bytes &)> change;
    unsigned flags;
    bool accepted;
};

TEST(FrameTest, EachCheckOnItsOwn)
{
    const FrameCase cases[] = {
        {"intact", [](Bytes &) {}, 0, true},
        {"Ethernet padding after the datagram",
         [](Bytes &b) { b.resize(b.size() + 20, 0); }, 0, true},
        {"no UDP checksum (0)", [](Bytes &b) { put16(b, 40, 0); }, 0, true},
        {"IP options (header of 24 bytes)",
         [](Bytes &b) {
             // Goes in right after the 20-byte header, moving UDP from offset 34 to 38. The IP
             // fields edited next lie before that point and keep their offsets.
             b.insert(b.begin() + 34, {1, 1, 1, 0});   // NOPs, end of list
             b[14] = 0x46;
             // The total length counts the options, so it grows from 50 to 54. The UDP checksum
             // does not cover them and stays valid.
             put16(b, 16, static_cast<uint16_t>(at16(b, 16) + 4));
             fix_ip_sum(b);
         }, 0, true},
        {"checksum left to the card, flagged",
         [](Bytes &b) { put16(b, 40, 0x1234); }, QD_SETUP_FRAME_SUM_PENDING, true},
        {"checksum left to the card, not flagged",
         [](Bytes &b) { put16(b, 40, 0x1234); }, 0, false},
        {"a payload bit flipped", [](Bytes &b) { b[50] ^= 0x01; }, 0, false},
        {"IP header checksum wrong", [](Bytes &b) { b[24] ^= 0x80; }, 0, false},
        {"IPv6 ethertype", [](Bytes &b) { put16(b, 12, 0x86dd); }, 0, false},
        {"VLAN tag", [](Bytes &b) { put16(b, 12, 0x8100); }, 0, false},
        {"IP version 6 in an IPv4 frame",
         [](Bytes &b) { b[14] = 0x65; fix_ip_sum(b); }, 0, false},
        {"IP header length 16", [](Bytes &b) { b[14] = 0x44; fix_ip_sum(b); }, 0, false},
        {"IP header length past the frame",
         [](Bytes &b) { b[14] = 0x4f; b.resize(14 + 40); }, 0, false},
        {"TCP", [](Bytes &b) { b[23] = 6; fix_ip_sum(b); }, 0, false},
        {"more fragments",
         [](Bytes &b) { put16(b, 20, 0x2000); fix_ip_sum(b); }, 0, false},
        {"a later fragment",
         [](Bytes &b) { put16(b, 20, 0x0001); fix_ip_sum(b); }, 0, false},
        {"don't-fragment is no fragment",
         [](Bytes &b) { put16(b, 20, 0x4000); fix_ip_sum(b); }, 0, true},
        {"total length beyond the frame",
         [](Bytes &b) { put16(b, 16, static_cast<uint16_t>(b.size())); fix_ip_sum(b); },
         0, false},
        {"total length too short for UDP",
         [](Bytes &b) { put16(b, 16, 27); fix_ip_sum(b); }, 0, false},
        {"UDP length below its header", [](Bytes &b) { put16(b, 38, 7); }, 0, false},
        {"UDP length beyond the IP payload",
         [](Bytes &b) { put16(b, 38, static_cast<uint16_t>(at16(b, 38) + 1)); }, 0, false},
        {"frame cut inside the datagram", [](Bytes &b) { b.resize(b.size() - 1); },
         0, false},
        {"frame shorter than the headers", [](Bytes &b) { b.resize(41); }, 0, false},
        {"empty frame", [](Bytes &b) { b.clear(); }, 0, false},
    };
    for (const FrameCase &c : cases) {
        // Built anew for each row, so no change carries over into the next one.
        Bytes frame = good_frame();
        c.change(frame);
        qd_setup_frame got;
        int result = qd_setup_proto_frame_parse(frame.data(), frame.size(),
                                                c.flags, &got);
        // Non-fatal and labelled with the row's name, so one failing row does not hide the others.
        EXPECT_EQ(result, c.accepted ? 0 : -1) << c.what;
    }
}

TEST(FrameTest, ShorterUdpLengthEndsThePayload)
{
    // A UDP length below the IP payload is allowed; the payload is what
    // UDP says (the rest is trailer), and the checksum covers that much.
    Bytes frame(1600);
    qd_setup_frame f = answer_headers("0.0.0.0");
    // Only the first 16 bytes of k_datagram are sent, giving a UDP length of 24 and an IP total
    // length of 44.
    f.length = 16;
    frame.resize(qd_setup_proto_frame_build(frame.data(), frame.size(), &f));
    frame.insert(frame.end(), {0xde, 0xad});
    // Raising the total length to 46 puts the two added bytes inside the IP packet. Without this
    // they would be mere Ethernet padding, which the table above already covers.
    put16(frame, 16, static_cast<uint16_t>(at16(frame, 16) + 2));
    fix_ip_sum(frame);
    qd_setup_frame got;
    ASSERT_EQ(qd_setup_proto_frame_parse(frame.data(), frame.size(), 0, &got), 0);
    EXPECT_EQ(got.length, 16u);
}

TEST(FrameTest, BuildRefusesWhatDoesNotFit)
{
    qd_setup_frame f = answer_headers("0.0.0.0");
    // One byte short of the 64 the frame needs, to test the exact limit.
    uint8_t small[14 + 20 + 8 + sizeof k_datagram - 1];
    EXPECT_EQ(qd_setup_proto_frame_build(small, sizeof small, &f), 0u);
    uint8_t room[1600];
    EXPECT_EQ(qd_setup_proto_frame_build(room, sizeof room, nullptr), 0u);
    EXPECT_EQ(qd_setup_proto_frame_build(nullptr, sizeof room, &f), 0u);
    f.payload = nullptr;
    EXPECT_EQ(qd_setup_proto_frame_build(room, sizeof room, &f), 0u);
    // The payload is still null from the step above. With a length of 0 that is allowed, and the
    // result is the 42 bytes of headers alone.
    f.length = 0;
    EXPECT_EQ(qd_setup_proto_frame_build(room, sizeof room, &f), 42u);
}

TEST(FrameTest, ParseRefusesNullArguments)
{
    // A good frame with its true size, so that the null pointer is the only reason left for each
    // refusal.
    Bytes frame = good_frame();
    qd_setup_frame got;
    EXPECT_EQ(qd_setup_proto_frame_parse(nullptr, frame.size(), 0, &got), -1);
    EXPECT_EQ(qd_setup_proto_frame_parse(frame.data(), frame.size(), 0, nullptr), -1);
}

} // namespace
