// parse_mac_forms: the MAC address texts that batch files, JSON rows,
// playbooks and the command line for scripts take - those the tool prints
// and those of device labels and switches - and nothing around them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/mac_forms.h"

namespace {

struct MacCase {
    const char *text;
    bool ok;
    uint8_t mac[6];
};

const MacCase k_cases[] = {
    // colons or hyphens, one or two digits, either case
    {"02:00:00:42:00:01", true, {0x02, 0x00, 0x00, 0x42, 0x00, 0x01}},
    {"0:11:22:33:44:FF", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0xff}},
    {"0-11-22-33-44-Ff", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0xff}},
    // twelve digits, as labels print them
    {"000a0b460001", true, {0x00, 0x0a, 0x0b, 0x46, 0x00, 0x01}},
    {"000A0B46FFEE", true, {0x00, 0x0a, 0x0b, 0x46, 0xff, 0xee}},
    // three dotted groups of four, as switches print them
    {"000A.0B46.0001", true, {0x00, 0x0a, 0x0b, 0x46, 0x00, 0x01}},
    {"ffff.ffff.fffe", true, {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
    // refused: a digit too few or too many, other groupings, other
    // characters, anything around the address
    {"000a0b46000", false, {}},
    {"000a0b4600011", false, {}},
    {"000a0b46000g", false, {}},
    {"000a.0b46.001", false, {}},
    {"000a.0b46.00011", false, {}},
    {"000a0.b46.0001", false, {}},
    {"000a.0b46.0001.", false, {}},
    {"000a..0b46.001", false, {}},
    {"000a:0b46:0001", false, {}},
    {"00.0a.0b.46.00.01", false, {}},
    {"0x0a0b460001", false, {}},
    {" 000a0b460001", false, {}},
    {"000a0b460001 ", false, {}},
    {"02:00:00:42:00:01junk", false, {}},
    {"02:00:00:42:00", false, {}},
    {"002:00:00:42:00:01", false, {}},
    {"+2:00:00:42:00:01", false, {}},
    {"02:00:00:42:00:01:07", false, {}},
    {"02:00.00:42:00:01", false, {}},
    // one separator all through
    {"02:00-00:42-00:01", false, {}},
    {"0:11-22:33-44:FF", false, {}},
    {"02-00-00-42-00:01", false, {}},
    {"02:00:00:42:00:01:99", false, {}},
    {"+2:0:0:42:0:1", false, {}},
    {"", false, {}},
};

TEST(MacForms, TableOfTexts)
{
    for (const MacCase &c : k_cases) {
        SCOPED_TRACE(c.text);
        uint8_t mac[6] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
        EXPECT_EQ(parse_mac_forms(c.text, mac), c.ok);
        if (c.ok) {
            EXPECT_EQ(0, memcmp(mac, c.mac, 6));
        } else {
            const uint8_t untouched[6] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
            EXPECT_EQ(0, memcmp(mac, untouched, 6));
        }
    }
}

// The text is read up to its end and not beyond: a copy without its
// terminating NUL's neighbours would show a read past it under ASan.
TEST(MacForms, ReadsOnlyTheText)
{
    uint8_t mac[6];
    EXPECT_FALSE(parse_mac_forms(nullptr, mac));
    for (const char *text : {"000a", "000a.0b46", "0", "."}) {
        std::string exact(text);
        EXPECT_FALSE(parse_mac_forms(exact.c_str(), mac)) << text;
    }
}

// The examples an error message gives are themselves accepted.
TEST(MacForms, TheExamplesOfTheMessageAreAccepted)
{
    std::string examples = MAC_FORMS_EXAMPLES;
    ASSERT_EQ(examples.rfind("such as ", 0), 0u);
    examples = examples.substr(8);
    size_t count = 0;
    for (size_t start = 0; start < examples.size();) {
        size_t end = examples.find_first_of(", ", start);
        std::string word = examples.substr(start, end - start);
        if (!word.empty() && word != "or") {
            uint8_t mac[6];
            EXPECT_TRUE(parse_mac_forms(word.c_str(), mac)) << word;
            count++;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    EXPECT_EQ(count, 4u);
}

} // namespace
