// Addresses from a range: reading the range, and which address each
// device gets against a made-up address check (stations that hold
// addresses, the plan's own addresses, current addresses kept).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/range.h"

namespace {

TEST(RangeText, FormsAndFaults)
{
    struct Case {
        const char *text;
        bool ok;
        const char *first, *last;
        int prefix;
        const char *why_part;   // !ok: part of the reason
    } cases[] = {
        {"10.20.1.50-10.20.1.99", true, "10.20.1.50", "10.20.1.99", -1, ""},
        {"10.20.1.7-10.20.1.7", true, "10.20.1.7", "10.20.1.7", -1, ""},
        {"10.20.1.50/24", true, "10.20.1.50", "10.20.1.254", 24, ""},
        {"10.20.0.1/16", true, "10.20.0.1", "10.20.255.254", 16, ""},
        {"10.20.1.5/30", true, "10.20.1.5", "10.20.1.6", 30, ""},
        {"10.20.1.99-10.20.1.50", false, "", "", 0, "ends before it begins"},
        {"10.20.1.0/24", false, "", "", 0, "network's own address"},
        {"10.20.1.255/24", false, "", "", 0, "broadcast"},
        {"10.20.1.5/31", false, "", "", 0, "prefix length"},
        {"10.20.1.5/", false, "", "", 0, "prefix length"},
        {"10.20.1.5/24x", false, "", "", 0, "prefix length"},
        {"10.20.1.300-10.20.1.301", false, "", "", 0, "two IPv4"},
        {"10.20.1.5", false, "", "", 0, "neither"},
        {"10.20.1.5-10.20.1.9/24", false, "", "", 0, "neither"},
        {"", false, "", "", 0, "neither"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        range_spec r;
        std::string why;
        ASSERT_EQ(parse_range(c.text, &r, &why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(ipv4_text(r.first), c.first);
            EXPECT_EQ(ipv4_text(r.last), c.last);
            EXPECT_EQ(r.prefix, c.prefix);
        } else {
            EXPECT_NE(why.find(c.why_part), std::string::npos) << why;
        }
    }
    range_spec r;
    std::string why;
    ASSERT_TRUE(parse_range("10.20.1.50/22", &r, &why));
    EXPECT_EQ(range_netmask(r), "255.255.252.0");
    ASSERT_TRUE(parse_range("10.20.1.50-10.20.1.60", &r, &why));
    EXPECT_EQ(range_netmask(r), "");
}

// A made-up network: the stations that hold addresses, and how often the
// check was asked.
struct Network {
    std::map<std::string, std::string> held;    // address -> holder MAC
    int waits = 0;
    size_t asked = 0;
    range_check_fn fn()
    {
        return [this](const std::vector<address_claim> &claims) {
            waits++;
            asked += claims.size();
            std::vector<address_verdict> v(claims.size());
            for (size_t i = 0; i < claims.size(); i++) {
                v[i].checked = true;
                auto h = held.find(claims[i].address);
                if (h != held.end()) {
                    v[i].in_use = true;
                    v[i].holder = h->second;
                    v[i].card = "eth" + std::to_string(claims[i].target->ifindex);
                }
            }
            return v;
        };
    }
};

struct Devices {
    std::vector<SetupTarget> targets;
    std::vector<range_device> list;
    Devices(size_t n, unsigned card = 1) : targets(n)
    {
        for (size_t i = 0; i < n; i++) {
            targets[i].kind = TARGET_NETWORK;
            uint8_t mac[6] = {0x02, 0x00, 0x00, 0x42, static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(i)};
            memcpy(targets[i].mac, mac, 6);
            targets[i].ifindex = static_cast<uint16_t>(card);
        }
        for (size_t i = 0; i < n; i++)
            list.push_back({&targets[i], ""});
    }
};

range_spec range_of(const char *text)
{
    range_spec r;
    std::string why;
    EXPECT_TRUE(parse_range(text, &r, &why)) << why;
    return r;
}

// 200 devices in a /24 with 20 addresses held by other stations: each
// device a free, unique address, none of the 20, in one wait.
TEST(RangeAllocate, SkipsStationsAndGivesUniqueAddresses)
{
    Network net;
    for (int i = 0; i < 20; i++)
        net.held["10.20.1." + std::to_string(10 + i * 7)] = "02:00:00:99:00:01";
    Devices d(200);
    range_plan plan = allocate_range(range_of("10.20.1.1/24"), d.list, {}, net.fn());
    ASSERT_TRUE(plan.enough);
    std::set<std::string> seen;
    for (const std::string &a : plan.given) {
        EXPECT_FALSE(net.held.count(a)) << a;
        EXPECT_TRUE(seen.insert(a).second) << a;
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(net.waits, 1);
    // in the devices' order, each the next free one
    EXPECT_EQ(plan.given[0], "10.20.1.1");
    EXPECT_EQ(plan.given[9], "10.20.1.11");     // .10 is held
    size_t in_use = 0;
    for (const range_skip &s : plan.skipped) {
        EXPECT_EQ(s.why, "in_use");
        EXPECT_EQ(s.holder, "02:00:00:99:00:01");
        EXPECT_EQ(s.card, "eth1");
        in_use++;
    }
    // those of the 20 below the last address given
    EXPECT_EQ(in_use, 20u);
}

TEST(RangeAllocate, PlannedAddressesAreSkipped)
{
    Network net;
    Devices d(3);
    std::set<uint32_t> planned;
    uint32_t a;
    ipv4_value("10.0.0.2", &a);
    planned.insert(a);
    range_plan plan =
        allocate_range(range_of("10.0.0.1-10.0.0.9"), d.list, planned, net.fn());
    ASSERT_TRUE(plan.enough);
    EXPECT_EQ(plan.given, (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4"}));
    ASSERT_EQ(plan.skipped.size(), 1u);
    EXPECT_EQ(plan.skipped[0].address, "10.0.0.2");
    EXPECT_EQ(plan.skipped[0].why, "planned");
}

// Too few: nothing given, and the count of free addresses said.
TEST(RangeAllocate, TooFewSaysHowManyAreFree)
{
    struct Case {
        const char *range;
        size_t devices;
        std::vector<std::string> held;
        size_t free_count;
    } cases[] = {
        {"10.0.0.1-10.0.0.4", 5, {}, 4},
        {"10.0.0.1-10.0.0.4", 3, {"10.0.0.2", "10.0.0.3"}, 2},
        {"10.0.0.5-10.0.0.5", 1, {"10.0.0.5"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        Network net;
        for (const std::string &h : c.held)
            net.held[h] = "02:00:00:99:00:07";
        Devices d(c.devices);
        range_plan plan = allocate_range(range_of(c.range), d.list, {}, net.fn());
        EXPECT_FALSE(plan.enough);
        EXPECT_EQ(plan.free_count, c.free_count);
        for (const std::string &g : plan.given)
            EXPECT_EQ(g, "");
    }
}

// A second run over devices that got their addresses: each keeps its own,
// although it answers the probe for it; another station on a device's
// address moves only that device.
TEST(RangeAllocate, CurrentAddressesAreKept)
{
    Network net;
    Devices d(3);
    range_spec r = range_of("10.0.0.1-10.0.0.20");
    range_plan first = allocate_range(r, d.list, {}, net.fn());
    ASSERT_TRUE(first.enough);
    for (size_t i = 0; i < 3; i++) {
        d.list[i].current = first.given[i];
        net.held[first.given[i]] = mac_text(d.targets[i].mac);
    }
    // the order changes: still nobody moves
    std::swap(d.list[0], d.list[2]);
    std::swap(first.given[0], first.given[2]);
    range_plan second = allocate_range(r, d.list, {}, net.fn());
    ASSERT_TRUE(second.enough);
    EXPECT_EQ(second.given, first.given);
    EXPECT_EQ(second.kept, (std::vector<bool>{true, true, true}));

    // another station takes the address of the device now first
    net.held[first.given[0]] = "02:00:00:99:00:99";
    range_plan third = allocate_range(r, d.list, {}, net.fn());
    ASSERT_TRUE(third.enough);
    EXPECT_EQ(third.given[1], first.given[1]);
    EXPECT_EQ(third.given[2], first.given[2]);
    EXPECT_NE(third.given[0], first.given[0]);
    EXPECT_EQ(third.given[0], "10.0.0.4");
    EXPECT_FALSE(third.kept[0]);

    // a current address outside the range, or one two devices report,
    // is not kept
    d.list[0].current = "192.168.1.1";
    d.list[1].current = d.list[2].current;
    net.held.clear();
    range_plan fourth = allocate_range(r, d.list, {}, net.fn());
    ASSERT_TRUE(fourth.enough);
    EXPECT_EQ(fourth.kept, (std::vector<bool>{false, true, false}));  // the first wins
    std::set<std::string> unique(fourth.given.begin(), fourth.given.end());
    EXPECT_EQ(unique.size(), 3u);
}

// Many held addresses cost a few waits, never one per address; each
// candidate is asked on each card once.
TEST(RangeAllocate, RoundsOfProbesAndEachCardOnce)
{
    Network net;
    for (int i = 1; i <= 100; i++)
        net.held["10.0.0." + std::to_string(i)] = "02:00:00:99:00:01";
    Devices d(10);
    for (size_t i = 5; i < 10; i++)
        d.targets[i].ifindex = 2;
    range_plan plan = allocate_range(range_of("10.0.0.1/24"), d.list, {}, net.fn());
    ASSERT_TRUE(plan.enough);
    EXPECT_EQ(plan.given[0], "10.0.0.101");
    EXPECT_EQ(plan.given[9], "10.0.0.110");
    EXPECT_GT(net.waits, 1);
    EXPECT_LT(net.waits, 12);
    EXPECT_EQ(net.asked % 2, 0u);   // two cards, every candidate on both
}

TEST(RangeAllocate, NoDevicesNoProbe)
{
    Network net;
    range_plan plan = allocate_range(range_of("10.0.0.1/24"), {}, {}, net.fn());
    EXPECT_TRUE(plan.enough);
    EXPECT_EQ(net.waits, 0);
}

}  // namespace
