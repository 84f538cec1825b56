// Reads arbitrary text as the kernel's neighbour table (/proc/net/arp):
// the reader answers -1, 0 or 1 and never reads past the text.
#include "qd_addr_probe.h"

#include <arpa/inet.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string table(reinterpret_cast<const char *>(data), size);
    struct in_addr address;
    inet_pton(AF_INET, "10.20.1.31", &address);
    uint8_t mac[6];
    int found = qd_addr_probe_neighbour(table.c_str(), address, "h1", mac);
    if (found < -1 || found > 1)
        __builtin_trap();
    return 0;
}
