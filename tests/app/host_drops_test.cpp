// count_drops: this namespace's counters before and after a scan, turned
// into the answers lost to each cause; answer_cause_of: the kernel's
// verdict on one answer turned into its cause.

#include "core/host_drops.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <linux/rtnetlink.h>

#include <string>

namespace {

// What moved during one scan (the readings before it are the base).
struct moved {
    uint64_t rp_filter, received, delivered, forwarded, broadcast_out,
        ignored_multi, socket_overflow, ring;
};

struct expected {
    uint64_t rp_filter, martian_or_firewall, socket_overflow;
};

struct drop_case {
    const char *name;
    moved m;
    expected e;
};

// A base far from zero: only the differences may count.
const uint64_t k_base = 1000000;

scan_watch reading(uint64_t add, const moved &m)
{
    scan_watch w{};
    w.host.readable = true;
    w.host.rp_filter = k_base + add * m.rp_filter;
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
    {"nothing lost", {0, 3, 3, 0, 1, 1, 0, 0}, {0, 0, 0}},
    // The reverse-path filter counts its own drops.
    {"reverse-path filter", {2, 3, 1, 0, 1, 1, 0, 0}, {2, 0, 0}},
    // Past it, the martian check and the firewall: one number, which no
    // counter of this namespace splits.
    {"martian source", {0, 2, 1, 0, 1, 1, 0, 0}, {0, 1, 0}},
    // The firewall drops the host's own broadcast too: not an answer.
    {"firewall", {0, 2, 0, 0, 1, 0, 0, 0}, {0, 1, 0}},
    // Three cards, two answers from a foreign subnet, one from 0.0.0.0,
    // one the firewall drops.
    {"all of it", {2, 7, 0, 0, 3, 0, 0, 0}, {2, 2, 0}},
    // Traffic the host passed on was never meant for it.
    {"forwarded", {0, 12, 2, 10, 1, 1, 0, 0}, {0, 0, 0}},
    {"full queue", {0, 40, 40, 0, 1, 1, 25, 0}, {0, 0, 25}},
};

TEST(CountDrops, EachCauseFromThisNamespacesCounters)
{
    for (const drop_case &c : k_cases) {
        SCOPED_TRACE(c.name);
        scan_watch before = reading(0, c.m), after = reading(1, c.m);
        scan_drops d = count_drops(&before, &after, true, false);
        EXPECT_EQ(c.e.rp_filter, d.rp_filter);
        EXPECT_EQ(c.e.martian_or_firewall, d.martian_or_firewall);
        EXPECT_EQ(c.e.socket_overflow, d.socket_overflow);
        // Split only by the kernel's verdicts on frames, never here.
        EXPECT_EQ(0u, d.martian);
        EXPECT_EQ(0u, d.firewall);
        EXPECT_FALSE(d.martian_machine_wide);
        EXPECT_EQ(c.e.rp_filter + c.e.martian_or_firewall + c.e.socket_overflow,
                  answers_lost(&d));
    }
}

// A counter that went back (a namespace's counters start again, a reading
// failed) loses nothing rather than billions.
TEST(CountDrops, ACounterThatWentBackCountsNothing)
{
    moved m = {2, 7, 0, 0, 3, 0, 4, 1};
    scan_watch high = reading(1, m), low = reading(0, m);
    scan_drops d = count_drops(&high, &low, true, false);
    EXPECT_EQ(0u, answers_lost(&d));
}

// With the wire path the host's drops were heard all the same: only what
// the ring had no room for is lost.
TEST(CountDrops, TheWirePathLosesOnlyWhatItsRingCouldNotHold)
{
    moved m = {2, 7, 0, 0, 3, 0, 0, 6};
    scan_watch before = reading(0, m), after = reading(1, m);
    scan_drops d = count_drops(&before, &after, true, true);
    EXPECT_EQ(2u, d.rp_filter);
    EXPECT_EQ(6u, answers_lost(&d));
}

struct verdict_case {
    const char *name;
    int verdict;
    unsigned char type;
    const char *src, *dst;
    bool own;
    int rp_filter;
    answer_cause cause;
};

// What route_input_test shows the kernel answers, and what each means.
const verdict_case k_verdicts[] = {
    {"taken in", 0, RTN_LOCAL, "10.99.1.5", "10.30.1.1", false, 1, ANSWER_ACCEPTED},
    {"taken in as a broadcast", 0, RTN_BROADCAST, "10.99.1.5", "255.255.255.255",
     false, 1, ANSWER_ACCEPTED},
    {"passed on", 0, RTN_UNICAST, "10.30.1.2", "10.40.0.1", false, 0, ANSWER_NOT_LOCAL},
    {"reverse path, older kernels", -EXDEV, 0, "10.99.1.5", "10.30.1.1", false, 1,
     ANSWER_RP_FILTER},
    {"reverse path, newer kernels", -EINVAL, 0, "10.99.1.5", "10.30.1.1", false, 2,
     ANSWER_RP_FILTER},
    {"0.0.0.0 to this host", -EINVAL, 0, "0.0.0.0", "10.30.1.1", false, 0,
     ANSWER_MARTIAN},
    {"0.0.0.0 with the filter on", -EINVAL, 0, "0.0.0.0", "10.30.1.1", false, 1,
     ANSWER_MARTIAN},
    {"loopback source", -EINVAL, 0, "127.0.0.5", "10.30.1.1", false, 1, ANSWER_MARTIAN},
    {"multicast source", -EINVAL, 0, "224.0.0.5", "10.30.1.1", false, 0,
     ANSWER_MARTIAN},
    {"this host's own address", -EINVAL, 0, "10.30.1.1", "10.30.1.1", true, 1,
     ANSWER_MARTIAN},
    // Refused with the filter off and an ordinary source: not the
    // reverse path, whatever it was.
    {"refused otherwise", -EINVAL, 0, "10.99.1.5", "10.30.1.1", false, 0,
     ANSWER_REFUSED},
    {"unreachable", -EHOSTUNREACH, 0, "10.99.1.5", "10.30.1.1", false, 0,
     ANSWER_REFUSED},
    {"card gone", -ENODEV, 0, "10.99.1.5", "10.30.1.1", false, 1, ANSWER_UNCHECKED},
    {"netlink unavailable", -EAFNOSUPPORT, 0, "10.99.1.5", "10.30.1.1", false, 1,
     ANSWER_UNCHECKED},
};

TEST(AnswerCause, TheKernelsVerdictNamesTheCause)
{
    for (const verdict_case &c : k_verdicts) {
        SCOPED_TRACE(c.name);
        in_addr src, dst;
        src.s_addr = inet_addr(c.src);
        dst.s_addr = inet_addr(c.dst);
        EXPECT_EQ(c.cause, answer_cause_of(c.verdict, c.type, src, dst, c.own,
                                           c.rp_filter));
    }
}

TEST(AnswerCause, EachCauseHasItsWord)
{
    const std::pair<answer_cause, std::string> words[] = {
        {ANSWER_RP_FILTER, "rp_filter"}, {ANSWER_MARTIAN, "martian"},
        {ANSWER_REFUSED, "refused"},     {ANSWER_NOT_LOCAL, "not_local"},
        {ANSWER_ACCEPTED, "firewall"},   {ANSWER_UNCHECKED, "unchecked"},
    };
    for (const auto &w : words)
        EXPECT_EQ(w.second, answer_cause_word(w.first));
}

} // namespace
