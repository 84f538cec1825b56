// The library's snapshot of the cards and their addresses: read once, and
// again as soon as the kernel tells of a change, never on a stale word.
// Makes a veth pair, so it runs only inside the private network namespace
// scripts/netns-run made for it.

#include "cards.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <limits.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// True only in the namespace netns-run made for this process: the same
// variable inherited into another namespace does not count.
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

const qd_netif *card_named(const qd_cards::Snapshot &s, const char *name)
{
    for (const qd_netif &card : s.cards)
        if (strcmp(card.name, name) == 0)
            return &card;
    return nullptr;
}

bool has_address(const qd_cards::Snapshot &s, const char *ip)
{
    in_addr_t wanted = inet_addr(ip);
    for (const qd_cards::Address &a : s.addresses)
        if (a.address == wanted)
            return true;
    return false;
}

class CardsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_own_netns())
            GTEST_SKIP() << "changes cards: run through scripts/netns-run";
    }
    void TearDown() override
    {
        qd_cards::release();
        if (made_) {
            EXPECT_EQ(0, system("ip link del qcw0 2>/dev/null"));
        }
    }
    bool shell(const char *command)
    {
        return system(command) == 0;
    }
    bool made_ = false;
};

TEST_F(CardsTest, KeptUntilACardOrAnAddressChanges)
{
    const qd_cards::Snapshot *s = qd_cards::current(0);
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, card_named(*s, "lo"));
    uint64_t generation = s->generation;
    // Nothing changed: the same read.
    EXPECT_EQ(generation, qd_cards::current(0)->generation);

    // Each change is seen by the very next look, whatever it was.
    struct Step {
        const char *command;
        bool card, up;
        const char *address;    // expected present, or nullptr
    } steps[] = {
        {"ip link add qcw0 type veth peer name qcw1", true, false, nullptr},
        // The carrier follows a moment later, in a notice of its own:
        // waited for, so that it belongs to this step.
        {"ip link set qcw0 up && ip link set qcw1 up && for i in $(seq 500); do"
         " ip -o link show qcw0 | grep -q 'state UP' &&"
         " ip -o link show qcw1 | grep -q 'state UP' && break; sleep 0.01; done",
         true, true, nullptr},
        {"ip addr add 10.91.0.1/24 dev qcw0", true, true, "10.91.0.1"},
        {"ip addr del 10.91.0.1/24 dev qcw0", true, true, nullptr},
        {"ip link del qcw0", false, false, nullptr},
    };
    for (const Step &step : steps) {
        ASSERT_TRUE(shell(step.command)) << step.command;
        made_ = step.card;
        s = qd_cards::current(0);
        ASSERT_NE(nullptr, s);
        EXPECT_NE(generation, s->generation) << step.command;
        generation = s->generation;
        const qd_netif *card = card_named(*s, "qcw0");
        EXPECT_EQ(step.card, card != nullptr) << step.command;
        if (card) {
            EXPECT_EQ(step.up, (card->flags & IFF_UP) != 0) << step.command;
        }
        EXPECT_EQ(step.address != nullptr, has_address(*s, "10.91.0.1"))
            << step.command;
        EXPECT_EQ(generation, qd_cards::current(0)->generation) << step.command;
    }
}

// A caller that takes a snapshot younger than max_age_us as it is does not
// look; the next look that does sees what changed meanwhile.
TEST_F(CardsTest, ChangeWithinTheAgeIsSeenByTheNextLook)
{
    const qd_cards::Snapshot *s = qd_cards::current(0);
    ASSERT_NE(nullptr, s);
    uint64_t generation = s->generation;
    ASSERT_TRUE(shell("ip link add qcw0 type veth peer name qcw1"));
    made_ = true;
    s = qd_cards::current(60000000);
    EXPECT_EQ(generation, s->generation);
    EXPECT_EQ(nullptr, card_named(*s, "qcw0"));
    s = qd_cards::current(0);
    EXPECT_NE(generation, s->generation);
    EXPECT_NE(nullptr, card_named(*s, "qcw0"));
}

} // namespace
