// diagnose.cpp - why devices stay unseen (see diagnose.h).
//
// The host's counters (core/host_drops.h) tell how many answers were lost
// and to what; this file turns them into the cause and the one fix.  With
// CAP_NET_RAW the wire path of the protocol library hears the answers
// anyway, so --diagnose can also name each device the host hid and why.
#include "cli/diagnose.h"
#include "core/discovery.h"
#include "core/netpath.h"
#include "core/printable.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <new>
#include <sstream>
#include <string>

namespace {

// ---- reading /proc ------------------------------------------------------

int read_int_file(const std::string &path, int fallback)
{
    std::ifstream file(path);
    int value;
    if (file >> value)
        return value;
    return fallback;
}

// ---- the cards ----------------------------------------------------------

// IFF_LOWER_UP, the carrier flag: linux/if.h has it, but clashes with
// net/if.h.
constexpr unsigned k_lower_up = 0x10000;

struct card_state {
    std::string name;
    unsigned index = 0;
    bool up = false, carrier = false, broadcast = false;
    std::vector<std::pair<in_addr, in_addr>> nets;     // address, mask
    int rp_filter = -1, rp_filter_all = -1;

    int rp_effective() const
    {
        return rp_filter > rp_filter_all ? rp_filter : rp_filter_all;
    }
    bool in_subnet(in_addr a) const
    {
        for (const auto &n : nets) {
            if ((a.s_addr & n.second.s_addr) == (n.first.s_addr & n.second.s_addr))
                return true;
        }
        return false;
    }
};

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
        for (struct ifaddrs *a = first; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET ||
                !a->ifa_netmask || c.name != a->ifa_name)
                continue;
            struct sockaddr_in addr, mask;
            memcpy(&addr, a->ifa_addr, sizeof addr);
            memcpy(&mask, a->ifa_netmask, sizeof mask);
            c.nets.emplace_back(addr.sin_addr, mask.sin_addr);
        }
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

// ---- port 25832 ---------------------------------------------------------

struct port_holder {
    long pid;
    std::string command;
};

// The inodes of the UDP sockets bound to port 25832 (/proc/net/udp; the
// port is the hexadecimal number after the colon of the local address).
std::vector<unsigned long> port_inodes(void)
{
    std::vector<unsigned long> inodes;
    std::ifstream file("/proc/net/udp");
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
        char local[64];
        unsigned long inode;
        if (sscanf(line.c_str(), "%*s %63s %*s %*s %*s %*s %*s %*s %*s %lu",
                   local, &inode) != 2)
            continue;
        const char *colon = strchr(local, ':');
        if (colon && strtoul(colon + 1, nullptr, 16) == QD_SETUP_CLIENT_PORT)
            inodes.push_back(inode);
    }
    return inodes;
}

// The processes with a descriptor on one of inodes (those whose /proc/PID/fd
// this process may read: its own user's, or all of them as root).
std::vector<port_holder> port_holders(const std::vector<unsigned long> &inodes)
{
    std::vector<port_holder> holders;
    DIR *proc = opendir("/proc");
    if (!proc)
        return holders;
    while (struct dirent *p = readdir(proc)) {
        char *end;
        long pid = strtol(p->d_name, &end, 10);
        if (*end || pid <= 0)
            continue;
        std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        if (!fds)
            continue;
        bool holds = false;
        while (struct dirent *f = readdir(fds)) {
            char target[64];
            std::string link = fd_dir + "/" + f->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            unsigned long inode;
            if (sscanf(target, "socket:[%lu]", &inode) == 1) {
                for (unsigned long i : inodes)
                    holds = holds || i == inode;
            }
        }
        closedir(fds);
        if (holds) {
            std::ifstream comm(std::string("/proc/") + p->d_name + "/comm");
            std::string command;
            std::getline(comm, command);
            holders.push_back({pid, command});
        }
    }
    closedir(proc);
    return holders;
}

// ---- privilege ----------------------------------------------------------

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

std::string setcap_fix(void)
{
    return "setcap cap_net_raw+ep " + program_path();
}

