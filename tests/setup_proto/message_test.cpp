// Setup messages and their datagram form: byte layout, limits, refusals,
// parameter semantics and the receiving side's addressee check.

#include "qd_setup_proto.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out the 16 header bytes by hand, so the parse tests don't depend on the encoder being
// right: magic at 0, version at 4, address at 5, code at 11, sequence number at 12. The magic must
// have at least four characters, because exactly four are read from it.
Bytes header(const uint8_t mac[6], uint8_t code, uint32_t seq,
             uint8_t version = 1, const char *magic = "QUMO")
{
    Bytes b(magic, magic + 4);
    b.push_back(version);
    b.insert(b.end(), mac, mac + 6);
    b.push_back(code);
    // Most significant byte first, whatever the host's byte order: 0x01020304 goes out as 01 02 03
    // 04.
    b.push_back(uint8_t(seq >> 24));
    b.push_back(uint8_t(seq >> 16));
    b.push_back(uint8_t(seq >> 8));
    b.push_back(uint8_t(seq));
    return b;
}

// Appends the text by its own length and adds no terminator. A plain literal such as "a=1\n"
// therefore gives a datagram without a NUL; a test that wants one builds the string with an
// explicit length, as in std::string("a=1\n\0", 5).
Bytes with_text(Bytes b, const std::string &text)
{
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// AddresseeTest gives its interface this same address in a shell command, so the two must be
// changed together.
const uint8_t k_mac[6] = {0xfe, 0x00, 0x00, 0x42, 0x01, 0x02};
const uint8_t k_all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Requests and answers are the same struct here, so one deleter serves both. unique_ptr doesn't
// call it for a null pointer, which is what a refused datagram gives.
struct MessageDeleter {
    void operator()(SetupMessage *m) const { qd_setup_proto_rsp_free(m); }
};
using Msg = std::unique_ptr<SetupMessage, MessageDeleter>;

// Takes its bytes by value because parsing cuts the text in place: the caller's copy stays whole
// for later comparison. The copy is gone once this returns, yet the tests go on to read
// parameters, so a message must not point into the datagram it came from.
Msg parse(Bytes b)
{
    return Msg(qd_setup_proto_rsp_parse(b.data(), b.size()));
}

// A null datagram asks for an empty request instead of a decoded one, and with no interface name
// there is no address to check against.
Msg new_request()
{
    return Msg(qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0));
}

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override { qd_log_set_all_levels(0); }
    // Sets level 3 whatever the level was before. gtest also calls this when SetUp skipped the
    // test, as AddresseeTest may do.
    void TearDown() override { qd_log_set_all_levels(3); }
};

TEST_F(MessageTest, EncodeWritesHeaderAndTextInTableOrder)
{
    Msg req = new_request();
    ASSERT_TRUE(req);
    memcpy(req->mac, k_mac, 6);
    req->code = 1;
    req->seq = 0x01020304;
    // Inserted in this order; the 19-bucket table iterates them as
    // ip, nm, gw, ipacp.
    ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), "ipacp", "none"));
    ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), "ip", "10.0.0.5"));
    ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), "nm", "255.0.0.0"));
    ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), "gw", "10.0.0.1"));

    uint8_t buffer[QD_SETUP_DATAGRAM_MAX];
    int length = qd_setup_proto_encode(req.get(), buffer);

    Bytes expected = {'Q', 'U', 'M', 'O', 1,    0xfe, 0x00, 0x00,
                      0x42, 0x01, 0x02, 1,  0x01, 0x02, 0x03, 0x04};
    // The order comes from the table's buckets, not from the order of the calls above, so another
    // hash or table size changes this string. The lines are 12, 13, 12 and 11 bytes long; with the
    // NUL that makes the 49 checked below.
    std::string text = "ip=10.0.0.5\nnm=255.0.0.0\ngw=10.0.0.1\nipacp=none\n";
    expected.insert(expected.end(), text.begin(), text.end());
    expected.push_back(0);
    ASSERT_EQ(int(expected.size()), length);
    EXPECT_EQ(16 + 49, length);
    EXPECT_EQ(expected, Bytes(buffer, buffer + length));

    // Encoding leaves the message as it was: a second run gives the same.
    uint8_t again[QD_SETUP_DATAGRAM_MAX];
    ASSERT_EQ(length, qd_setup_proto_encode(req.get(), again));
    EXPECT_EQ(0, memcmp(buffer, again, length));
}

