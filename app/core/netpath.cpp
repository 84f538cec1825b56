// netpath.cpp - which network cards the tool talks through.
//
// A scan goes out on every interface in use, one datagram each.  A query
// or setup carries the super user password in clear text, so it goes out
// on the one interface its device is behind: the one a scan recorded, or
// the one a discovery addressed to the device's MAC finds.  That
// discovery is seen on every card, so a neighbour may answer it in the
// device's name, and sooner than the device: when the MAC answers on more
// than one card, no card is chosen and nothing credentialed leaves.  With
// a single interface there is nothing to find and the request goes
// straight out, as one datagram.

#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/netpath.h"
#include "core/request.h"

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

int send_everywhere(SetupMessage *req)
{
    qd_netif *cards = nullptr;
    int count = send_interfaces(&cards);
    if (count <= 0) {
        free(cards);
        // Nothing to choose from: leave it to the routing table, as a
        // plain broadcast does.
        return qd_setup_proto_req_send(req) == 0 ? 1 : -1;
    }
    int sent = 0;
    for (int i = 0; i < count; i++) {
        if (qd_setup_proto_req_send_if(req, cards[i].index) == 0)
            sent++;
    }
    free(cards);
    return sent > 0 ? sent : -1;
}

int locate_device(const uint8_t mac[6], int32_t wait_us, int32_t claim_us,
                  interface_claims *claims)
{
    memset(claims, 0, sizeof *claims);
    // A discovery addressed to this MAC: only that device takes it, and it
    // carries no credentials.  But anyone on any of the cards sees it, and
    // may answer in the device's name.
    SetupMessage *req = build_request(nullptr, mac, QD_SETUP_REQ_DISCOVER);
    if (!req)
        return -1;
    if (send_everywhere(req) > 0) {
        const int64_t last = qd_setup_proto_deadline(wait_us);
        const int64_t claims_end =
            qd_setup_proto_deadline(claim_us < wait_us ? claim_us : wait_us);
        int64_t deadline = last;
        bool settling = false;
        qd_setup_arrival from;
        SetupMessage *rsp;
        while (claims->count < 2 &&
               (rsp = qd_setup_proto_rsp_recv_until_from(deadline, nullptr,
                                                         &from))) {
            // Any answer tells where the device is, an error too.
            if (answers_request(rsp, req)) {
                claims_add(claims, from.ifindex);
                if (!settling) {
                    // The first answer is not taken at once: whoever
                    // answers first need not be the device, which may be
                    // slow (busy, booting).  Until the claims end, and a
                    // short while in any case, the MAC may still answer
                    // elsewhere as well.
                    settling = true;
                    deadline = std::max(claims_end,
                                        qd_setup_proto_deadline(LOCATE_SETTLE_US));
                    deadline = std::min(deadline, last);
                }
            }
            qd_setup_proto_rsp_free(rsp);
        }
    }
    qd_setup_proto_req_free(req);
    if (claims->count == 0)
        return -1;
    return claims->count == 1 ? 0 : 1;
}

char *conflict_text(const uint8_t mac[6], const interface_claims *claims,
                    const char *advice)
{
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
    if (asprintf(&text,
                 "The MAC address %s answered on more than one interface"
                 " (%s): another host may be answering in its name.  %s",
                 mac_text(mac).c_str(), names.c_str(), advice) < 0)
        return nullptr;
    return text;
}
