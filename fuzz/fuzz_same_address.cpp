// The verify rule's address comparison of what a device reports: two
// texts split at the first NUL.  The comparison is symmetric; for two
// texts that inet_pton reads it agrees with inet_pton; and an address
// agrees with itself written with its numbers padded to three digits.
#include "core/params.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64)
        return 0;
    std::string both(reinterpret_cast<const char *>(data), size);
    size_t nul = both.find('\0');
    std::string a = both.substr(0, nul);
    std::string b = nul == std::string::npos ? a : both.substr(nul + 1);
    b = b.substr(0, b.find('\0'));
    bool same = same_address(a.c_str(), b.c_str());
    if (same != same_address(b.c_str(), a.c_str()))
        abort();
    struct in_addr x, y;
    if (inet_pton(AF_INET, a.c_str(), &x) == 1) {
        if (inet_pton(AF_INET, b.c_str(), &y) == 1 && same != (x.s_addr == y.s_addr))
            abort();
        const uint8_t *n = reinterpret_cast<const uint8_t *>(&x.s_addr);
        char padded[16];
        snprintf(padded, sizeof padded, "%03u.%03u.%03u.%03u", n[0], n[1], n[2],
                 n[3]);
        if (!same_address(a.c_str(), padded))
            abort();
    }
    return 0;
}
