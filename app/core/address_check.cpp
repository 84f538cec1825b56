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

namespace {

// The cards requests go out on, listed once when first needed.
struct probe_cards {
    qd_netif *list = nullptr;
    int count = -1;
    probe_cards() = default;
    probe_cards(const probe_cards &) = delete;
    probe_cards &operator=(const probe_cards &) = delete;
    ~probe_cards() { free(list); }
    int listed()
    {
        if (count < 0)
            count = send_interfaces(&list);
        return count;
    }
};

// One probe per claim and card: on the claim's card when its target has
// one, else on every card in use; claim_of[k] names the claim of items[k].
void claim_probes(const std::vector<address_claim> &claims, probe_cards &cards,
                  std::vector<qd_addr_probe> &items, std::vector<size_t> &claim_of)
{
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
        for (int c = 0; c < cards.listed(); c++) {
            item.ifindex = cards.list[c].index;
            items.push_back(item);
            claim_of.push_back(i);
        }
    }
}

// One control probe per card, for the card's own address: a station that
// claims it claims whatever it is asked.  The full probe only: the kernel
// never asks for its own address.  They follow the claims' probes.
void control_probes(probe_cards &cards, std::vector<qd_addr_probe> &items)
{
    if (!qd_addr_probe_full())
        return;
    const size_t probes = items.size();
    std::set<unsigned> asked;
    for (size_t k = 0; k < probes; k++) {
        unsigned card = items[k].ifindex;
        if (!asked.insert(card).second)
            continue;
        for (int c = 0; c < cards.listed(); c++) {
            if (cards.list[c].index != card || cards.list[c].address.s_addr == 0)
                continue;
            qd_addr_probe control = {};
            control.address = cards.list[c].address;
            control.ifindex = card;
            control.control = 1;
            items.push_back(control);
        }
    }
}

std::string card_name(unsigned ifindex)
{
    char name[IF_NAMESIZE] = "";
    if (!if_indextoname(ifindex, name))
        snprintf(name, sizeof name, "#%u", ifindex);
    return name;
}

// What one probe of a claim found, into its claim's verdict.
void take_probe(const qd_addr_probe &item, address_verdict &verdict)
{
    if (item.result != QD_ADDR_UNKNOWN)
        verdict.checked = true;
    if (item.result == QD_ADDR_FREE || item.result == QD_ADDR_UNKNOWN)
        return;
    if (qd_addr_probe_held(item.result)) {
        // A confirmed holder on one card outweighs an unconfirmed one on
        // another.
        bool confirmed = item.result == QD_ADDR_IN_USE;
        if (verdict.in_use && (verdict.confirmed || !confirmed))
            return;
        verdict.in_use = true;
        verdict.confirmed = confirmed;
        verdict.holder = mac_text(item.holder);
        verdict.card = card_name(item.ifindex);
    } else if (verdict.seen.empty()) {
        verdict.seen = mac_text(item.holder);
        verdict.seen_card = card_name(item.ifindex);
        verdict.seen_how = item.result;
    }
}

// One station holding many of the addresses: a real host holds one, a
// station that answers every probe holds them all.
void count_also_claimed(const std::vector<address_claim> &claims,
                        std::vector<address_verdict> &verdicts)
{
    std::map<std::string, std::set<std::string>> held_by;
    for (size_t i = 0; i < claims.size(); i++)
        if (verdicts[i].in_use)
            held_by[verdicts[i].holder].insert(claims[i].address);
    for (size_t i = 0; i < claims.size(); i++)
        if (verdicts[i].in_use)
            verdicts[i].also_claimed = held_by[verdicts[i].holder].size() - 1;
}

// A holder that also claims its card's own address (a control probe).
void mark_host_address(const qd_addr_probe &control,
                       std::vector<address_verdict> &verdicts)
{
    if (!qd_addr_probe_held(control.result))
        return;
    const std::string name = card_name(control.ifindex);
    char own[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &control.address, own, sizeof own);
    for (address_verdict &verdict : verdicts)
        if (verdict.in_use && verdict.card == name &&
            verdict.holder == mac_text(control.holder))
            verdict.also_host = own;
}

} // namespace

std::vector<address_verdict> check_addresses(const std::vector<address_claim> &claims)
{
    std::vector<address_verdict> verdicts(claims.size());
    std::vector<qd_addr_probe> items;
    std::vector<size_t> claim_of;
    size_t probes = 0;
    {
        probe_cards cards;
        claim_probes(claims, cards, items, claim_of);
        if (items.empty())
            return verdicts;
        probes = items.size();
        control_probes(cards, items);
    }
    g_way = qd_addr_probe_run(items.data(), items.size(), QD_ADDR_PROBE_WAIT_MS);
    if (g_way < 0)
        return verdicts;
    for (size_t k = 0; k < probes; k++)
        take_probe(items[k], verdicts[claim_of[k]]);
    count_also_claimed(claims, verdicts);
    for (size_t k = probes; k < items.size(); k++)
        mark_host_address(items[k], verdicts);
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
