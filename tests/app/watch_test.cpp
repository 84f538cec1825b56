// The watch's table (watch_hear, watch_end_round): what each answer and
// each round's end tell, the rounds before a device is gone, and the
// bounds of the table, without the network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/watch.h"

namespace {

struct Dev {
    uint8_t mac[6];
};

const Dev k_a = {{0x02, 0x00, 0x00, 0x42, 0x00, 0x01}};
const Dev k_b = {{0x02, 0x00, 0x00, 0x45, 0x00, 0x02}};

struct in_addr addr(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

watch_settings settings(int gone_rounds = 3, size_t max_devices = 100,
                        size_t max_per_card = 100)
{
    watch_settings s = watch_default_settings();
    s.gone_rounds = gone_rounds;
    s.max_devices = max_devices;
    s.max_per_card = max_per_card;
    s.usb = 0;
    return s;
}

struct Watch {
    explicit Watch(const watch_settings &s) : w(watch_new(&s)) {}
    ~Watch() { watch_free(w); }
    // The kind of event one answer tells, or -1 for none.
    int hear(const Dev &d, unsigned card, const char *source, const char *type,
             watch_event *out = nullptr)
    {
        watch_event e;
        struct in_addr a = addr(source);
        if (!watch_hear(w, WATCH_KIND_NETWORK, d.mac, nullptr, card, &a, type, 0, &e))
            return -1;
        if (out)
            *out = e;
        return e.kind;
    }
    std::vector<watch_event> end_round()
    {
        watch_event e[8];
        int n = watch_end_round(w, e, 8);
        return std::vector<watch_event>(e, e + n);
    }
    qd_watch *w;
};

TEST(WatchTable, AppearsOnceThenChangesByAddressCardOrType)
{
    struct Case {
        const char *name;
        unsigned card;
        const char *source;
        const char *type;
        int kind;           // -1: nothing told
        unsigned changed;
    } cases[] = {
        {"same answer again", 1, "10.0.0.5", "Kestrel", -1, 0},
        {"new source address", 1, "10.0.0.6", "Kestrel", WATCH_CHANGED,
         WATCH_CHANGED_ADDRESS},
        {"other card", 2, "10.0.0.5", "Kestrel", WATCH_CHANGED, WATCH_CHANGED_CARD},
        {"other type", 1, "10.0.0.5", "Kestrel II", WATCH_CHANGED,
         WATCH_CHANGED_TYPE},
        {"all three", 2, "10.0.0.9", "Merlin", WATCH_CHANGED,
         WATCH_CHANGED_ADDRESS | WATCH_CHANGED_CARD | WATCH_CHANGED_TYPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Watch t(settings());
        t.end_round();
        watch_event e;
        ASSERT_EQ(t.hear(k_a, 1, "10.0.0.5", "Kestrel", &e), WATCH_APPEARED);
        EXPECT_EQ(memcmp(e.device.mac, k_a.mac, 6), 0);
        EXPECT_EQ(e.device.ifindex, 1u);
        EXPECT_STREQ(e.device.type, "Kestrel");
        EXPECT_EQ(t.hear(k_a, c.card, c.source, c.type, &e), c.kind);
        if (c.kind == WATCH_CHANGED) {
            EXPECT_EQ(e.changed, c.changed);
            EXPECT_EQ(e.before.source.s_addr, addr("10.0.0.5").s_addr);
            EXPECT_EQ(e.device.source.s_addr, addr(c.source).s_addr);
            EXPECT_STREQ(e.device.type, c.type);
        }
        EXPECT_EQ(watch_get_stats(t.w).devices, 1u);
    }
}

// A device that misses gone_rounds rounds in a row is gone at the end of
// the last of them, and not a round earlier; an answer in between starts
// the count again.
TEST(WatchTable, GoneAfterTheRoundsMissedAndBackAsNew)
{
    for (int rounds : {1, 3, 5}) {
        SCOPED_TRACE(rounds);
        Watch t(settings(rounds));
        t.end_round();                      // round 1
        ASSERT_EQ(t.hear(k_a, 1, "10.0.0.5", "Kestrel"), WATCH_APPEARED);
        ASSERT_EQ(t.hear(k_b, 1, "10.0.0.6", "KX-8"), WATCH_APPEARED);
        // k_b keeps answering, k_a stops after round 1
        // the round it answered in ends, then each round it misses
        for (int missed = 0; missed < rounds; missed++) {
            EXPECT_TRUE(t.end_round().empty()) << "after " << missed;
            t.hear(k_b, 1, "10.0.0.6", "KX-8");
        }
        std::vector<watch_event> gone = t.end_round();
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].kind, WATCH_GONE);
        EXPECT_EQ(memcmp(gone[0].device.mac, k_a.mac, 6), 0);
        EXPECT_EQ(gone[0].device.last_round, 1u);
        EXPECT_EQ(watch_get_stats(t.w).devices, 1u);
        EXPECT_EQ(t.hear(k_a, 1, "10.0.0.5", "Kestrel"), WATCH_APPEARED);
    }
}

// The table's bound and the bound per card: answers past them tell
// nothing and are counted; a device gone makes room again.
TEST(WatchTable, BoundsOfTheTableAndOfEachCard)
{
    Watch t(settings(1, 3, 2));
    t.end_round();
    auto dev = [](int n) {
        Dev d = {{0x02, 0x00, 0x00, 0x42, 0x10, static_cast<uint8_t>(n)}};
        return d;
    };
    EXPECT_EQ(t.hear(dev(1), 1, "10.0.0.1", nullptr), WATCH_APPEARED);
    EXPECT_EQ(t.hear(dev(2), 1, "10.0.0.2", nullptr), WATCH_APPEARED);
    EXPECT_EQ(t.hear(dev(3), 1, "10.0.0.3", nullptr), -1);   // card 1 full
    EXPECT_EQ(t.hear(dev(3), 2, "10.0.0.3", nullptr), WATCH_APPEARED);
    EXPECT_EQ(t.hear(dev(4), 2, "10.0.0.4", nullptr), -1);   // table full
    watch_stats s = watch_get_stats(t.w);
    EXPECT_EQ(s.devices, 3u);
    EXPECT_EQ(s.peak_devices, 3u);
    EXPECT_EQ(s.unlisted, 2u);
    // a flood of made-up MACs costs nothing more
    for (int i = 0; i < 1000; i++) {
        Dev d = {{0x02, 0x77, static_cast<uint8_t>(i >> 8),
                  static_cast<uint8_t>(i), 0, 0}};
        t.hear(d, 3, "10.0.9.9", nullptr);
    }
    EXPECT_EQ(watch_get_stats(t.w).devices, 3u);
    // dev(1) and dev(2) stay silent one round: gone, and card 1 has room
    EXPECT_TRUE(t.end_round().empty());
    t.hear(dev(3), 2, "10.0.0.3", nullptr);
    std::vector<watch_event> gone = t.end_round();
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(t.hear(dev(5), 1, "10.0.0.5", nullptr), WATCH_APPEARED);
    EXPECT_STREQ(gone[0].device.type, "Unknown");
}

// USB devices are keyed by node; a node and a MAC never meet.
TEST(WatchTable, UsbNodesByPath)
{
    Watch t(settings(2));
    t.end_round();
    watch_event e;
    ASSERT_EQ(watch_hear(t.w, WATCH_KIND_USB, nullptr, "/dev/sg1", 0, nullptr,
                         "Unknown", 0, &e), 1);
    EXPECT_EQ(e.kind, WATCH_APPEARED);
    EXPECT_STREQ(e.device.node, "/dev/sg1");
    EXPECT_EQ(watch_hear(t.w, WATCH_KIND_USB, nullptr, "/dev/sg1", 0, nullptr,
                         "Unknown", 0, &e), 0);
    EXPECT_EQ(watch_hear(t.w, WATCH_KIND_USB, nullptr, "/dev/sg2", 0, nullptr,
                         "Unknown", 0, &e), 1);
    EXPECT_EQ(watch_get_stats(t.w).devices, 2u);
}

// Gone events that do not fit wait; the call that hands them out begins
// no new round.
TEST(WatchTable, GoneEventsWaitForRoom)
{
    Watch t(settings(1));
    t.end_round();
    for (int i = 0; i < 5; i++) {
        Dev d = {{0x02, 0x00, 0x00, 0x42, 0x20, static_cast<uint8_t>(i)}};
        t.hear(d, 1, "10.0.0.1", nullptr);
    }
    EXPECT_TRUE(t.end_round().empty());
    watch_event e[2];
    uint64_t round = watch_round(t.w);
    int total = 0, n;
    while ((n = watch_end_round(t.w, e, 2)) == 2)
        total += n;
    total += n;
    EXPECT_EQ(total, 5);
    EXPECT_EQ(watch_round(t.w), round + 1);
}

TEST(WatchTable, SettingsOutOfRangeAreTakenAsTheNearest)
{
    watch_settings s = settings(0, 0, 0);
    s.interval_us = 5;
    Watch t(s);
    t.end_round();
    // one device fits, and it is gone after one round
    EXPECT_EQ(t.hear(k_a, 1, "10.0.0.5", nullptr), WATCH_APPEARED);
    EXPECT_EQ(t.hear(k_b, 1, "10.0.0.6", nullptr), -1);
    EXPECT_TRUE(t.end_round().empty());
    EXPECT_EQ(t.end_round().size(), 1u);
}

}  // namespace
