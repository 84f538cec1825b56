// The route rule (route_decide): every case of what was heard, and where
// a request may go then.  One table: each row is what the tool knows when
// the request is to leave, and the decision it must come to.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/route.h"
#include "core/status.h"

namespace {

const uint8_t k_device_eth[6] = {0x02, 0x00, 0x00, 0x42, 0x40, 0x02};
const uint8_t k_neighbour_eth[6] = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
constexpr unsigned k_eth0 = 2, k_eth1 = 3;

struct Heard {
    const uint8_t *eth;
    unsigned card;
};

struct Case {
    const char *name;
    // what is known
    bool credentials;
    bool packet_path;
    bool broadcast_asked;
    unsigned card;              // the card the request is bound to; 0: any
    std::vector<Heard> heard;   // the sources on the wire, in order
    int extra_sources;          // counted past the kept ones
    bool table_full;
    bool socket_answered;       // an answer came through the socket alone
    // the decision
    int way;
    unsigned ifindex;           // UNICAST: the card; BROADCAST: the bound one
    const uint8_t *eth;         // UNICAST: where to
};

route_facts facts_of(const Case &c)
{
    route_facts f;
    memset(&f, 0, sizeof f);
    f.credentials = c.credentials;
    f.packet_path = c.packet_path;
    f.broadcast_asked = c.broadcast_asked;
    f.card = c.card;
    for (size_t i = 0; i < c.heard.size() && i < QD_SETUP_SOURCES_KEPT; i++) {
        f.sources[i].ifindex = c.heard[i].card;
        memcpy(f.sources[i].eth, c.heard[i].eth, 6);
    }
    f.source_count = int(c.heard.size()) + c.extra_sources;
    f.table_full = c.table_full;
    f.socket_answered = c.socket_answered;
    return f;
}

const Heard device0{k_device_eth, k_eth0};
const Heard device1{k_device_eth, k_eth1};
const Heard neighbour0{k_neighbour_eth, k_eth0};
const Heard neighbour1{k_neighbour_eth, k_eth1};

const Case k_cases[] = {
    // name, creds, path, --broadcast, card, heard, extra, full, socket,
    //   way, ifindex, eth
    // Without a password nothing is at stake: the protocol's broadcast.
    {"no credentials, nothing heard", false, true, false, 0, {}, 0, false, false,
     ROUTE_BROADCAST, 0, nullptr},
    {"no credentials, two sources", false, true, false, k_eth0,
     {device0, neighbour0}, 0, false, false, ROUTE_BROADCAST, k_eth0, nullptr},
    // The packet path closed (no privilege): broadcast is all there is.
    {"no packet path, nothing heard", true, false, false, k_eth0, {}, 0, false,
     true, ROUTE_BROADCAST, k_eth0, nullptr},
    {"no packet path, table full", true, false, false, 0, {}, 0, true, false,
     ROUTE_BROADCAST, 0, nullptr},
    // --broadcast: what the user asked for, whatever was heard.
    {"--broadcast, one source", true, true, true, 0, {device0}, 0, false, false,
     ROUTE_BROADCAST, 0, nullptr},
    {"--broadcast, two sources", true, true, true, k_eth0, {device0, neighbour0},
     0, false, false, ROUTE_BROADCAST, k_eth0, nullptr},
    // One source: the frame goes to it alone, on its card.
    {"one source, any card", true, true, false, 0, {device0}, 0, false, false,
     ROUTE_UNICAST, k_eth0, k_device_eth},
    {"one source on the bound card", true, true, false, k_eth1, {device1}, 0,
     false, false, ROUTE_UNICAST, k_eth1, k_device_eth},
    {"one source, a socket answer beside it", true, true, false, k_eth0,
     {device0}, 0, false, true, ROUTE_UNICAST, k_eth0, k_device_eth},
    {"one source, notes full (it is noted)", true, true, false, 0, {device0}, 0,
     true, false, ROUTE_UNICAST, k_eth0, k_device_eth},
    // A source on another card than the one the request is bound to
    // (--interface, the scan's card): not heard where it is to go.
    {"one source on another card", true, true, false, k_eth0, {device1}, 0,
     false, false, ROUTE_NOT_HEARD, k_eth0, nullptr},
    // Two sources, on one card or two, in either order: a conflict.
    {"neighbour first, device after, one card", true, true, false, k_eth0,
     {neighbour0, device0}, 0, false, false, ROUTE_CONFLICT, k_eth0, nullptr},
    {"device first, neighbour after, one card", true, true, false, 0,
     {device0, neighbour0}, 0, false, false, ROUTE_CONFLICT, 0, nullptr},
    {"same address on two cards", true, true, false, 0, {device0, device1}, 0,
     false, false, ROUTE_CONFLICT, 0, nullptr},
    {"two addresses on two cards, bound to one", true, true, false, k_eth0,
     {device0, neighbour1}, 0, false, false, ROUTE_CONFLICT, k_eth0, nullptr},
    {"many sources, past the kept ones", true, true, false, 0,
     {device0, neighbour0, device1, neighbour1}, 3, false, false, ROUTE_CONFLICT,
     0, nullptr},
    // Nothing heard on the wire: nothing sent, whatever the socket saw.
    {"nothing heard", true, true, false, 0, {}, 0, false, false, ROUTE_NOT_HEARD,
     0, nullptr},
    {"socket answer only (loopback, a local process)", true, true, false, k_eth0,
     {}, 0, false, true, ROUTE_NOT_HEARD, k_eth0, nullptr},
    {"not noted, notes full", true, true, false, 0, {}, 0, true, false,
     ROUTE_TABLE_FULL, 0, nullptr},
    {"not noted, notes full, socket answer", true, true, false, k_eth0, {}, 0,
     true, true, ROUTE_TABLE_FULL, k_eth0, nullptr},
};

TEST(RouteTest, EveryCaseOfTheRule)
{
    for (const Case &c : k_cases) {
        SCOPED_TRACE(c.name);
        route_facts facts = facts_of(c);
        route_decision d = route_decide(&facts);
        EXPECT_EQ(d.way, c.way);
        EXPECT_EQ(d.ifindex, c.ifindex);
        if (c.eth) {
            EXPECT_EQ(memcmp(d.eth, c.eth, 6), 0);
        }
        // A refusal has its word and status; a way out has none.
        bool refused = c.way != ROUTE_BROADCAST && c.way != ROUTE_UNICAST;
        EXPECT_EQ(route_refusal_status(d.way) != 0, refused);
        EXPECT_EQ(route_refusal_word(d.way) != nullptr, refused);
    }
}

// Settled before the settle time only by the device's own mark: one
// station, answering from the MAC itself.
TEST(RouteTest, SettledEarlyOnlyByOneStationFromTheMacItself)
{
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x42, 0x40, 0x02};  // = device eth
    struct {
        const char *name;
        std::vector<Heard> heard;
        int early;
    } cases[] = {
        {"nothing heard", {}, 0},
        {"the device from its own address", {device0}, 1},
        {"a station from another address", {neighbour0}, 0},
        {"the device, then a neighbour", {device0, neighbour0}, 0},
        {"the device's address on two cards", {device0, device1}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qd_setup_source sources[QD_SETUP_SOURCES_KEPT] = {};
        for (size_t i = 0; i < c.heard.size(); i++) {
            sources[i].ifindex = c.heard[i].card;
            memcpy(sources[i].eth, c.heard[i].eth, 6);
        }
        EXPECT_EQ(route_settled_early(mac, sources, int(c.heard.size())), c.early);
    }
}

TEST(RouteTest, RefusalsHaveTheirOwnWordsAndStatuses)
{
    struct {
        int way;
        int status;
        const char *word;
    } refusals[] = {
        {ROUTE_CONFLICT, 14, "source_conflict"},
        {ROUTE_NOT_HEARD, 15, "not_heard"},
        {ROUTE_TABLE_FULL, 16, "heard_table_full"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.word);
        EXPECT_EQ(route_refusal_status(r.way), r.status);
        EXPECT_STREQ(route_refusal_word(r.way), r.word);
        EXPECT_STREQ(setup_status_word(r.status), r.word);
    }
}

// The texts name what the user needs to act on: both stations and their
// cards, what was listened on, and that nothing with the password left.
TEST(RouteTest, RefusalTextsNameWhatWasHeard)
{
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x42, 0x40, 0x02};
    // Card numbers no interface has: named "?".
    Case conflict = {"", true, true, false, 0, {{k_device_eth, 999990},
                     {k_neighbour_eth, 999991}}, 0, false, false, 0, 0, nullptr};
    route_facts facts = facts_of(conflict);
    char *text = route_refusal_text(mac, &facts, ROUTE_CONFLICT, 0);
    ASSERT_NE(text, nullptr);
    std::string t = text;
    free(text);
    EXPECT_NE(t.find("02:00:00:42:40:02 on ?"), std::string::npos) << t;
    EXPECT_NE(t.find("02:66:66:66:66:66 on ?"), std::string::npos) << t;
    EXPECT_NE(t.find("Nothing was sent with the password."), std::string::npos) << t;

    Case socket_only = {"", true, true, false, 999990, {}, 0, false, true, 0, 0,
                        nullptr};
    facts = facts_of(socket_only);
    text = route_refusal_text(mac, &facts, ROUTE_NOT_HEARD, 0);
    ASSERT_NE(text, nullptr);
    t = text;
    free(text);
    EXPECT_NE(t.find("was not heard on the wire (listened on ?)"), std::string::npos) << t;
    EXPECT_NE(t.find("only through the socket"), std::string::npos) << t;

    text = route_refusal_text(mac, &facts, ROUTE_TABLE_FULL, 0);
    ASSERT_NE(text, nullptr);
    t = text;
    free(text);
    EXPECT_NE(t.find("Too many devices answered"), std::string::npos) << t;
    EXPECT_EQ(route_refusal_text(mac, &facts, ROUTE_UNICAST, 0), nullptr);
}

} // namespace
