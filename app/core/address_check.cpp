// address_check.cpp - the address probe of the front ends (the manual is
// address_check.h).

#include "core/address_check.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qd_addr_probe.h"

#include "core/netpath.h"
#include "core/request.h"

namespace {

int g_way = -1;

}  // namespace

std::string static_address_in(qd_hash *params)
{
    return static_address_of([params](const char *key) {
        return static_cast<const char *>(qd_hash_get(params, key));
    });
}

int address_check_way()
{
    return g_way;
}

std::vector<address_verdict> check_addresses(const std::vector<address_claim> &claims)
{
    std::vector<address_verdict> verdicts(claims.size());
    std::vector<qd_addr_probe> items;
    std::vector<size_t> claim_of;
    qd_netif *cards = nullptr;
    int card_count = -1;
    for (size_t i = 0; i < claims.size(); i++) {
        const address_claim &claim = claims[i];
        qd_addr_probe item = {};
        if (!claim.target || claim.target->kind != TARGET_NETWORK ||
            inet_pton(AF_INET, claim.address.c_str(), &item.address) != 1)
            continue;
        memcpy(item.device_mac, claim.target->mac, 6);
        if (claim.target->ifindex) {
            item.ifindex = claim.target->ifindex;
            items.push_back(item);
            claim_of.push_back(i);
            continue;
        }
        if (card_count < 0)
            card_count = send_interfaces(&cards);
        for (int c = 0; c < card_count; c++) {
            item.ifindex = cards[c].index;
            items.push_back(item);
            claim_of.push_back(i);
        }
    }
    free(cards);
    if (items.empty())
        return verdicts;
    g_way = qd_addr_probe_run(items.data(), items.size(), QD_ADDR_PROBE_WAIT_MS);
    if (g_way < 0)
        return verdicts;
    for (size_t k = 0; k < items.size(); k++) {
        address_verdict &verdict = verdicts[claim_of[k]];
        const qd_addr_probe &item = items[k];
        if (item.result != QD_ADDR_UNKNOWN)
            verdict.checked = true;
        if (item.result == QD_ADDR_IN_USE && !verdict.in_use) {
            char name[IF_NAMESIZE] = "";
            if (!if_indextoname(item.ifindex, name))
                snprintf(name, sizeof name, "#%u", item.ifindex);
            verdict.in_use = true;
            verdict.holder = mac_text(item.holder);
            verdict.card = name;
        }
    }
    return verdicts;
}

bool device_has_address(qd_hash *params, const SetupTarget *target,
                        const std::string &address)
{
    qd_hash *query = qd_hash_create(7);
    if (!query)
        return false;
    for (const char *key : {param_login().key, param_password().key}) {
        const char *value = static_cast<const char *>(qd_hash_get(params, key));
        char *copy = value ? strdup(value) : nullptr;
        if (copy && qd_hash_insert(query, 1, key, copy, free) != 0)
            free(copy);
    }
    request_outcome outcome;
    run_request(query, target, 0, &outcome);
    const char *ip = outcome.status == SETUP_STATUS_OK && outcome.rsp
                         ? qd_setup_proto_rsp_get(outcome.rsp, "ip")
                         : nullptr;
    bool has = ip && address == ip;
    request_outcome_release(&outcome);
    qd_hash_destroy(query);
    return has;
}

std::string address_in_use_text(const std::string &address,
                                const address_verdict &verdict)
{
    return "IP address " + address + " is in use by station " +
           verdict.holder + " on card " + verdict.card + ".";
}

std::string partial_check_text()
{
    if (g_way != 0)
        return std::string();
    return "Note: the address check was partial: without CAP_NET_RAW only"
           " the kernel's neighbour table was asked, for addresses on a"
           " card's own subnet.";
}
