// diagnose.cpp - why devices stay unseen (see diagnose.h).
//
// The host's counters (core/host_drops.h) tell how many answers were lost
// and to what; this file turns them into the cause and the one fix.  With
// CAP_NET_RAW the wire path of the protocol library hears the answers
// anyway, so --diagnose can also name each device the host hid and why.
#include "cli/diagnose.h"
#include "core/app_state.h"
#include "core/discovery.h"
#include "core/netpath.h"
#include "core/printable.h"
#include "core/route.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// A route to everywhere: with it, rp_filter 2 lets any source in.
bool has_default_route(void)
{
    std::ifstream file("/proc/net/route");
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
        char name[64], destination[16], gateway[16], flags[16], refs[16],
            use[16], metric[16], mask[16];
        if (sscanf(line.c_str(), "%63s %15s %15s %15s %15s %15s %15s %15s",
                   name, destination, gateway, flags, refs, use, metric,
                   mask) == 8 &&
            strcmp(destination, "00000000") == 0 && strcmp(mask, "00000000") == 0)
            return true;
    }
    return false;
}

// Whether the card's reverse-path filter drops an answer from outside
// its subnets: always in strict mode, in loose mode when no route at all
// leads back.
bool rp_hides(const card_state &c, bool default_route)
{
    return c.rp_effective() == 1 || (c.rp_effective() == 2 && !default_route);
}

// ---- port 25832 ---------------------------------------------------------

struct port_socket {
    unsigned long inode;
    unsigned uid;
};

// The UDP sockets bound to port 25832 (/proc/net/udp, or that of another
// process's network namespace; the port is the hexadecimal number after
// the colon of the local address).
std::vector<port_socket> port_sockets(const std::string &table = "/proc/net/udp")
{
    std::vector<port_socket> sockets;
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
        char local[64];
        unsigned uid;
        unsigned long inode;
        if (sscanf(line.c_str(), "%*s %63s %*s %*s %*s %*s %*s %u %*s %lu",
                   local, &uid, &inode) != 3)
            continue;
        const char *colon = strchr(local, ':');
        if (colon && strtoul(colon + 1, nullptr, 16) == QD_SETUP_CLIENT_PORT)
            sockets.push_back({inode, uid});
    }
    return sockets;
}

std::string user_name(unsigned uid)
{
    struct passwd *pw = getpwuid(uid);
    return pw ? pw->pw_name : "uid " + std::to_string(uid);
}

std::string command_of(const char *pid)
{
    std::ifstream comm(std::string("/proc/") + pid + "/comm");
    std::string command;
    std::getline(comm, command);
    return command;
}

// The real user of a process, or -1.
long real_uid_of(const char *pid)
{
    std::ifstream status(std::string("/proc/") + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 4, "Uid:") == 0)
            return strtol(line.c_str() + 4, nullptr, 10);
    return -1;
}

// The processes with a descriptor on one of sockets (those whose
// /proc/PID/fd this process may read: its own user's, or all of them as
// root).  A process that is not dumpable (device-setup itself, the window
// included) keeps its descriptors from its own user too; a socket of this
// user that no readable process holds is then put down to the process of
// the user that might hold it (its network namespace has the socket),
// when there is just one.
std::vector<port_holder> port_holders(const std::vector<port_socket> &sockets)
{
    std::vector<port_holder> holders;
    std::vector<port_holder> hidden;    // this user's, descriptors unreadable
    std::vector<std::vector<port_socket>> hidden_sockets;   // in their namespaces
    std::vector<const port_socket *> seen;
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
        if (!fds) {
            if (pid != getpid() && real_uid_of(p->d_name) == long(getuid())) {
                hidden.push_back({pid, command_of(p->d_name), user_name(getuid())});
                hidden_sockets.push_back(
                    port_sockets(std::string("/proc/") + p->d_name + "/net/udp"));
            }
            continue;
        }
        const port_socket *held = nullptr;
        while (struct dirent *f = readdir(fds)) {
            char target[64];
            std::string link = fd_dir + "/" + f->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            unsigned long inode;
            if (sscanf(target, "socket:[%lu]", &inode) == 1) {
                for (const port_socket &s : sockets)
                    if (s.inode == inode)
                        held = &s;
            }
        }
        closedir(fds);
        if (held) {
            holders.push_back({pid, command_of(p->d_name), user_name(held->uid)});
            seen.push_back(held);
        }
    }
    closedir(proc);
    for (const port_socket &s : sockets) {
        if (s.uid != getuid() || std::find(seen.begin(), seen.end(), &s) != seen.end())
            continue;
        const port_holder *only = nullptr;
        size_t candidates = 0;
        for (size_t i = 0; i < hidden.size(); i++)
            for (const port_socket &there : hidden_sockets[i])
                if (there.inode == s.inode) {
                    only = &hidden[i];
                    candidates++;
                    break;
                }
        if (candidates == 1)
            holders.push_back(*only);
    }
    return holders;
}

