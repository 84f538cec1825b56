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
#include "core/i18n.h"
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
    std::string fix_shown;      // fix in the user's language, for the text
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
        char *text = t->kind == TARGET_NETWORK ? route_scan_conflict_text(t->mac, 1) : nullptr;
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
    if (!f->causes.empty()) {
        f->fix = fix_text(f->causes);
        f->fix_shown = fix_text(f->causes, true);
    }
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
    f.holders_said = holders_text(port, true);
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

// A count in a format: the type printf wants, and the plural form's number.
unsigned long long n_of(uint64_t n)
{
    return static_cast<unsigned long long>(n);
}

// The texts the report shares with its JSON are in English there: here
// each in the user's language, where its catalog has it.
const char *said(const std::string &english)
{
    return _(english.c_str());
}

std::string joined(const std::vector<std::string> &parts, const char *between)
{
    std::string text;
    for (const std::string &p : parts)
        text += (text.empty() ? "" : between) + std::string(said(p));
    return text;
}

void write_cards(const findings &f)
{
    for (const diagnose_card &c : f.cards) {
        std::string address =
            c.addresses.empty() ? std::string(_("no IPv4 address"))
                                : format_text(_("IPv4 %s"), c.addresses[0].c_str());
        // TRANSLATORS: a card's state: its name, then "up" or "down",
        // "carrier" or "no carrier", its address, "can broadcast" or
        // "cannot broadcast".
        line(c.up && c.carrier && c.broadcast,
             format_text(_("%s: %s, %s, %s, %s"), c.name.c_str(),
                         c.up ? _("up") : _("down"),
                         c.carrier ? _("carrier") : _("no carrier"), address.c_str(),
                         c.broadcast ? _("can broadcast") : _("cannot broadcast")));
        bool hid = c.rp_filter_hid_devices;
        const char *format =
            hid ? _("%s: rp_filter %d (all %d, in effect %d): it dropped answers of this"
                    " scan (the kernel's reverse-path check refused their source)")
                : _("%s: rp_filter %d (all %d, in effect %d)");
        line(!hid, format_text(format, c.name.c_str(), c.rp_filter, c.rp_filter_all,
                               c.rp_filter_effective));
    }
    if (f.cards.empty())
        line(false, _("no card to send on"));
}

// The wire path, the way of the password and the port.
void write_paths(const findings &f)
{
    if (f.wire_cards > 0)
        line(true, format_text(P_("receives on the wire: yes, on %d card",
                                  "receives on the wire: yes, on %d cards", f.wire_cards),
                               f.wire_cards));
    else
        line(false, format_text(_("receives on the wire: no (neither root nor CAP_NET_RAW):"
                                  " answers the host drops stay unseen. Fix: %s"),
                                administrator_runs(wire_command(), true).c_str()));
    if (f.unicast && f.source_conflicts.empty())
        line(true, _("the password goes: to each device alone (a frame to the"
                     " Ethernet address it answered from)"));
    else if (f.unicast && f.source_conflicts.size() == 1)
        line(false, format_text(_("the password goes: to each device alone, and to no device"
                                  " that more than one station answers for: %s"),
                                f.source_conflicts.front().c_str()));
    else if (f.unicast)
        line(false, format_text(P_("the password goes: to each device alone, and to no"
                                   " device that more than one station answers for: %s"
                                   " (and %zu more)",
                                   "the password goes: to each device alone, and to no"
                                   " device that more than one station answers for: %s"
                                   " (and %zu more)",
                                   f.source_conflicts.size() - 1),
                                f.source_conflicts.front().c_str(),
                                f.source_conflicts.size() - 1));
    else if (f.forced)
        line(true, _("the password goes: by broadcast to every station (--broadcast)"));
    else if (f.wire_cards > 0)
        line(false, _("the password goes: by broadcast to every station (no Ethernet card"
                      " with the packet path)"));
    else
        line(false, _("the password goes: by broadcast to every station (no packet path)"));
    if (f.portless)
        line(true, format_text(_("port %d: taken by %s; this run goes on without it,"
                                 " through the packet path"),
                               QD_SETUP_CLIENT_PORT, f.holders_said.c_str()));
    else
        line(true, format_text(_("port %d: held by this program"), QD_SETUP_CLIENT_PORT));
}

