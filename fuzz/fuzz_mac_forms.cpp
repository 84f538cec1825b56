// The MAC forms of scripts and files: any text is either refused (nothing
// written) or gives six bytes that each of the forms, written back, reads
// as the same six bytes.
#include "core/mac_forms.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    uint8_t mac[6];
    memset(mac, 0xa5, sizeof mac);
    if (!parse_mac_forms(text.c_str(), mac)) {
        for (uint8_t b : mac)
            if (b != 0xa5)
                abort();
        return 0;
    }
    const char *formats[] = {"%02x:%02x:%02x:%02x:%02x:%02x",
                             "%x-%x-%x-%x-%x-%x",
                             "%02X%02X%02X%02X%02X%02X",
                             "%02x%02x.%02x%02x.%02x%02x"};
    for (const char *format : formats) {
        char again[32];
        snprintf(again, sizeof again, format, mac[0], mac[1], mac[2], mac[3],
                 mac[4], mac[5]);
        uint8_t back[6];
        if (!parse_mac_forms(again, back) || memcmp(mac, back, 6) != 0)
            abort();
    }
    return 0;
}