// Who holds the port besides this process, as far as this user may know.
struct port_finding {
    bool held_here = false;
    std::vector<port_socket> others;
    std::vector<port_holder> holders;
};

port_finding find_port_holders(bool bound)
{
    port_finding f;
    unsigned long own = 0;
    f.held_here = bound && qd_setup_proto_socket_inode(&own) == 0;
    for (const port_socket &s : port_sockets()) {
        if (!f.held_here || s.inode != own)
            f.others.push_back(s);
    }
    f.holders = port_holders(f.others);
    return f;
}

std::string holders_text(const port_finding &f)
{
    std::string who;
    for (const port_holder &h : f.holders)
        who += (who.empty() ? "" : ", ") + h.command + " (user " + h.user +
               ", PID " + std::to_string(h.pid) + ")";
    if (who.empty() && !f.others.empty())
        who = std::string(f.others[0].uid == getuid() ? "a process of this user ("
                                                      : "a process of another user (") +
              user_name(f.others[0].uid) + ")";
    return who;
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

// The command that gives this program the wire path: the package's
// switch for the packaged program (a bare setcap is lost at its next
// upgrade), setcap for any other copy.
std::string wire_command(void)
{
    std::string path = program_path();
    if (path.compare(0, 5, "/usr/") == 0)
        return "device-setup-wire enable";
    return "setcap cap_net_raw+ep " + path;
}

// A command only an administrator may run, as this user is told it.
std::string administrator_runs(const std::string &command)
{
    return (geteuid() == 0 ? "run " : "ask an administrator to run ") + command;
}

// ---- causes -------------------------------------------------------------

std::string rp_sysctl(const std::vector<card_state> &cards)
{
    std::string sysctl = "sysctl -w net.ipv4.conf.all.rp_filter=0";
    for (const card_state &c : cards) {
        if (c.rp_filter > 0)
            sysctl += " net.ipv4.conf." + c.name + ".rp_filter=0";
    }
    return sysctl;
}

const char k_rp_why[] = "the reverse-path filter (rp_filter) drops answers from"
                        " addresses this host has no route back to by that card";
const char k_martian_why[] = "the host drops answers from 0.0.0.0 (a device without"
                             " an address) as a martian source, and no setting"
                             " lets them in";
const char k_firewall_why[] = "a stateful firewall drops answers that come from the"
                              " device's address rather than the broadcast address"
                              " the request went to (connection tracking sees a new"
                              " flow)";
const char k_firewall_fix[] = "nft add rule inet filter input udp dport 25832 accept";

// The causes the counters show, in the order an answer meets them on
// its way in, so that removing them one after the other leaves nothing
// in the way.
std::vector<cause_step> counted_causes(const scan_drops &d,
                                       const std::vector<card_state> &cards)
{
    std::vector<cause_step> steps;
    if (d.wire) {
        // The wire path heard whatever the host dropped: only its own ring
        // can lose an answer.
        if (d.ring)
            steps.push_back({"ring_overflow", d.ring, true,
                             "the receive ring had no room for every answer",
                             "scan fewer cards at a time (--interface)"});
        return steps;
    }
    if (d.rp_filter)
        steps.push_back({"rp_filter", d.rp_filter, true, k_rp_why, rp_sysctl(cards)});
    if (d.martian)
        steps.push_back({"martian", d.martian, true,
                         std::string(k_martian_why) +
                             (d.martian_machine_wide
                                  ? " (the kernel counts martian sources for the"
                                    " whole machine: the number may include other"
                                    " network namespaces')"
                                  : ""),
                         wire_command()});
    // With connection tracking active, a stateful firewall may also be
    // what the filters' drops meet next.
    bool maybe_firewall = d.tracking && (d.rp_filter || d.martian_machine_wide);
    if (d.firewall || maybe_firewall) {
        std::string why = k_firewall_why;
        if (d.rp_filter && d.tracking)
            why += "; connection tracking is active, so the answers the"
                   " reverse-path filter lets through meet it next";
        steps.push_back({"firewall", d.firewall, d.firewall > 0, why, k_firewall_fix});
    }
    if (d.socket_overflow)
        steps.push_back({"socket_overflow", d.socket_overflow, true,
                         "the receive queue had no room for every answer",
                         wire_command()});
    return steps;
}

std::string answers(uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " answer" : " answers");
}

