// The address probe: its two readers (an ARP packet off the wire, the
// kernel's neighbour table) on hand-made input, and the probe itself on a
// veth pair of the test's own namespace, where the far end holds the
// address.
#include "qd_addr_probe.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

in_addr ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

std::vector<uint8_t> arp(uint16_t htype, uint16_t ptype, uint8_t hlen, uint8_t plen,
                         uint16_t op, const char *spa, size_t pad = 0)
{
    std::vector<uint8_t> p = {
        static_cast<uint8_t>(htype >> 8), static_cast<uint8_t>(htype),
        static_cast<uint8_t>(ptype >> 8), static_cast<uint8_t>(ptype),
        hlen, plen, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op),
        0x02, 0x00, 0x00, 0x99, 0x00, 0x31};
    in_addr sender = ip(spa);
    const uint8_t *s = reinterpret_cast<const uint8_t *>(&sender.s_addr);
    p.insert(p.end(), s, s + 4);
    p.insert(p.end(), 6, 0x00);
    in_addr target = ip("10.20.1.31");
    const uint8_t *t = reinterpret_cast<const uint8_t *>(&target.s_addr);
    p.insert(p.end(), t, t + 4);
    p.insert(p.end(), pad, 0);
    return p;
}

}  // namespace

TEST(AddrProbe, ClaimIsAnIpv4ArpPacketWithASenderAddress)
{
    const struct {
        const char *name;
        std::vector<uint8_t> packet;
        size_t cut;     // bytes left off the end
        bool claims;
    } cases[] = {
        {"reply", arp(1, 0x0800, 6, 4, 2, "10.20.1.31"), 0, true},
        {"request of the holder (announcement)", arp(1, 0x0800, 6, 4, 1, "10.20.1.31"), 0, true},
        {"with the Ethernet padding", arp(1, 0x0800, 6, 4, 2, "10.20.1.31", 18), 0, true},
        {"a probe claims nothing", arp(1, 0x0800, 6, 4, 1, "0.0.0.0"), 0, false},
        {"one byte short", arp(1, 0x0800, 6, 4, 2, "10.20.1.31"), 1, false},
        {"not Ethernet", arp(6, 0x0800, 6, 4, 2, "10.20.1.31"), 0, false},
        {"not IPv4", arp(1, 0x86dd, 6, 4, 2, "10.20.1.31"), 0, false},
        {"hardware length 8", arp(1, 0x0800, 8, 4, 2, "10.20.1.31"), 0, false},
        {"protocol length 16", arp(1, 0x0800, 6, 16, 2, "10.20.1.31"), 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in_addr address{};
        uint8_t sender[6] = {};
        int got = qd_addr_probe_claim(c.packet.data(), c.packet.size() - c.cut, &address, sender);
        EXPECT_EQ(c.claims ? 1 : 0, got);
        if (c.claims) {
            EXPECT_EQ(ip("10.20.1.31").s_addr, address.s_addr);
            const uint8_t station[6] = {0x02, 0x00, 0x00, 0x99, 0x00, 0x31};
            EXPECT_EQ(0, memcmp(station, sender, 6));
        }
    }
}

TEST(AddrProbe, NeighbourTableNamesTheStationOfACompleteEntryOnTheCard)
{
    const std::string table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "10.20.1.31       0x1         0x2         02:00:00:99:00:31     *        h1\n"
        "10.20.1.32       0x1         0x0         00:00:00:00:00:00     *        h1\n"
        "10.20.2.31       0x1         0x2         02:00:00:99:02:31     *        h2\n"
        "10.20.1.33       0x1         0x6         0A:0B:0C:0D:0E:0F     *        h1\n"
        "garbage\n";
    const struct {
        const char *address, *card;
        int found;
        uint8_t mac[6];
    } cases[] = {
        {"10.20.1.31", "h1", 1, {0x02, 0x00, 0x00, 0x99, 0x00, 0x31}},
        {"10.20.1.32", "h1", 0, {}},                // asked, nobody answered
        {"10.20.1.31", "h2", -1, {}},               // another card's entry
        {"10.20.2.31", "h2", 1, {0x02, 0x00, 0x00, 0x99, 0x02, 0x31}},
        {"10.20.1.33", "h1", 1, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
        {"10.20.1.34", "h1", -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " on " + c.card);
        uint8_t mac[6] = {};
        EXPECT_EQ(c.found, qd_addr_probe_neighbour(table.c_str(), ip(c.address), c.card, mac));
        if (c.found == 1) {
            EXPECT_EQ(0, memcmp(c.mac, mac, 6));
        }
    }
    uint8_t mac[6];
    EXPECT_EQ(-1, qd_addr_probe_neighbour("", ip("10.20.1.31"), "h1", mac));
    EXPECT_EQ(-1, qd_addr_probe_neighbour(table.substr(0, table.find('\n') + 1).c_str(),
                                          ip("10.20.1.31"), "h1", mac));
}

// A veth pair in the test's own namespace: the far end holds the
// address, and answers both probes sent on the near end.  The device's
// own answer is no conflict; an address nobody holds is free; a card's
// own address is held by the card, unless it is asked as a control
// probe, which goes out: the far end does not claim the near end's
// address, but a control for its own is answered.
TEST(AddrProbe, OnlyAHolderAnsweringAgainOrAFreshResolutionHolds)
{
    const struct {
        int result;
        bool held;
    } cases[] = {
        {QD_ADDR_FREE, false},      {QD_ADDR_IN_USE, true},
        {QD_ADDR_UNKNOWN, false},   {QD_ADDR_UNCONFIRMED, true},
        {QD_ADDR_ANSWERED_ONCE, false}, {QD_ADDR_CACHED, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.held ? 1 : 0, qd_addr_probe_held(c.result)) << c.result;
}

TEST(AddrProbe, FullProbeFindsTheHolderAndNotTheDevice)
{
    if (qd_addr_probe_open() != 0)
        GTEST_SKIP() << "no CAP_NET_RAW: no packet socket";
    if (system("ip link add qdp0 type veth peer name qdp1 && "
               "ip link set qdp1 address 02:00:00:99:00:31 && "
               "ip addr add 10.9.0.1/24 dev qdp0 && ip addr add 10.9.0.31/24 dev qdp1 && "
               // the far end answers for its own addresses only, as
               // another station would (not for the near end's, which
               // this namespace holds too)
               "sysctl -qw net.ipv4.conf.qdp1.arp_ignore=1 && "
               "ip link set qdp0 up && ip link set qdp1 up && sleep 0.2") != 0)
        GTEST_SKIP() << "cannot make a veth pair here";
    unsigned card = if_nametoindex("qdp0");
    ASSERT_NE(0u, card);
    const uint8_t station[6] = {0x02, 0x00, 0x00, 0x99, 0x00, 0x31};
    std::vector<qd_addr_probe> items(6);
    const char *addresses[] = {"10.9.0.31", "10.9.0.31", "10.9.0.77", "10.9.0.1",
                               "10.9.0.1", "10.9.0.31"};
    for (size_t i = 0; i < items.size(); i++) {
        items[i].address = ip(addresses[i]);
        items[i].ifindex = card;
        memset(items[i].device_mac, 0x42, 6);
    }
    memcpy(items[1].device_mac, station, 6);    // the device answers itself
    items[4].control = items[5].control = 1;
    EXPECT_EQ(1, qd_addr_probe_run(items.data(), items.size(), QD_ADDR_PROBE_WAIT_MS));
    EXPECT_EQ(QD_ADDR_IN_USE, items[0].result);
    EXPECT_EQ(0, memcmp(station, items[0].holder, 6));
    EXPECT_EQ(QD_ADDR_FREE, items[1].result);
    EXPECT_EQ(QD_ADDR_FREE, items[2].result);
    EXPECT_EQ(QD_ADDR_IN_USE, items[3].result);
    EXPECT_EQ(QD_ADDR_FREE, items[4].result);
    EXPECT_EQ(QD_ADDR_IN_USE, items[5].result);
    qd_addr_probe_close();
    EXPECT_EQ(0, qd_addr_probe_full());
    ASSERT_EQ(0, system("ip link del qdp0"));
}
