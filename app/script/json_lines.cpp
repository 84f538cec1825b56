// json_lines.cpp - JSON Lines objects, --verify's among them (see
// script.h).

#include "core/status.h"
#include "script/script.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/i18n.h"
#include "core/netpath.h"
#include "core/params.h"

using json = qd_json;

namespace {

json value_or_null(const SetupMessage *rsp, const char *key)
{
    const char *value = qd_setup_proto_rsp_get(rsp, key);
    return value ? json(value) : json(nullptr);
}

// The length of text's start that a JSON string holds as it is: bytes of
// printable ASCII other than '"' and '\\', which is how nearly every name
// and address looks.
size_t plain_length(const char *text)
{
    const char *c = text;
    while (*c >= 0x20 && *c < 0x7f && *c != '"' && *c != '\\')
        c++;
    return size_t(c - text);
}

// The two ways an object's fields are written, by the one list of them
// (target_fields, scan_fields): into an object, or straight onto the text
// of a line, which is how a scan writes tens of thousands of lines on a
// /16.  Both give the same bytes once the object is dumped.
struct object_sink {
    json &object;

    void text(const char *key, const char *value) { object[key] = value; }
    void word(const char *key, const char *value) { object[key] = value; }
    void null(const char *key) { object[key] = nullptr; }
    void number(const char *key, int value) { object[key] = value; }
    void yes(const char *key) { object[key] = true; }
    void names(const char *key, const interface_claims &claims)
    {
        object[key] = claims_json(claims);
    }
};

// The keys are the program's own ASCII words: they need no escaping.
struct line_sink {
    std::string &line;
    bool first = true;

