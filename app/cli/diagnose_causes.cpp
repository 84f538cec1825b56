// diagnose_causes.cpp - the cards, the causes of lost answers and their
// fixes, for --diagnose and a scan's drop line (diagnose_inside.h).
//
// A cause is named only where it holds.  With the wire path every
// answer the socket did not get is put to the kernel: its route lookup
// for that datagram (source, destination, arrival card) says whether the
// reverse-path or the martian check refused it, and an answer routing
// accepted was lost after it, to the firewall or a full queue.  Without
// the wire path only this namespace's counters speak, and what they
// cannot tell apart is said to be so.
#include "cli/diagnose_inside.h"
#include "core/i18n.h"
#include "core/netpath.h"
#include "core/target.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <tuple>

namespace {

int read_int_file(const std::string &path, int fallback)
{
    std::ifstream file(path);
    int value;
    if (file >> value)
        return value;
    return fallback;
}

// IFF_LOWER_UP, the carrier flag: linux/if.h has it, but clashes with
// net/if.h.
constexpr unsigned k_lower_up = 0x10000;

void read_nets(card_state *c, const struct ifaddrs *first)
{
    for (const struct ifaddrs *a = first; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET ||
            !a->ifa_netmask || c->name != a->ifa_name)
            continue;
        struct sockaddr_in addr, mask;
        memcpy(&addr, a->ifa_addr, sizeof addr);
        memcpy(&mask, a->ifa_netmask, sizeof mask);
        c->nets.emplace_back(addr.sin_addr, mask.sin_addr);
    }
}

// The program's own path, for the setcap command a fix names.
std::string program_path(void)
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "/usr/bin/device-setup";
    path[n] = '\0';
    return path;
}

} // namespace

std::vector<card_state> read_cards(void)
{
    std::vector<card_state> cards;
    qd_netif *list = nullptr;
    int count = send_interfaces(&list);
    struct ifaddrs *first = nullptr;
    if (getifaddrs(&first) != 0)
        first = nullptr;
    for (int i = 0; i < count; i++) {
        card_state c;
        c.name = list[i].name;
        c.index = list[i].index;
        c.up = list[i].flags & IFF_UP;
        // From the flags, not sysfs: /sys shows the namespace it was
        // mounted in, which need not be this process's.
        c.carrier = list[i].flags & k_lower_up;
        c.broadcast = list[i].flags & IFF_BROADCAST;
        read_nets(&c, first);
        c.rp_filter = read_int_file("/proc/sys/net/ipv4/conf/" + c.name + "/rp_filter", -1);
        c.rp_filter_all = read_int_file("/proc/sys/net/ipv4/conf/all/rp_filter", -1);
        cards.push_back(c);
    }
    if (first)
        freeifaddrs(first);
    free(list);
    return cards;
}

const card_state *card_of(const std::vector<card_state> &cards, unsigned index)
{
    for (const card_state &c : cards) {
        if (c.index == index)
            return &c;
    }
    return nullptr;
}

std::string address_text(in_addr a)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The package's switch for the packaged program (a bare setcap is lost
// at its next upgrade), setcap for any other copy.
std::string wire_command(void)
{
    std::string path = program_path();
    if (path.compare(0, 5, "/usr/") == 0)
        return "device-setup-wire enable";
    return "setcap cap_net_raw+ep " + path;
}

std::string administrator_runs(const std::string &command, bool people)
{
    const char *format = geteuid() == 0 ? N_("run %s") : N_("ask an administrator to run %s");
    return format_text(people ? _(format) : format, command.c_str());
}

