// families.cpp - the device families' table and the factory password of
// a device (families.h).
#include <string.h>
#include <strings.h>

#include "core/families.h"

extern "C" {

// Turns a reported type name or a MAC's fourth byte into factory passwords by scanning one table,
// whose row order sets the order of the guesses.
const device_family device_families[] = {
    {"Kestrel", "FE:00:00:42:xx:xx", "tovu", 0x42},
    {"Kestrel II", "FE:00:00:47:xx:xx", "mink", 0x47},
    {"Merlin", "FE:00:00:43:xx:xx", "dobe", 0x43},
    {"Merlin eco", "FE:00:00:46:xx:xx", "mink", 0x46},
    {"KX-8", "FE:00:00:45:xx:xx", "7352kz", 0x45},
    {"kx-16", "FE:00:00:45:xx:xx", "4938wd", 0x45},
};

const size_t device_family_count = sizeof device_families / sizeof device_families[0];

const char factory_login[] = "super";

int factory_passwords(const char *type, const uint8_t mac[6],
                      const char **out, int max)
{
    int n = 0;
    // Compares the text, not the pointers, so rows sharing a password yield it once; when out is
    // full, further passwords are dropped and n stays at max.
    auto add = [&](const char *password) {
        for (int i = 0; i < n; i++)
            if (strcmp(out[i], password) == 0)
                return;
        if (n < max)
            out[n++] = password;
    };
    // A name match wins even if the MAC's byte belongs to another family; an unknown name falls
    // through to the MAC.
    if (type) {
        for (size_t i = 0; i < device_family_count; i++)
            if (strcasecmp(type, device_families[i].name) == 0) {
                add(device_families[i].password);
                return n;
            }
    }
    if (mac)
        for (size_t i = 0; i < device_family_count; i++)
            if (device_families[i].type_byte == mac[3])
                add(device_families[i].password);
    return n;
}

}  // extern "C"
