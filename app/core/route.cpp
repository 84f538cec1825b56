// route.cpp - the rule for where a request may go, and its refusals.
//
// The rule is one function of what was heard, so that every front end
// takes the same decision and one table of cases can show all of it
// (tests/app/route_test.cpp).  Why each case is what it is:
// - one source: a learning switch hands the frame to that station's port
//   alone; a neighbour that answered from its own address was heard as a
//   second source, so one source is the device or nobody else's;
// - two sources: someone answers in the device's name and nothing in an
//   unauthenticated protocol tells which one is genuine - the faster one
//   is as likely the neighbour - so the password goes to neither;
// - none: without a frame heard there is no station to send to, and a
//   broadcast would give the password to every station, a local process
//   that answered through the socket included.

#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/app_state.h"
#include "core/i18n.h"
#include "core/netpath.h"
#include "core/route.h"
#include "core/status.h"
#include "core/target.h"

route_decision route_decide(const route_facts *facts)
{
    route_decision d;
    memset(&d, 0, sizeof d);
    d.ifindex = facts->card;
    if (!facts->credentials || facts->broadcast_asked || !facts->packet_path) {
        d.way = ROUTE_BROADCAST;
        return d;
    }
    if (facts->source_count >= 2) {
        d.way = ROUTE_CONFLICT;
        return d;
    }
    if (facts->source_count == 1) {
        const qd_setup_source &only = facts->sources[0];
        if (facts->card != 0 && only.ifindex != facts->card) {
            d.way = ROUTE_NOT_HEARD;
            return d;
        }
        d.way = ROUTE_UNICAST;
        d.ifindex = only.ifindex;
        memcpy(d.eth, only.eth, 6);
        return d;
    }
    d.way = facts->table_full ? ROUTE_TABLE_FULL : ROUTE_NOT_HEARD;
    return d;
}

int route_settled_early(const uint8_t mac[6], const qd_setup_source *sources,
                        int count)
{
    return count == 1 && memcmp(sources[0].eth, mac, 6) == 0;
}

void route_gather(const uint8_t mac[6], unsigned card, int credentials,
                  int socket_answered, route_facts *facts)
{
    memset(facts, 0, sizeof *facts);
    facts->credentials = credentials;
    facts->broadcast_asked = broadcast_forced;
    facts->packet_path = qd_setup_proto_frame_card(card);
    facts->card = card;
    facts->socket_answered = socket_answered;
    facts->source_count = qd_setup_proto_heard(mac, facts->sources,
                                               QD_SETUP_SOURCES_KEPT,
                                               &facts->table_full);
}

const char *route_refusal_word(int way)
{
    return setup_status_word(route_refusal_status(way));
}

int route_refusal_status(int way)
{
    switch (way) {
    case ROUTE_CONFLICT: return SETUP_STATUS_SOURCE_CONFLICT;
    case ROUTE_NOT_HEARD: return SETUP_STATUS_NOT_HEARD;
    case ROUTE_TABLE_FULL: return SETUP_STATUS_HEARD_TABLE_FULL;
    default: return 0;
    }
}

namespace {

std::string card_name(unsigned ifindex)
{
    char name[IF_NAMESIZE];
    const char *found = qd_setup_proto_netif_name(ifindex, name);
    return found ? found : "?";
}

// The cards a request to card listens on: that one, or every card in use.
std::string listened_on(unsigned card)
{
    if (card != 0)
        return card_name(card);
    qd_netif *cards = nullptr;
    int count = send_interfaces(&cards);
    std::string names;
    for (int i = 0; i < count; i++) {
        if (i)
            names += ", ";
        names += cards[i].name;
    }
    free(cards);
    return names.empty() ? "?" : names;
}

} // namespace

namespace {

// "More than one station answers for ...: a on h0 and b on h0; ..."
std::string sources_said(const uint8_t mac[6], const route_facts *facts, bool people)
{
    auto say = [people](const char *english) { return people ? _(english) : english; };
    std::string who;
    int kept = facts->source_count < QD_SETUP_SOURCES_KEPT
                   ? facts->source_count : QD_SETUP_SOURCES_KEPT;
    for (int i = 0; i < kept; i++) {
        char eth[18];
        mac_chars(facts->sources[i].eth, eth);
        // TRANSLATORS: a station's Ethernet address on a card.
        std::string one = format_text(say(N_("%s on %s")), eth,
                                      card_name(facts->sources[i].ifindex).c_str());
        if (i == 0)
            who = one;
        else if (i + 1 == kept && kept == facts->source_count)
            who = format_text(say(N_("%s and %s")), who.c_str(), one.c_str());
        else
            who = format_text(say(N_("%s, %s")), who.c_str(), one.c_str());
    }
    if (facts->source_count > kept)
        who = format_text(say(N_("%s, ...")), who.c_str());
    return format_text(say(N_("More than one station answers for the MAC address %s: %s;"
                              " another host may be answering in its name.")),
                       mac_text(mac).c_str(), who.c_str());
}

} // namespace

char *route_refusal_text(const uint8_t mac[6], const route_facts *facts,
                         int way, int people)
{
    auto say = [people](const char *english) { return people ? _(english) : english; };
    std::string text;
    try {
        if (way == ROUTE_CONFLICT) {
            text = format_text(say(N_("%s  Nothing was sent with the password.")),
                               sources_said(mac, facts, people).c_str());
        } else if (way == ROUTE_NOT_HEARD) {
            const char *format =
                facts->socket_answered
                    ? N_("The device %s was not heard on the wire (listened on %s); an"
                         " answer in its name came only through the socket (from this"
                         " host itself), which stands for no device.  Nothing was sent"
                         " with the password.")
                    : N_("The device %s was not heard on the wire (listened on %s)."
                         "  Nothing was sent with the password.");
            text = format_text(say(format), mac_text(mac).c_str(),
                               listened_on(facts->card).c_str());
        } else if (way == ROUTE_TABLE_FULL) {
            text = format_text(say(N_("Too many devices answered on the wire to note them"
                                      " all (a flood of made-up MAC addresses?): %s was"
                                      " not noted, so nothing was sent with the password.")),
                               mac_text(mac).c_str());
        } else {
            return nullptr;
        }
    } catch (...) {
        return nullptr;
    }
    return strdup(text.c_str());
}

char *route_scan_conflict_text(const uint8_t mac[6], int people)
{
    route_facts facts;
    route_gather(mac, 0, 1, 0, &facts);
    if (facts.source_count < 2)
        return nullptr;
    try {
        std::string text =
            format_text(people ? _("%s  Nothing with the password goes to it while both"
                                   " answer.")
                               : "%s  Nothing with the password goes to it while both"
                                 " answer.",
                        sources_said(mac, &facts, people).c_str());
        return strdup(text.c_str());
    } catch (...) {
        return nullptr;
    }
}
