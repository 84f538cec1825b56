// count_drops: the host's counters before and after a scan, turned into
// the answers lost to each cause.

#include "core/host_drops.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What moved during one scan (the readings before it are the base).
struct moved {
    uint64_t rp_filter, martian, received, delivered, forwarded, broadcast_out,
        ignored_multi, socket_overflow, ring;
};

struct expected {
    uint64_t rp_filter, martian, firewall, socket_overflow;
    bool machine_wide;
};

struct drop_case {
    const char *name;
    moved m;
    bool tracking;
    expected e;
};

// A base far from zero: only the differences may count.
const uint64_t k_base = 1000000;

scan_watch reading(uint64_t add, const moved &m)
{
    scan_watch w{};
    w.host.readable = true;
    w.host.rp_filter = k_base + add * m.rp_filter;
    w.host.martian = k_base + add * m.martian;
    w.host.ip_received = k_base + add * m.received;
    w.host.ip_delivered = k_base + add * m.delivered;
    w.host.ip_forwarded = k_base + add * m.forwarded;
    w.host.broadcast_out = k_base + add * m.broadcast_out;
    w.host.ignored_multi = k_base + add * m.ignored_multi;
    w.rx.socket_overflow = k_base + add * m.socket_overflow;
    w.rx.ring_drops = k_base + add * m.ring;
    return w;
}

// Every scan sends one broadcast per card, and the host takes each in
// once more: where no firewall drops it, it is delivered to no socket.
const drop_case k_cases[] = {
    {"nothing lost", {0, 0, 3, 3, 0, 1, 1, 0, 0}, false, {0, 0, 0, 0, false}},
    // The reverse-path filter's drops pass the martian counter as well.
    {"reverse-path filter", {2, 2, 3, 1, 0, 1, 1, 0, 0}, false, {2, 0, 0, 0, false}},
    // Without connection tracking, what routing lost past the filter is
    // the martian check's, however busy other namespaces are.
    {"martian source", {0, 1, 2, 1, 0, 1, 1, 0, 0}, false, {0, 1, 0, 0, false}},
    {"martian source, busy machine", {0, 5000, 2, 1, 0, 1, 1, 0, 0}, false,
     {0, 1, 0, 0, false}},
    // The firewall drops the host's own broadcast too: not an answer.
    {"firewall", {0, 0, 2, 0, 0, 1, 0, 0, 0}, true, {0, 0, 1, 0, false}},
    {"firewall, busy machine", {0, 5000, 2, 0, 0, 1, 0, 0, 0}, true,
     {0, 1, 0, 0, true}},
    // Three cards, two answers from a foreign subnet, one from 0.0.0.0,
    // one the firewall drops.
    {"all of it", {2, 3, 7, 0, 0, 3, 0, 0, 0}, true, {2, 1, 1, 0, true}},
    {"all of it, busy machine", {2, 5000, 7, 0, 0, 3, 0, 0, 0}, true,
     {2, 2, 0, 0, true}},
    // Traffic the host passed on was never meant for it.
    {"forwarded", {0, 0, 12, 2, 10, 1, 1, 0, 0}, false, {0, 0, 0, 0, false}},
    {"full queue", {0, 0, 40, 40, 0, 1, 1, 25, 0}, false, {0, 0, 0, 25, false}},
};

TEST(CountDrops, EachCauseFromThisNamespacesCounters)
{
    for (const drop_case &c : k_cases) {
        SCOPED_TRACE(c.name);
        scan_watch before = reading(0, c.m), after = reading(1, c.m);
        scan_drops d = count_drops(&before, &after, c.tracking, false);
        EXPECT_EQ(c.e.rp_filter, d.rp_filter);
        EXPECT_EQ(c.e.martian, d.martian);
        EXPECT_EQ(c.e.firewall, d.firewall);
        EXPECT_EQ(c.e.socket_overflow, d.socket_overflow);
        EXPECT_EQ(c.e.machine_wide, d.martian_machine_wide);
        EXPECT_EQ(c.tracking, d.tracking);
        EXPECT_EQ(c.e.rp_filter + c.e.martian + c.e.firewall + c.e.socket_overflow,
                  answers_lost(&d));
    }
}

// A counter that went back (a namespace's counters start again, a reading
// failed) loses nothing rather than billions.
TEST(CountDrops, ACounterThatWentBackCountsNothing)
{
    moved m = {2, 2, 7, 0, 0, 3, 0, 4, 1};
    scan_watch high = reading(1, m), low = reading(0, m);
    scan_drops d = count_drops(&high, &low, true, false);
    EXPECT_EQ(0u, answers_lost(&d));
}

// With the wire path the host's drops were heard all the same: only what
// the ring had no room for is lost.
TEST(CountDrops, TheWirePathLosesOnlyWhatItsRingCouldNotHold)
{
    moved m = {2, 3, 7, 0, 0, 3, 0, 0, 6};
    scan_watch before = reading(0, m), after = reading(1, m);
    scan_drops d = count_drops(&before, &after, true, true);
    EXPECT_EQ(2u, d.rp_filter);
    EXPECT_EQ(6u, answers_lost(&d));
}

} // namespace