// "sysctl ...; nft ..." and the advice around it: the wire path takes
// in every answer the host drops, the commands remove the causes one by
// one (not a martian source: no setting admits it).
std::string fix_text(const std::vector<cause_step> &steps)
{
    bool ring_only = steps.size() == 1 && strcmp(steps[0].word, "ring_overflow") == 0;
    if (ring_only)
        return steps[0].fix;
    std::string text = administrator_runs(wire_command()) +
                       ", which receives them all on the wire";
    std::string settings;
    bool wire_only = false;
    for (const cause_step &s : steps) {
        if (strcmp(s.word, "ring_overflow") == 0)
            continue;
        if (s.fix == wire_command()) {
            wire_only = true;
            continue;
        }
        settings += (settings.empty() ? "" : "; then ") + s.fix;
    }
    if (!settings.empty())
        text += std::string("; or") + (geteuid() == 0 ? "" : " to run") +
                ", in this order: " + settings +
                (wire_only ? " (what only the wire path receives stays unseen)" : "");
    return text;
}

std::string address_text(in_addr a)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

hidden_device hidden_cause(const qd_setup_wire_only &answer,
                           const std::vector<card_state> &cards,
                           bool default_route, const scan_drops &d)
{
    hidden_device h{mac_text(answer.mac), interface_name(answer.arrival.ifindex),
                    address_text(answer.arrival.sender), "firewall",
                    k_firewall_why, k_firewall_fix};
    const card_state *card = card_of(cards, answer.arrival.ifindex);
    if (answer.arrival.sender.s_addr == 0) {
        h.word = "martian";
        h.why = k_martian_why;
        h.fix.clear();
    } else if (card && rp_hides(*card, default_route) &&
               !card->in_subnet(answer.arrival.sender)) {
        h.word = "rp_filter";
        h.why = k_rp_why;
        h.fix = rp_sysctl(cards);
    } else if (d.socket_overflow) {
        h.word = "socket_overflow";
        h.why = "the receive queue had no room for every answer";
        h.fix.clear();
    }
    return h;
}

void note_found(void *context, const SetupTarget *target,
                const SetupMessage *, const qd_setup_arrival *)
{
    auto *found = static_cast<size_t *>(context);
    if (target->kind == TARGET_NETWORK)
        (*found)++;
}

// ---- the report ---------------------------------------------------------

// What --diagnose found, gathered once and then written as text or as
// JSON (diagnose_json, which writes the facts it shares with the text).
struct findings : diagnose_facts {
    bool forced = false;        // --broadcast
    std::string holders_said;   // who holds the port, for the text
    // The scan's devices that more than one station answered for, said.
    std::vector<std::string> source_conflicts;
};

// Whether the scan saw the card's reverse-path filter hide a device.
bool rp_hid_devices(const findings &f, const card_state &c, bool default_route)
{
    if (!rp_hides(c, default_route))
        return false;
    for (const cause_step &s : f.causes)
        if (strcmp(s.word, "rp_filter") == 0)
            return true;
    for (const hidden_device &h : f.hidden)
        if (strcmp(h.word, "rp_filter") == 0 && h.card == c.name)
            return true;
    return false;
}

