// Address and conversion helpers: table-driven cases for the pure helpers,
// and interface lookups against loopback and a veth pair made inside the
// test's own network namespace (this executable runs under netns-run; the
// lookup cases skip when they find themselves outside one, so that they
// never add interfaces to the machine's namespace).
#include "qd_base.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// ---- hex text and packed decimal ----

TEST(AddrHex, NibbleToHex)
{
    for (unsigned v = 0; v < 16; v++)
        EXPECT_EQ("0123456789ABCDEF"[v], qd_nibble_to_hex(v));
    EXPECT_EQ('0', qd_nibble_to_hex(16));
    EXPECT_EQ('F', qd_nibble_to_hex(0x1f));
    EXPECT_EQ('F', qd_nibble_to_hex(UINT_MAX));
}

TEST(AddrHex, HexToNibbleDoesNotValidate)
{
    struct {
        char c;
        unsigned char value;
    } cases[] = {
        {'0', 0},    {'9', 9},    {'a', 10},  {'f', 15},  {'A', 10},
        {'F', 15},
        // Not hex digits: arithmetic modulo 256, never an error.
        {'g', 0x37}, {'z', 0x4a}, {'G', 0x17}, {' ', 0xf0}, {'\0', 0xd0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.value, qd_hex_to_nibble(c.c)) << "char " << int(c.c);
}

TEST(AddrHex, BinToHex)
{
    char buf[16];
    memset(buf, '#', sizeof buf);
    const unsigned char data[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(buf, qd_bin_to_hex(buf, data, 3));
    EXPECT_STREQ("00AB7F", buf);
    EXPECT_EQ('#', buf[7]); // nothing past the terminator

    // Count 0: the buffer is returned as it was, not even terminated.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(buf, qd_bin_to_hex(buf, data, 0));
    EXPECT_EQ(std::string(16, '#'), std::string(buf, sizeof buf));

    const unsigned char all[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};
    char big[15];
    EXPECT_STREQ("0123456789ABCD", qd_bin_to_hex(big, all, sizeof all));
}

TEST(AddrHex, HexToBin)
{
    struct {
        const char *hex;
        size_t count;
        std::string bytes;
    } cases[] = {
        {"aB", 1, "\xab"},
        {"zz", 1, "\xea"}, // no error, a meaningless byte
        {"00ff7F", 3, std::string("\x00\xff\x7f", 3)},
        {"0123456789abcdefABCDEF", 11,
         "\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef"},
        {"1234", 1, "\x12"}, // only 2 * count characters are read
    };
    for (const auto &c : cases) {
        unsigned char out[16];
        memset(out, 0x55, sizeof out);
        EXPECT_EQ(out, qd_hex_to_bin(c.hex, out, c.count));
        EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char *>(out), c.count))
            << c.hex;
        EXPECT_EQ(0x55, out[c.count]) << c.hex; // no terminator
    }
    // Input without a terminator is fine: exactly 2 * count are read.
    const char unterminated[4] = {'d', 'e', 'a', 'd'};
    unsigned char out[2];
    qd_hex_to_bin(unterminated, out, 2);
    EXPECT_EQ(0xde, out[0]);
    EXPECT_EQ(0xad, out[1]);
}

TEST(AddrBcd, DecToBcd)
{
    struct {
        uint32_t value;
        uint32_t bcd;
    } cases[] = {
        {0, 0},
        {42, 0x42},
        {1234567, 0x01234567},
        {9999999, 0x09999999},
        // From 10,000,000 on the first quotient takes more than a digit.
        {10000000, 0x0A000000},
        {12345678, 0x0C345678},
        {99999999, 0x63999999},
        {UINT32_MAX, 0xC6967295},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.bcd, qd_dec_to_bcd(c.value)) << c.value;
}

TEST(AddrStrcmp, NullTolerant)
{
    EXPECT_EQ(0, qd_strcmp_safe(nullptr, nullptr));
    EXPECT_EQ(1, qd_strcmp_safe("a", nullptr));
    EXPECT_EQ(1, qd_strcmp_safe(nullptr, "a"));
    EXPECT_EQ(1, qd_strcmp_safe("", nullptr));
    EXPECT_EQ(0, qd_strcmp_safe("a", "a"));
    EXPECT_LT(qd_strcmp_safe("a", "b"), 0);
    EXPECT_GT(qd_strcmp_safe("b", "a"), 0);
}

// ---- number parsing ----

