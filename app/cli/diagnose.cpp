// diagnose.cpp - why devices stay unseen (see diagnose.h).
//
// The findings are gathered once (gather) and written as text or JSON.
// With CAP_NET_RAW the wire path of the protocol library hears the
// answers the host dropped, and the kernel is asked about each of them
// (diagnose_causes.cpp); without it this namespace's counters say how
// many were lost, and the text says what they cannot tell.
#include "cli/diagnose.h"
#include "core/app_state.h"
#include "cli/diagnose_inside.h"
#include "core/discovery.h"
#include "core/netpath.h"
#include "core/printable.h"
#include "core/route.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

namespace {

void note_found(void *context, const SetupTarget *target,
                const SetupMessage *, const qd_setup_arrival *)
{
    auto *found = static_cast<size_t *>(context);
    if (target->kind == TARGET_NETWORK)
        (*found)++;
}

// What --diagnose found, gathered once and then written as text or as
// JSON (diagnose_json, which writes the facts it shares with the text).
struct findings : diagnose_facts {
    bool forced = false;        // --broadcast
    std::string holders_said;   // who holds the port, for the text
    // The scan's devices that more than one station answered for, said.
    std::vector<std::string> source_conflicts;
};

// Whether the scan saw the card's reverse-path filter hide a device: the
// kernel refused an answer that came in on it, or without the wire path
// the namespace counted such drops and the card has the filter on.
bool rp_hid_devices(const findings &f, const card_state &c)
{
    for (const hidden_device &h : f.hidden)
        if (strcmp(h.word, "rp_filter") == 0 && h.card == c.name)
            return true;
    if (c.rp_effective() <= 0)
        return false;
    for (const cause_step &s : f.causes)
        if (strcmp(s.word, "rp_filter") == 0)
            return true;
    return false;
}

// One scan, and what became of the answers the socket did not get.
void scan_once(findings *f, const std::vector<card_state> &cards)
{
    scan_watch before = watch_scan();
    qd_vector *list = collect_targets_noted(note_found, &f->found);
    for (uint32_t i = 0; list && i < qd_vector_size(list); i++) {
        const SetupTarget *t = static_cast<const SetupTarget *>(qd_vector_get(list, i));
        char *text = t->kind == TARGET_NETWORK ? route_scan_conflict_text(t->mac) : nullptr;
        if (text)
            f->source_conflicts.push_back(printable_text(std::string(text)));
        free(text);
    }
    qd_vector_delete(list);
    f->drops = drops_since(&before, nullptr);
    std::vector<qd_setup_wire_only> seen(
        static_cast<size_t>(qd_setup_proto_wire_only(nullptr, 0)));
    if (!seen.empty())
        qd_setup_proto_wire_only(seen.data(), static_cast<int>(seen.size()));
    judge_hidden(seen, cards, f->drops.socket_overflow, &f->hidden, &f->hidden_causes);
    for (const hidden_device &h : f->hidden) {
        f->drops.martian += strcmp(h.word, "martian") == 0;
        f->drops.firewall += strcmp(h.word, "firewall") == 0;
    }
    f->causes = counted_causes(f->drops, cards);
    if (f->wire_cards == 0)
        f->unchecked = unchecked_without_wire(f->drops);
    if (!f->causes.empty())
        f->fix = fix_text(f->causes);
}

findings gather(bool bound)
{
    findings f;
    std::vector<card_state> cards = read_cards();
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
    if (bound)
        scan_once(&f, cards);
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
        card.rp_filter_hid_devices = rp_hid_devices(f, c);
        f.cards.push_back(card);
    }
    return f;
}

// The text through the one escaper: it quotes others' text - card names,
// command names of other processes, file contents - and no byte of
// theirs may reach the terminal as a control.
std::string shown(const std::string &text)
{
    try {
        return printable_text(text);
    } catch (const std::bad_alloc &) {
        return "<out of memory>";
    }
}

// One line of the report, with its mark.
void line(bool ok, const std::string &text)
{
    printf("[%s] %s\n", ok ? "ok" : "!!", shown(text).c_str());
}

// A line under the one before it (--verbose), without a mark.
void detail(const std::string &text)
{
    printf("     %s\n", shown(text).c_str());
}

std::string counted(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string answers(uint64_t n)
{
    return counted(n, "answer", "answers");
}

std::string joined(const std::vector<std::string> &parts, const char *between)
{
    std::string text;
    for (const std::string &p : parts)
        text += (text.empty() ? "" : between) + p;
    return text;
}

void write_cards(const findings &f)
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
                       (hid ? ": it dropped answers of this scan (the kernel's"
                              " reverse-path check refused their source)" : ""));
    }
    if (f.cards.empty())
        line(false, "no card to send on");
}

