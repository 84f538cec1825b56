// range.cpp - addresses from a range (range.h).
//
// The walk goes up the range once.  Each round takes the next candidates
// that the plan does not give already, as many as devices still wait for
// one plus a margin, and probes them together on every card the devices
// are on; the free ones go to the waiting devices in their order.  So a
// range with few stations in it costs one probe wait, and one with many
// costs a wait per round, never one per address.
#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

#include "core/range.h"

std::string ipv4_text(uint32_t address)
{
    struct in_addr a;
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool ipv4_value(const std::string &text, uint32_t *address)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *address = ntohl(a.s_addr);
    return true;
}

bool parse_range(const std::string &text, range_spec *range, std::string *why)
{
    size_t dash = text.find('-');
    size_t slash = text.find('/');
    range_spec r;
    if (dash != std::string::npos && slash == std::string::npos) {
        std::string a = text.substr(0, dash), b = text.substr(dash + 1);
        if (!ipv4_value(a, &r.first) || !ipv4_value(b, &r.last)) {
            *why = "the range \"" + text + "\" is not FIRST-LAST of two IPv4"
                   " addresses (such as 10.20.1.50-10.20.1.99)";
            return false;
        }
        if (r.last < r.first) {
            *why = "the range " + text + " ends before it begins";
            return false;
        }
        *range = r;
        return true;
    }
    if (slash != std::string::npos && dash == std::string::npos) {
        std::string a = text.substr(0, slash), n = text.substr(slash + 1);
        char *end = nullptr;
        long prefix = strtol(n.c_str(), &end, 10);
        if (!ipv4_value(a, &r.first) || n.empty() || *end || prefix < 8 ||
            prefix > 30) {
            *why = "the range \"" + text + "\" is not a first address with its"
                   " network's prefix length 8 to 30 (such as 10.20.1.50/24)";
            return false;
        }
        uint32_t mask = ~uint32_t(0) << (32 - prefix);
        uint32_t network = r.first & mask;
        uint32_t broadcast = network | ~mask;
        if (r.first == network || r.first == broadcast) {
            *why = "the range " + text + " begins at its network's own address"
                   " or its broadcast (start it at " + ipv4_text(network + 1) +
                   ")";
            return false;
        }
        r.last = broadcast - 1;
        r.prefix = static_cast<int>(prefix);
        *range = r;
        return true;
    }
    *why = "the range \"" + text + "\" is neither FIRST-LAST (10.20.1.50-10.20.1.99)"
           " nor a first address with its network (10.20.1.50/24)";
    return false;
}

std::string range_netmask(const range_spec &range)
{
    if (range.prefix < 0)
        return std::string();
    return ipv4_text(~uint32_t(0) << (32 - range.prefix));
}

range_plan allocate_range(const range_spec &range,
                          const std::vector<range_device> &devices,
                          const std::set<uint32_t> &planned,
                          const range_check_fn &check)
{
    range_plan plan;
    const size_t n = devices.size();
    plan.given.assign(n, std::string());
    plan.kept.assign(n, false);
    if (n == 0) {
        plan.enough = true;
        return plan;
    }
    std::vector<uint32_t> given(n, 0);
    std::vector<bool> has(n, false);

    // One target per card the devices are on: each candidate is asked on
    // each of them once.
    std::vector<const SetupTarget *> cards;
    {
        std::map<unsigned, const SetupTarget *> by_card;
        for (const range_device &d : devices)
            if (d.target)
                by_card.emplace(d.target->ifindex, d.target);
        for (const auto &c : by_card)
            cards.push_back(c.second);
    }

    // Current addresses that may be kept: in the range, not planned, the
    // first device that has it.
    std::set<uint32_t> claimed;
    std::vector<uint32_t> keep(n, 0);
    std::vector<bool> wants_keep(n, false);
    for (size_t i = 0; i < n; i++) {
        uint32_t a;
        if (devices[i].current.empty() || !ipv4_value(devices[i].current, &a))
            continue;
        if (a < range.first || a > range.last || planned.count(a) ||
            claimed.count(a))
            continue;
        claimed.insert(a);
        keep[i] = a;
        wants_keep[i] = true;
    }

    std::map<uint32_t, range_skip> skipped;
    uint64_t next = range.first;          // 64 bits: last may be 2^32-1
    size_t free_found = 0;
    bool first_round = true;

    for (;;) {
        size_t waiting = 0;
        for (size_t i = 0; i < n; i++)
            waiting += !has[i] && !(first_round && wants_keep[i]);
        // The candidates of this round, in range order.
        std::vector<uint32_t> fresh;
        size_t want = waiting + waiting / 10 + 4;
        while (fresh.size() < want && next <= range.last) {
            uint32_t a = static_cast<uint32_t>(next++);
            if (planned.count(a)) {
                skipped[a] = {ipv4_text(a), "planned", "", ""};
                continue;
            }
            if (claimed.count(a))
                continue;   // a device's own, asked with it
            fresh.push_back(a);
        }
        std::vector<uint32_t> asked = fresh;
        if (first_round)
            for (size_t i = 0; i < n; i++)
                if (wants_keep[i])
                    asked.push_back(keep[i]);
        // The probe: every asked address on every card.
        std::vector<address_claim> claims;
        for (uint32_t a : asked)
            for (const SetupTarget *card : cards)
                claims.push_back({ipv4_text(a), card});
        std::vector<address_verdict> verdicts;
        if (!claims.empty())
            verdicts = check(claims);
        std::map<uint32_t, const address_verdict *> held;
        for (size_t c = 0; c < claims.size() && c < verdicts.size(); c++) {
            if (!verdicts[c].in_use)
                continue;
            uint32_t a = asked[c / cards.size()];
            held.emplace(a, &verdicts[c]);
        }

        if (first_round) {
            // A device keeps its address unless another station holds it.
            for (size_t i = 0; i < n; i++) {
                if (!wants_keep[i])
                    continue;
                auto h = held.find(keep[i]);
                bool other = h != held.end() && devices[i].target &&
                             h->second->holder != mac_text(devices[i].target->mac);
                if (other) {
                    skipped[keep[i]] = {ipv4_text(keep[i]), "in_use",
                                        h->second->holder, h->second->card};
                    continue;
                }
                given[i] = keep[i];
                has[i] = true;
                plan.kept[i] = true;
                free_found++;
            }
            first_round = false;
        }

        size_t device = 0;
        for (uint32_t a : fresh) {
            auto h = held.find(a);
            if (h != held.end()) {
                skipped[a] = {ipv4_text(a), "in_use", h->second->holder,
                              h->second->card};
                continue;
            }
            free_found++;
            while (device < n && has[device])
                device++;
            if (device < n) {
                given[device] = a;
                has[device] = true;
            }
        }
        bool all = std::all_of(has.begin(), has.end(), [](bool b) { return b; });
        // Too few is known only at the range's end: every address of it
        // was asked by then, so free_found is the range's whole count.
        if (all || next > range.last) {
            plan.enough = all;
            break;
        }
    }

    plan.check_way = address_check_way();
    for (const auto &s : skipped)
        plan.skipped.push_back(s.second);
    if (!plan.enough) {
        plan.free_count = free_found;
        plan.given.assign(n, std::string());
        plan.kept.assign(n, false);
        return plan;
    }
    plan.free_count = free_found;
    for (size_t i = 0; i < n; i++)
        plan.given[i] = ipv4_text(given[i]);
    return plan;
}