namespace {

// The reverse-path filter off on the cards named (every card with it on
// when names is empty), and on no other: the kernel takes the larger of
// "all" and a card's own value, so lowering "all" sets each other card
// that had it on by "all" alone to the value it had.
std::string rp_sysctl(const std::vector<card_state> &cards,
                      const std::vector<std::string> &names)
{
    auto named = [&](const card_state &c) {
        return names.empty() ? c.rp_effective() > 0
                             : std::find(names.begin(), names.end(), c.name) != names.end();
    };
    int all = cards.empty() ? 0 : cards[0].rp_filter_all;
    std::string sysctl = "sysctl -w";
    if (all > 0)
        sysctl += " net.ipv4.conf.all.rp_filter=0";
    for (const card_state &c : cards) {
        if (named(c) && c.rp_filter > 0)
            sysctl += " net.ipv4.conf." + c.name + ".rp_filter=0";
        else if (!named(c) && all > 0 && c.rp_filter < all)
            sysctl += " net.ipv4.conf." + c.name + ".rp_filter=" + std::to_string(all);
    }
    return sysctl;
}

const char k_rp_why[] = N_("the kernel's reverse-path check (rp_filter) refuses their"
                        " source: no route back to it leads out of the card they"
                        " came in on");
const char k_martian_why[] = N_("the kernel's martian-source check refuses them"
                             " (0.0.0.0 to this host's address: a device without an"
                             " address), and no setting lets them in");
const char k_refused_why[] = N_("the kernel's route lookup refuses them");
const char k_not_local_why[] = N_("they are not addressed to this host: routing would"
                               " pass them on");
const char k_firewall_why[] = N_("the kernel's route lookup accepts them, and the"
                                 " firewall drops them after it (its input hook; a"
                                 " stateful one sees an answer from the device's own"
                                 " address as a new flow)");
const char k_queue_why[] = N_("the receive queue had no room for every answer");
const char k_unchecked_why[] = N_("the kernel could not be asked why");
// Inserted at the head of the chain, not added at its end: a chain that
// ends in a reject or drop rule of its own (as shipped firewalls do)
// would never reach an accept added after it.
const char k_firewall_fix[] = "nft insert rule inet filter input udp dport 25832 accept";
const char k_either_why[] = N_("they passed the reverse-path filter and were dropped"
                               " before any socket: by the martian-source check"
                               " (0.0.0.0: a device without an address) or by a"
                               " firewall; this namespace counts the two together");

} // namespace

std::vector<cause_step> counted_causes(const scan_drops &d,
                                       const std::vector<card_state> &cards)
{
    std::vector<cause_step> steps;
    if (d.wire) {
        // The wire path heard whatever the host dropped: only its own ring
        // can lose an answer.
        if (d.ring)
            steps.push_back({"ring_overflow", d.ring, true,
                             N_("the receive ring had no room for every answer"),
                             N_("scan fewer cards at a time (--interface)")});
        return steps;
    }
    if (d.rp_filter)
        steps.push_back({"rp_filter", d.rp_filter, true,
                         N_("the reverse-path filter (rp_filter) drops answers from"
                            " addresses this host has no route back to by that card"),
                         rp_sysctl(cards, {}), true});
    if (d.martian_or_firewall)
        steps.push_back({"martian_or_firewall", d.martian_or_firewall, true,
                         k_either_why, wire_command(), true});
    if (d.socket_overflow)
        steps.push_back({"socket_overflow", d.socket_overflow, true, k_queue_why,
                         wire_command()});
    return steps;
}

std::vector<std::string> unchecked_without_wire(const scan_drops &d)
{
    std::vector<std::string> texts;
    if (d.wire)
        return texts;
    texts.push_back(N_("which device each lost answer came from (the frames are"
                       " seen only on the wire)"));
    if (d.martian_or_firewall)
        texts.push_back(N_("whether the martian-source check or a firewall dropped"
                           " the answers past the reverse-path filter"));
    return texts;
}

std::string fix_text(const std::vector<cause_step> &steps, bool people)
{
    auto say = [people](const char *english) { return people ? _(english) : english; };
    bool ring_only = steps.size() == 1 && strcmp(steps[0].word, "ring_overflow") == 0;
    if (ring_only)
        return say(steps[0].fix.c_str());
    std::string text = format_text(say(N_("%s, which receives them all on the wire")),
                                   administrator_runs(wire_command(), people).c_str());
    // The settings are offered as a fix for all only when each counted
    // cause has one: settings that leave answers unseen would be advice
    // after which the scan lists nothing more.
    std::string settings;
    for (const cause_step &s : steps) {
        if (strcmp(s.word, "ring_overflow") == 0)
            continue;
        if (s.fix == wire_command())
            return text;
        settings = settings.empty()
                       ? s.fix
                       : format_text(say(N_("%s; then %s")), settings.c_str(), s.fix.c_str());
    }
    if (!settings.empty())
        text = format_text(geteuid() == 0 ? say(N_("%s; or, in this order: %s"))
                                          : say(N_("%s; or to run, in this order: %s")),
                           text.c_str(), settings.c_str());
    return text;
}

