// batch_json.cpp - the JSON Lines of --batch: one object per row and the
// summary (see script.h).

#include "script/script.h"

#include <string.h>

#include "core/netpath.h"

using json = qd_json;

namespace {

// An unset value becomes JSON null and keeps its key, so a reader can tell "not set" from an empty
// string.
json value_or_null(const std::optional<std::string> &value)
{
    return value ? json(*value) : json(nullptr);
}

} // namespace

json changes_json(const std::vector<param_difference> &changes)
{
    json object = json::object();
    for (const param_difference &d : changes) {
        // The password itself is never shown; only that it changes.
        if (d.param->secret)
            object[d.param->option] = json::object();
        else
            object[d.param->option] = {{"from", d.reported_set ? json(d.reported)
                                                               : json(nullptr)},
                                       {"to", d.sent}};
    }
    return object;
}

// Facts a row does not have are mostly left out, not written as null, so readers must test for a
// key before using it.
json batch_row_json(const batch_row_facts &f)
{
    json line;
    line["row"] = f.row;
    line["target"] = f.target;
    line["kind"] = f.usb ? "usb" : "network";
    // as a single device's object names it
    if (f.usb) {
        // Without a device node, the row's own target stands in, so the key is present on every
        // USB row.
        line[TARGET_USB_NAME] = f.node.empty() ? f.target : f.node;
        if (!f.usb_mac.empty())
            line["mac"] = f.usb_mac;
    } else {
        line[TARGET_MAC_NAME] = f.target;
    }
    if (!f.name.empty())
        line["name"] = f.name;
    char name[16];
    if (!f.usb && qd_setup_proto_netif_name(f.ifindex, name))
        line["interface"] = name;
    line["operation"] = f.setup_sent ? "setup" : "query";
    line["ok"] = !f.failed && !f.interrupted;
    line["result"] = f.result;
    if (!f.type.empty())
        line["type"] = f.type;
    if (!f.config.empty()) {
        json config = json::object();
        // Once the configuration is not empty it needs an entry for each verified parameter, since
        // at() expects the key to exist; an unset one is an empty optional and prints as null.
        for (const request_param &p : k_request_params)
            if (p.verified)
                config[p.option] = value_or_null(f.config.at(p.key));
        line["config"] = config;
    }
    if (!f.changes.empty())
        line["changes"] = changes_json(f.changes);
    if (f.verified)
        line["verified"] = true;
    if (f.password_accepted)
        line["password_accepted"] = f.password_accepted;
    if (f.late)
        line["late"] = {{"after", f.late_after_s}, {"timeout", f.timeout_s}};
    // Leaves "ok" as it is: a stored row can still count as a success while naming the fields not
    // in effect.
    if (f.stored) {
        line["not_in_effect"] = mismatches_json(f.unused);
        line["message"] = f.message;
    }
    if (f.interrupted) {
        line["error"] = f.error;
        line["message"] = f.message;
        line["progress"] = f.progress;
    }
    // Runs after the interrupted block, so for a row that is both, this "error" and "message" win
    // while "progress" stays.
    if (f.failed) {
        line["error"] = f.error;
        line["message"] = f.message;
        if (f.device_code)
            line["code"] = f.device_code;
        if (f.error == setup_status_word(SETUP_STATUS_AUTH_FAILED))
            line["hint"] = k_factory_passwords_hint;
        if (f.error == setup_status_word(SETUP_STATUS_ADDRESS_IN_USE)) {
            line["address"] = f.address;
            line["holder"] = f.holder;
        }
        // Tested on the claims themselves, whatever the error word says.
        if (locate_found(&f.claims) == LOCATE_CONFLICT)
            line["interfaces"] = claims_json(f.claims);
        // The seconds are the total over the tries: 3 tries with a timeout of 5 give 15.
        if (f.listened_tries > 0)
            line["listened"] = {{"seconds", f.listened_tries * f.timeout_s},
                                {"tries", f.listened_tries},
                                {"interfaces", listened_names(f.ifindex)}};
        if (!f.mismatches.empty())
            line["mismatches"] = mismatches_json(f.mismatches);
    }
    return line;
}

// The five main counts are written even when zero; "stored" appears only above zero, and
// "interrupted" only together with a signal.
json batch_summary_json(const batch_counts &c)
{
    json summary = {{"rows", c.rows},
                    {"set", c.set},
                    {"unchanged", c.unchanged},
                    {"would_change", c.would_change},
                    {"failed", c.failed}};
    if (c.stored)
        summary["stored"] = c.stored;
    if (c.signal) {
        summary["interrupted"] = c.interrupted;
        summary["signal"] = c.signal;
    }
    return {{"summary", summary}};
}