TEST_F(MessageTest, EmptyRequestEncodesToHeaderAndNul)
{
    Msg req = new_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(0, req->code);
    EXPECT_EQ(0u, req->seq);
    EXPECT_EQ(0, memcmp(req->mac, k_all, 6));
    uint8_t buffer[QD_SETUP_DATAGRAM_MAX];
    // 16 header bytes and the terminator, which is sent even when there are no parameters.
    ASSERT_EQ(17, qd_setup_proto_encode(req.get(), buffer));
    Bytes expected = header(k_all, 0, 0);
    expected.push_back(0);
    EXPECT_EQ(expected, Bytes(buffer, buffer + 17));
}

// A line break would end its parameter's line and start one of the
// sender's choice: no datagram holds one in a key or a value.
TEST_F(MessageTest, EncodeRefusesALineBreakInAKeyOrValue)
{
    struct Case {
        const char *key;
        const char *value;
        int written;    // 1: encoded, 0: refused
    } cases[] = {
        {"supw", "tovu\nip=6.6.6.6", 0},
        {"supw", "tovu\rip=6.6.6.6", 0},
        {"supw", "tovu\r\n", 0},
        {"ip", "\n", 0},
        {"su", "\r", 0},
        {"x\ny", "1", 0},
        {"x\ry", "1", 0},
        {"supw", "tovu ip=6.6.6.6", 1},
        {"supw", "t\tovu", 1},
        {"supw", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        Msg req = new_request();
        ASSERT_TRUE(req);
        // A valid entry beside the bad one: the encoder has to refuse the whole message, not just
        // leave out a line or stop halfway. In the case that sets "su" itself, this value is
        // replaced.
        ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), "su", "ADMIN"));
        // Setting succeeds even with a line break in the key or value; the refusal belongs to the
        // encoder.
        ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), c.key, c.value));
        uint8_t buffer[QD_SETUP_DATAGRAM_MAX];
        memset(buffer, 0xaa, sizeof buffer);
        errno = 0;
        int length = qd_setup_proto_encode(req.get(), buffer);
        if (c.written) {
            EXPECT_GT(length, QD_SETUP_HEADER_LEN);
            continue;
        }
        EXPECT_EQ(-1, length);
        EXPECT_EQ(EINVAL, errno);
        // nothing of the message reached the buffer
        EXPECT_EQ(0xaa, buffer[0]);
        // The first text byte. Were the entries checked one at a time while being written, the
        // valid "su" line could already have landed here.
        EXPECT_EQ(0xaa, buffer[QD_SETUP_HEADER_LEN]);
        // a device's side writes its text as it stands
        length = qd_setup_proto_rsp_encode(req.get(), buffer);
        ASSERT_GT(length, QD_SETUP_HEADER_LEN);
        // Reads up to the first NUL, so this also relies on the answer encoder terminating its
        // text.
        std::string text(reinterpret_cast<char *>(buffer) + QD_SETUP_HEADER_LEN);
        EXPECT_NE(text.find(std::string(c.key) + "=" + c.value + "\n"),
                  std::string::npos) << text;
    }
}

TEST_F(MessageTest, EncodeStopsAtThePayloadLimit)
{
    // "k=" + value + "\n" + NUL: a 1412-byte value fills the 1416 bytes.
    struct Case {
        // At 1412 the payload is 2 + 1412 + 1 + 1 = 1416 bytes, which with the 16-byte header is
        // exactly the maximum. One byte more must fail, not be cut short.
        size_t value_length;
        int expected;
    } cases[] = {{1412, QD_SETUP_DATAGRAM_MAX}, {1413, -1}, {3000, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value_length);
        Msg req = new_request();
        ASSERT_TRUE(req);
        std::string value(c.value_length, 'v');
        ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), "k", value.c_str()));
        // Room beyond the datagram, to see that nothing is written there.
        uint8_t buffer[QD_SETUP_DATAGRAM_MAX + 64];
        memset(buffer, 0xa5, sizeof buffer);
        errno = 0;
        EXPECT_EQ(c.expected, qd_setup_proto_encode(req.get(), buffer));
        if (c.expected < 0) {
            // A different errno from the EINVAL of a line break, so a caller can tell a message
            // that is too long from one that can't be written at all.
            EXPECT_EQ(EMSGSIZE, errno);
        } else {
            // The terminator counts towards the limit: it takes the last byte of a full datagram.
            EXPECT_EQ(0, buffer[QD_SETUP_DATAGRAM_MAX - 1]);
        }
        for (size_t i = QD_SETUP_DATAGRAM_MAX; i < sizeof buffer; i++)
            ASSERT_EQ(0xa5, buffer[i]) << "written past the datagram at " << i;
    }
}

