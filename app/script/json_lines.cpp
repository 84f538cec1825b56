// json_lines.cpp - JSON Lines objects and the --verify comparison (see
// script.h).

#include "script/script.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/netpath.h"
#include "core/params.h"

using json = qd_json;

namespace {

json value_or_null(const SetupMessage *rsp, const char *key)
{
    const char *value = qd_setup_proto_rsp_get(rsp, key);
    return value ? json(value) : json(nullptr);
}

} // namespace

std::string interface_name(unsigned ifindex)
{
    char name[16];
    const char *found = qd_setup_proto_netif_name(ifindex, name);
    return found ? found : "";
}

json listened_names(unsigned ifindex)
{
    json names = json::array();
    if (ifindex != 0) {
        names.push_back(interface_name(ifindex));
        return names;
    }
    qd_netif *cards = nullptr;
    int count = send_interfaces(&cards);
    for (int i = 0; i < count; i++)
        names.push_back(cards[i].name);
    free(cards);
    return names;
}

std::string listened_on(unsigned ifindex)
{
    std::string text;
    for (const json &name : listened_names(ifindex)) {
        if (!name.is_string() || name.get<std::string>().empty())
            continue;
        text += text.empty() ? "on " : ", ";
        text += printable_text(name.get<std::string>());
    }
    return text.empty() ? "on the interface the routing table chooses" : text;
}

json target_json(const SetupTarget *target)
{
    json object = json::object();
    // A scan line has up to seven keys: room for them at once, not in
    // four steps (a /16 makes tens of thousands of these).
    object.get_ptr<json::object_t *>()->reserve(8);
    if (target->kind == TARGET_NETWORK) {
        std::string mac = mac_text(target->mac);
        object["target"] = mac;
        object["kind"] = "network";
        object["mac"] = mac;
    } else {
        std::string path = target->path ? target->path : "";
        object["target"] = "USB: " + path;
        object["kind"] = "usb";
        object["device"] = path;
    }
    return object;
}

json config_json(const SetupMessage *rsp)
{
    json config = json::object();
    for (const request_param &p : k_request_params)
        if (p.verified)
            config[p.option] = value_or_null(rsp, p.key);
    return config;
}

json outcome_json(const SetupTarget *target, const char *operation,
                  const request_outcome &outcome)
{
    json object = target_json(target);
    if (target->kind == TARGET_NETWORK) {
        std::string name = interface_name(outcome.ifindex);
        if (!name.empty())
            object["interface"] = name;
    }
    object["operation"] = operation;
    object["ok"] = outcome.status == SETUP_STATUS_OK;
    if (outcome.status == SETUP_STATUS_OK && outcome.rsp) {
        object["type"] = device_type_name(outcome.rsp, target);
        object["config"] = config_json(outcome.rsp);
    } else if (outcome.claims.count > 1) {
        object["error"] = "interface_conflict";
        object["message"] = outcome.message ? outcome.message : "";
        object["interfaces"] = claims_json(outcome.claims);
    } else {
        const char *word = setup_status_word(outcome.status);
        object["error"] = word ? word : "internal";
        object["message"] = outcome.message ? outcome.message : "";
        if (outcome.code != 0)
            object["code"] = outcome.code;
    }
    return object;
}

json single_outcome_json(const SetupTarget *target, const char *operation,
                         const request_outcome &outcome, double waited_s)
{
    json o = outcome_json(target, operation, outcome);
    if (outcome.status == SETUP_STATUS_NO_ANSWER && target->kind == TARGET_NETWORK) {
        o["listened"] = {{"seconds", waited_s},
                         {"interfaces", listened_names(outcome.ifindex)}};
    }
    return o;
}

json verify_json(const SetupTarget *target, const request_outcome &setup,
                 const request_outcome &check, int status,
                 const std::vector<param_difference> &found)
{
    json o;
    if (status == SETUP_STATUS_OK) {
        o = outcome_json(target, "setup", check);
        o["verified"] = true;
    } else if (status == SETUP_STATUS_MISMATCH) {
        o = outcome_json(target, "setup",
                         check.status == SETUP_STATUS_OK ? check : setup);
        o["ok"] = false;
        o["error"] = "mismatch";
        o["message"] = "The device reports other values than were sent.";
        o["mismatches"] = mismatches_json(found);
    } else {
        o = outcome_json(target, "setup", check);   // the query failed
    }
    return o;
}