// The devices only the wire heard: one line per cause, and with
// --verbose each device under it.
void write_hidden(const findings &f)
{
    for (const hidden_cause &c : f.hidden_causes) {
        std::string cards;
        for (const std::string &card : c.cards)
            cards += (cards.empty() ? "" : ", ") + card;
        if (c.fix.empty())
            line(true, format_text(P_("%zu device found only through the wire (%s): %s",
                                      "%zu devices found only through the wire (%s): %s",
                                      c.devices.size()),
                                   c.devices.size(), cards.c_str(), said(c.why)));
        else
            line(true, format_text(P_("%zu device found only through the wire (%s): %s;"
                                      " the setting that admits them: %s",
                                      "%zu devices found only through the wire (%s): %s;"
                                      " the setting that admits them: %s",
                                      c.devices.size()),
                                   c.devices.size(), cards.c_str(), said(c.why),
                                   c.fix.c_str()));
        if (!f.verbose)
            continue;
        for (size_t i : c.devices) {
            const hidden_device &h = f.hidden[i];
            detail(format_text(_("%s on %s, from %s to %s; route lookup: %s"), h.mac.c_str(),
                               h.card.c_str(), h.address.c_str(), h.destination.c_str(),
                               h.verdict.c_str()));
        }
    }
}

// One counted cause's line: how many answers, why, and the fix.
std::string cause_line(const cause_step &s)
{
    std::string fix = administrator_runs(said(s.fix), true);
    if (!s.known)
        return format_text(s.estimate ? _("Answers may also be dropped: %s (an estimate: this"
                                          " namespace's counters over the scan, which other"
                                          " datagrams add to). Fix: %s")
                                      : _("Answers may also be dropped: %s. Fix: %s"),
                           said(s.why), fix.c_str());
    if (s.estimate)
        return format_text(P_("%llu answer was dropped: %s (an estimate: this namespace's"
                              " counters over the scan, which other datagrams add to)."
                              " Fix: %s",
                              "%llu answers were dropped: %s (an estimate: this namespace's"
                              " counters over the scan, which other datagrams add to)."
                              " Fix: %s",
                              s.count),
                           n_of(s.count), said(s.why), fix.c_str());
    return format_text(P_("%llu answer was dropped: %s. Fix: %s",
                          "%llu answers were dropped: %s. Fix: %s", s.count),
                       n_of(s.count), said(s.why), fix.c_str());
}

// Without the wire path: what the counters show, what they cannot, and
// the fix.
void write_counted(const findings &f)
{
    for (const cause_step &s : f.causes)
        line(false, cause_line(s));
    if (!f.causes.empty() && !f.unchecked.empty())
        line(false, format_text(_("not checked without the wire path: %s"),
                                joined(f.unchecked, "; ").c_str()));
    if (!f.causes.empty())
        line(false, format_text(_("Fix for all of them: %s"), f.fix_shown.c_str()));
    else if (f.wire_cards == 0 && f.found == 0)
        line(false, _("no answer, and this namespace counted no drop: no device is"
                      " reachable on these cards, or the host drops answers in a way"
                      " it does not count; run as root to look on the wire"));
}

