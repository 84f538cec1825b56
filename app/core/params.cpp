// params.cpp - the rows of the request parameters (params.h).
#include "core/params.h"
#include "core/i18n.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>

#include "core/target.h"

// Holds the table of request parameters and the functions that look up, check and describe its
// rows. Lookups scan the table in order and hand out references or pointers into it, so rows can
// be compared by address and live as long as the program. A value goes through
// param_value_problem, which rejects line breaks and NUL bytes and then applies the test the row's
// check field picks; check_param_value turns the result into a message that hides secrets. The
// address and mode helpers also serve the comparison of sent with reported values.
const request_param k_request_params[k_param_count] = {
    // key, option, arg, help, form, prompt, check, role,
    // address, secret, setup, verified, confirm
    {"su", "login", "NAME", N_("super user login"), N_("Super user login"), nullptr,
     PARAM_TEXT, PARAM_LOGIN, false, false, false, false, false},
    {"supw", "pw", "PASSWORD",
     N_("super user password (visible to other users: see --pw-file)"),
     N_("Super user password"), N_("Password"), PARAM_TEXT, PARAM_PASSWORD,
     false, true, false, false, false},
    {"supwnew", "pw-new", "PASSWORD",
     N_("new super user password (makes it a setup)"), N_("New super user password"),
     N_("New password"), PARAM_TEXT, PARAM_NEW_PASSWORD,
     false, true, true, false, true},
    {"ipacp", "ipacp", "MODE",
     N_("IP auto configuration: none, dhcp or bootp (setup)"),
     N_("IP auto configuration"), nullptr, PARAM_MODE, PARAM_VALUE,
     false, false, true, true, false},
    {"ip", "ip", "ADDRESS", N_("IP address (setup)"), N_("IP address"), nullptr,
     PARAM_ADDRESS, PARAM_VALUE, true, false, true, true, false},
    {"nm", "netmask", "MASK", N_("subnet mask (setup)"), N_("Subnet mask"), nullptr,
     PARAM_NETMASK, PARAM_VALUE, true, false, true, true, false},
    {"gw", "gateway", "ADDRESS", N_("default gateway (setup)"), N_("Gateway"), nullptr,
     PARAM_ADDRESS, PARAM_VALUE, true, false, true, true, false},
};

namespace {

// Every role but PARAM_VALUE has exactly one row (params_test checks).
const request_param &param_of_role(param_role role)
{
    for (const request_param &p : k_request_params)
        if (p.role == role)
            return p;
    // Reached only when the table has no row of that role, a mistake in the table and not in the
    // input, so there is no error to return.
    abort();
}

} // namespace

const request_param &param_login(void)
{
    // The static reference is bound on the first call, so the table is searched once and later
    // calls return the same row.
    static const request_param &row = param_of_role(PARAM_LOGIN);
    return row;
}

const request_param &param_password(void)
{
    static const request_param &row = param_of_role(PARAM_PASSWORD);
    return row;
}

const request_param &param_new_password(void)
{
    static const request_param &row = param_of_role(PARAM_NEW_PASSWORD);
    return row;
}

const request_param &param_mode(void)
{
    // The mode row is found by its check because its role is PARAM_VALUE, which it shares with the
    // address rows.
    for (const request_param &p : k_request_params)
        if (p.check == PARAM_MODE)
            return p;
    abort();
}

// "none" must stay first: mode_is_automatic takes index 0 as the one mode that is not automatic.
const char *const k_mode_words[3] = {"none", "dhcp", "bootp"};

bool mode_is_known(const char *mode)
{
    for (const char *word : k_mode_words)
        if (strcmp(mode, word) == 0)
            return true;
    return false;
}

bool mode_is_automatic(const char *mode)
{
    // The test for a known word comes first so that an unknown or empty mode counts as not
    // automatic, rather than as anything other than "none".
    return mode_is_known(mode) && strcmp(mode, k_mode_words[0]) != 0;
}

const request_param *param_of_key(const char *key)
{
    for (const request_param &p : k_request_params)
        if (strcmp(p.key, key) == 0)
            return &p;
    return nullptr;
}

const request_param *param_of_option(const char *option)
{
    for (const request_param &p : k_request_params)
        if (strcmp(p.option, option) == 0)
            return &p;
    return nullptr;
}