TEST_F(MessageTest, ParseReadsHeaderFields)
{
    // Four different bytes with the top bit set, so that a swapped byte or a sign extension shows
    // in the sequence number.
    Msg rsp = parse(
        with_text(header(k_mac, 3, 0xfedcba98), std::string("a=1\n\0", 5)));
    ASSERT_TRUE(rsp);
    EXPECT_EQ(0, memcmp(rsp->mac, k_mac, 6));
    EXPECT_EQ(3, rsp->code);
    EXPECT_EQ(0xfedcba98u, rsp->seq);
    EXPECT_STREQ("1", qd_setup_proto_rsp_get(rsp.get(), "a"));
    // The caller's tag and address are not carried in a datagram, so parsing an answer leaves them
    // zero.
    EXPECT_EQ(0, rsp->caller_tag);
    const uint8_t zero[6] = {};
    EXPECT_EQ(0, memcmp(rsp->caller_addr, zero, 6));
}

TEST_F(MessageTest, ParseRefusesMalformedDatagrams)
{
    Bytes good = with_text(header(k_mac, 0, 7), std::string("ip=1\n\0", 6));
    // Each case spoils one thing. The texts without a NUL are not what gets refused, since a
    // missing terminator is tolerated. Versions 0x80 and 0xff would be negative as signed bytes
    // and slip under a signed "at most 1" check.
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        { "15 bytes", Bytes(good.begin(), good.begin() + 15) },
        { "no bytes", Bytes() },
        { "fourth magic byte",
          with_text(header(k_mac, 0, 7, 1, "QUMX"), "a=1\n") },
        { "first magic byte",
          with_text(header(k_mac, 0, 7, 1, "qUMO"), "a=1\n") },
        { "version 2",
          with_text(header(k_mac, 0, 7, 2), std::string("a=1\n\0", 5)) },
        { "version 0x80",
          with_text(header(k_mac, 0, 7, 0x80), std::string("a=1\n\0", 5)) },
        { "version 0xff",
          with_text(header(k_mac, 0, 7, 0xff), std::string("a=1\n\0", 5)) },
        { "line starts with =",
          with_text(header(k_mac, 0, 7), std::string("=x\n\0", 4)) },
        { "second line starts with blank",
          with_text(header(k_mac, 0, 7), std::string("a=1\n b=2\n\0", 10)) },
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty vector has no storage; a datagram pointer must be
        // given all the same (none would ask for an empty request).
        // Each decoder gets its own copy: parsing cuts the text in place.
        Bytes copy = c.bytes;
        c.bytes.reserve(1);
        copy.reserve(1);
        EXPECT_EQ(nullptr, qd_setup_proto_rsp_parse(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(nullptr,
                  qd_setup_proto_req_create(nullptr, copy.data(), copy.size(),
                                            nullptr, 0));
    }
    // Here a null pointer is an error whatever the length, unlike in qd_setup_proto_req_create,
    // where it means an empty request.
    EXPECT_EQ(nullptr, qd_setup_proto_rsp_parse(nullptr, 100));
    // The control: the whole datagram is accepted, so its 15-byte prefix above fails on length
    // alone.
    EXPECT_TRUE(parse(good));
}

TEST_F(MessageTest, ParsePayloadEdges)
{
    struct Case {
        const char *name;
        Bytes bytes;
        uint8_t version;
        const char *ip;       // expected value of "ip"; nullptr: absent
        // Shows what a lookup can't: "ip=\nnm=1\n" stores two entries although "ip" reads as null,
        // and "zz" after the first NUL is not counted.
        unsigned count;
    } cases[] = {
        { "bare header", header(k_mac, 0, 1), 1, nullptr, 0 },
        { "header and NUL",
          with_text(header(k_mac, 0, 1), std::string(1, '\0')), 1, nullptr,
          0 },
        { "version 0",
          with_text(header(k_mac, 0, 1, 0),
                    std::string("ip=10.0.0.1\n\0", 13)),
          0, "10.0.0.1", 1 },
        { "terminated text",
          with_text(header(k_mac, 0, 1), std::string("ip=10.0.0.1\n\0", 13)),
          1, "10.0.0.1", 1 },
        // The sender's terminator is the last byte, whatever it holds.
        { "no NUL", with_text(header(k_mac, 0, 1), "ip=10.0.0.1"), 1,
          "10.0.0.", 1 },
        { "no value",
          with_text(header(k_mac, 0, 1), std::string("ip=\nnm=1\n\0", 10)), 1,
          nullptr, 2 },
        { "stops at first NUL",
          with_text(header(k_mac, 0, 1), std::string("ip=1\n\0zz=2\n\0", 12)),
          1, "1", 1 },
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Msg rsp = parse(c.bytes);
        ASSERT_TRUE(rsp);
        EXPECT_EQ(c.count, qd_hash_count(rsp->params.table));
        const char *ip = qd_setup_proto_rsp_get(rsp.get(), "ip");
        if (c.ip) {
            EXPECT_STREQ(c.ip, ip);
        } else {
            EXPECT_EQ(nullptr, ip);
        }
    }
}

// What a scan reads of an answer: qd_setup_proto_rsp_header takes exactly
// the datagrams the full parse takes, gives the same header fields, and
// leaves the bytes alone.
TEST_F(MessageTest, HeaderAgreesWithParse)
{
    using namespace std::string_literals;
    Bytes good = with_text(header(k_mac, 4, 0x01020304), "ip=1\n\0"s);
    // No column says whether a case is taken: the full parse is the reference. In "a=1\n=" the
    // stray "=" is the last byte, where the terminator belongs, so a header check that scanned it
    // as a line would disagree with the parse.
    const struct {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"answer", good},
        {"bare header", header(k_mac, 0, 1)},
        {"no NUL", with_text(header(k_mac, 0, 1), "ip=10.0.0.1")},
        {"bad line after the last byte", with_text(header(k_mac, 0, 1), "a=1\n=")},
        {"bad line after a NUL", with_text(header(k_mac, 0, 1), "a=1\n\0=x\0"s)},
        {"version 0", with_text(header(k_all, 2, 9, 0), "\n\0"s)},
        {"15 bytes", Bytes(good.begin(), good.begin() + 15)},
        {"no bytes", Bytes()},
        {"magic", with_text(header(k_mac, 0, 7, 1, "QUMX"), "a=1\n")},
        {"version 2", with_text(header(k_mac, 0, 7, 2), "a=1\n\0"s)},
        {"line starts with =", with_text(header(k_mac, 0, 7), "=x\n\0"s)},
        {"second line starts with tab",
         with_text(header(k_mac, 0, 7), "a=1\n\tb=2\n\0"s)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.bytes;
        bytes.reserve(1);
        qd_setup_header h;
        // Filled with non-zero bytes so that the zero arrival fields checked below must have been
        // written by the call, not left over.
        memset(&h, 0xaa, sizeof h);
        int taken = qd_setup_proto_rsp_header(bytes.data(), bytes.size(), &h);
        // Compared before the parse, so a change could come only from the header call.
        EXPECT_EQ(c.bytes, bytes);
        Msg rsp = parse(bytes);
        EXPECT_EQ(rsp != nullptr, taken == 1);
        if (rsp && taken) {
            EXPECT_EQ(0, memcmp(rsp->mac, h.mac, 6));
            EXPECT_EQ(rsp->code, h.code);
            EXPECT_EQ(rsp->seq, h.seq);
            // Not received: no arrival; the bytes are the caller's own.
            EXPECT_EQ(0u, h.arrival.ifindex);
            EXPECT_EQ(0u, h.arrival.sender.s_addr);
            EXPECT_EQ(0, h.arrival.sender_port);
            // The header points into the caller's buffer and holds no copy, so it is usable only
            // while that buffer lives.
            EXPECT_EQ(static_cast<const void *>(bytes.data()), h.datagram);
            EXPECT_EQ(bytes.size(), h.length);
        }
    }
    qd_setup_header h;
    EXPECT_EQ(0, qd_setup_proto_rsp_header(nullptr, 100, &h));
}

TEST_F(MessageTest, EncodeParseRoundTrip)
{
    Msg req = new_request();
    ASSERT_TRUE(req);
    memcpy(req->mac, k_mac, 6);
    req->code = 2;
    req->seq = 0x80000001;
    const char *keys[] = {"su", "supw", "supwnew", "ipacp", "ip", "nm", "gw", "bn"};
    // Values with "=", blanks and a tab must survive. "supw=p= w" has to split at its first "=",
    // giving "p= w".
    const char *values[] = {"super", "p= w", "x\ty", "dhcp", "10.1.2.3", "255.255.0.0",
                            "10.1.0.254", "Kestrel 2"};
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), keys[i], values[i]));
    uint8_t buffer[QD_SETUP_DATAGRAM_MAX];
    int length = qd_setup_proto_encode(req.get(), buffer);
    ASSERT_GT(length, 17);
    // Parses the encoder's buffer directly, without a copy, so the buffer no longer holds the
    // datagram intact afterwards.
    Msg rsp(qd_setup_proto_rsp_parse(buffer, length));
    ASSERT_TRUE(rsp);
    EXPECT_EQ(0, memcmp(rsp->mac, k_mac, 6));
    EXPECT_EQ(2, rsp->code);
    EXPECT_EQ(0x80000001u, rsp->seq);
    EXPECT_EQ(8u, qd_hash_count(rsp->params.table));
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(values[i], qd_setup_proto_rsp_get(rsp.get(), keys[i])) << keys[i];
}

