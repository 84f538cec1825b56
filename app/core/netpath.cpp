// netpath.cpp - which network cards the tool talks through.
//
// A scan goes out on every interface in use, one datagram each.  A query
// or setup carries the super user password in clear text, so it goes out
// on the one interface its device is behind: the one a scan recorded, or
// the one a discovery addressed to the device's MAC finds.  That
// discovery is seen on every card, so a neighbour may answer it in the
// device's name, and sooner than the device: when the MAC answers on more
// than one card, no card is chosen and nothing credentialed leaves.  With
// a single interface there is no card to choose, but not always nothing
// to find: a request without the password goes out on it at once, while
// one with the password on the packet path still sends a discovery there
// to hear who answers in the device's name (locate_device with wire), as
// the batch does for its rows, since a neighbour on that card may answer
// first (core/route.h).

#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/netpath.h"
#include "core/i18n.h"
#include "core/request.h"
#include "core/route.h"

namespace {

// The --interface names; empty: every qualifying interface.
std::vector<std::string> g_interface_names;

} // namespace

int limit_interfaces(const char *const *names, int count, const char **unknown)
{
    if (unknown)
        *unknown = nullptr;
    // Check the names against the system before keeping them, so that a
    // typing error is reported before anything is sent.
    if (count > 0) {
        qd_netif *found = nullptr;
        int listed = qd_setup_proto_netifs(names, count, &found, unknown);
        if (listed < 0)
            return -1;
        // A card that is down sends nothing: a scan on it would come back
        // empty and a request would go unanswered, as if no device were
        // there.  Say so before anything is sent.
        for (int i = 0; i < listed; i++) {
            if (found[i].flags & IFF_UP)
                continue;
            for (int j = 0; j < count && unknown; j++)
                if (strcmp(names[j], found[i].name) == 0) {
                    *unknown = names[j];
                    break;
                }
            free(found);
            return -2;
        }
        free(found);
    }
    try {
        g_interface_names.assign(names, names + (count > 0 ? count : 0));
    } catch (...) {
        return -1;
    }
    return 0;
}

int send_interfaces(qd_netif **out)
{
    std::vector<const char *> names;
    try {
        for (const std::string &name : g_interface_names)
            names.push_back(name.c_str());
    } catch (...) {
        return -1;
    }
    return qd_setup_proto_netifs(names.empty() ? nullptr : names.data(),
                                 static_cast<int>(names.size()), out,
                                 nullptr);
}

int send_requests(qd_setup_outgoing *outgoing, int count)
{
    qd_netif *cards = nullptr;
    int card_count = 0;
    bool everywhere = false;
    for (int i = 0; i < count && !everywhere; i++)
        everywhere = outgoing[i].ifindex == 0;
    if (everywhere)
        card_count = send_interfaces(&cards);
    std::vector<qd_setup_outgoing> datagrams;
    try {
        for (int i = 0; i < count; i++) {
            outgoing[i].sent = -1;
            outgoing[i].left_as = QD_SETUP_SENT_NOTHING;
            if (outgoing[i].ifindex != 0 || card_count <= 0) {
                // Nothing to choose from: leave it to the routing table,
                // as a plain broadcast does.
                datagrams.push_back(outgoing[i]);
                continue;
            }
            for (int c = 0; c < card_count; c++)
                datagrams.push_back({outgoing[i].request, cards[c].index, -1, nullptr,
                                     QD_SETUP_SENT_NOTHING});
        }
    } catch (...) {
        free(cards);
        return -1;
    }
    free(cards);
    int sent = qd_setup_proto_req_send_many(datagrams.data(),
                                            static_cast<int>(datagrams.size()));
    // A request left when one of its copies did.
    for (int i = 0, d = 0; i < count; i++) {
        int copies = outgoing[i].ifindex != 0 || card_count <= 0 ? 1 : card_count;
        for (int c = 0; c < copies; c++, d++)
            if (datagrams[size_t(d)].sent == 0) {
                outgoing[i].sent = 0;
                outgoing[i].left_as = datagrams[size_t(d)].left_as;
            }
    }
    return sent > 0 ? sent : -1;
}

