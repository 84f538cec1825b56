// The locate step (mac_locate): which cards claim a MAC, when that is
// settled, and what it came to, for answer sequences on a made-up clock.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/netpath.h"

namespace {

const uint8_t k_device[6] = {0x02, 0x00, 0x00, 0x42, 0x01, 0x02};
const uint8_t k_other[6] = {0x02, 0x00, 0x00, 0x45, 0x01, 0x01};

constexpr int64_t k_start = 1000000000;    // when the discovery went out
constexpr int64_t k_settle = 500000;       // as LOCATE_SETTLE_US

// One step of a case: an answer fed (card != 0 or other MAC), or a look
// at the step (expected settled and found).
struct Event {
    int64_t at_us;          // after k_start
    bool answer;
    const uint8_t *mac;     // answer: whose
    unsigned card;          // answer: its arrival card
    int counted;            // answer: what locate_hear returns
    bool settled;           // look
    int found;              // look
    std::vector<unsigned> cards;  // look: the claims in arrival order
};

Event answer(int64_t at, unsigned card, int counted = 1,
             const uint8_t *mac = k_device)
{
    return {at, true, mac, card, counted, false, 0, {}};
}

Event look(int64_t at, bool settled, int found, std::vector<unsigned> cards)
{
    return {at, false, nullptr, 0, 0, settled, found, cards};
}

struct Case {
    const char *name;
    int64_t claims_end_us;   // after k_start
    int64_t last_us;         // after k_start
    int64_t after_us;
    std::vector<Event> events;
};

TEST(Locate, AnswerSequences)
{
    const std::vector<Case> cases = {
        {"one card: settled the settle time after its answer", 0, 3000000,
         k_settle,
         {look(0, false, LOCATE_NONE, {}),
          answer(100, 3),
          look(100 + k_settle - 1, false, LOCATE_ONE, {3}),
          look(100 + k_settle, true, LOCATE_ONE, {3})}},
        {"the same card twice is one claim", 0, 3000000, k_settle,
         {answer(100, 3), answer(200, 3),
          look(100 + k_settle, true, LOCATE_ONE, {3})}},
        {"two cards at once: a conflict, settled at once", 0, 3000000,
         k_settle,
         {answer(100, 3), answer(150, 4),
          look(150, true, LOCATE_CONFLICT, {3, 4})}},
        {"a late second card within the settle time: a conflict", 0,
         3000000, k_settle,
         {answer(100, 3), look(400000, false, LOCATE_ONE, {3}),
          answer(400000, 4), look(400000, true, LOCATE_CONFLICT, {3, 4})}},
        {"a slow device within the claim wait, after the settle time", 2000000,
         3000000, k_settle,
         {answer(100, 4), look(100 + k_settle, false, LOCATE_ONE, {4}),
          answer(1500000, 3), look(1500000, true, LOCATE_CONFLICT, {4, 3})}},
        {"a second card after the settle time is not waited for", 0,
         3000000, k_settle,
         // The callers listen until locate_wait_until (checked at each
         // unsettled look), the settle time: the card heard by then is
         // the device's.
         {answer(100, 3), look(100, false, LOCATE_ONE, {3}),
          look(100 + k_settle, true, LOCATE_ONE, {3})}},
        {"the claim wait holds the settle time back", 2000000, 3000000,
         k_settle,
         {answer(100, 3), look(1999999, false, LOCATE_ONE, {3}),
          look(2000000, true, LOCATE_ONE, {3})}},
        {"never past the last moment", 0, 200000, k_settle,
         {answer(100, 3), look(199999, false, LOCATE_ONE, {3}),
          look(200000, true, LOCATE_ONE, {3})}},
        {"one card in use: the first answer settles it", 0, 3000000, 0,
         {answer(100, 3), look(100, true, LOCATE_ONE, {3})}},
        {"an unknown card claims nothing and starts no wait", 0, 3000000,
         k_settle,
         {answer(100, 0, 0), look(100 + k_settle, false, LOCATE_NONE, {}),
          answer(700000, 3), look(700000 + k_settle, true, LOCATE_ONE, {3})}},
        {"an answer for another MAC is not the device's", 0, 3000000,
         k_settle,
         {answer(100, 4, 0, k_other),
          look(100 + k_settle, false, LOCATE_NONE, {}), answer(200, 3),
          look(200 + k_settle, true, LOCATE_ONE, {3})}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const locate_window window = {k_start + c.claims_end_us,
                                      k_start + c.last_us, c.after_us};
        mac_locate locate;
        locate_start(&locate, k_device);
        for (const Event &e : c.events) {
            const int64_t now = k_start + e.at_us;
            SCOPED_TRACE(e.at_us);
            if (e.answer) {
                EXPECT_EQ(locate_hear(&locate, e.mac, e.card, now, &window),
                          e.counted);
                continue;
            }
            EXPECT_EQ(locate_settled(&locate, now) != 0, e.settled);
            EXPECT_EQ(locate_found(&locate.claims), e.found);
            std::vector<unsigned> cards(locate.claims.ifindex,
                                        locate.claims.ifindex +
                                            locate.claims.count);
            EXPECT_EQ(cards, e.cards);
            // Until settled, the wait goes on to the settle time once the
            // MAC is heard, else to the last moment.
            if (!e.settled) {
                EXPECT_EQ(locate_wait_until(&locate, &window),
                          locate.claims.count ? locate.settled_us
                                              : window.last_us);
            }
        }
    }
}

// The one claim-wait rule: the longer wait only where another card could
// claim the MAC, the settle time after a first answer on several cards
// and on the wire, and nothing past the last moment.
TEST(Locate, TheWindowOfADiscovery)
{
    const int64_t claim = 3000000;
    const struct {
        const char *name;
        int cards, wire;
        int64_t last_in_us;   // from now; INT64_MAX: no last moment
        int64_t claims_for_us, after_us;
    } cases[] = {
        {"one card, no wire: the first answer is the device's", 1, 0,
         INT64_MAX, 0, 0},
        {"one card on the wire: a neighbour may answer first", 1, 1,
         INT64_MAX, 0, LOCATE_SETTLE_US},
        {"two cards: the longer claim wait", 2, 0, INT64_MAX, claim,
         LOCATE_SETTLE_US},
        {"two cards on the wire", 2, 1, INT64_MAX, claim, LOCATE_SETTLE_US},
        {"the claims end with the wait", 2, 0, 1000000, 1000000,
         LOCATE_SETTLE_US},
        {"no card listed claims nothing for longer", -1, 0, INT64_MAX, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t before = qd_setup_proto_deadline(0);
        const int64_t last = c.last_in_us == INT64_MAX
                                 ? INT64_MAX
                                 : qd_setup_proto_deadline(c.last_in_us);
        const locate_window w = locate_window_open(c.cards, c.wire, claim, last);
        const int64_t after = qd_setup_proto_deadline(0);
        EXPECT_EQ(w.last_us, last);
        EXPECT_EQ(w.after_us, c.after_us);
        EXPECT_GE(w.claims_end_us, before + c.claims_for_us);
        EXPECT_LE(w.claims_end_us, std::min(after + c.claims_for_us, last));
    }
}

// A scan judges its claims by the same rule.
TEST(Locate, WhatClaimsComeTo)
{
    interface_claims claims{};
    EXPECT_EQ(locate_found(&claims), LOCATE_NONE);
    claims_add(&claims, 7);
    EXPECT_EQ(locate_found(&claims), LOCATE_ONE);
    claims_add(&claims, 7);
    EXPECT_EQ(locate_found(&claims), LOCATE_ONE);
    claims_add(&claims, 9);
    EXPECT_EQ(locate_found(&claims), LOCATE_CONFLICT);
}

// The words of a conflict, wherever it is told.
TEST(Locate, ConflictWords)
{
    interface_claims claims{};
    claims_add(&claims, 1);          // lo, in any namespace
    claims_add(&claims, 999999);     // no such card
    const std::string head =
        "The MAC address 02:00:00:42:01:02 answered on more than one"
        " interface (lo, ?): another host may be answering in its name.  ";
    const struct {
        int where;
        const char *advice;
    } cases[] = {
        {CONFLICT_REQUEST, "Nothing was sent with the password; choose the"
                           " device's interface with --interface."},
        {CONFLICT_BATCH_ROW, "Nothing was sent with the password; give the"
                             " device's interface with --interface."},
        {CONFLICT_SCAN, "Choose its interface with --interface."},
    };
    for (const auto &c : cases) {
        char *text = conflict_text(k_device, &claims, c.where, 0);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, head + c.advice);
        free(text);
    }
    for (unsigned card = 2; card <= CLAIMS_KEPT + 1; card++)
        claims_add(&claims, 999990 + card);
    char *text = conflict_text(k_device, &claims, CONFLICT_SCAN, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("(lo, ?, ?, ?, ...)"), std::string::npos)
        << text;
    free(text);
}

}  // namespace