// ---- causes -------------------------------------------------------------

// Why the host dropped what a scan shows: the cause word of the JSON
// output, and the one change that fixes it.
struct cause_text {
    const char *word;
    std::string why;
    std::string fix;
};

cause_text cause_rp_filter(const std::vector<card_state> &cards)
{
    std::string sysctl = "sysctl -w net.ipv4.conf.all.rp_filter=0";
    for (const card_state &c : cards) {
        if (c.rp_filter > 0)
            sysctl += " net.ipv4.conf." + c.name + ".rp_filter=0";
    }
    return {"rp_filter",
            "the reverse-path filter (rp_filter) drops answers from addresses "
            "this host has no route back to by that card",
            "give device-setup CAP_NET_RAW (" + setcap_fix() + "), or " + sysctl};
}

cause_text cause_martian(void)
{
    return {"martian",
            "the host drops answers from 0.0.0.0 or another invalid source "
            "address (martian source) sent by devices without an address",
            "give device-setup CAP_NET_RAW (" + setcap_fix() + ")"};
}

cause_text cause_firewall(void)
{
    return {"firewall",
            "a stateful firewall drops the answers: they come from the "
            "device's address, not the broadcast address the request went "
            "to, so connection tracking sees a new flow",
            "allow UDP to port 25832 (nft add rule inet filter input udp dport "
            "25832 accept), or give device-setup CAP_NET_RAW (" +
                setcap_fix() + ")"};
}

cause_text cause_overflow(bool wire)
{
    if (wire)
        return {"ring_overflow",
                "the receive ring had no room for every answer",
                "scan fewer cards at a time (--interface)"};
    return {"socket_overflow",
            "the receive queue had no room for every answer",
            "give device-setup CAP_NET_RAW (" + setcap_fix() +
                "): it then reads answers from a ring sized for a /16"};
}

// The most likely cause of answers that never reached the socket, from
// the counters alone (counted_drops): what a process without the wire
// path can know.
bool counted_cause(const scan_drops &d, const std::vector<card_state> &cards,
                   cause_text *cause, uint64_t *count)
{
    switch (counted_drops(&d, count)) {
    case DROPS_RING: *cause = cause_overflow(true); return true;
    case DROPS_SOCKET: *cause = cause_overflow(false); return true;
    case DROPS_RP_FILTER: *cause = cause_rp_filter(cards); return true;
    case DROPS_MARTIAN: *cause = cause_martian(); return true;
    case DROPS_NONE: break;
    }
    return false;
}

std::string address_text(in_addr a)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Why the host hid one answer the wire path heard.
cause_text hidden_cause(const qd_setup_wire_only &answer,
                        const std::vector<card_state> &cards,
                        const scan_drops &d)
{
    if (answer.arrival.sender.s_addr == 0)
        return cause_martian();
    const card_state *card = card_of(cards, answer.arrival.ifindex);
    if (card && card->rp_effective() > 0 && !card->in_subnet(answer.arrival.sender))
        return cause_rp_filter(cards);
    if (d.socket_overflow)
        return cause_overflow(false);
    if (conntrack_entries() > 0)
        return cause_firewall();
    return {"unknown", "the host dropped it for a reason it does not count",
            "compare with another host"};
}

void note_found(void *context, const SetupTarget *target,
                const SetupMessage *, const qd_setup_arrival *)
{
    auto *found = static_cast<size_t *>(context);
    if (target->kind == TARGET_NETWORK)
        (*found)++;
}

// One line of the report.  Its text quotes others' text - card names,
// command names of other processes, file contents - so the whole of it
// goes through the one escaper: no byte of theirs reaches the terminal
// as a control.
void line(bool ok, const std::string &text)
{
    std::string shown;
    try {
        shown = printable_text(text);
    } catch (const std::bad_alloc &) {
        shown = "<out of memory>";
    }
    printf("[%s] %s\n", ok ? "ok" : "!!", shown.c_str());
}

} // namespace