void write_scan(const findings &f)
{
    const scan_drops &d = f.drops;
    if (d.unmatched)
        line(false, format_text(P_("%llu answer came in past what one scan keeps track of"
                                   " (a flood on port %d?): taken without the duplicate"
                                   " check and missing from the list below",
                                   "%llu answers came in past what one scan keeps track of"
                                   " (a flood on port %d?): taken without the duplicate"
                                   " check and missing from the list below",
                                   d.unmatched),
                                n_of(d.unmatched), QD_SETUP_CLIENT_PORT));
    std::string found;
    if (f.wire_cards == 0 && !f.causes.empty())
        found = format_text(P_("scan: %zu device's answer reached this program; the host"
                               " dropped others (below)",
                               "scan: %zu devices' answers reached this program; the host"
                               " dropped others (below)",
                               f.found),
                            f.found);
    else
        found = format_text(P_("scan: %zu device answered", "scan: %zu devices answered",
                               f.found),
                            f.found);
    if (!f.hidden.empty())
        // TRANSLATORS: the scan's line, then how many of its devices only
        // the wire heard.
        found = format_text(_("%s (%zu of them only on the wire)"), found.c_str(),
                            f.hidden.size());
    line(f.found > 0, found);
    write_hidden(f);
    write_counted(f);
}

void write_text(const findings &f)
{
    write_cards(f);
    if (!f.bound) {
        const std::string &who = f.holders_said;
        line(false, who.empty()
                        ? format_text(_("port %d: taken by nobody this user can see (it"
                                        " cannot be bound); end it first"),
                                      QD_SETUP_CLIENT_PORT)
                        : format_text(_("port %d: taken by %s; end it first"),
                                      QD_SETUP_CLIENT_PORT, who.c_str()));
        return;
    }
    write_paths(f);
    write_scan(f);
}

// The part of the drop line of one counted cause.
std::string loss_part(const cause_step &s)
{
    unsigned long long n = n_of(s.count);
    if (strcmp(s.word, "rp_filter") == 0)
        return format_text(_("%llu by the reverse-path filter"), n);
    if (strcmp(s.word, "martian_or_firewall") == 0)
        return format_text(_("%llu as a martian source (0.0.0.0: a device without an"
                             " address) or by a firewall (this namespace counts the two"
                             " together)"),
                           n);
    if (strcmp(s.word, "socket_overflow") == 0)
        return format_text(_("%llu for want of room in the receive queue"), n);
    return format_text(_("%llu for want of room in the receive ring"), n);
}

} // namespace

qd_json report_scan_losses(const scan_watch &before, size_t found, bool *dropped)
{
    *dropped = false;
    scan_drops d = drops_since(&before, nullptr);
    if (uint64_t lost = answers_lost(&d)) {
        std::vector<cause_step> steps = counted_causes(d, read_cards());
        std::string parts;
        bool estimate = false;
        for (const cause_step &s : steps) {
            parts += (parts.empty() ? "" : ", ") + loss_part(s);
            estimate |= s.estimate;
        }
        const char *format =
            estimate ? P_("%llu answer was dropped by this host (an estimate from this"
                          " namespace's counters): %s. Fix: %s.",
                          "%llu answers were dropped by this host (an estimate from this"
                          " namespace's counters): %s. Fix: %s.",
                          lost)
                     : P_("%llu answer was dropped by this host: %s. Fix: %s.",
                          "%llu answers were dropped by this host: %s. Fix: %s.", lost);
        std::string text = format_text(format, n_of(lost), parts.c_str(),
                                       fix_text(steps, true).c_str());
        fprintf(stderr, "%s\n", shown(text).c_str());
        *dropped = true;
        return dropped_json(lost, steps, fix_text(steps));
    }
    if (d.unmatched)
        fprintf(stderr, P_("%llu answer came in past what one scan keeps track of"
                           " (a flood on port %d?).\n",
                           "%llu answers came in past what one scan keeps track of"
                           " (a flood on port %d?).\n",
                           d.unmatched),
                n_of(d.unmatched), QD_SETUP_CLIENT_PORT);
    if (found == 0 && !d.wire)
        fprintf(stderr, "%s\n", shown(format_text(
                    _("Answers may be dropped by this host before they reach device-setup"
                      " without being counted: %s to receive them on the wire, or see"
                      " device-setup --diagnose."),
                    administrator_runs(wire_command(), true).c_str())).c_str());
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
