// The route rule (route_decide): every case of what was heard, and where
// a request may go then.  One table: each row is what the tool knows when
// the request is to leave, and the decision it must come to.
#include <gtest/gtest.h>

#include <locale.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/route.h"
#include "qd_intl.h"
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


extern "C" int _nl_msg_cat_cntr;

// Starts the language library as a program does in an environment of
// LANG (the build's catalogs, the test locales).
void start_in(const char *lang)
{
    setenv("LOCPATH", QD_TEST_LOCALES, 1);
    setenv("LANG", lang, 1);
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        unsetenv(name);
    ++_nl_msg_cat_cntr;
    ASSERT_EQ(qd_intl_program_init("device-setup", "/nonexistent/locale"), 0);
}

std::string refusal(const uint8_t mac[6], const route_facts &facts, int way, int people)
{
    char *text = route_refusal_text(mac, &facts, way, people);
    std::string said = text ? text : "(null)";
    free(text);
    return said;
}

// A refusal for people comes in their language, whole: the MAC and the
// cards in their places; the one for JSON stays the English of the C
// locale, byte for byte.
TEST(RouteTest, RefusalsForPeopleInTheirLanguageForScriptsInEnglish)
{
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x42, 0x40, 0x02};
    Case conflict = {"", true, true, false, 0, {{k_device_eth, 999990},
                     {k_neighbour_eth, 999991}}, 0, false, false, 0, 0, nullptr};
    Case unheard = {"", true, true, false, 999990, {}, 0, false, false, 0, 0, nullptr};
    route_facts two = facts_of(conflict), none = facts_of(unheard);
    start_in("C");
    const std::string english_conflict = refusal(mac, two, ROUTE_CONFLICT, 0);
    const std::string english_unheard = refusal(mac, none, ROUTE_NOT_HEARD, 0);
    EXPECT_EQ(refusal(mac, two, ROUTE_CONFLICT, 1), english_conflict);
    EXPECT_EQ(english_unheard, "The device 02:00:00:42:40:02 was not heard on the wire"
                               " (listened on ?).  Nothing was sent with the password.");
    struct {
        const char *lang, *conflict, *unheard;
    } const cases[] = {
        {"de_DE.UTF-8",
         "Mehr als eine Station antwortet für die MAC-Adresse 02:00:00:42:40:02:"
         " 02:00:00:42:40:02 an ? und 02:66:66:66:66:66 an ?; ein anderer Rechner"
         " antwortet vielleicht in ihrem Namen.  Es wurde nichts mit dem Passwort"
         " gesendet.",
         "Das Gerät 02:00:00:42:40:02 war auf der Leitung nicht zu hören (gelauscht"
         " auf ?).  Es wurde nichts mit dem Passwort gesendet."},
        {"fr_FR.UTF-8",
         "Plus d'une station répond pour l'adresse MAC 02:00:00:42:40:02 :"
         " 02:00:00:42:40:02 sur ? et 02:66:66:66:66:66 sur ? ; un autre hôte répond"
         " peut-être en son nom.  Rien n'a été envoyé avec le mot de passe.",
         "L'appareil 02:00:00:42:40:02 n'a pas été entendu sur le réseau (écoute"
         " sur ?).  Rien n'a été envoyé avec le mot de passe."},
        {"es_ES.UTF-8",
         "Más de una estación responde por la dirección MAC 02:00:00:42:40:02:"
         " 02:00:00:42:40:02 en ? y 02:66:66:66:66:66 en ?; otro equipo puede estar"
         " respondiendo en su nombre.  No se envió nada con la contraseña.",
         "El dispositivo 02:00:00:42:40:02 no se oyó en el cable (escuchado en ?)."
         "  No se envió nada con la contraseña."},
        {"ja_JP.UTF-8",
         "複数の機器が MAC アドレス 02:00:00:42:40:02 として応答しています:"
         " 02:00:00:42:40:02（?） と 02:66:66:66:66:66（?）。別のホストがその名前で"
         "応答しているかもしれません。  パスワード付きのものは何も送っていません。",
         "デバイス 02:00:00:42:40:02 の応答は回線上で見えませんでした（? で受信待ち）。"
         "  パスワード付きのものは何も送っていません。"},
        {"zh_CN.UTF-8",
         "有多个站点替 MAC 地址 02:00:00:42:40:02 应答：02:00:00:42:40:02（在 ? 上） 和"
         " 02:66:66:66:66:66（在 ? 上）；可能有另一台主机在以它的名义应答。"
         "  没有发送任何带密码的内容。",
         "线路上未收到设备 02:00:00:42:40:02（在 ? 上监听）。  没有发送任何带密码的内容。"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lang);
        start_in(c.lang);
        EXPECT_EQ(refusal(mac, two, ROUTE_CONFLICT, 1), c.conflict);
        EXPECT_EQ(refusal(mac, none, ROUTE_NOT_HEARD, 1), c.unheard);
        EXPECT_EQ(refusal(mac, two, ROUTE_CONFLICT, 0), english_conflict);
        EXPECT_EQ(refusal(mac, none, ROUTE_NOT_HEARD, 0), english_unheard);
    }
    start_in("C");
}

} // namespace
