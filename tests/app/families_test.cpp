// The factory password of a device: by the type it reports, else by the
// family its MAC address names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/families.h"

namespace {

TEST(Families, FactoryPasswordsByTypeThenByMac)
{
    struct Case {
        const char *type;
        uint8_t fourth;
        std::vector<std::string> passwords;
    } cases[] = {
        {"Kestrel", 0x00, {"tovu"}},
        {"kestrel ii", 0x42, {"mink"}},     // the type wins over the MAC
        {"KX-16", 0x45, {"4938wd"}},
        {"KX-8/KX-16", 0x45, {"7352kz", "4938wd"}},   // both of the byte
        {nullptr, 0x43, {"dobe"}},
        {"Unknown", 0x46, {"mink"}},
        {"Unknown", 0x99, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(none)");
        uint8_t mac[6] = {0xfe, 0, 0, c.fourth, 1, 2};
        const char *out[4];
        int n = factory_passwords(c.type, mac, out, 4);
        std::vector<std::string> got(out, out + n);
        EXPECT_EQ(got, c.passwords);
    }
    const char *one[1];
    uint8_t kx[6] = {0xfe, 0, 0, 0x45, 0, 0};
    EXPECT_EQ(factory_passwords(nullptr, kx, one, 1), 1);
    EXPECT_STREQ(one[0], "7352kz");
}

TEST(Families, TableAsTheInformationWindowShowsIt)
{
    ASSERT_EQ(device_family_count, 6u);
    EXPECT_STREQ(device_families[0].name, "Kestrel");
    EXPECT_STREQ(device_families[5].name, "kx-16");
    EXPECT_STREQ(factory_login, "super");
    for (size_t i = 0; i < device_family_count; i++) {
        char byte[3];
        snprintf(byte, sizeof byte, "%02X", device_families[i].type_byte);
        EXPECT_EQ(std::string(device_families[i].range).substr(9, 2), byte);
    }
}

}  // namespace
