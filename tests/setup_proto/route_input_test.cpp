// qd_setup_proto_route_input: the kernel's own verdict on a datagram's
// way in, for the hosts that hide answers.  Each row sets the card's
// reverse-path filter and the default route, then asks about one source
// and destination, and says what the kernel answers (`ip route get DST
// from SRC iif CARD` must agree: it is the same question).  Makes a veth
// pair, so it runs only inside the private network namespace
// scripts/netns-run made for it.

#include "qd_setup_proto.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

bool in_own_netns()
{
    const char *made = getenv("QD_IN_NETNS");
    char here[PATH_MAX];
    ssize_t n = readlink("/proc/self/ns/net", here, sizeof here - 1);
    if (!made || n <= 0)
        return false;
    here[n] = '\0';
    return strcmp(made, here) == 0;
}

bool shell(const std::string &command)
{
    return system(command.c_str()) == 0;
}

in_addr address(const char *text)
{
    in_addr a;
    a.s_addr = inet_addr(text);
    return a;
}

// A refusal: the kernels before 6.x say -EXDEV for the reverse path,
// later ones -EINVAL, as for a martian source.
const int k_rp_refused = 1;
const int k_refused = 2;

struct verdict_case {
    const char *name;
    int rp_filter;          // the card's, "all" at 0
    bool default_route;     // via the card
    const char *src, *dst;
    int expected;           // 0, k_rp_refused, k_refused
    unsigned char type;     // when accepted
};

const verdict_case k_cases[] = {
    {"own subnet, strict", 1, false, "10.93.0.2", "10.93.0.1", 0, RTN_LOCAL},
    {"own subnet to the broadcast", 1, false, "10.93.0.2", "255.255.255.255", 0,
     RTN_BROADCAST},
    {"foreign subnet, no filter", 0, false, "10.99.1.5", "10.93.0.1", 0, RTN_LOCAL},
    {"foreign subnet, strict, no default route", 1, false, "10.99.1.5", "10.93.0.1",
     k_rp_refused, 0},
    {"foreign broadcast, strict, no default route", 1, false, "10.99.1.5",
     "255.255.255.255", k_rp_refused, 0},
    {"foreign subnet, loose, no default route", 2, false, "10.99.1.5", "10.93.0.1",
     k_rp_refused, 0},
    // The route back leads out of the card it came in on: the reverse
    // path holds, whatever the subnet.
    {"foreign subnet, strict, default route via the card", 1, true, "10.99.1.5",
     "10.93.0.1", 0, RTN_LOCAL},
    {"foreign subnet, loose, default route", 2, true, "10.99.1.5", "10.93.0.1", 0,
     RTN_LOCAL},
    // 0.0.0.0 is a martian source to a unicast address, whatever the
    // filter and the routes; to the limited broadcast it is let in (what
    // DHCP needs).
    {"0.0.0.0 to the host, no filter", 0, false, "0.0.0.0", "10.93.0.1", k_refused, 0},
    {"0.0.0.0 to the host, default route", 1, true, "0.0.0.0", "10.93.0.1",
     k_refused, 0},
    {"0.0.0.0 to the broadcast", 1, false, "0.0.0.0", "255.255.255.255", 0,
     RTN_BROADCAST},
    {"loopback source", 0, true, "127.0.0.5", "10.93.0.1", k_refused, 0},
    {"multicast source", 0, true, "224.0.0.5", "10.93.0.1", k_refused, 0},
};

class RouteInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_own_netns())
            GTEST_SKIP() << "changes cards: run through scripts/netns-run";
        ASSERT_TRUE(shell("ip link add qri0 type veth peer name qri1 &&"
                          " ip addr add 10.93.0.1/24 dev qri0 &&"
                          " ip link set qri0 up && ip link set qri1 up"));
        made_ = true;
        index_ = if_nametoindex("qri0");
        ASSERT_NE(0u, index_);
    }
    void TearDown() override
    {
        if (made_) {
            EXPECT_TRUE(shell("ip link del qri0"));
        }
    }
    bool made_ = false;
    unsigned index_ = 0;
};

TEST_F(RouteInputTest, TheKernelsVerdictOnTheWayIn)
{
    for (const verdict_case &c : k_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(shell("echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter && echo " +
                          std::to_string(c.rp_filter) +
                          " > /proc/sys/net/ipv4/conf/qri0/rp_filter"));
        ASSERT_TRUE(shell(std::string("ip route ") +
                          (c.default_route ? "replace default dev qri0"
                                           : "flush exact 0.0.0.0/0")));
        unsigned char type = 0xff;
        int verdict = qd_setup_proto_route_input(address(c.src), address(c.dst),
                                                 index_, &type);
        if (c.expected == 0) {
            EXPECT_EQ(0, verdict);
            EXPECT_EQ(c.type, type);
        } else if (c.expected == k_rp_refused) {
            EXPECT_TRUE(verdict == -EXDEV || verdict == -EINVAL) << verdict;
        } else {
            EXPECT_EQ(-EINVAL, verdict);
        }
        // What ip(8) answers to the same question.
        bool ip_accepts = shell(std::string("ip route get ") + c.dst + " from " + c.src +
                                " iif qri0 >/dev/null 2>&1");
        EXPECT_EQ(ip_accepts, verdict == 0);
    }
}

TEST_F(RouteInputTest, AnUnknownCardIsTheKernelsError)
{
    unsigned char type = 0;
    EXPECT_EQ(-ENODEV, qd_setup_proto_route_input(address("10.93.0.2"),
                                                  address("10.93.0.1"), 999999, &type));
}

} // namespace
