// diagnose_json.cpp - the JSON of --diagnose and of the answers a scan
// lost (see script.h).

#include "script/script.h"

using json = qd_json;

// Keeps the order of the steps. A missing "count" means the number is not known, which differs
// from a count of 0.
json causes_json(const std::vector<cause_step> &steps)
{
    json causes = json::array();
    for (const cause_step &s : steps) {
        json o = {{"cause", s.word}, {"fix", s.fix}};
        if (s.known)
            o["count"] = s.count;
        if (s.estimate)
            o["estimate"] = true;
        causes.push_back(o);
    }
    return causes;
}

// Needs at least one step, because the first one supplies the headline "cause" without a check;
// the headline "fix" is the caller's text, not that step's own.
json dropped_json(uint64_t lost, const std::vector<cause_step> &steps,
                  const std::string &fix)
{
    json o;
    o["dropped"] = {{"count", lost}, {"cause", steps[0].word}, {"fix", fix}};
    o["dropped"]["causes"] = causes_json(steps);
    // One estimated step is enough to mark the whole count as an estimate. Unlike the flag in
    // causes_json, this one is written when false too.
    bool estimate = false;
    for (const cause_step &s : steps)
        estimate |= s.estimate;
    o["dropped"]["estimate"] = estimate;
    return o;
}

namespace {

json hidden_json(const diagnose_facts &f)
{
    json list = json::array();
    for (const hidden_device &h : f.hidden) {
        json o = {{"mac", h.mac}, {"interface", h.card}, {"address", h.address},
                  {"cause", h.word}, {"destination", h.destination},
                  {"verdict", h.verdict}};
        if (!h.fix.empty())
            o["fix"] = h.fix;
        list.push_back(o);
    }
    return list;
}

// Each cause refers to its devices by index into f.hidden, so the indexes must stay below its size
// and its order must not change after grouping. Devices {0, 2} give a count of 2 and the MACs of
// the first and third hidden entries.
json hidden_causes_json(const diagnose_facts &f)
{
    json list = json::array();
    for (const hidden_cause &c : f.hidden_causes) {
        json macs = json::array();
        for (size_t i : c.devices)
            macs.push_back(f.hidden[i].mac);
        json o = {{"cause", c.word}, {"count", c.devices.size()},
                  {"interfaces", c.cards}, {"devices", macs}};
        if (!c.fix.empty())
            o["fix"] = c.fix;
        list.push_back(o);
    }
    return list;
}

json scan_json(const diagnose_facts &f)
{
    const scan_drops &d = f.drops;
    json scan = {{"found", f.found}};
    // Every counter is written, zeros included, so the set of keys stays the same from run to run.
    scan["dropped"] = {{"rp_filter", d.rp_filter}, {"martian", d.martian},
                       {"firewall", d.firewall},
                       {"martian_or_firewall", d.martian_or_firewall},
                       {"socket_overflow", d.socket_overflow}, {"ring", d.ring},
                       {"unmatched", d.unmatched},
                       {"martian_machine_wide", d.martian_machine_wide}};
    scan["hidden"] = hidden_json(f);
    scan["hidden_causes"] = hidden_causes_json(f);
    // The three keys come together or not at all; the test also makes reading the first cause
    // valid.
    if (!f.causes.empty()) {
        scan["causes"] = causes_json(f.causes);
        scan["cause"] = f.causes[0].word;
        scan["fix"] = f.fix;
    }
    if (!f.unchecked.empty())
        scan["unchecked"] = f.unchecked;
    return scan;
}

} // namespace

json diagnose_json(const diagnose_facts &f)
{
    json out = json::object();
    // Starts as an explicit array so that a machine with no cards prints [] and not null.
    json card_list = json::array();
    for (const diagnose_card &c : f.cards)
        card_list.push_back({{"name", c.name}, {"up", c.up}, {"carrier", c.carrier},
                             {"addresses", c.addresses}, {"broadcast", c.broadcast},
                             {"rp_filter", c.rp_filter},
                             {"rp_filter_all", c.rp_filter_all},
                             {"rp_filter_effective", c.rp_filter_effective},
                             {"rp_filter_hid_devices", c.rp_filter_hid_devices}});
    out["cards"] = card_list;
    out["wire"] = {{"receive", f.wire_cards > 0}, {"cards", f.wire_cards}};
    // The fix is offered only when no card receives on the wire and the port was bound. This and
    // the credentials below add to the "wire" object, so they must follow the assignment that
    // creates it.
    if (f.wire_cards == 0 && f.bound)
        out["wire"]["fix"] = f.wire_fix;
    out["wire"]["credentials"] = f.unicast ? "unicast" : "broadcast";
    json holder_list = json::array();
    for (const port_holder &h : f.holders)
        holder_list.push_back({{"pid", h.pid}, {"command", h.command}, {"user", h.user}});
    // Running without the port overrides held_here, so "held_by_this_program" and "without_port"
    // are never both true.
    out["port"] = {{"port", QD_SETUP_CLIENT_PORT},
                   {"held_by_this_program", f.held_here && !f.portless},
                   {"without_port", f.portless},
                   {"holders", holder_list}};
    // Without a bound port the "scan" key is absent, which differs from a scan that found nothing.
    if (f.bound)
        out["scan"] = scan_json(f);
    return out;
}
