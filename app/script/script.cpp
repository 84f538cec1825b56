// script.cpp - JSON Lines objects, the --verify comparison and password
// files (see script.h).

#include "script/script.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "core/netpath.h"
#include "core/params.h"

using json = qd_json;

namespace {

// The longest password taken: a request with a longer one would not fit
// a datagram's parameter text, so it could never reach the device.
const size_t k_password_max = QD_SETUP_PAYLOAD_MAX;

json value_or_null(const SetupMessage *rsp, const char *key)
{
    const char *value = qd_setup_proto_rsp_get(rsp, key);
    return value ? json(value) : json(nullptr);
}

// The MAC address as "%02x:%02x:..." prints it, into text; without
// printf, whose parsing of its format took more time than the rest of a
// scan line.
void mac_chars(const uint8_t mac[6], char text[18])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 6; i++) {
        text[3 * i] = digits[mac[i] >> 4];
        text[3 * i + 1] = digits[mac[i] & 0x0f];
        text[3 * i + 2] = i < 5 ? ':' : '\0';
    }
}

std::string mac_text(const uint8_t mac[6])
{
    char text[18];
    mac_chars(mac, text);
    return text;
}

// ---- the terminal prompt ---------------------------------------------------

// The terminal whose echo is off, and its settings before, so that a
// signal during the prompt leaves the terminal as it was.
int g_tty_fd = -1;
struct termios g_tty_saved;

void restore_tty_and_die(int signal_number)
{
    if (g_tty_fd >= 0)
        tcsetattr(g_tty_fd, TCSADRAIN, &g_tty_saved);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Reads one line from fd without echo, after writing prompt to it.
bool prompt_line(int fd, const char *prompt, std::string *line)
{
    struct termios saved;
    if (tcgetattr(fd, &saved) != 0)
        return false;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;

    g_tty_fd = fd;
    g_tty_saved = saved;
    const int caught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
    struct sigaction restore, before[5];
    memset(&restore, 0, sizeof restore);
    restore.sa_handler = restore_tty_and_die;
    for (int i = 0; i < 5; i++)
        sigaction(caught[i], &restore, &before[i]);

    // Echo goes off before the prompt shows, so that nothing typed after
    // the prompt is echoed; nothing typed ahead is thrown away either.
    bool ok = tcsetattr(fd, TCSADRAIN, &quiet) == 0 &&
              write(fd, prompt, strlen(prompt)) >= 0;
    line->clear();
    bool ended = false;
    while (ok) {
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || c == '\n') {
            ended = got == 1;
            break;
        }
        line->push_back(c);
    }
    tcsetattr(fd, TCSADRAIN, &saved);
    g_tty_fd = -1;
    for (int i = 0; i < 5; i++)
        sigaction(caught[i], &before[i], nullptr);
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return ok && ended;
}

bool prompt_password(const char *prompt, bool confirm, std::string *password,
                     std::string *error)
{
    // Like ssh and sudo: ask on the terminal itself, so that the answer
    // never passes through a pipe or a redirected output.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    bool own = fd >= 0;
    if (!own)
        fd = STDIN_FILENO;
    bool ok = prompt_line(fd, (std::string(prompt) + ": ").c_str(), password);
    if (ok && confirm) {
        std::string again;
        ok = prompt_line(fd, (std::string("Retype ") + prompt + ": ").c_str(),
                         &again);
        if (ok && again != *password) {
            *error = "Passwords do not agree.";
            if (own)
                close(fd);
            return false;
        }
    }
    if (own)
        close(fd);
    if (!ok)
        *error = std::string("No password read for: ") + prompt;
    return ok;
}

// What first_line found.
enum class line_read { ok, empty, too_long, nul };

// The first line of stream, without its line feed (or CR LF), read a byte
// at a time and never more than k_password_max + 2 bytes of it: a file
// such as /dev/zero must not be read to the end of memory.  A NUL byte
// ends the reading too: the request text could not carry it, and cutting
// the password there would send another one than the file holds.
line_read first_line(FILE *stream, std::string *line)
{
    line->clear();
    // room for all of it at once: no reallocation leaves a partial copy
    // of the password behind in freed memory
    line->reserve(k_password_max + 2);
    int c = EOF;
    bool any = false;
    while ((c = getc(stream)) != EOF && c != '\n') {
        any = true;
        if (c == '\0')
            return line_read::nul;
        // one byte more than a password may have, and its CR
        if (line->size() > k_password_max)
            return line_read::too_long;
        line->push_back(static_cast<char>(c));
    }
    if (!any && c == EOF)
        return line_read::empty;
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return line->size() > k_password_max ? line_read::too_long
                                         : line_read::ok;
}

// The usage error text of a first_line result other than ok.
std::string line_error(line_read result, const std::string &where)
{
    switch (result) {
    case line_read::empty:
        return "No password " + where + ".";
    case line_read::nul:
        return "The password " + where + " holds a NUL byte.";
    case line_read::too_long:
    case line_read::ok:
        break;
    }
    return "The password " + where + " is longer than " +
           std::to_string(k_password_max) +
           " bytes: no request could carry it.";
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

json usage_json(const std::string &message)
{
    return json{{"ok", false}, {"error", "usage"}, {"message", message}};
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

std::vector<verify_difference> compare_sent(qd_hash *params,
                                            const SetupMessage *reported)
{
    std::vector<verify_difference> found;
    auto sent = [params](const char *key) {
        return static_cast<const char *>(qd_hash_get(params, key));
    };
    auto now = [reported](const char *key) {
        return qd_setup_proto_rsp_get(reported, key);
    };
    for (const param_difference &d : param_differences(sent, now))
        found.push_back({d.param->option, d.sent, d.reported, d.reported_set});
    return found;
}

json mismatches_json(const std::vector<verify_difference> &found)
{
    json list = json::array();
    for (const verify_difference &d : found) {
        json item = {{"field", d.field}};
        if (d.field != "pw-new") {
            item["sent"] = d.sent;
            item["reported"] = d.reported_set ? json(d.reported) : json(nullptr);
        }
        list.push_back(item);
    }
    return list;
}

bool read_password(const char *file, const char *prompt, bool confirm,
                   std::string *password, std::string *error)
{
    if (strcmp(file, "-") == 0) {
        if (isatty(STDIN_FILENO)) {
            if (!prompt_password(prompt, confirm, password, error))
                return false;
            line_read typed = password->find('\0') != std::string::npos
                                  ? line_read::nul
                              : password->size() > k_password_max
                                  ? line_read::too_long
                                  : line_read::ok;
            if (typed != line_read::ok) {
                *error = line_error(typed, "typed");
                return false;
            }
            return true;
        }
        line_read result = first_line(stdin, password);
        if (result != line_read::ok) {
            *error = line_error(result, "on standard input");
            return false;
        }
        return true;
    }
    FILE *stream = fopen(file, "re");
    if (!stream) {
        *error = std::string("Cannot read the password file ") + file + ": " +
                 strerror(errno);
        return false;
    }
    line_read result = first_line(stream, password);
    fclose(stream);
    if (result != line_read::ok)
        *error = line_error(result, std::string("in the file ") + file);
    return result == line_read::ok;
}
