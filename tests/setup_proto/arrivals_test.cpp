// The wire path's duplicate check (arrivals.h): a ring copy and a socket
// copy of one answer count once, whatever their order; the same bytes on
// another card, or from another sender, are another arrival; the table
// keeps at most its limit of keys and counts what it could not hold.
#include "arrivals.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using qd_wire::Arrivals;

struct Copy {
    char path;          // 'r': from a ring, 's': from the socket
    unsigned card;
    const char *sender;
    const char *bytes;
};

qd_setup_arrival arrival(unsigned card, const char *sender)
{
    qd_setup_arrival a;
    memset(&a, 0, sizeof a);
    a.ifindex = card;
    inet_pton(AF_INET, sender, &a.sender);
    a.sender_port = 25833;
    return a;
}

// Feeds the copies in order; the letters of what was delivered ('r'/'s'),
// and for each socket copy that was matched, the index of the ring arrival
// it completed ("m<index>").
std::string run(Arrivals &table, const std::vector<Copy> &copies)
{
    std::string out;
    uint32_t ring_index = 0;
    for (const Copy &c : copies) {
        qd_wire::Key key = table.key_of(
            arrival(c.card, c.sender), reinterpret_cast<const uint8_t *>(c.bytes),
            strlen(c.bytes));
        if (c.path == 'r') {
            if (table.from_ring(key, ring_index))
                out += 'r' + std::to_string(ring_index++);
            else
                out += '-';
        } else {
            uint32_t matched = 99;
            if (table.from_socket(key, &matched))
                out += 's';
            else
                out += 'm' + std::to_string(matched);
        }
        out += ' ';
    }
    return out;
}

TEST(ArrivalsTest, CopiesMatchOnlyOnTheSameCardFromTheSameSender)
{
    const char *a = "10.0.0.9";
    const char *b = "10.0.0.8";
    struct {
        const char *what;
        std::vector<Copy> copies;
        const char *delivered;
    } cases[] = {
        {"ring, then its socket copy", {{'r', 1, a, "X"}, {'s', 1, a, "X"}}, "r0 m0 "},
        {"socket, then its ring copy", {{'s', 1, a, "X"}, {'r', 1, a, "X"}}, "s - "},
        // A neighbour replays the device's bytes on its own card: the
        // device's ring arrival on card 1 and the replay's socket arrival
        // on card 2 are two claims, in either order.
        {"replay on another card, socket first",
         {{'s', 2, a, "X"}, {'r', 1, a, "X"}}, "s r0 "},
        {"replay on another card, ring first",
         {{'r', 1, a, "X"}, {'s', 2, a, "X"}}, "r0 s "},
        // One frame of the replay reaches card 2's ring and the socket;
        // the socket copy completes the card 2 arrival, not the device's.
        {"replay as one frame",
         {{'r', 1, a, "X"}, {'r', 2, a, "X"}, {'s', 2, a, "X"}}, "r0 r1 m1 "},
        {"answered twice, both copies of each",
         {{'r', 1, a, "X"}, {'r', 1, a, "X"}, {'s', 1, a, "X"}, {'s', 1, a, "X"}},
         "r0 r1 m0 m0 "},
        {"another sender", {{'r', 1, a, "X"}, {'s', 1, b, "X"}}, "r0 s "},
        {"other bytes", {{'r', 1, a, "X"}, {'s', 1, a, "Y"}}, "r0 s "},
        {"unknown card on the socket",
         {{'r', 1, a, "X"}, {'s', 0, a, "X"}}, "r0 s "},
    };
    for (const auto &c : cases) {
        Arrivals table;
        EXPECT_EQ(run(table, c.copies), c.delivered) << c.what;
        EXPECT_EQ(table.overflowed(), 0u) << c.what;
    }
}

TEST(ArrivalsTest, ClearForgetsTheExchangeBefore)
{
    Arrivals table;
    EXPECT_EQ(run(table, {{'r', 1, "10.0.0.9", "X"}}), "r0 ");
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(run(table, {{'s', 1, "10.0.0.9", "X"}}), "s ");
}

// A flood of distinct datagrams fills the table to its limit and no
// further: each one past it goes through unmatched and is counted, and the
// keys already held still match their copies.
TEST(ArrivalsTest, TableStopsAtItsLimitAndCountsTheRest)
{
    Arrivals table;
    table.set_limit(64);
    EXPECT_TRUE(table.reserve(1000000));
    EXPECT_EQ(run(table, {{'r', 1, "10.0.0.9", "first"}}), "r0 ");
    std::vector<std::string> texts;
    for (int i = 0; i < 200; i++)
        texts.push_back("flood " + std::to_string(i));
    for (const std::string &t : texts) {
        qd_wire::Key key = table.key_of(
            arrival(1, "10.0.0.7"), reinterpret_cast<const uint8_t *>(t.data()),
            t.size());
        EXPECT_TRUE(table.from_ring(key, 1));
    }
    EXPECT_EQ(table.size(), 64u);
    EXPECT_EQ(table.overflowed(), 200u - 63u);
    EXPECT_EQ(run(table, {{'s', 1, "10.0.0.9", "first"}}), "m0 ");
    table.clear();
    EXPECT_EQ(table.overflowed(), 0u);
}

// The key is keyed with a secret of each table: the same arrival gets
// another key in another table (a sender cannot compute where it lands).
TEST(ArrivalsTest, KeysDependOnTheTablesSecret)
{
    Arrivals one, two;
    const uint8_t bytes[] = "QUMO answer";
    qd_setup_arrival a = arrival(1, "10.0.0.9");
    EXPECT_EQ(one.key_of(a, bytes, sizeof bytes), one.key_of(a, bytes, sizeof bytes));
    EXPECT_NE(one.key_of(a, bytes, sizeof bytes), two.key_of(a, bytes, sizeof bytes));
    qd_setup_arrival other_card = a;
    other_card.ifindex = 2;
    EXPECT_NE(one.key_of(a, bytes, sizeof bytes),
              one.key_of(other_card, bytes, sizeof bytes));
}

} // namespace

// The key is SipHash-2-4: with the reference key 00..0f and an arrival
// whose card, sender and port are the bytes 00..09, then bytes 0a.., the
// message is the reference input 00..(n-1), and the key is the reference
// output.  The lengths cross SipHash's 8-byte blocks and its padding; 0
// and 15 bytes are the published vectors, the others those of its
// reference code.  A mixing function of our own would give other values.
TEST(ArrivalsTest, KeysAreSipHash24OfCardSenderPortAndBytes)
{
    uint8_t secret[16];
    for (int i = 0; i < 16; i++)
        secret[i] = uint8_t(i);
    const Arrivals table(secret);
    uint8_t message[64];
    for (int i = 0; i < 64; i++)
        message[i] = uint8_t(i);
    qd_setup_arrival head;
    memset(&head, 0, sizeof head);
    memcpy(&head.ifindex, message, 4);
    memcpy(&head.sender.s_addr, message + 4, 4);
    memcpy(&head.sender_port, message + 8, 2);
    const struct {
        size_t length;      // of the whole message, head included
        uint64_t siphash;
    } cases[] = {
        {10, 0x7a5dbbc594ddb9f3ull}, {11, 0xf4b32f46226bada7ull},
        {15, 0xa129ca6149be45e5ull}, {16, 0x3f2acc7f57c29bdbull},
        {17, 0x699ae9f52cbe4794ull}, {24, 0xb8ad50c6f649af94ull},
        {63, 0x958a324ceb064572ull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(table.key_of(head, message + 10, c.length - 10), c.siphash)
            << c.length << " bytes";
}
