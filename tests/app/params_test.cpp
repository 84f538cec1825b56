// The verify rule's pieces on their own: when two spellings are one
// address, and which values count.  (tests/e2e/verify_test.py runs the
// rule through the single command, a batch and the Ansible module.)
#include "core/params.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(SameAddress, FourDecimalNumbersOrTheSameText)
{
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"10.1.0.9", "10.1.0.9", true},
        {"10.1.0.9", "010.001.000.009", true},     // padded, not octal
        {"10.1.0.9", "10.1.0.09", true},
        {"10.1.0.9", "10.1.0.8", false},
        {"0.0.0.0", "000.000.000.000", true},
        {"10.1.0.9", "0010.1.0.9", false},         // four digits: text
        {"10.1.0.9", "10.1.0.9 ", false},          // text after it
        {"10.1.0.9", "10.1.9", false},             // three numbers
        {"10.1.0.9", "10.1.0.9.1", false},
        {"256.1.0.9", "256.1.0.9", true},          // no address: same text
        {"256.1.0.9", "0.1.0.9", false},
        {"", "", true},
        {"10.1.0.9", "", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(same_address(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(same_address(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

using Values = std::map<std::string, std::string>;

// The fields (option names) that differ between what was sent and what
// is reported, joined: "ipacp,ip".
std::string differing(const Values &sent, const Values &reported)
{
    auto get = [](const Values &values) {
        return [&values](const char *key) -> const char * {
            auto it = values.find(key);
            return it == values.end() ? nullptr : it->second.c_str();
        };
    };
    std::string names;
    for (const param_difference &d : param_differences(get(sent), get(reported))) {
        if (!names.empty())
            names += ',';
        names += d.param->option;
        EXPECT_EQ(d.sent, sent.at(d.param->key));
        EXPECT_EQ(d.reported_set, reported.count(d.param->key) != 0);
    }
    return names;
}

TEST(ParamDifferences, WhichValuesCount)
{
    const Values device = {{"ipacp", "none"}, {"ip", "10.1.0.5"},
                           {"nm", "255.255.0.0"}, {"gw", "10.1.0.254"},
                           {"su", "super"}, {"supw", "x"}};
    const struct {
        const char *name;
        Values sent;
        Values reported;
        const char *differing;
    } cases[] = {
        {"credentials and passwords are not compared",
         {{"su", "other"}, {"supw", "y"}, {"supwnew", "z"}}, device, ""},
        {"an empty value is not compared", {{"ip", ""}, {"ipacp", ""}}, device, ""},
        {"bootp sent: the addresses do not count",
         {{"gw", "10.1.0.1"}, {"ip", "10.1.0.9"}, {"ipacp", "bootp"}},
         {{"ipacp", "dhcp"}, {"ip", "10.1.0.5"}, {"gw", "10.1.0.254"}},
         "ipacp"},
        {"no mode sent: the addresses count whatever the device's mode",
         {{"ip", "10.1.0.9"}}, {{"ipacp", "bootp"}, {"ip", "10.1.0.5"}}, "ip"},
        {"no mode sent, the device on bootp at the address sent",
         {{"ip", "10.1.0.9"}}, {{"ipacp", "bootp"}, {"ip", "10.1.0.9"}}, ""},
        {"an empty mode sent is no mode sent",
         {{"ipacp", ""}, {"ip", "10.1.0.9"}}, {{"ipacp", "dhcp"}}, "ip"},
        {"the mode sent decides over the reported one",
         {{"ipacp", "none"}, {"ip", "10.1.0.9"}},
         {{"ipacp", "dhcp"}, {"ip", "10.1.0.5"}}, "ipacp,ip"},
        {"a mode word is text: DHCP is not dhcp",
         {{"ipacp", "DHCP"}, {"ip", "10.1.0.9"}}, device, "ipacp,ip"},
        {"nothing reported differs", {{"nm", "255.255.0.0"}}, {}, "netmask"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(differing(c.sent, c.reported), c.differing) << c.name;
}

} // namespace