qd_json report_scan_losses(const scan_watch &before, size_t found, bool *said)
{
    *said = false;
    scan_drops d = drops_since(&before, nullptr);
    cause_text cause;
    uint64_t count = 0;
    if (counted_cause(d, read_cards(), &cause, &count)) {
        // The fix may name a card: escaped like every outside text.
        char *why = printable_text(cause.why.c_str());
        char *fix = printable_text(cause.fix.c_str());
        fprintf(stderr, "%llu answer%s dropped by this host: %s. Fix: %s.\n",
                static_cast<unsigned long long>(count), count == 1 ? " was" : "s were",
                why ? why : "?", fix ? fix : "?");
        free(why);
        free(fix);
        *said = true;
        qd_json o;
        o["dropped"] = {{"count", count}, {"cause", cause.word}, {"fix", cause.fix}};
        return o;
    }
    if (d.unmatched) {
        fprintf(stderr, "%llu answer%s came in past what one scan keeps track of"
                        " (a flood on port %d?).\n",
                static_cast<unsigned long long>(d.unmatched),
                d.unmatched == 1 ? "" : "s", QD_SETUP_CLIENT_PORT);
        *said = true;
    }
    if (found == 0 && !d.wire) {
        fprintf(stderr, "No device answered. Answers may be dropped by this host "
                        "before they reach device-setup: run it as root or with "
                        "CAP_NET_RAW to receive them on the wire, or see "
                        "device-setup --diagnose.\n");
        *said = true;
    }
    return nullptr;
}