TEST(AddrParse, Long)
{
    struct {
        const char *text;
        int base;
        long value;
        int error;
    } cases[] = {
        {"12", 10, 12, 0},
        {" 12", 10, 12, 0},   // leading blanks are skipped
        {"\t\n12", 10, 12, 0},
        {"12 ", 10, 7, 1},    // trailing ones are not
        {"", 10, 7, 1},
        {" ", 10, 7, 1},
        {nullptr, 10, 7, 1},
        {"12abc", 10, 7, 1},
        {"-5", 10, -5, 0},
        {"+5", 10, 5, 0},
        {"0x1f", 0, 31, 0},
        {"017", 0, 15, 0},
        {"0x1f", 10, 7, 1},
        {"1f", 16, 31, 0},
        {"z", 36, 35, 0},
        // errno is not consulted: out of range clamps, with no error.
        {"99999999999999999999", 10, LONG_MAX, 0},
        {"-99999999999999999999", 10, LONG_MIN, 0},
    };
    for (const auto &c : cases) {
        int error = 5;
        EXPECT_EQ(c.value, qd_str_to_long(c.text, 7, c.base, &error))
            << (c.text ? c.text : "(null)");
        EXPECT_EQ(c.error, error) << (c.text ? c.text : "(null)");
        EXPECT_EQ(c.value, qd_str_to_long(c.text, 7, c.base, nullptr));
    }
}

TEST(AddrParse, UnsignedAnd64Bit)
{
    int error = 5;
    EXPECT_EQ(ULONG_MAX, qd_str_to_ulong("-1", 3, 10, &error)); // as strtoul
    EXPECT_EQ(0, error);
    EXPECT_EQ(3ul, qd_str_to_ulong("1 2", 3, 10, &error));
    EXPECT_EQ(1, error);
    EXPECT_EQ(255ul, qd_str_to_ulong("0xff", 3, 0, &error));
    EXPECT_EQ(0, error);

    EXPECT_EQ(INT64_MIN, qd_str_to_llong("-9223372036854775808", 1, 10, &error));
    EXPECT_EQ(0, error);
    EXPECT_EQ(INT64_MAX, qd_str_to_llong("9223372036854775808", 1, 10, &error));
    EXPECT_EQ(0, error);
    EXPECT_EQ(int64_t(1), qd_str_to_llong("", 1, 10, &error));
    EXPECT_EQ(1, error);
    EXPECT_EQ(int64_t(-1), qd_str_to_llong(nullptr, -1, 10, &error));
    EXPECT_EQ(1, error);

    EXPECT_EQ(UINT64_MAX, qd_str_to_ullong("18446744073709551615", 0, 10, &error));
    EXPECT_EQ(0, error);
    EXPECT_EQ(UINT64_MAX, qd_str_to_ullong("18446744073709551616", 0, 10, &error));
    EXPECT_EQ(0, error);
    EXPECT_EQ(uint64_t(0x123456789ull), qd_str_to_ullong("123456789", 0, 16, &error));
    EXPECT_EQ(0, error);
    EXPECT_EQ(uint64_t(9), qd_str_to_ullong("12x", 9, 10, &error));
    EXPECT_EQ(1, error);
    EXPECT_EQ(uint64_t(9), qd_str_to_ullong(nullptr, 9, 10, nullptr));
}

TEST(AddrParse, Float)
{
    struct {
        const char *text;
        float value;
        int error;
    } cases[] = {
        {"1.5", 1.5f, 0}, {" -2.25", -2.25f, 0}, {"1e3", 1000.0f, 0},
        {"0x10", 16.0f, 0}, {"1.5x", 9.0f, 1}, {"1.5 ", 9.0f, 1},
        {"", 9.0f, 1},     {nullptr, 9.0f, 1},
    };
    for (const auto &c : cases) {
        int error = 5;
        EXPECT_EQ(c.value, qd_str_to_float(c.text, 9.0f, &error))
            << (c.text ? c.text : "(null)");
        EXPECT_EQ(c.error, error) << (c.text ? c.text : "(null)");
    }
    int error = 5;
    EXPECT_TRUE(isinf(qd_str_to_float("1e50", 9.0f, &error)));
    EXPECT_EQ(0, error);
}

// ---- address text ----

