// The --mac parser: any text is either refused (nothing written) or gives
// six bytes that, written back as "%x:%x:%x:%x:%x:%x", parse to the same
// six bytes.
#include "core/target.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    uint8_t mac[6];
    memset(mac, 0xa5, sizeof mac);
    if (parse_mac_text(text.c_str(), mac) != 0) {
        for (uint8_t b : mac)
            if (b != 0xa5)
                abort();
        return 0;
    }
    char again[32];
    snprintf(again, sizeof again, "%x:%x:%x:%x:%x:%x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    uint8_t back[6];
    if (parse_mac_text(again, back) != 0 || memcmp(mac, back, 6) != 0)
        abort();
    return 0;
}
