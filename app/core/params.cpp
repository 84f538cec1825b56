// params.cpp - the rows of the request parameters (params.h).
#include "core/params.h"

#include <stdint.h>
#include <stdlib.h>

const request_param k_request_params[7] = {
    // key, option, arg, help, form, check, address, secret, setup, verified
    {"su", "login", "NAME", "super user login", "Login",
     PARAM_TEXT, false, false, false, false},
    {"supw", "pw", "PASSWORD",
     "super user password (visible to other users: see --pw-file)",
     "Password", PARAM_TEXT, false, true, false, false},
    {"supwnew", "pw-new", "PASSWORD",
     "new super user password (makes it a setup)", "New password",
     PARAM_TEXT, false, true, true, false},
    {"ipacp", "ipacp", "MODE",
     "IP auto configuration: none, dhcp or bootp (setup)",
     "IP auto configuration", PARAM_MODE, false, false, true, true},
    {"ip", "ip", "ADDRESS", "IP address (setup)", "IP address",
     PARAM_ADDRESS, true, false, true, true},
    {"nm", "netmask", "MASK", "subnet mask (setup)", "Subnet mask",
     PARAM_NETMASK, true, false, true, true},
    {"gw", "gateway", "ADDRESS", "default gateway (setup)", "Gateway",
     PARAM_ADDRESS, true, false, true, true},
};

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

std::string param_column_list(void)
{
    // The target's two columns come first: every row has one of them.
    std::string list = "mac, device";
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