TEST(AddrText, Eui64AndMacToString)
{
    const uint8_t eui[8] = {0x00, 0x01, 0x2a, 0xff, 0xfe, 0x3c, 0x4D, 0x5e};
    char buf[32];
    EXPECT_EQ(23, qd_eui64_to_str(eui, buf, 24));
    EXPECT_STREQ("00:01:2a:ff:fe:3c:4d:5e", buf);
    EXPECT_EQ(23, qd_eui64_to_str(eui, buf, 6)); // cut, full length told
    EXPECT_STREQ("00:01", buf);

    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    struct {
        int compact;
        const char *text;
    } cases[] = {
        {0, "00:1a:2b:3c:4d:5e"},
        {1, "001a2b3c4d5e"},
        {-1, "001a2b3c4d5e"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<int>(strlen(c.text)),
                  qd_mac_to_str(mac, buf, sizeof buf, c.compact));
        EXPECT_STREQ(c.text, buf);
    }
    EXPECT_EQ(17, qd_mac_to_str(mac, buf, 3, 0));
    EXPECT_STREQ("00", buf);
}

TEST(AddrValid, Ipv4)
{
    struct {
        const char *text;
        int result;
    } cases[] = {
        {"192.168.1.1", 0},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0},
        {"1.2.3.4\n", 0},         // a newline ends the text
        {"1.2.3.4\nrest", 0},     // and hides what follows
        {" 1.2.3.4", 0},          // blanks before a number are skipped
        {"1. 2.3.4", 0},
        {"1.2.3.\t4", 0},
        {"010.0.0.1", 0},         // leading zeros: still decimal
        {"+1.2.3.4", 0},
        {"-0.1.2.3", 0},          // minus is harmless only for zero
        {"256.1.1.1", -1},
        {"1.2.3.256", -1},
        {"1.2.3", -1},
        {"1.2.3.4.5", -1},
        {"1.2.3.4 ", -1},
        {"1.2.3.4x", -1},
        {"1 .2.3.4", -1},         // no blank before a dot
        {"-1.2.3.4", -1},
        {"1..2.3", -1},
        {"0x1.2.3.4", -1},
        {"a.b.c.d", -1},
        {"", -1},
        {" ", -1},
        {"\n", -1},
        {nullptr, -1},
        // Too large for an unsigned int: must not wrap into range.
        {"4294967296.1.1.1", -1},
        {"4294967297.1.1.1", -1},
        {"99999999999999999999999.1.1.1", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, qd_ipv4_str_valid(c.text))
            << '"' << (c.text ? c.text : "(null)") << '"';
}

