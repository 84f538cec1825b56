// address_check.cpp - the address probe of the front ends (the manual is
// address_check.h).

#include "core/address_check.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>

#include "qd_addr_probe.h"

#include "core/netpath.h"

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
    if (items.empty()) {
        free(cards);
        return verdicts;
    }
    // One control probe per card, for the card's own address: a station
    // that claims it claims whatever it is asked.  The full probe only:
    // the kernel never asks for its own address.
    size_t probes = items.size();
    if (qd_addr_probe_full()) {
        if (card_count < 0)
            card_count = send_interfaces(&cards);
        std::set<unsigned> asked;
        for (size_t k = 0; k < probes; k++) {
            unsigned card = items[k].ifindex;
            if (!asked.insert(card).second)
                continue;
            for (int c = 0; c < card_count; c++) {
                if (cards[c].index != card || cards[c].address.s_addr == 0)
                    continue;
                qd_addr_probe control = {};
                control.address = cards[c].address;
                control.ifindex = card;
                control.control = 1;
                items.push_back(control);
            }
        }
    }
    free(cards);
    g_way = qd_addr_probe_run(items.data(), items.size(), QD_ADDR_PROBE_WAIT_MS);
    if (g_way < 0)
        return verdicts;
    for (size_t k = 0; k < probes; k++) {
        address_verdict &verdict = verdicts[claim_of[k]];
        const qd_addr_probe &item = items[k];
        if (item.result != QD_ADDR_UNKNOWN)
            verdict.checked = true;
        if (item.result == QD_ADDR_FREE || item.result == QD_ADDR_UNKNOWN)
            continue;
        char name[IF_NAMESIZE] = "";
        if (!if_indextoname(item.ifindex, name))
            snprintf(name, sizeof name, "#%u", item.ifindex);
        if (qd_addr_probe_held(item.result)) {
            // A confirmed holder on one card outweighs an unconfirmed one
            // on another.
            bool confirmed = item.result == QD_ADDR_IN_USE;
            if (verdict.in_use && (verdict.confirmed || !confirmed))
                continue;
            verdict.in_use = true;
            verdict.confirmed = confirmed;
            verdict.holder = mac_text(item.holder);
            verdict.card = name;
        } else if (verdict.seen.empty()) {
            verdict.seen = mac_text(item.holder);
            verdict.seen_card = name;
            verdict.seen_how = item.result;
        }
    }
    // One station holding many of the addresses: a real host holds one,
    // a station that answers every probe holds them all.
    std::map<std::string, std::set<std::string>> held_by;
    for (size_t i = 0; i < claims.size(); i++)
        if (verdicts[i].in_use)
            held_by[verdicts[i].holder].insert(claims[i].address);
    for (size_t i = 0; i < claims.size(); i++)
        if (verdicts[i].in_use)
            verdicts[i].also_claimed = held_by[verdicts[i].holder].size() - 1;
    for (size_t k = probes; k < items.size(); k++) {
        const qd_addr_probe &control = items[k];
        if (!qd_addr_probe_held(control.result))
            continue;
        char name[IF_NAMESIZE] = "";
        if (!if_indextoname(control.ifindex, name))
            snprintf(name, sizeof name, "#%u", control.ifindex);
        char own[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &control.address, own, sizeof own);
        for (address_verdict &verdict : verdicts)
            if (verdict.in_use && verdict.card == name &&
                verdict.holder == mac_text(control.holder))
                verdict.also_host = own;
    }
    return verdicts;
}

std::string address_in_use_text(const std::string &address,
                                const address_verdict &verdict)
{
    std::string text = "IP address " + address + " is in use by station " +
                       verdict.holder + " on card " + verdict.card + ".";
    if (!verdict.also_host.empty())
        text += "  The claim could not be confirmed: that station also answered"
                " for this host's own address " + verdict.also_host +
                ", which it cannot hold, as a station that answers every probe does.";
    else if (verdict.also_claimed)
        text += "  The claim could not be confirmed: that station answered for " +
                std::to_string(verdict.also_claimed) + " other address" +
                (verdict.also_claimed == 1 ? "" : "es") +
                " of this check as well, as a station that answers every probe does.";
    else if (!verdict.confirmed)
        text += "  The claim could not be confirmed: without CAP_NET_RAW the"
                " check saw one answer to the kernel's own request.";
    return text;
}

std::string seen_text(const std::string &address, const address_verdict &verdict)
{
    if (verdict.seen.empty())
        return std::string();
    if (verdict.seen_how == QD_ADDR_CACHED)
        return "Note: the kernel's neighbour table named station " + verdict.seen +
               " for IP address " + address + " on card " + verdict.seen_card +
               " before the check; such an entry may be stale or planted, and"
               " no fresh answer confirmed it.";
    return "Note: station " + verdict.seen + " answered one of the two probes for IP"
           " address " + address + " on card " + verdict.seen_card +
           "; an answer not repeated does not count.";
}

std::string partial_check_text()
{
    if (g_way != 0)
        return std::string();
    return "Note: the address check was partial: without CAP_NET_RAW only"
           " the kernel's neighbour table was asked, for addresses on a"
           " card's own subnet.";
}