std::string not_in_effect_text(const char *mode,
                               const std::vector<const request_param *> &fields,
                               bool with_dash)
{
    const std::string dash = with_dash ? "--" : "";
    std::string names;
    for (size_t i = 0; i < fields.size(); i++) {
        // The last name is joined with "and", those before it with commas: "ip, netmask and
        // gateway", or "ip and netmask" for two.
        if (i > 0)
            names += i + 1 == fields.size() ? " and " : ", ";
        names += dash + fields[i]->option;
    }
    std::string upper = mode;
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char.
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const std::string ipacp = dash + param_mode().option;
    return "The device's address mode is " + std::string(mode) + ": it would keep " +
           names + " but not use " + (fields.size() == 1 ? "it" : "them") +
           ".  Nothing was sent.  Add " + ipacp + " none to use " +
           (fields.size() == 1 ? "it" : "them") + ", or " + ipacp + " " + mode +
           " to keep " + upper + " and only store " +
           (fields.size() == 1 ? "it" : "them") + ".";
}

std::string param_column_list(void)
{
    // The target's two columns come first: every row has one of them.
    std::string list = std::string(TARGET_MAC_NAME) + ", " + TARGET_USB_NAME;
    for (const request_param &p : k_request_params)
        list += std::string(", ") + p.option;
    return list;
}

namespace {

// Four decimal numbers 0 to 255, one to three digits each, between
// dots, and nothing else.
bool read_address(const char *text, uint8_t out[4])
{
    for (int i = 0; i < 4; i++) {
        if (i > 0 && *text++ != '.')
            return false;
        int digits = 0;
        unsigned value = 0;
        // Stopping at three digits keeps value at 999 at most, so it cannot overflow. A fourth
        // digit is left in the text and fails the following test for a dot or the end.
        while (*text >= '0' && *text <= '9' && digits < 3) {
            value = value * 10 + unsigned(*text++ - '0');
            digits++;
        }
        if (digits == 0 || value > 255)
            return false;
        out[i] = static_cast<uint8_t>(value);
    }
    return *text == '\0';
}

} // namespace

bool same_address(const char *a, const char *b)
{
    uint8_t x[4], y[4];
    if (read_address(a, x) && read_address(b, y))
        return memcmp(x, y, 4) == 0;
    return strcmp(a, b) == 0;
}

bool value_is_one_line(const std::string &value)
{
    // The length 3 is given because the constructor without it would stop at the NUL and leave
    // that byte out of the search set.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool ipv4_text_valid(const char *text)
{
    in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

bool netmask_text_valid(const char *text)
{
    in_addr address;
    if (inet_pton(AF_INET, text, &address) != 1)
        return false;
    // the zeros after the ones, plus one, are a power of two
    uint32_t zeros = ~ntohl(address.s_addr);
    return (zeros & (zeros + 1)) == 0;
}

const char *param_value_problem(const request_param &p, const std::string &value)
{
    // Tested before value_is_one_line, which refuses a NUL too but would have it reported as a
    // line break. The checks below read c_str() and would see only the text before a NUL.
    if (value.find('\0') != std::string::npos)
        return "holds a NUL byte";
    if (!value_is_one_line(value))
        return "holds a line break";
    // Must come before the switch, whose mode and address checks would refuse an empty text.
    if (value.empty())
        return nullptr;
    switch (p.check) {
    case PARAM_MODE:
        return mode_is_known(value.c_str()) ? nullptr
                                            : "is not none, dhcp or bootp";
    case PARAM_NETMASK:
        return netmask_text_valid(value.c_str())
                   ? nullptr
                   : "is not a subnet mask (an IPv4 address whose ones come"
                     " first, such as 255.255.255.0)";
    case PARAM_ADDRESS:
        return ipv4_text_valid(value.c_str())
                   ? nullptr
                   : "is not an IPv4 address (four numbers 0 to 255, such as"
                     " 10.1.0.9)";
    case PARAM_TEXT:
        break;
    }
    return nullptr;
}

bool check_param_value(const request_param &p, const std::string &value,
                       std::string *why)
{
    const char *problem = param_value_problem(p, value);
    if (!problem)
        return true;
    // The value is quoted only when it is neither secret nor broken over lines, so the message
    // itself stays on one line. *why is written on failure only.
    bool shown = !p.secret && value_is_one_line(value);
    *why = std::string(p.option) + (shown ? " \"" + value + "\" " : " ") + problem;
    return false;
}

const char *param_check_name(param_check check)
{
    switch (check) {
    case PARAM_MODE: return "mode";
    case PARAM_ADDRESS: return "address";
    case PARAM_NETMASK: return "netmask";
    case PARAM_TEXT: break;
    }
    return "text";
}
