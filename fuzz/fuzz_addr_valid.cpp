// Checks the MAC and IPv4 text validators on arbitrary text: they answer
// 0 or -1 only, and accept every text in the strict canonical form.
#include "qd_base.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdlib.h>

#include <string>

namespace {

// "xx:xx:xx:xx:xx:xx" with exactly two hex digits per group.
bool canonical_mac(const std::string &s)
{
    if (s.size() != 17)
        return false;
    for (size_t i = 0; i < s.size(); i++)
        if (i % 3 == 2 ? s[i] != ':'
                       : !isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256)
        return 0;
    qd_log_set_all_levels(0);
    std::string text(reinterpret_cast<const char *>(data), size);
    int mac = qd_mac_str_valid(text.c_str());
    int ipv4 = qd_ipv4_str_valid(text.c_str());
    if ((mac != 0 && mac != -1) || (ipv4 != 0 && ipv4 != -1))
        abort();
    struct in_addr address;
    // inet_pton takes only plain dotted quads without leading zeros.
    if (inet_pton(AF_INET, text.c_str(), &address) == 1 && ipv4 != 0)
        abort();
    if (canonical_mac(text) && mac != 0)
        abort();
    return 0;
}