int run_diagnose(bool json, bool bound)
{
    qd_json out = qd_json::object();
    std::vector<card_state> cards = read_cards();

    qd_json card_list = qd_json::array();
    for (const card_state &c : cards) {
        qd_json o;
        o["name"] = c.name;
        o["up"] = c.up;
        o["carrier"] = c.carrier;
        qd_json addresses = qd_json::array();
        for (const auto &n : c.nets)
            addresses.push_back(address_text(n.first));
        o["addresses"] = addresses;
        o["broadcast"] = c.broadcast;
        o["rp_filter"] = c.rp_filter;
        o["rp_filter_all"] = c.rp_filter_all;
        o["rp_filter_effective"] = c.rp_effective();
        card_list.push_back(o);
        if (!json) {
            std::string text = c.name + ": " + (c.up ? "up" : "down") + ", " +
                               (c.carrier ? "carrier" : "no carrier") + ", ";
            text += c.nets.empty() ? std::string("no IPv4 address")
                                   : "IPv4 " + address_text(c.nets[0].first);
            text += c.broadcast ? ", can broadcast" : ", cannot broadcast";
            text += "; rp_filter " + std::to_string(c.rp_filter) + " (all " +
                    std::to_string(c.rp_filter_all) + ", in effect " +
                    std::to_string(c.rp_effective()) + ")";
            line(c.up && c.carrier && c.broadcast, text);
        }
    }
    out["cards"] = card_list;
    if (!json && cards.empty())
        line(false, "no card to send on");

    int wire_cards = qd_setup_proto_wire_cards();
    bool wire = wire_cards > 0;
    out["wire"] = {{"receive", wire}, {"cards", wire_cards}};
    if (!wire && bound)
        out["wire"]["fix"] = setcap_fix();
    if (!json && bound) {
        if (wire)
            line(true, "receives on the wire: yes, on " + std::to_string(wire_cards) +
                           (wire_cards == 1 ? " card" : " cards"));
        else
            line(false, "receives on the wire: no (neither root nor CAP_NET_RAW): "
                        "answers the host drops stay unseen. Fix: " + setcap_fix());
    }

    std::vector<unsigned long> inodes = port_inodes();
    unsigned long own = 0;
    bool have_own = qd_setup_proto_socket_inode(&own) == 0 && bound;
    std::vector<unsigned long> others;
    for (unsigned long i : inodes) {
        if (!have_own || i != own)
            others.push_back(i);
    }
    std::vector<port_holder> holders = port_holders(others);
    qd_json port = {{"port", QD_SETUP_CLIENT_PORT}, {"held_by_this_program", have_own}};
    qd_json holder_list = qd_json::array();
    for (const port_holder &h : holders)
        holder_list.push_back({{"pid", h.pid}, {"command", h.command}});
    port["holders"] = holder_list;
    out["port"] = port;
    if (!json) {
        if (bound) {
            line(true, "port " + std::to_string(QD_SETUP_CLIENT_PORT) +
                           ": held by this program");
        } else {
            std::string who;
            for (const port_holder &h : holders)
                who += (who.empty() ? "" : ", ") + std::string("PID ") +
                       std::to_string(h.pid) + " (" + h.command + ")";
            if (who.empty())
                who = others.empty() ? "cannot be bound" : "a process of another user";
            line(false, "port " + std::to_string(QD_SETUP_CLIENT_PORT) +
                            ": taken by " + who + "; end it first");
        }
    }

    if (!bound) {
        if (json)
            print_json_line(stdout, out);
        return SETUP_STATUS_INTERNAL;
    }

    // One scan, watched.
    scan_watch before = watch_scan();
    size_t found = 0;
    qd_vector *list = collect_targets_noted(note_found, &found);
    qd_vector_delete(list);
    scan_drops d = drops_since(&before, nullptr);
    qd_json scan = {{"found", found}};
    scan["dropped"] = {{"rp_filter", d.rp_filter}, {"martian", d.martian},
                       {"socket_overflow", d.socket_overflow}, {"ring", d.ring},
                       {"unmatched", d.unmatched}};
    if (!json && d.unmatched)
        line(false, std::to_string(d.unmatched) + " answers came in past what one"
                    " scan keeps track of (a flood on port " +
                    std::to_string(QD_SETUP_CLIENT_PORT) + "?): each was taken"
                    " without the duplicate check and is missing from the list"
                    " below");
    std::vector<qd_setup_wire_only> hidden(
        static_cast<size_t>(qd_setup_proto_wire_only(nullptr, 0)));
    if (!hidden.empty())
        qd_setup_proto_wire_only(hidden.data(), static_cast<int>(hidden.size()));
    qd_json hidden_list = qd_json::array();
    if (!json)
        line(found > 0 && hidden.empty(),
             "scan: " + std::to_string(found) +
                 (found == 1 ? " device answered" : " devices answered"));
    for (const qd_setup_wire_only &h : hidden) {
        cause_text cause = hidden_cause(h, cards, d);
        std::string name = interface_name(h.arrival.ifindex);
        hidden_list.push_back({{"mac", mac_text(h.mac)},
                               {"interface", name},
                               {"address", address_text(h.arrival.sender)},
                               {"cause", cause.word},
                               {"fix", cause.fix}});
        if (!json)
            line(false, mac_text(h.mac) + " answered on the wire (" + name +
                            ", from " + address_text(h.arrival.sender) +
                            ") but never reached the socket: " + cause.why +
                            ". Fix: " + cause.fix);
    }
    scan["hidden"] = hidden_list;

    if (!wire) {
        // Without the wire path only the counters can tell.
        cause_text cause;
        uint64_t count = 0;
        if (counted_cause(d, cards, &cause, &count)) {
            scan["cause"] = cause.word;
            scan["fix"] = cause.fix;
            if (!json)
                line(false, std::to_string(count) + " answers dropped during the "
                            "scan: " + cause.why + ". Fix: " + cause.fix);
        } else if (found == 0 && conntrack_entries() > 0) {
            cause = cause_firewall();
            scan["cause"] = cause.word;
            scan["fix"] = cause.fix;
            if (!json)
                line(false, "no answer, and connection tracking is active: most "
                            "likely " + cause.why + ". Fix: " + cause.fix);
        } else if (found == 0 && !json) {
            line(false, "no answer, and the host counted no drop: no device "
                        "is reachable on these cards, or the host drops answers "
                        "in a way it does not count; run as root to look on the wire");
        }
    }
    out["scan"] = scan;
    if (json && !print_json_line(stdout, out))
        return SETUP_STATUS_INTERNAL;
    if (fflush(stdout) != 0)
        return SETUP_STATUS_INTERNAL;
    return SETUP_STATUS_OK;
}