TEST_F(MessageTest, CreateKeepsCallerFields)
{
    const uint8_t addr[6] = {10, 0, 0, 1, 0x63, 0xe8};
    // With no datagram, neither the interface name nor the length 99 may matter; the tag and
    // address are still kept.
    Msg empty(qd_setup_proto_req_create("ignored0", nullptr, 99, addr, -7));
    ASSERT_TRUE(empty);
    EXPECT_EQ(-7, empty->caller_tag);
    EXPECT_EQ(0, memcmp(empty->caller_addr, addr, 6));
    EXPECT_EQ(0, memcmp(empty->mac, k_all, 6));
    EXPECT_EQ(0u, qd_hash_count(empty->params.table));

    Bytes datagram =
        with_text(header(k_mac, 1, 42), std::string("su=super\n\0", 10));
    // Without an interface name the addressee check is left out, so a datagram for k_mac decodes
    // on any host.
    Msg decoded(qd_setup_proto_req_create(nullptr, datagram.data(), datagram.size(),
                                          addr, 5));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(5, decoded->caller_tag);
    EXPECT_EQ(0, memcmp(decoded->caller_addr, addr, 6));
    EXPECT_EQ(0, memcmp(decoded->mac, k_mac, 6));
    EXPECT_EQ(1, decoded->code);
    EXPECT_EQ(42u, decoded->seq);
    EXPECT_STREQ("super", qd_setup_proto_req_get(decoded.get(), "su"));
}