TEST(AddrValid, Mac)
{
    struct {
        const char *text;
        int result;
    } cases[] = {
        {"00:1a:2B:3c:4d:5e", 0},
        {"ff:ff:ff:ff:ff:ff", 0},
        {"0:1:2:3:4:5", 0},
        {"0x00:0x1a:0x2b:0x3c:0x4d:0x5e", 0}, // %x takes a 0x prefix
        {"000ff:1:2:3:4:5", 0},               // leading zeros
        {"00:1a:2b:3c:4d:5e\n", 0},
        {"00:1a:2b:3c:4d:5e\njunk", 0},
        {" 00: 1a:2b:3c:4d:5e", 0},
        {"+1:2:3:4:5:6", 0},
        {"-0:1:2:3:4:5", 0},
        {"00-1a-2b-3c-4d-5e", -1},
        {"00:1a:2b:3c:4d", -1},
        {"00:1a:2b:3c:4d:5e:6f", -1},
        {"100:1a:2b:3c:4d:5e", -1},
        {"00:1a:2b:3c:4d:5e ", -1},
        {"00 :1a:2b:3c:4d:5e", -1},
        {"-1:2:3:4:5:6", -1},
        {"g0:1a:2b:3c:4d:5e", -1},
        {"001a2b3c4d5e", -1},
        {"", -1},
        {nullptr, -1},
        // 0x100000000 would wrap to 0 in an unsigned int.
        {"100000000:1:2:3:4:5", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, qd_mac_str_valid(c.text))
            << '"' << (c.text ? c.text : "(null)") << '"';
}

// ---- interface lookups ----

class AddrInterface : public ::testing::Test {
protected:
    void SetUp() override
    {
        // netns-run marks the namespace it made; anywhere else the
        // commands below would change the machine's own interfaces.
        if (!getenv("QD_IN_NETNS"))
            GTEST_SKIP() << "needs the private namespace of netns-run";
    }

    // Removes what the cases make (one end of a veth pair takes the
    // other along), so that the cases can also share one namespace.
    void TearDown() override
    {
        if (!getenv("QD_IN_NETNS"))
            return;
        for (const char *name : {"v0", "abcdefghijklmno", "s0", "s2", "s4",
                                 "s6", "s8"})
            run(std::string("ip link del ") + name); // may be absent
    }

    static int run(const std::string &command)
    {
        return system((command + " >/dev/null 2>&1").c_str());
    }

    // Waits up to two seconds for ifname's link-local address.
    static bool wait_for_linklocal(const std::string &ifname)
    {
        for (int i = 0; i < 200; i++) {
            std::ifstream in("/proc/net/if_inet6");
            std::string address, index, prefix, scope, flags, device;
            while (in >> address >> index >> prefix >> scope >> flags >> device)
                if (device == ifname && scope == "20")
                    return true;
            usleep(10000);
        }
        return false;
    }

    // v0 (MAC 02:1a:2b:3c:4d:5e, 10.11.12.13/24) and its peer v1, up.
    static void make_veth_pair()
    {
        ASSERT_EQ(0, run("ip link add v0 type veth peer name v1"));
        ASSERT_EQ(0, run("ip link set v0 address 02:1a:2b:3c:4d:5e"));
        ASSERT_EQ(0, run("ip addr add 10.11.12.13/24 dev v0"));
        ASSERT_EQ(0, run("ip link set v0 up"));
        ASSERT_EQ(0, run("ip link set v1 up"));
    }
};

TEST_F(AddrInterface, Loopback)
{
    uint8_t mac[6];
    memset(mac, 0xaa, sizeof mac);
    ASSERT_EQ(0, qd_if_get_mac("lo", mac));
    EXPECT_EQ(std::string(6, '\0'),
              std::string(reinterpret_cast<char *>(mac), 6));

    char buf[64];
    ASSERT_EQ(0, qd_if_get_mac_str("lo", buf, sizeof buf, 0));
    EXPECT_STREQ("00:00:00:00:00:00", buf);
    ASSERT_EQ(0, qd_if_get_ipv4("lo", buf, sizeof buf));
    EXPECT_STREQ("127.0.0.1", buf);

    // Loopback's only IPv6 address, ::1, has host scope.
    strcpy(buf, "untouched");
    EXPECT_EQ(-1, qd_if_get_ipv6_linklocal("lo", buf, sizeof buf));
    EXPECT_STREQ("untouched", buf);
}

TEST_F(AddrInterface, VethPair)
{
    make_veth_pair();
    ASSERT_TRUE(wait_for_linklocal("v0"));

    uint8_t mac[6];
    ASSERT_EQ(0, qd_if_get_mac("v0", mac));
    EXPECT_EQ(std::string("\x02\x1a\x2b\x3c\x4d\x5e", 6),
              std::string(reinterpret_cast<char *>(mac), 6));

    char buf[64];
    ASSERT_EQ(0, qd_if_get_mac_str("v0", buf, sizeof buf, 0));
    EXPECT_STREQ("02:1a:2b:3c:4d:5e", buf);
    ASSERT_EQ(0, qd_if_get_mac_str("v0", buf, sizeof buf, 1));
    EXPECT_STREQ("021a2b3c4d5e", buf);

    ASSERT_EQ(0, qd_if_get_ipv4("v0", buf, sizeof buf));
    EXPECT_STREQ("10.11.12.13", buf);
    ASSERT_EQ(0, qd_if_get_ipv4("lo", buf, sizeof buf));
    EXPECT_STREQ("127.0.0.1", buf);

    // The EUI-64 link-local address of the MAC, in canonical form.
    ASSERT_EQ(0, qd_if_get_ipv6_linklocal("v0", buf, sizeof buf));
    EXPECT_STREQ("fe80::1a:2bff:fe3c:4d5e", buf);

    // v1 has a link-local address but no IPv4 one.
    strcpy(buf, "untouched");
    EXPECT_EQ(-1, qd_if_get_ipv4("v1", buf, sizeof buf));
    EXPECT_STREQ("untouched", buf);
    // A prefix of a name is not the name.
    EXPECT_EQ(-1, qd_if_get_ipv4("v", buf, sizeof buf));
    EXPECT_EQ(-1, qd_if_get_ipv6_linklocal("v", buf, sizeof buf));
    EXPECT_STREQ("untouched", buf);
}

TEST_F(AddrInterface, ExplicitLinkLocalAddress)
{
    ASSERT_EQ(0, run("ip link add v0 type veth peer name v1"));
    ASSERT_EQ(0, run("ip link set v0 addrgenmode none"));
    ASSERT_EQ(0, run("ip -6 addr add fe80::1234:0:0:abcd/64 dev v0 nodad"));
    ASSERT_EQ(0, run("ip link set v0 up"));
    ASSERT_EQ(0, run("ip link set v1 up"));
    ASSERT_TRUE(wait_for_linklocal("v0"));

    char buf[64];
    ASSERT_EQ(0, qd_if_get_ipv6_linklocal("v0", buf, sizeof buf));
    EXPECT_STREQ("fe80::1234:0:0:abcd", buf);
}

TEST_F(AddrInterface, BuffersTooSmallLeaveTheOutputUntouched)
{
    make_veth_pair();
    ASSERT_TRUE(wait_for_linklocal("v0"));

    char buf[32];
    strcpy(buf, "untouched");
    EXPECT_EQ(-1, qd_if_get_ipv4("v0", buf, 11)); // "10.11.12.13" needs 12
    EXPECT_STREQ("untouched", buf);
    EXPECT_EQ(0, qd_if_get_ipv4("v0", buf, 12));
    EXPECT_STREQ("10.11.12.13", buf);

    strcpy(buf, "untouched");
    EXPECT_EQ(-1, qd_if_get_ipv6_linklocal("v0", buf, 23));
    EXPECT_STREQ("untouched", buf);
    EXPECT_EQ(0, qd_if_get_ipv6_linklocal("v0", buf, 24));
    EXPECT_STREQ("fe80::1a:2bff:fe3c:4d5e", buf);

    // The MAC text is formatted with snprintf: cut, and still success.
    EXPECT_EQ(0, qd_if_get_mac_str("v0", buf, 6, 0));
    EXPECT_STREQ("02:1a", buf);
}

TEST_F(AddrInterface, LongNamesAreCutTo15ForTheHardwareAddress)
{
    ASSERT_EQ(0, run("ip link add abcdefghijklmno type veth peer name p1"));
    ASSERT_EQ(0, run("ip link set abcdefghijklmno address 02:00:00:00:00:0f"));
    uint8_t mac[6];
    ASSERT_EQ(0, qd_if_get_mac("abcdefghijklmnoXYZ", mac));
    EXPECT_EQ(0x0f, mac[5]);
}

TEST_F(AddrInterface, MissingInterfaceLeavesTheOutputUntouched)
{
    for (const char *name :
         { "nosuch0", "", static_cast<const char *>(nullptr) }) {
        SCOPED_TRACE(name ? name : "(null)");
        uint8_t mac[6];
        memset(mac, 0xaa, sizeof mac);
        EXPECT_EQ(-1, qd_if_get_mac(name, mac));
        EXPECT_EQ(std::string(6, '\xaa'),
                  std::string(reinterpret_cast<char *>(mac), 6));

        char buf[32];
        strcpy(buf, "untouched");
        EXPECT_EQ(-1, qd_if_get_ipv4(name, buf, sizeof buf));
        EXPECT_STREQ("untouched", buf);
        EXPECT_EQ(-1, qd_if_get_ipv6_linklocal(name, buf, sizeof buf));
        EXPECT_STREQ("untouched", buf);

        // The text form empties its buffer, when it has one.
        EXPECT_EQ(-1, qd_if_get_mac_str(name, buf, 0, 0));
        EXPECT_STREQ("untouched", buf);
        EXPECT_EQ(-1, qd_if_get_mac_str(name, buf, sizeof buf, 0));
        EXPECT_STREQ("", buf);
    }
}

TEST_F(AddrInterface, OnlyTheFirstTenIpv4RecordsAreSeen)
{
    // lo and s0..s9: eleven interfaces with an IPv4 address.  Which one
    // the kernel lists last depends on how it orders veth peers; exactly
    // one must stay unseen, and lo comes first.
    for (int i = 0; i < 5; i++) {
        std::string a = "s" + std::to_string(2 * i);
        std::string b = "s" + std::to_string(2 * i + 1);
        ASSERT_EQ(0, run("ip link add " + a + " type veth peer name " + b));
    }
    for (int i = 0; i < 10; i++) {
        std::string name = "s" + std::to_string(i);
        ASSERT_EQ(0, run("ip addr add 10.0." + std::to_string(i) +
                         ".1/24 dev " + name));
        ASSERT_EQ(0, run("ip link set " + name + " up"));
    }
    char buf[32];
    ASSERT_EQ(0, qd_if_get_ipv4("lo", buf, sizeof buf));
    int unseen = 0;
    for (int i = 0; i < 10; i++) {
        std::string name = "s" + std::to_string(i);
        strcpy(buf, "untouched");
        if (qd_if_get_ipv4(name.c_str(), buf, sizeof buf) == 0) {
            EXPECT_EQ("10.0." + std::to_string(i) + ".1", std::string(buf));
        } else {
            EXPECT_STREQ("untouched", buf);
            unseen++;
        }
    }
    EXPECT_EQ(1, unseen);
}

} // namespace