json address_in_use_json(const SetupTarget *target, const std::string &address,
                         const address_verdict &verdict, const std::string &message)
{
    json object = target_json(target);
    object["interface"] = verdict.card;
    object["operation"] = "setup";
    object["ok"] = false;
    object["error"] = setup_status_word(SETUP_STATUS_ADDRESS_IN_USE);
    object["message"] = message;
    object["address"] = address;
    object["holder"] = verdict.holder;
    return object;
}

json claims_json(const interface_claims &claims)
{
    json names = json::array();
    uint16_t kept = std::min<uint16_t>(claims.count, CLAIMS_KEPT);
    for (uint16_t i = 0; i < kept; i++) {
        std::string name = interface_name(claims.ifindex[i]);
        names.push_back(name.empty() ? json(nullptr) : json(name));
    }
    return names;
}

json scan_json_of(const SetupTarget *target, const char *type, int code,
                  const qd_setup_arrival *from)
{
    json object = target_json(target);
    if (target->kind == TARGET_NETWORK && from) {
        std::string name = interface_name(from->ifindex);
        object["interface"] = name.empty() ? json(nullptr) : json(name);
        char address[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &from->sender, address, sizeof address))
            object["address"] = address;
    }
    object["type"] = type;
    // A device that answered the scan with an error code is still there.
    if (code != 0)
        object["code"] = code;
    return object;
}

namespace {

// Appends text to line as a JSON string, as dump() writes it: bytes of
// printable ASCII other than '"' and '\\' stand as they are, which is how
// nearly every name and address looks; anything else goes through the
// library, which escapes it and replaces what is not UTF-8.
void append_json_string(std::string &line, const char *text)
{
    const char *c = text;
    while (*c >= 0x20 && *c < 0x7f && *c != '"' && *c != '\\')
        c++;
    if (*c) {
        line += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
        return;
    }
    line += '"';
    line.append(text, size_t(c - text));
    line += '"';
}

} // namespace

void append_scan_line(std::string *out, const SetupTarget *target,
                      const char *type, int code, const qd_setup_arrival *from)
{
    if (target->kind != TARGET_NETWORK || !from || target->claims.count > 1) {
        json object = scan_json_of(target, type, code, from);
        if (target->kind == TARGET_NETWORK && target->claims.count > 1)
            mark_conflict(object, target);
        out->append(object.dump(-1, ' ', false, json::error_handler_t::replace));
        *out += '\n';
        return;
    }
    std::string &line = *out;
    char mac[18];
    mac_chars(target->mac, mac);
    line.append("{\"target\":\"");
    line.append(mac);
    line.append("\",\"kind\":\"network\",\"mac\":\"");
    line.append(mac);
    line.append("\",\"interface\":");
    char name[IF_NAMESIZE];
    const char *found = from->ifindex
                            ? qd_setup_proto_netif_name(from->ifindex, name)
                            : nullptr;
    if (found && *found)
        append_json_string(line, found);
    else
        line.append("null");
    char address[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &from->sender, address, sizeof address)) {
        line.append(",\"address\":\"");
        line.append(address);
        line += '"';
    }
    line.append(",\"type\":");
    append_json_string(line, type);
    if (code != 0) {
        line.append(",\"code\":");
        line.append(std::to_string(code));
    }
    line.append("}\n");
}

void mark_conflict(json &object, const SetupTarget *target)
{
    // No card is the device's: every one that claimed it, and none picked
    // (nor the address of whoever answered first).
    object["interface"] = nullptr;
    object.erase("address");
    object["interfaces"] = claims_json(target->claims);
    object["conflict"] = true;
}

json error_json(const char *word, const std::string &message)
{
    return json{{"ok", false}, {"error", word}, {"message", message}};
}

json usage_json(const std::string &message)
{
    return error_json("usage", message);
}

int report_usage_error(bool json, const std::string &message)
{
    fprintf(stderr, "%s\n", printable_text(message).c_str());
    if (json)
        print_json_line(stdout, usage_json(message));
    return SETUP_STATUS_USAGE;
}

bool print_json_line(FILE *to, const json &object)
{
    std::string line =
        object.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    return fwrite(line.data(), 1, line.size(), to) == line.size() &&
           fflush(to) == 0;
}

json mismatches_json(const std::vector<param_difference> &found)
{
    json list = json::array();
    for (const param_difference &d : found) {
        json item = {{"field", d.param->option}};
        if (!d.param->secret) {
            item["sent"] = d.sent;
            item["reported"] = d.reported_set ? json(d.reported) : json(nullptr);
        }
        list.push_back(item);
    }
    return list;
}