// The callbacks receive just the table and the key, so they count in a global, which the test
// resets before it registers them.
struct Counts {
    int added = 0, changed = 0, removed = 0;
} g_counts;

void on_added(qd_notify_hash *, const char *) { g_counts.added++; }
void on_changed(qd_notify_hash *, const char *) { g_counts.changed++; }
void on_removed(qd_notify_hash *, const char *) { g_counts.removed++; }
const qd_hash_observer_ops k_observer = {on_added, on_changed, on_removed};

TEST_F(MessageTest, SetAndGetFollowTheTable)
{
    Msg req = new_request();
    ASSERT_TRUE(req);
    g_counts = Counts();
    ASSERT_EQ(0,
              qd_notify_hash_add_observer(&req->params, &k_observer, nullptr));

    EXPECT_EQ(0, qd_setup_proto_req_set(req.get(), "ip", "10.0.0.1"));
    EXPECT_EQ(1, g_counts.added);
    // The same value again: success, and nobody hears of it.
    EXPECT_EQ(0, qd_setup_proto_req_set(req.get(), "ip", "10.0.0.1"));
    EXPECT_EQ(1, g_counts.added);
    EXPECT_EQ(0, g_counts.changed);
    // Changes the entry made through the request call: both setters work on the same table.
    EXPECT_EQ(0, qd_setup_proto_rsp_set(req.get(), "ip", "10.0.0.2"));
    EXPECT_EQ(1, g_counts.changed);
    EXPECT_STREQ("10.0.0.2", qd_setup_proto_req_get(req.get(), "ip"));

    // A missing value neither removes nor changes the entry.
    EXPECT_EQ(-1, qd_setup_proto_req_set(req.get(), "ip", nullptr));
    EXPECT_EQ(-1, qd_setup_proto_rsp_set(req.get(), nullptr, "x"));
    EXPECT_EQ(-1, qd_setup_proto_req_set(nullptr, "ip", "x"));
    EXPECT_EQ(0, g_counts.removed);
    EXPECT_STREQ("10.0.0.2", qd_setup_proto_rsp_get(req.get(), "ip"));

    // The stored text is the message's copy, not the caller's buffer.
    char value[] = "dhcp";
    ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), "ipacp", value));
    value[0] = 'X';
    EXPECT_STREQ("dhcp", qd_setup_proto_req_get(req.get(), "ipacp"));

    EXPECT_EQ(nullptr, qd_setup_proto_req_get(req.get(), nullptr));
    EXPECT_EQ(nullptr, qd_setup_proto_req_get(req.get(), "nm"));
    EXPECT_EQ(nullptr, qd_setup_proto_rsp_get(nullptr, "ip"));
    qd_notify_hash_remove_observer(&req->params, &k_observer);
    // Called directly because the smart pointer in these tests would not pass a null on.
    qd_setup_proto_req_free(nullptr);
    qd_setup_proto_rsp_free(nullptr);
}

