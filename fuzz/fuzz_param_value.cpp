// The value check of the parameter rows: the first byte picks a row, the
// rest is the value.  A value taken holds no line break or NUL and goes
// into a request the codec encodes; an address or mask taken is the text
// inet_ntop writes for it (nothing around it, no leading zeros), a mask's
// ones come first, a mode is one of its words.  A value refused says why
// with a message that names the row and never shows a secret.
#include "core/params.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qd_setup_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 128)
        return 0;
    const request_param &p = k_request_params[data[0] % k_param_count];
    std::string value(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string why;
    bool taken = check_param_value(p, value, &why);
    if (taken != (param_value_problem(p, value) == nullptr))
        abort();
    if (!taken) {
        if (why.compare(0, strlen(p.option), p.option) != 0)
            abort();
        if (p.secret && !value.empty() && why.find(value) != std::string::npos)
            abort();
        return 0;
    }
    if (!why.empty() || value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        abort();
    if (!value.empty() && (p.check == PARAM_ADDRESS || p.check == PARAM_NETMASK)) {
        in_addr address;
        char again[INET_ADDRSTRLEN];
        if (inet_pton(AF_INET, value.c_str(), &address) != 1 ||
            !inet_ntop(AF_INET, &address, again, sizeof again) || value != again)
            abort();
        uint32_t zeros = ~ntohl(address.s_addr);
        if (p.check == PARAM_NETMASK && (zeros & (zeros + 1)) != 0)
            abort();
    }
    if (!value.empty() && p.check == PARAM_MODE && !mode_is_known(value.c_str()))
        abort();
    SetupMessage *req = qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0);
    if (!req)
        return 0;
    uint8_t buffer[QD_SETUP_DATAGRAM_MAX];
    if (qd_setup_proto_req_set(req, p.key, value.c_str()) != 0 ||
        qd_setup_proto_encode(req, buffer) < 0)
        abort();
    qd_setup_proto_req_free(req);
    return 0;
}