int send_everywhere(SetupMessage *req)
{
    qd_setup_outgoing one = {req, 0, -1, nullptr, QD_SETUP_SENT_NOTHING};
    return send_requests(&one, 1);
}

void locate_start(mac_locate *locate, const uint8_t mac[6])
{
    memset(locate, 0, sizeof *locate);
    memcpy(locate->mac, mac, 6);
}

int locate_hear(mac_locate *locate, const uint8_t mac[6], unsigned ifindex,
                int64_t now_us, const locate_window *window)
{
    if (ifindex == 0 || memcmp(mac, locate->mac, 6) != 0)
        return 0;
    claims_add(&locate->claims, ifindex);
    if (locate->settled_us == 0) {
        // Until the claims end, and a short while in any case, the MAC may
        // still answer elsewhere as well.
        int64_t settled = std::max(window->claims_end_us,
                                   now_us + window->after_us);
        locate->settled_us = std::max<int64_t>(
            std::min(settled, window->last_us), 1);
    }
    return 1;
}

int locate_found(const interface_claims *claims)
{
    if (claims->count == 0)
        return LOCATE_NONE;
    return claims->count == 1 ? LOCATE_ONE : LOCATE_CONFLICT;
}

int locate_settled(const mac_locate *locate, int64_t now_us)
{
    return locate_found(&locate->claims) == LOCATE_CONFLICT ||
           (locate->settled_us != 0 && locate->settled_us <= now_us);
}

int64_t locate_wait_until(const mac_locate *locate,
                          const locate_window *window)
{
    return locate->settled_us != 0 ? locate->settled_us : window->last_us;
}

locate_window locate_window_open(int cards, int wire, int64_t claim_us,
                                 int64_t last_us)
{
    locate_window window;
    window.last_us = last_us;
    window.claims_end_us = std::min(
        qd_setup_proto_deadline(cards > 1 ? claim_us : 0), last_us);
    window.after_us = cards > 1 || wire ? LOCATE_SETTLE_US : 0;
    return window;
}

int locate_hear_wire(mac_locate *locate, int64_t now_us,
                     const locate_window *window, int *early)
{
    qd_setup_source sources[QD_SETUP_SOURCES_KEPT];
    int count = qd_setup_proto_heard(locate->mac, sources,
                                     QD_SETUP_SOURCES_KEPT, nullptr);
    for (int i = 0; i < std::min<int>(count, QD_SETUP_SOURCES_KEPT); i++)
        locate_hear(locate, locate->mac, sources[i].ifindex, now_us, window);
    if (early)
        *early = route_settled_early(locate->mac, sources, count) != 0;
    return count;
}

