// Reads arbitrary bytes as an ARP packet off the wire: a claim is only
// ever made by a packet long enough, and names the bytes it came from.
#include "qd_addr_probe.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct in_addr address;
    uint8_t sender[6];
    if (qd_addr_probe_claim(data, size, &address, sender) == 1) {
        if (size < 28 || memcmp(sender, data + 8, 6) != 0 ||
            memcmp(&address.s_addr, data + 14, 4) != 0 || address.s_addr == 0)
            __builtin_trap();
    }
    return 0;
}