findings gather(bool bound)
{
    findings f;
    std::vector<card_state> cards = read_cards();
    bool default_route = has_default_route();
    f.wire_cards = qd_setup_proto_wire_cards();
    f.wire_fix = wire_command();
    f.bound = bound;
    f.forced = broadcast_forced != 0;
    f.unicast = !f.forced && qd_setup_proto_frame_card(0) != 0;
    f.portless = qd_setup_proto_portless() != 0;
    port_finding port = find_port_holders(bound);
    f.held_here = port.held_here;
    f.holders = port.holders;
    f.holders_said = holders_text(port);
    if (bound) {
        scan_watch before = watch_scan();
        qd_vector *list = collect_targets_noted(note_found, &f.found);
        for (uint32_t i = 0; list && i < qd_vector_size(list); i++) {
            const SetupTarget *t = static_cast<const SetupTarget *>(qd_vector_get(list, i));
            char *text = t->kind == TARGET_NETWORK ? route_scan_conflict_text(t->mac)
                                                   : nullptr;
            if (text)
                f.source_conflicts.push_back(printable_text(std::string(text)));
            free(text);
        }
        qd_vector_delete(list);
        f.drops = drops_since(&before, nullptr);
        std::vector<qd_setup_wire_only> seen(
            static_cast<size_t>(qd_setup_proto_wire_only(nullptr, 0)));
        if (!seen.empty())
            qd_setup_proto_wire_only(seen.data(), static_cast<int>(seen.size()));
        for (const qd_setup_wire_only &s : seen)
            f.hidden.push_back(hidden_cause(s, cards, default_route, f.drops));
        if (f.wire_cards == 0)
            f.causes = counted_causes(f.drops, cards);
        if (!f.causes.empty())
            f.fix = fix_text(f.causes);
    }
    for (const card_state &c : cards) {
        diagnose_card card;
        card.name = c.name;
        card.up = c.up;
        card.carrier = c.carrier;
        card.broadcast = c.broadcast;
        for (const auto &n : c.nets)
            card.addresses.push_back(address_text(n.first));
        card.rp_filter = c.rp_filter;
        card.rp_filter_all = c.rp_filter_all;
        card.rp_filter_effective = c.rp_effective();
        card.rp_filter_hid_devices = rp_hid_devices(f, c, default_route);
        f.cards.push_back(card);
    }
    return f;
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

void write_text(const findings &f)
{
    for (const diagnose_card &c : f.cards) {
        std::string text = c.name + ": " + (c.up ? "up" : "down") + ", " +
                           (c.carrier ? "carrier" : "no carrier") + ", ";
        text += c.addresses.empty() ? std::string("no IPv4 address")
                                    : "IPv4 " + c.addresses[0];
        text += c.broadcast ? ", can broadcast" : ", cannot broadcast";
        line(c.up && c.carrier && c.broadcast, text);
        bool hid = c.rp_filter_hid_devices;
        line(!hid, c.name + ": rp_filter " + std::to_string(c.rp_filter) + " (all " +
                       std::to_string(c.rp_filter_all) + ", in effect " +
                       std::to_string(c.rp_filter_effective) + ")" +
                       (hid ? ": it drops the answers of devices outside the"
                              " card's subnet" : ""));
    }
    if (f.cards.empty())
        line(false, "no card to send on");
    if (f.bound) {
        if (f.wire_cards > 0)
            line(true, "receives on the wire: yes, on " + std::to_string(f.wire_cards) +
                           (f.wire_cards == 1 ? " card" : " cards"));
        else
            line(false, "receives on the wire: no (neither root nor CAP_NET_RAW): "
                        "answers the host drops stay unseen. Fix: " +
                            administrator_runs(wire_command()));
        // Which way a request with the password leaves this host.
        if (f.unicast && f.source_conflicts.empty())
            line(true, "the password goes: to each device alone (a frame to the"
                       " Ethernet address it answered from)");
        else if (f.unicast)
            line(false, "the password goes: to each device alone, and to no"
                        " device that more than one station answers for: " +
                            f.source_conflicts.front() +
                            (f.source_conflicts.size() > 1
                                 ? " (and " + std::to_string(f.source_conflicts.size() - 1) +
                                       " more)"
                                 : std::string()));
        else if (f.forced)
            line(true, "the password goes: by broadcast to every station (--broadcast)");
        else
            line(false, std::string("the password goes: by broadcast to every station (") +
                            (f.wire_cards > 0 ? "no Ethernet card with the packet path"
                                              : "no packet path") + ")");
        if (f.portless)
            line(true, "port " + std::to_string(QD_SETUP_CLIENT_PORT) + ": taken by " +
                           f.holders_said + "; this run goes on without it,"
                           " through the packet path");
        else
            line(true, "port " + std::to_string(QD_SETUP_CLIENT_PORT) +
                           ": held by this program");
    } else {
        const std::string &who = f.holders_said;
        line(false, "port " + std::to_string(QD_SETUP_CLIENT_PORT) + ": taken by " +
                        (who.empty() ? std::string("nobody this user can see (it cannot be bound)")
                                     : who) + "; end it first");
        return;
    }
    const scan_drops &d = f.drops;
    if (d.unmatched)
        line(false, std::to_string(d.unmatched) +
                        (d.unmatched == 1 ? " answer" : " answers") +
                        " came in past what one scan keeps track of (a flood on port " +
                        std::to_string(QD_SETUP_CLIENT_PORT) + "?): taken without"
                        " the duplicate check and missing from the list below");
    std::string found = "scan: " + std::to_string(f.found) +
                        (f.found == 1 ? " device answered" : " devices answered");
    if (!f.hidden.empty())
        found += " (" + std::to_string(f.hidden.size()) + " of them only on the wire)";
    line(f.found > 0, found);
    for (const hidden_device &h : f.hidden)
        line(true, h.mac + " found through the wire (" + h.card + ", from " +
                       h.address + "); an ordinary user without the wire path would"
                       " not see it: " + h.why +
                       (h.fix.empty() ? std::string() : " (setting: " + h.fix + ")"));
    for (const cause_step &s : f.causes)
        line(false, (s.known ? answers(s.count) : std::string("Answers")) +
                        (s.known && s.count == 1 ? " was" : s.known ? " were" : " may also be") +
                        " dropped: " + s.why + ". Fix: " + administrator_runs(s.fix));
    if (!f.causes.empty())
        line(false, "Fix for all of them: " + f.fix);
    else if (f.wire_cards == 0 && f.found == 0)
        line(false, "no answer, and the host counted no drop: no device is reachable"
                    " on these cards, or the host drops answers in a way it does not"
                    " count; run as root to look on the wire");
}

} // namespace

