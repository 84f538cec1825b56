// Targets: the --mac text, entry labels, the device type of an answer and
// the lookup of a device choice entry.

#include "core/discovery.h"
#include "core/request.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct MacCase {
    const char *text;
    bool valid;
    uint8_t mac[6];
};

const MacCase k_mac_cases[] = {
    {"00:11:22:33:44:55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
    // mixed case, short numbers and a 0x prefix are all hexadecimal input
    {"00:0a:0B:c:0x1d:ff", true, {0x00, 0x0a, 0x0b, 0x0c, 0x1d, 0xff}},
    // separators may be mixed
    {"00-11:22-33:44-55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
    // whatever follows the sixth number is ignored
    {"00:11:22:33:44:55junk", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
    {"00:11:22:33:44:5:66", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x05}},
    // blanks before a number and leading zeros are %x input too
    {" 1: 2:3:4:5:0006", true, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    {"+1:2:3:4:5:6", true, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    {"00:11:22:33:44", false, {}},          // five numbers
    {"00:11:22:33:44:100", false, {}},      // above 255
    {"00::11:22:33:44:55", false, {}},      // two separators in a row
    {"00:11:22:33:44:-1", false, {}},       // negative: huge as unsigned
    // too big for 32 bits: no wrap-around to a small number
    {"00:11:22:33:44:100000042", false, {}},
    {"00:11:22:33:44:-ffffffbe", false, {}},
    {"00:11:22:33:44:10000000000000042", false, {}},
    {"-0:11:22:33:44:0x00000000000000ff", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0xff}},
    {"00.11.22.33.44.55", false, {}},       // wrong separator
    {"00 11 22 33 44 55", false, {}},       // blanks are no separator
    {"", false, {}},
    {"g0:11:22:33:44:55", false, {}},
    {"001122334455", false, {}},
};

class MacTextTest : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacTextTest, ParsesOrRefuses)
{
    const MacCase &c = GetParam();
    uint8_t mac[6] = {0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};
    int result = parse_mac_text(c.text, mac);
    if (c.valid) {
        ASSERT_EQ(0, result) << c.text;
        EXPECT_EQ(0, memcmp(mac, c.mac, 6)) << c.text;
    } else {
        EXPECT_EQ(-1, result) << c.text;
        const uint8_t untouched[6] = {0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};
        EXPECT_EQ(0, memcmp(mac, untouched, 6)) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MacTextTest, ::testing::ValuesIn(k_mac_cases),
                         [](const ::testing::TestParamInfo<MacCase> &info) {
                             return std::string(info.param.valid ? "Accepted" : "Refused") +
                                    std::to_string(info.index);
                         });

struct TargetDeleter {
    void operator()(SetupTarget *t) const { target_free(t); }
};
using Target = std::unique_ptr<SetupTarget, TargetDeleter>;

Target network_target(const uint8_t (&mac)[6])
{
    Target t(target_new(TARGET_NETWORK));
    if (t)
        memcpy(t->mac, mac, 6);
    return t;
}

Target usb_target(const char *path)
{
    Target t(target_new(TARGET_USB));
    if (t)
        t->path = strdup(path);
    return t;
}

TEST(TargetTest, NewTargetIsZeroedWithItsKind)
{
    Target usb(target_new(TARGET_USB));
    ASSERT_TRUE(usb);
    EXPECT_EQ(TARGET_USB, usb->kind);
    EXPECT_EQ(0, usb->menu_index);
    EXPECT_EQ(nullptr, usb->path);   // freeing a path-less USB target is fine
    Target net(target_new(TARGET_NETWORK));
    ASSERT_TRUE(net);
    EXPECT_EQ(TARGET_NETWORK, net->kind);
    const uint8_t zero[6] = {};
    EXPECT_EQ(0, memcmp(net->mac, zero, 6));
}

// Where a MAC answered.  An arrival without a known card claims nothing:
// a request built on such a claim would leave its card to routing, and
// with it the password.  Large interface indexes (many namespaces, many
// veths) are kept whole, not cut to 0.
TEST(ClaimsTest, CountsDistinctKnownCards)
{
    const struct {
        std::vector<unsigned> arrivals;
        uint16_t count;
        std::vector<unsigned> kept;
    } cases[] = {
        {{}, 0, {}},
        {{3, 3, 3}, 1, {3}},
        {{0}, 0, {}},
        {{0, 7, 0}, 1, {7}},
        {{70000}, 1, {70000}},
        {{65536, 0, 65536}, 1, {65536}},
        {{2, 1, 2}, 2, {2, 1}},
        {{1, 2, 3, 4, 5, 1}, 5, {1, 2, 3, 4}},
    };
    for (const auto &c : cases) {
        interface_claims claims;
        memset(&claims, 0, sizeof claims);
        for (unsigned arrival : c.arrivals)
            claims_add(&claims, arrival);
        std::string name = ::testing::PrintToString(c.arrivals);
        EXPECT_EQ(c.count, claims.count) << name;
        for (size_t i = 0; i < c.kept.size(); i++)
            EXPECT_EQ(c.kept[i], claims.ifindex[i]) << name << " at " << i;
    }
}

struct ResponseDeleter {
    void operator()(SetupMessage *m) const { qd_setup_proto_rsp_free(m); }
};
using Response = std::unique_ptr<SetupMessage, ResponseDeleter>;

Response answer(const char *bn)
{
    // A response as the transports make it: parsed from a datagram.
    std::string text = bn ? std::string("bn=") + bn + "\n" : std::string();
    uint8_t datagram[64] = {'Q', 'U', 'M', 'O', 1};
    memcpy(datagram + QD_SETUP_HEADER_LEN, text.data(), text.size());
    size_t length = QD_SETUP_HEADER_LEN + text.size() + 1;
    datagram[length - 1] = '\0';
    return Response(qd_setup_proto_rsp_parse(datagram, length));
}

TEST(DeviceTypeTest, ReportedNameWinsOverTheMac)
{
    Response rsp = answer("Custom Box");
    ASSERT_TRUE(rsp);
    Target t = network_target({2, 0, 0, 0x42, 0, 1});
    EXPECT_STREQ("Custom Box", device_type_name(rsp.get(), t.get()));
    Target usb = usb_target("/dev/sg0");
    EXPECT_STREQ("Custom Box", device_type_name(rsp.get(), usb.get()));
}

TEST(DeviceTypeTest, FourthMacByteNamesTheProductLine)
{
    Response rsp = answer(nullptr);
    ASSERT_TRUE(rsp);
    const struct {
        uint8_t byte;
        const char *name;
    } cases[] = {
        {0x41, "Unknown"},   {0x42, "Kestrel"},    {0x43, "Merlin"},
        {0x44, "Norvik RC"}, {0x45, "KX-8/KX-16"}, {0x46, "Merlin eco"},
        {0x47, "Kestrel II"}, {0x48, "Unknown"},   {0x00, "Unknown"},
    };
    for (const auto &c : cases) {
        Target t = network_target({0x45, 0x45, 0x45, c.byte, 0x45, 0x45});
        EXPECT_STREQ(c.name, device_type_name(rsp.get(), t.get()))
            << std::hex << int(c.byte);
    }
    // The same answer from a USB device: no MAC to go by.
    Target usb = usb_target("/dev/sg0");
    EXPECT_STREQ("Unknown", device_type_name(rsp.get(), usb.get()));
}

// An empty "bn=" reads as no name at all.
TEST(DeviceTypeTest, EmptyReportedNameFallsBackToTheMac)
{
    Response rsp = answer("");
    ASSERT_TRUE(rsp);
    Target t = network_target({0, 0, 0, 0x45, 0, 0});
    EXPECT_STREQ("KX-8/KX-16", device_type_name(rsp.get(), t.get()));
}

// The scan lists a node as "USB: /dev/sg2"; that text names the node
// wherever a path is taken, and any other text is a path as given.
TEST(UsbNodePathTest, TheScansFormNamesItsNode)
{
    const struct {
        const char *text, *path;
    } cases[] = {
        {"USB: /dev/sg2", "/dev/sg2"},
        {"USB:/dev/sg2", "/dev/sg2"},
        {"USB: \t /dev/sg2", "/dev/sg2"},
        {"/dev/sg2", "/dev/sg2"},
        {"usb: /dev/sg2", "usb: /dev/sg2"},     // the scan's form is upper case
        {"USB", "USB"},
        {"USB: ", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.path, usb_node_path(c.text)) << c.text;
}

} // namespace