    void key(const char *key)
    {
        line += first ? "{\"" : ",\"";
        first = false;
        line += key;
        line += "\":";
    }
    // A plain value goes on with its key in one piece; anything else goes
    // through the library, which escapes it as dump() does and replaces
    // what is not UTF-8.
    template <size_t key_size>
    void text(const char (&key)[key_size], const char *value)
    {
        size_t length = plain_length(value);
        if (value[length]) {
            this->key(key);
            line += json(value).dump(-1, ' ', false, json::error_handler_t::replace);
            return;
        }
        piece(key, value, length);
    }
    // A value of the program's own making (a MAC, an address, a kind):
    // plain already.
    template <size_t key_size>
    void word(const char (&key)[key_size], const char *value)
    {
        piece(key, value, strlen(value));
    }
    // "key":"value" after the fields before, written in place at once.
    template <size_t key_size>
    void piece(const char (&key)[key_size], const char *value, size_t length)
    {
        const size_t key_length = key_size - 1;
        size_t start = line.size();
        line.resize(start + key_length + length + 6);
        char *at = &line[start];
        *at++ = first ? '{' : ',';
        *at++ = '"';
        memcpy(at, key, key_length);
        at += key_length;
        *at++ = '"';
        *at++ = ':';
        *at++ = '"';
        memcpy(at, value, length);
        at[length] = '"';
        first = false;
    }
    void null(const char *key)
    {
        this->key(key);
        line += "null";
    }
    void number(const char *key, int value)
    {
        this->key(key);
        line += std::to_string(value);
    }
    void yes(const char *key)
    {
        this->key(key);
        line += "true";
    }
    void names(const char *key, const interface_claims &claims)
    {
        this->key(key);
        line += claims_json(claims).dump(-1, ' ', false,
                                         json::error_handler_t::replace);
    }
    void end() { line += first ? "{}\n" : "}\n"; }
};

// "target", "kind" and "mac" or "device" (and the "mac" a USB unit's
// answer carried).
template <typename Sink>
void target_fields(Sink &sink, const SetupTarget *target)
{
    if (target->kind == TARGET_NETWORK) {
        char mac[18];
        mac_chars(target->mac, mac);
        sink.word("target", mac);
        sink.word("kind", "network");
        sink.word(TARGET_MAC_NAME, mac);
    } else {
        const char *path = target->path ? target->path : "";
        sink.text("target", ("USB: " + std::string(path)).c_str());
        sink.word("kind", "usb");
        sink.text(TARGET_USB_NAME, path);
        if (target->usb_mac_known) {
            char mac[18];
            mac_chars(target->usb_mac, mac);
            sink.word("mac", mac);
        }
    }
}

// A scan line's fields after the target's.  A MAC that answered on more
// than one interface has no card of its own: "interface" null, every one
// that claimed it, and none picked (nor the address of whoever answered
// first).
template <typename Sink>
void scan_fields(Sink &sink, const SetupTarget *target, const char *type,
                 int code, const qd_setup_arrival *from)
{
    bool network = target->kind == TARGET_NETWORK;
    bool conflict =
        network && locate_found(&target->claims) == LOCATE_CONFLICT;
    if (network && from) {
        char name[IF_NAMESIZE];
        const char *found = !conflict && from->ifindex
                                ? qd_setup_proto_netif_name(from->ifindex, name)
                                : nullptr;
        if (found && *found)
            sink.text("interface", found);
        else
            sink.null("interface");
        char address[INET_ADDRSTRLEN];
        if (!conflict && inet_ntop(AF_INET, &from->sender, address, sizeof address))
            sink.word("address", address);
    }
    sink.text("type", type);
    // A device that answered the scan with an error code is still there.
    if (code != 0)
        sink.number("code", code);
    if (conflict) {
        sink.names("interfaces", target->claims);
        sink.yes("conflict");
    } else if (network && from &&
               qd_setup_proto_heard(target->mac, nullptr, 0, nullptr) >= 2) {
        // More than one station answered in its name on one card: no
        // password goes to it (the warning on standard error names them).
        sink.yes("source_conflict");
    }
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
    // A scan line has up to eight keys: room for them at once, not in
    // four steps (a /16 makes tens of thousands of these).
    object.get_ptr<json::object_t *>()->reserve(8);
    object_sink sink{object};
    target_fields(sink, target);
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
    } else if (locate_found(&outcome.claims) == LOCATE_CONFLICT) {
        object["error"] = CONFLICT_WORD;
        object["message"] = outcome.message ? outcome.message : "";
        object["interfaces"] = claims_json(outcome.claims);
    } else {
        const char *word = setup_status_word(outcome.status);
        object["error"] = word ? word : setup_status_word(SETUP_STATUS_INTERNAL);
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
                 const std::vector<param_difference> &found,
                 const std::vector<param_difference> &unused)
{
    json o;
    if (status == SETUP_STATUS_OK) {
        o = outcome_json(target, "setup", check);
        o["verified"] = unused.empty();
        if (!unused.empty()) {
            o["not_in_effect"] = mismatches_json(unused);
            o["message"] = stored_text(unused, qd_setup_proto_rsp_get(check.rsp, "ipacp"));
        }
    } else if (status == SETUP_STATUS_MISMATCH) {
        o = outcome_json(target, "setup",
                         check.status == SETUP_STATUS_OK ? check : setup);
        o["ok"] = false;
        o["error"] = setup_status_word(SETUP_STATUS_MISMATCH);
        o["message"] = k_mismatch_text;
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

json not_in_effect_json(const SetupTarget *target, const request_outcome &query,
                        const std::vector<const request_param *> &fields,
                        const std::string &message)
{
    json object = outcome_json(target, "setup", query);
    object["ok"] = false;
    object["error"] = setup_status_word(SETUP_STATUS_NOT_IN_EFFECT);
    object["message"] = message;
    json names = json::array();
    for (const request_param *p : fields)
        names.push_back(p->option);
    object["fields"] = names;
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
    object_sink sink{object};
    scan_fields(sink, target, type, code, from);
    return object;
}

void append_scan_line(std::string *out, const SetupTarget *target,
                      const char *type, int code, const qd_setup_arrival *from)
{
    line_sink sink{*out};
    target_fields(sink, target);
    scan_fields(sink, target, type, code, from);
    sink.end();
}

json error_json(const char *word, const std::string &message)
{
    return json{{"ok", false}, {"error", word}, {"message", message}};
}

json usage_json(const std::string &message)
{
    return error_json(setup_status_word(SETUP_STATUS_USAGE), message);
}

int report_usage_error(bool json, const std::string &message, const std::string &shown)
{
    // A fixed text (marked N_ where it is given) in the user's language,
    // a built one as it was built beside it; the JSON keeps it as scripts
    // know it.
    fprintf(stderr, "%s\n",
            printable_text(shown.empty() ? std::string(_(message.c_str())) : shown).c_str());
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

std::vector<qd_json> describe_json(void)
{
    std::vector<qd_json> lines;
    for (const request_param &p : k_request_params) {
        qd_json row;
        row["key"] = p.key;
        row["option"] = std::string("--") + p.option;
        row["column"] = p.option;
        row["json"] = p.option;
        row["arg"] = p.arg;
        row["check"] = param_check_name(p.check);
        if (p.check == PARAM_MODE)
            row["words"] = std::vector<std::string>(std::begin(k_mode_words),
                                                    std::end(k_mode_words));
        static const char *const roles[] = {"value", "login", "password",
                                            "new_password"};
        row["role"] = roles[p.role];
        row["address"] = p.address;
        row["secret"] = p.secret;
        row["setup"] = p.setup;
        row["verified"] = p.verified;
        row["confirm"] = p.confirm;
        lines.push_back(row);
    }
    size_t count = 0;
    const setup_status_row *statuses = setup_status_rows(&count);
    for (size_t i = 0; i < count; i++) {
        qd_json row;
        row["status"] = statuses[i].number;
        row["error"] = statuses[i].word ? qd_json(statuses[i].word) : qd_json(nullptr);
        std::string help = statuses[i].help;
        for (size_t at; (at = help.find("\302\240")) != std::string::npos;)
            help.replace(at, 2, " ");
        row["help"] = help;
        lines.push_back(row);
    }
    return lines;
}