std::string port_taken_text(void)
{
    return holders_text(find_port_holders(false));
}

qd_json report_scan_losses(const scan_watch &before, size_t found, bool *said)
{
    *said = false;
    scan_drops d = drops_since(&before, nullptr);
    std::vector<cause_step> steps;
    if (uint64_t lost = answers_lost(&d)) {
        steps = counted_causes(d, read_cards());
        std::string parts;
        for (const cause_step &s : steps) {
            if (!s.known)
                continue;
            std::string part = std::to_string(s.count) + " ";
            if (strcmp(s.word, "rp_filter") == 0)
                part += "by the reverse-path filter";
            else if (strcmp(s.word, "martian") == 0)
                part += d.martian_machine_wide
                            ? "as a martian source (0.0.0.0; counted for the whole"
                              " machine, so it may include other network namespaces')"
                            : "as a martian source (0.0.0.0: a device without an"
                              " address)";
            else if (strcmp(s.word, "firewall") == 0)
                part += "by a firewall";
            else if (strcmp(s.word, "socket_overflow") == 0)
                part += "for want of room in the receive queue";
            else
                part += "for want of room in the receive ring";
            parts += (parts.empty() ? "" : ", ") + part;
        }
        bool firewall_next = false;
        for (const cause_step &s : steps)
            firewall_next |= strcmp(s.word, "firewall") == 0 && !s.known;
        if (firewall_next)
            parts += "; connection tracking is active, so a firewall may drop them"
                     " next";
        std::string fix = fix_text(steps);
        std::string text = answers(lost) + (lost == 1 ? " was" : " were") +
                           " dropped by this host: " + parts + ". Fix: " +
                           fix + ".";
        fprintf(stderr, "%s\n", printable_text(text).c_str());
        *said = true;
        return dropped_json(lost, steps, fix);
    }
    if (d.unmatched) {
        fprintf(stderr, "%s came in past what one scan keeps track of"
                        " (a flood on port %d?).\n",
                answers(d.unmatched).c_str(), QD_SETUP_CLIENT_PORT);
        *said = true;
    }
    if (found == 0 && !d.wire) {
        fprintf(stderr, "%s\n", printable_text(
                    "Answers may be dropped by this host before they reach"
                    " device-setup without being counted: " +
                    administrator_runs(wire_command()) + " to receive them on the"
                    " wire, or see device-setup --diagnose.").c_str());
        *said = true;
    }
    return nullptr;
}

int run_diagnose(bool json, bool bound)
{
    findings f = gather(bound);
    if (json) {
        if (!print_json_line(stdout, diagnose_json(f)))
            return SETUP_STATUS_INTERNAL;
    } else {
        write_text(f);
    }
    if (fflush(stdout) != 0)
        return SETUP_STATUS_INTERNAL;
    return bound ? SETUP_STATUS_OK : SETUP_STATUS_INTERNAL;
}