// The receiving side's check needs an interface with a known address:
// a dummy (or veth) interface inside the test's private network
// namespace.
class AddresseeTest : public MessageTest {
protected:
    void SetUp() override
    {
        // The override replaces the base version, so the log level has to be set by calling it
        // here.
        MessageTest::SetUp();
        // Comes before any ip command, so that a run outside the namespace leaves the host's
        // interfaces alone.
        if (!getenv("QD_IN_NETNS"))
            GTEST_SKIP() << "needs the private network namespace";
        // The braces make the address command run after whichever add succeeded, the dummy or the
        // veth pair.
        if (system("{ ip link add qdtest0 type dummy 2>/dev/null || "
                   "ip link add qdtest0 type veth peer name qdtest1; } && "
                   "ip link set qdtest0 address fe:00:00:42:01:02") != 0)
            GTEST_SKIP() << "cannot create a dummy interface";
    }
};

TEST_F(AddresseeTest, AcceptsOwnAddressAndBroadcastDiscoveryOnly)
{
    // Differs from k_mac in the last byte alone, so a comparison that stops short of six bytes
    // would accept it.
    const uint8_t other[6] = {0xfe, 0x00, 0x00, 0x42, 0x01, 0x03};
    // The interface's own address is accepted with each code tried, even 9; broadcast passes with
    // code 2 and no other one here.
    struct Case {
        const uint8_t *mac;
        uint8_t code;
        bool accepted;
    } cases[] = {
        { k_mac, 0, true },  { k_mac, 1, true },  { k_mac, 2, true },
        { k_mac, 9, true },  { k_all, 2, true },  { k_all, 0, false },
        { k_all, 1, false }, { k_all, 3, false }, { other, 2, false },
        { other, 0, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mac[5]=" << int(c.mac[5])
                                        << " code=" << int(c.code));
        Bytes b = with_text(header(c.mac, c.code, 1), std::string("su=a\n\0", 6));
        Msg req(qd_setup_proto_req_create("qdtest0", b.data(), b.size(), nullptr, 0));
        EXPECT_EQ(c.accepted, bool(req));
        if (req) {
            EXPECT_STREQ("a", qd_setup_proto_req_get(req.get(), "su"));
        }
    }
    // An interface whose address cannot be read accepts nothing.
    Bytes b = with_text(header(k_all, 2, 1), std::string(1, '\0'));
    // Broadcast with code 2 is what qdtest0 accepted above, so the refusal here can come only from
    // the interface name.
    EXPECT_EQ(nullptr,
              qd_setup_proto_req_create("nosuch0", b.data(), b.size(), nullptr, 0));
}

} // namespace
