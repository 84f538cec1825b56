// diagnose_json.cpp - the JSON of --diagnose and of the answers a scan
// lost (see script.h).

#include "script/script.h"

using json = qd_json;

namespace {

json causes_json(const std::vector<cause_step> &steps)
{
    json causes = json::array();
    for (const cause_step &s : steps) {
        json o = {{"cause", s.word}, {"fix", s.fix}};
        if (s.known)
            o["count"] = s.count;
        causes.push_back(o);
    }
    return causes;
}

} // namespace

json dropped_json(uint64_t lost, const std::vector<cause_step> &steps,
                  const std::string &fix)
{
    json o;
    o["dropped"] = {{"count", lost}, {"cause", steps[0].word}, {"fix", fix}};
    o["dropped"]["causes"] = causes_json(steps);
    return o;
}

json diagnose_json(const diagnose_facts &f)
{
    json out = json::object();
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
    if (f.wire_cards == 0 && f.bound)
        out["wire"]["fix"] = f.wire_fix;
    out["wire"]["credentials"] = f.unicast ? "unicast" : "broadcast";
    json holder_list = json::array();
    for (const port_holder &h : f.holders)
        holder_list.push_back({{"pid", h.pid}, {"command", h.command}, {"user", h.user}});
    out["port"] = {{"port", QD_SETUP_CLIENT_PORT},
                   {"held_by_this_program", f.held_here && !f.portless},
                   {"without_port", f.portless},
                   {"holders", holder_list}};
    if (!f.bound)
        return out;
    const scan_drops &d = f.drops;
    json scan = {{"found", f.found}};
    scan["dropped"] = {{"rp_filter", d.rp_filter}, {"martian", d.martian},
                       {"firewall", d.firewall},
                       {"socket_overflow", d.socket_overflow}, {"ring", d.ring},
                       {"unmatched", d.unmatched},
                       {"martian_machine_wide", d.martian_machine_wide}};
    json hidden_list = json::array();
    for (const hidden_device &h : f.hidden) {
        json o = {{"mac", h.mac}, {"interface", h.card}, {"address", h.address},
                  {"cause", h.word}};
        if (!h.fix.empty())
            o["fix"] = h.fix;
        hidden_list.push_back(o);
    }
    scan["hidden"] = hidden_list;
    if (!f.causes.empty()) {
        scan["causes"] = causes_json(f.causes);
        scan["cause"] = f.causes[0].word;
        scan["fix"] = f.fix;
    }
    out["scan"] = scan;
    return out;
}
