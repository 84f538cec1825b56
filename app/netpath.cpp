// netpath.cpp - which network cards the tool talks through.
//
// A scan goes out on every interface in use, one datagram each.  A query
// or setup carries the super user password in clear text, so it goes out
// on the one interface its device is behind: the one a scan recorded, or
// the one a discovery addressed to the device's MAC finds first.  With a
// single interface there is nothing to find and the request goes straight
// out, as one datagram.

#include <net/if.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "setup.h"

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

int locate_device(const uint8_t mac[6], int32_t wait_us, unsigned *ifindex)
{
    // A discovery addressed to this MAC: only that device takes it, and it
    // carries no credentials.
    SetupMessage *req = build_request(nullptr, mac, QD_SETUP_REQ_DISCOVER);
    if (!req)
        return -1;
    int result = -1;
    if (send_everywhere(req) > 0) {
        const int64_t deadline = qd_setup_proto_deadline(wait_us);
        qd_setup_arrival from;
        SetupMessage *rsp;
        while ((rsp = qd_setup_proto_rsp_recv_until_from(deadline, nullptr,
                                                         &from)) &&
               !answers_request(rsp, req))
            qd_setup_proto_rsp_free(rsp);
        if (rsp) {
            // Any answer tells where the device is, an error too.
            *ifindex = from.ifindex;
            result = 0;
            qd_setup_proto_rsp_free(rsp);
        }
    }
    qd_setup_proto_req_free(req);
    return result;
}