namespace {

bool own_address(const std::vector<card_state> &cards, in_addr a)
{
    for (const card_state &c : cards)
        for (const auto &n : c.nets)
            if (n.first.s_addr == a.s_addr)
                return true;
    return false;
}

std::string verdict_text(int verdict, unsigned char type)
{
    if (verdict != 0)
        return english_strerror(-verdict);
    switch (type) {
    case RTN_LOCAL: return "local";
    case RTN_BROADCAST: return "broadcast";
    case RTN_MULTICAST: return "multicast";
    case RTN_UNICAST: return "forward";
    default: return "route type " + std::to_string(type);
    }
}

// The causes in the order an answer meets them on its way in, each with
// its reason.  A cause the scan learns of elsewhere (two Ethernet sources
// answering for one MAC, say) is one more row here and one more word in
// hidden_device, and gets its line, its JSON group and its fix from
// group_hidden like the others.
struct cause_text {
    const char *word;
    const char *why;
};
const cause_text k_cause_order[] = {
    {"martian", k_martian_why},     {"rp_filter", k_rp_why},
    {"refused", k_refused_why},     {"not_local", k_not_local_why},
    {"firewall", k_firewall_why},   {"socket_overflow", k_queue_why},
    {"unchecked", k_unchecked_why},
};

// The setting that admits the devices of a cause: none for a martian
// source (nothing admits it), nor for what only the wire path receives.
std::string cause_fix(const char *word, const std::vector<card_state> &cards,
                      const std::vector<std::string> &card_names)
{
    if (strcmp(word, "rp_filter") == 0)
        return rp_sysctl(cards, card_names);
    if (strcmp(word, "firewall") == 0)
        return k_firewall_fix;
    return std::string();
}

void group_hidden(const std::vector<card_state> &cards,
                  std::vector<hidden_device> *hidden, std::vector<hidden_cause> *causes)
{
    for (const cause_text &t : k_cause_order) {
        hidden_cause group{t.word, {}, {}, t.why, std::string()};
        for (size_t i = 0; i < hidden->size(); i++) {
            const hidden_device &h = (*hidden)[i];
            if (strcmp(h.word, t.word) != 0)
                continue;
            group.devices.push_back(i);
            if (std::find(group.cards.begin(), group.cards.end(), h.card) ==
                group.cards.end())
                group.cards.push_back(h.card);
        }
        if (group.devices.empty())
            continue;
        group.fix = cause_fix(t.word, cards, group.cards);
        for (size_t i : group.devices) {
            (*hidden)[i].why = t.why;
            (*hidden)[i].fix = group.fix;
        }
        causes->push_back(group);
    }
}

} // namespace

void judge_hidden(const std::vector<qd_setup_wire_only> &seen,
                  const std::vector<card_state> &cards, uint64_t socket_overflow,
                  std::vector<hidden_device> *hidden, std::vector<hidden_cause> *causes)
{
    // The kernel is asked once per question: devices without an address
    // all ask the same one.
    std::map<std::tuple<uint32_t, uint32_t, unsigned>, std::pair<int, unsigned char>> asked;
    for (const qd_setup_wire_only &s : seen) {
        const qd_setup_arrival &a = s.arrival;
        const card_state *card = card_of(cards, a.ifindex);
        auto key = std::make_tuple(a.sender.s_addr, s.dst.s_addr, a.ifindex);
        auto known = asked.find(key);
        if (known == asked.end()) {
            unsigned char route_type = 0;
            int said = qd_setup_proto_route_input(a.sender, s.dst, a.ifindex, &route_type);
            known = asked.emplace(key, std::make_pair(said, route_type)).first;
        }
        int verdict = known->second.first;
        unsigned char type = known->second.second;
        answer_cause cause = answer_cause_of(verdict, type, a.sender, s.dst,
                                             own_address(cards, a.sender),
                                             card ? card->rp_effective() : 0);
        const char *word = answer_cause_word(cause);
        // Past routing only the firewall and the socket's own queue stand
        // before the socket, and the queue counts what it drops.
        if (cause == ANSWER_ACCEPTED && socket_overflow > 0)
            word = "socket_overflow";
        hidden->push_back({mac_text(s.mac), interface_name(a.ifindex),
                           address_text(a.sender), word, std::string(), std::string(),
                           address_text(s.dst), verdict_text(verdict, type)});
    }
    group_hidden(cards, hidden, causes);
}