// The wire path, the way of the password and the port.
void write_paths(const findings &f)
{
    if (f.wire_cards > 0)
        line(true, "receives on the wire: yes, on " +
                       counted(size_t(f.wire_cards), "card", "cards"));
    else
        line(false, "receives on the wire: no (neither root nor CAP_NET_RAW): "
                    "answers the host drops stay unseen. Fix: " +
                        administrator_runs(wire_command()));
    if (f.unicast && f.source_conflicts.empty())
        line(true, "the password goes: to each device alone (a frame to the"
                   " Ethernet address it answered from)");
    else if (f.unicast)
        line(false, "the password goes: to each device alone, and to no device that"
                    " more than one station answers for: " + f.source_conflicts.front() +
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
    std::string port = "port " + std::to_string(QD_SETUP_CLIENT_PORT);
    if (f.portless)
        line(true, port + ": taken by " + f.holders_said +
                       "; this run goes on without it, through the packet path");
    else
        line(true, port + ": held by this program");
}

// The devices only the wire heard: one line per cause, and with
// --verbose each device under it.
void write_hidden(const findings &f)
{
    for (const hidden_cause &c : f.hidden_causes) {
        line(true, counted(c.devices.size(), "device", "devices") +
                       " found only through the wire (" + joined(c.cards, ", ") +
                       "): " + c.why +
                       (c.fix.empty() ? std::string()
                                      : "; the setting that admits them: " + c.fix));
        if (!f.verbose)
            continue;
        for (size_t i : c.devices) {
            const hidden_device &h = f.hidden[i];
            detail(h.mac + " on " + h.card + ", from " + h.address + " to " +
                   h.destination + "; route lookup: " + h.verdict);
        }
    }
}

// Without the wire path: what the counters show, what they cannot, and
// the fix.
void write_counted(const findings &f)
{
    for (const cause_step &s : f.causes)
        line(false, (s.known ? answers(s.count) : std::string("Answers")) +
                        (s.known && s.count == 1 ? " was" : s.known ? " were" : " may also be") +
                        " dropped: " + s.why +
                        (s.estimate ? " (an estimate: this namespace's counters over"
                                      " the scan, which other datagrams add to)"
                                    : "") +
                        ". Fix: " + administrator_runs(s.fix));
    if (!f.causes.empty() && !f.unchecked.empty())
        line(false, "not checked without the wire path: " + joined(f.unchecked, "; "));
    if (!f.causes.empty())
        line(false, "Fix for all of them: " + f.fix);
    else if (f.wire_cards == 0 && f.found == 0)
        line(false, "no answer, and this namespace counted no drop: no device is"
                    " reachable on these cards, or the host drops answers in a way"
                    " it does not count; run as root to look on the wire");
}

void write_scan(const findings &f)
{
    const scan_drops &d = f.drops;
    if (d.unmatched)
        line(false, answers(d.unmatched) +
                        " came in past what one scan keeps track of (a flood on port " +
                        std::to_string(QD_SETUP_CLIENT_PORT) + "?): taken without"
                        " the duplicate check and missing from the list below");
    std::string found = "scan: ";
    if (f.wire_cards == 0 && !f.causes.empty())
        found += counted(f.found, "device's answer", "devices' answers") +
                 " reached this program; the host dropped others (below)";
    else
        found += counted(f.found, "device answered", "devices answered");
    if (!f.hidden.empty())
        found += " (" + std::to_string(f.hidden.size()) + " of them only on the wire)";
    line(f.found > 0, found);
    write_hidden(f);
    write_counted(f);
}

void write_text(const findings &f)
{
    write_cards(f);
    if (!f.bound) {
        const std::string &who = f.holders_said;
        line(false, "port " + std::to_string(QD_SETUP_CLIENT_PORT) + ": taken by " +
                        (who.empty() ? std::string("nobody this user can see (it cannot be bound)")
                                     : who) + "; end it first");
        return;
    }
    write_paths(f);
    write_scan(f);
}

// The part of the drop line of one counted cause.
std::string loss_part(const cause_step &s)
{
    std::string part = std::to_string(s.count) + " ";
    if (strcmp(s.word, "rp_filter") == 0)
        return part + "by the reverse-path filter";
    if (strcmp(s.word, "martian_or_firewall") == 0)
        return part + "as a martian source (0.0.0.0: a device without an"
                      " address) or by a firewall (this namespace counts the two"
                      " together)";
    if (strcmp(s.word, "socket_overflow") == 0)
        return part + "for want of room in the receive queue";
    return part + "for want of room in the receive ring";
}

} // namespace

qd_json report_scan_losses(const scan_watch &before, size_t found, bool *dropped)
{
    *dropped = false;
    scan_drops d = drops_since(&before, nullptr);
    if (uint64_t lost = answers_lost(&d)) {
        std::vector<cause_step> steps = counted_causes(d, read_cards());
        std::vector<std::string> parts;
        bool estimate = false;
        for (const cause_step &s : steps) {
            parts.push_back(loss_part(s));
            estimate |= s.estimate;
        }
        std::string fix = fix_text(steps);
        std::string text = answers(lost) + (lost == 1 ? " was" : " were") +
                           " dropped by this host" +
                           (estimate ? " (an estimate from this namespace's counters)"
                                     : "") +
                           ": " + joined(parts, ", ") + ". Fix: " + fix + ".";
        fprintf(stderr, "%s\n", shown(text).c_str());
        *dropped = true;
        return dropped_json(lost, steps, fix);
    }
    if (d.unmatched)
        fprintf(stderr, "%s came in past what one scan keeps track of"
                        " (a flood on port %d?).\n",
                answers(d.unmatched).c_str(), QD_SETUP_CLIENT_PORT);
    if (found == 0 && !d.wire)
        fprintf(stderr, "%s\n", shown(
                    "Answers may be dropped by this host before they reach"
                    " device-setup without being counted: " +
                    administrator_runs(wire_command()) + " to receive them on the"
                    " wire, or see device-setup --diagnose.").c_str());
    return nullptr;
}

int run_diagnose(bool json, bool bound, bool verbose)
{
    findings f = gather(bound);
    f.verbose = verbose;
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