int locate_device(const uint8_t mac[6], int32_t wait_us, int32_t claim_us,
                  int wire, interface_claims *claims, int *socket_answered)
{
    mac_locate locate;
    locate_start(&locate, mac);
    if (socket_answered)
        *socket_answered = 0;
    // A discovery addressed to this MAC: only that device takes it, and it
    // carries no credentials.  But anyone on any of the cards sees it, and
    // may answer in the device's name.
    SetupMessage *req = build_request(nullptr, mac, QD_SETUP_REQ_DISCOVER);
    int cards = req ? send_everywhere(req) : -1;
    if (cards > 0) {
        // The longer claim wait is for a device behind another card
        // (locate_window_open).
        locate_window window = locate_window_open(
            cards, wire, claim_us, qd_setup_proto_deadline(wait_us));
        // An answer that claims nothing (the socket's alone) still ends
        // the wait as a first claim would: the device has had its time.
        int64_t unclaimed_end = 0;
        qd_setup_arrival from;
        SetupMessage *rsp;
        for (;;) {
            int64_t now = qd_setup_proto_deadline(0);
            if (locate_settled(&locate, now) ||
                (unclaimed_end != 0 && locate.settled_us == 0 &&
                 unclaimed_end <= now))
                break;
            int64_t until = locate_wait_until(&locate, &window);
            if (locate.settled_us == 0 && unclaimed_end != 0)
                until = unclaimed_end;
            rsp = qd_setup_proto_rsp_recv_until_from(until, nullptr, &from);
            if (!rsp)
                break;
            // Any answer tells where the device is, an error too.
            int early = 0;
            if (answers_request(rsp, req)) {
                now = qd_setup_proto_deadline(0);
                // On the wire the card an answer came in on still claims
                // (a conflict is safe), but only a station heard on the
                // wire stands for the device (route_decide).
                bool claimed = locate_hear(&locate, rsp->mac, from.ifindex,
                                           now, &window) != 0;
                if (wire && locate_hear_wire(&locate, now, &window, &early) == 0) {
                    if (socket_answered)
                        *socket_answered = 1;
                    if (!claimed && unclaimed_end == 0)
                        unclaimed_end = std::min(
                            std::max(window.claims_end_us, now + window.after_us),
                            window.last_us);
                }
            }
            qd_setup_proto_rsp_free(rsp);
            // On one card the device itself, heard from its own address:
            // nothing more to wait for.
            if (early && cards == 1)
                break;
        }
        // What the wire still holds of this wait (a ring's block not yet
        // handed over) claims as well.
        if (wire)
            locate_hear_wire(&locate, qd_setup_proto_deadline(0), &window,
                             nullptr);
    }
    qd_setup_proto_req_free(req);
    *claims = locate.claims;
    return locate_found(claims);
}

int carries_credentials(qd_hash *params)
{
    if (!params)
        return 0;
    for (const char *key : qd_setup_proto_credential_keys)
        if (qd_hash_get(params, key))
            return 1;
    return 0;
}

char *unicast_silence_text(const uint8_t eth[6], unsigned ifindex, int people)
{
    const char *format = N_("Device did not respond to the request sent to its Ethernet"
                            " address %s on %s alone; nothing was broadcast with the"
                            " password.  If the device takes only broadcast frames, try"
                            " again with --broadcast.");
    char name[IF_NAMESIZE];
    const char *card = qd_setup_proto_netif_name(ifindex, name);
    char mac[18];
    mac_chars(eth, mac);
    char *text = nullptr;
    if (asprintf(&text, people ? _(format) : format, mac, card ? card : "?") < 0)
        return nullptr;
    return text;
}

char *conflict_text(const uint8_t mac[6], const interface_claims *claims,
                    int where, int people)
{
    auto say = [people](const char *english) { return people ? _(english) : english; };
    const char *advice =
        where == CONFLICT_SCAN ? say(N_("Choose its interface with --interface."))
        : where == CONFLICT_BATCH_ROW
            ? say(N_("Nothing was sent with the password; give the device's"
                     " interface with --interface."))
            : say(N_("Nothing was sent with the password; choose the device's"
                     " interface with --interface."));
    std::string names;
    uint16_t kept = std::min<uint16_t>(claims->count, CLAIMS_KEPT);
    for (uint16_t i = 0; i < kept; i++) {
        char name[IF_NAMESIZE];
        const char *found = qd_setup_proto_netif_name(claims->ifindex[i], name);
        if (i)
            names += ", ";
        names += found ? found : "?";
    }
    if (claims->count > kept)
        names += ", ...";
    char *text = nullptr;
    const char *format = N_("The MAC address %s answered on more than one interface"
                            " (%s): another host may be answering in its name.  %s");
    if (asprintf(&text, say(format), mac_text(mac).c_str(), names.c_str(), advice) < 0)
        return nullptr;
    return text;
}
