// The verify rule's pieces on their own: when two spellings are one
// address, which values count, and what a refused query after a setup
// means.  (tests/e2e/verify_test.py runs the rule through the single
// command, a batch and the Ansible module.)  And the rows' roles: the
// credentials the front ends name by role are the ones the protocol
// library sends to the device alone.
#include "core/params.h"
#include "core/status.h"
#include "core/verify_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

#include "qd_setup_proto.h"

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
// is reported, joined: "ipacp,ip"; an address the device's mode does not
// use is marked "(stored)" when reported as sent, else "(unused)".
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
        if (d.not_in_effect)
            names += d.stored ? "(stored)" : "(unused)";
        EXPECT_TRUE(d.param->address || !d.not_in_effect) << d.param->option;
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
        {"bootp sent: no address is in effect, whatever is reported",
         {{"gw", "10.1.0.1"}, {"ip", "10.1.0.9"}, {"ipacp", "bootp"}},
         {{"ipacp", "dhcp"}, {"ip", "10.1.0.5"}, {"gw", "10.1.0.254"}},
         "ipacp,ip(unused),gateway(unused)"},
        {"dhcp sent, the device keeps the address sent",
         {{"ip", "10.1.0.9"}, {"ipacp", "dhcp"}},
         {{"ipacp", "dhcp"}, {"ip", "10.1.0.9"}}, "ip(stored)"},
        {"no mode sent: an address that differs is a difference",
         {{"ip", "10.1.0.9"}}, {{"ipacp", "bootp"}, {"ip", "10.1.0.5"}}, "ip"},
        {"no mode sent, the device on bootp at the address sent: not in effect",
         {{"ip", "10.1.0.9"}, {"nm", "255.255.0.0"}},
         {{"ipacp", "bootp"}, {"ip", "10.1.0.9"}, {"nm", "255.255.0.0"}},
         "ip(stored),netmask(stored)"},
        {"no mode sent, the device on none at the address sent: verified",
         {{"ip", "10.1.0.5"}}, device, ""},
        {"no mode sent, none reported: nothing says the address is unused",
         {{"ip", "10.1.0.9"}}, {{"ip", "10.1.0.9"}}, ""},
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

std::string joined(const std::vector<param_difference> &found)
{
    std::string names;
    for (const param_difference &d : found)
        names += (names.empty() ? "" : ",") + std::string(d.param->option);
    return names;
}

TEST(VerifyAfterSetup, ARefusedNewPasswordIsAMismatch)
{
    const Values device = {{"ipacp", "none"}, {"ip", "10.1.0.5"}};
    const struct {
        const char *name;
        Values sent;
        verify_answer answer;
        bool compared;
        const char *password;   // the verify query's
        const char *differing;
    } cases[] = {
        {"answered: the values compared, the new password asked with",
         {{"supw", "old"}, {"supwnew", "new"}, {"ip", "10.1.0.9"}},
         VERIFY_ANSWERED, true, "new", "ip"},
        {"answered without a new password: the old one asked with",
         {{"supw", "old"}, {"ip", "10.1.0.5"}}, VERIFY_ANSWERED, true, "old", ""},
        {"refused after a new password: it did not take",
         {{"supw", "old"}, {"supwnew", "new"}, {"ip", "10.1.0.9"}},
         VERIFY_REFUSED, true, "new", "pw-new"},
        {"refused without a new password: the query's own failure",
         {{"supw", "old"}, {"ip", "10.1.0.9"}}, VERIFY_REFUSED, false, "old", ""},
        {"an empty new password is none",
         {{"supw", "old"}, {"supwnew", ""}}, VERIFY_REFUSED, false, "old", ""},
        {"no answer tells nothing, new password or not",
         {{"supw", "old"}, {"supwnew", "new"}}, VERIFY_FAILED, false, "new", ""},
        {"no password at all", {{"ip", "10.1.0.5"}}, VERIFY_ANSWERED, true,
         nullptr, ""},
    };
    auto get = [](const Values &values) {
        return [&values](const char *key) -> const char * {
            auto it = values.find(key);
            return it == values.end() ? nullptr : it->second.c_str();
        };
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<param_difference> found = {{&param_login(), "x", false, ""}};
        EXPECT_EQ(verify_after_setup(get(c.sent), c.answer, get(device), &found),
                  c.compared);
        EXPECT_EQ(joined(found), c.differing);
        const char *password = password_after_setup(get(c.sent));
        EXPECT_EQ(password ? std::string(password) : "(none)",
                  c.password ? std::string(c.password) : "(none)");
        for (const param_difference &d : found) {
            if (d.param->secret) {
                EXPECT_EQ(d.sent, "");          // never the password itself
                EXPECT_EQ(d.reported, "");
            }
        }
    }
}

// After a setup to a device on dhcp: the addresses it keeps are neither
// verified nor mismatches, but told apart; a value that differs still is
// a mismatch.
TEST(VerifyAfterSetup, AddressesNotInEffectAreToldApart)
{
    const Values device = {{"ipacp", "dhcp"}, {"ip", "10.1.0.9"}, {"gw", "10.1.0.1"}};
    auto get = [](const Values &values) {
        return [&values](const char *key) -> const char * {
            auto it = values.find(key);
            return it == values.end() ? nullptr : it->second.c_str();
        };
    };
    const Values sent = {{"ipacp", "dhcp"}, {"ip", "10.1.0.9"}, {"nm", "255.0.0.0"}};
    std::vector<param_difference> found, unused;
    EXPECT_TRUE(verify_after_setup(get(sent), VERIFY_ANSWERED, get(device), &found, &unused));
    EXPECT_EQ(joined(found), "");
    EXPECT_EQ(joined(unused), "ip,netmask");
    const Values without_mode = {{"ip", "10.1.0.9"}, {"gw", "10.1.0.2"}};
    EXPECT_TRUE(verify_after_setup(get(without_mode), VERIFY_ANSWERED, get(device), &found,
                                   &unused));
    EXPECT_EQ(joined(found), "gateway");
    EXPECT_EQ(joined(unused), "ip");
    // Without the second list the kept addresses are simply not verified.
    EXPECT_TRUE(verify_after_setup(get(without_mode), VERIFY_ANSWERED, get(device), &found));
    EXPECT_EQ(joined(found), "gateway");
}

// The refusal before a setup: addresses sent without a mode to a device
// that reports a mode taking its address from a server.
TEST(AddressesWithoutMode, OnlyWithoutAModeToADeviceOnAServer)
{
    const struct {
        const char *name;
        Values sent;
        Values reported;
        const char *fields;
    } cases[] = {
        {"ip and gateway to a device on dhcp",
         {{"ip", "10.1.0.9"}, {"gw", "10.1.0.1"}, {"supwnew", "n"}},
         {{"ipacp", "dhcp"}}, "ip,gateway"},
        {"a netmask alone to a device on bootp", {{"nm", "255.0.0.0"}},
         {{"ipacp", "bootp"}}, "netmask"},
        {"the mode sent says what is meant", {{"ip", "10.1.0.9"}, {"ipacp", "dhcp"}},
         {{"ipacp", "dhcp"}}, ""},
        {"an empty mode is no mode", {{"ip", "10.1.0.9"}, {"ipacp", ""}},
         {{"ipacp", "dhcp"}}, "ip"},
        {"a device on none uses them", {{"ip", "10.1.0.9"}}, {{"ipacp", "none"}}, ""},
        {"a device that reports no mode", {{"ip", "10.1.0.9"}}, {}, ""},
        {"an empty address is none", {{"ip", ""}}, {{"ipacp", "dhcp"}}, ""},
        {"a password alone", {{"supwnew", "n"}}, {{"ipacp", "dhcp"}}, ""},
    };
    auto get = [](const Values &values) {
        return [&values](const char *key) -> const char * {
            auto it = values.find(key);
            return it == values.end() ? nullptr : it->second.c_str();
        };
    };
    for (const auto &c : cases) {
        std::string names;
        for (const request_param *p : addresses_without_mode(get(c.sent), get(c.reported)))
            names += (names.empty() ? "" : ",") + std::string(p->option);
        EXPECT_EQ(names, c.fields) << c.name;
    }
    const std::vector<const request_param *> fields = {param_of_key("ip"),
                                                       param_of_key("gw")};
    EXPECT_EQ(not_in_effect_text("dhcp", fields, true),
              "The device's address mode is dhcp: it would keep --ip and --gateway"
              " but not use them.  Nothing was sent.  Add --ipacp none to use them,"
              " or --ipacp dhcp to keep DHCP and only store them.");
    EXPECT_EQ(not_in_effect_text("bootp", {param_of_key("ip")}, false),
              "The device's address mode is bootp: it would keep ip but not use it."
              "  Nothing was sent.  Add ipacp none to use it, or ipacp bootp to keep"
              " BOOTP and only store it.");
}

TEST(ModeWords, KnownAndAutomatic)
{
    const struct {
        const char *mode;
        bool known, automatic;
    } cases[] = {
        {"none", true, false}, {"dhcp", true, true}, {"bootp", true, true},
        {"DHCP", false, false},        // a word is text, as a device reads it
        {"", false, false}, {"dhcp ", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mode_is_known(c.mode), c.known) << c.mode;
        EXPECT_EQ(mode_is_automatic(c.mode), c.automatic) << c.mode;
    }
}

TEST(ParamRoles, TheCredentialsAreTheLibrarysList)
{
    // Each role is one row, and the rows with a role are the keys the
    // protocol library treats as credentials, in the same order.
    const param_role roles[] = {PARAM_LOGIN, PARAM_PASSWORD, PARAM_NEW_PASSWORD};
    const request_param *by_role[] = {&param_login(), &param_password(),
                                      &param_new_password()};
    std::vector<std::string> with_role;
    for (const request_param &p : k_request_params)
        if (p.role != PARAM_VALUE)
            with_role.push_back(p.key);
    std::vector<std::string> library(std::begin(qd_setup_proto_credential_keys),
                                     std::end(qd_setup_proto_credential_keys));
    EXPECT_EQ(with_role, library);
    for (size_t i = 0; i < std::size(roles); i++) {
        EXPECT_EQ(by_role[i]->role, roles[i]);
        EXPECT_EQ(std::count_if(std::begin(k_request_params),
                                std::end(k_request_params),
                                [&](const request_param &p) {
                                    return p.role == roles[i];
                                }),
                  1);
        // Credentials go with every request; only the new one is a setup.
        EXPECT_EQ(by_role[i]->setup, roles[i] == PARAM_NEW_PASSWORD);
        EXPECT_FALSE(by_role[i]->verified);
    }
    EXPECT_TRUE(param_password().secret);
    EXPECT_TRUE(param_new_password().secret);
    EXPECT_EQ(param_mode().check, PARAM_MODE);
    for (const request_param &p : k_request_params) {
        // Every row filled in (k_param_count is not larger than the rows).
        ASSERT_NE(p.key, nullptr);
        EXPECT_NE(p.option, nullptr) << p.key;
        EXPECT_NE(p.form, nullptr) << p.key;
        // A secret is typed at a prompt; the prompt names it.
        EXPECT_EQ(p.prompt != nullptr, p.secret) << p.key;
    }
}

} // namespace

namespace {

// The one value check of the rows, which the options for scripts, the
// batch, the window and (through --describe) the Ansible module hold
// values to.
TEST(ParamValueCheck, EachRowsRule)
{
    const struct {
        const char *option;
        std::string value;
        const char *why;    // nullptr: may be sent
    } cases[] = {
        // every row: one line, no NUL
        {"pw", "tovu\nip=6.6.6.6", "pw holds a line break"},
        {"pw", "tovu\rip=6.6.6.6", "pw holds a line break"},
        {"pw-new", "abcd\r\n", "pw-new holds a line break"},
        {"login", "super\n", "login holds a line break"},
        {"login", std::string("su\0per", 6), "login holds a NUL byte"},
        {"ip", "10.1.0.9\n", "ip holds a line break"},
        {"pw", " any text\tgoes=", nullptr},
        {"login", "", nullptr},
        // addresses: the dotted quad alone
        {"ip", "10.1.0.9", nullptr},
        {"gateway", "0.0.0.0", nullptr},
        {"ip", " 1.2.3.4", "ip \" 1.2.3.4\" is not an IPv4 address (four numbers 0 to 255, such as 10.1.0.9)"},
        {"ip", "1.2.3.4 ", "ip \"1.2.3.4 \" is not an IPv4 address (four numbers 0 to 255, such as 10.1.0.9)"},
        {"ip", "+1.2.3.4", "ip \"+1.2.3.4\" is not an IPv4 address (four numbers 0 to 255, such as 10.1.0.9)"},
        {"gateway", "010.001.000.009", "gateway \"010.001.000.009\" is not an IPv4 address (four numbers 0 to 255, such as 10.1.0.9)"},
        {"ip", "10.1", "ip \"10.1\" is not an IPv4 address (four numbers 0 to 255, such as 10.1.0.9)"},
        {"ip", "10.1.0.256", "ip \"10.1.0.256\" is not an IPv4 address (four numbers 0 to 255, such as 10.1.0.9)"},
        {"ip", "0x0a.1.0.9", "ip \"0x0a.1.0.9\" is not an IPv4 address (four numbers 0 to 255, such as 10.1.0.9)"},
        // a mask: such an address, ones first
        {"netmask", "255.255.255.0", nullptr},
        {"netmask", "0.0.0.0", nullptr},
        {"netmask", "255.255.255.255", nullptr},
        {"netmask", "255.0.255.0", "netmask \"255.0.255.0\" is not a subnet mask (an IPv4 address whose ones come first, such as 255.255.255.0)"},
        {"netmask", " 255.255.255.0", "netmask \" 255.255.255.0\" is not a subnet mask (an IPv4 address whose ones come first, such as 255.255.255.0)"},
        // the mode: one of its words as written
        {"ipacp", "dhcp", nullptr},
        {"ipacp", "DHCP", "ipacp \"DHCP\" is not none, dhcp or bootp"},
        {"ipacp", "sometimes", "ipacp \"sometimes\" is not none, dhcp or bootp"},
        // empty: not sent
        {"ip", "", nullptr},
        {"ipacp", "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " \"" + c.value + "\"");
        const request_param *p = param_of_option(c.option);
        ASSERT_NE(p, nullptr);
        std::string why;
        EXPECT_EQ(check_param_value(*p, c.value, &why), c.why == nullptr);
        EXPECT_EQ(why, c.why ? c.why : "");
        EXPECT_EQ(param_value_problem(*p, c.value) == nullptr, c.why == nullptr);
    }
}

// A secret's value never reaches a message, whatever is wrong with it.
TEST(ParamValueCheck, ASecretIsNotShown)
{
    for (const request_param &p : k_request_params) {
        if (!p.secret)
            continue;
        std::string why;
        EXPECT_FALSE(check_param_value(p, "s3cret\nip=1", &why));
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    }
}

} // namespace

namespace {

// The texts of the verify stage: the single command's lines and the
// batch row's sentence tell the same differences.
TEST(VerifyText, MismatchLinesAndTheRowsSentence)
{
    const request_param &ip = *param_of_key("ip");
    const std::vector<param_difference> found = {
        {&ip, "10.0.0.9", true, "10.0.0.7"},
        {&ip, "10.0.0.9", false, ""},
        {&param_new_password(), "", false, ""},
    };
    const char *lines[] = {
        "Mismatch: ip: sent 10.0.0.9, the device reports 10.0.0.7.\n",
        "Mismatch: ip: sent 10.0.0.9, the device reports <not set>.\n",
        "Mismatch: pw-new: the new password does not work.\n",
    };
    for (size_t i = 0; i < found.size(); i++)
        EXPECT_EQ(mismatch_line(found[i]), lines[i]);
    EXPECT_EQ(mismatch_sentence(found),
              "The device reports other values than were sent:"
              " ip 10.0.0.7 instead of 10.0.0.9; ip <not set> instead of"
              " 10.0.0.9; pw-new: the new password does not work.");
    // A value from the device is made printable on the line for people.
    const param_difference odd = {&ip, "10.0.0.9", true, "a\x1b[2Jb"};
    EXPECT_EQ(mismatch_line(odd).find('\x1b'), std::string::npos);
}

TEST(VerifyText, TheCheckingQuerysAnswer)
{
    EXPECT_EQ(verify_answer_of(SETUP_STATUS_OK), VERIFY_ANSWERED);
    EXPECT_EQ(verify_answer_of(SETUP_STATUS_AUTH_FAILED), VERIFY_REFUSED);
    EXPECT_EQ(verify_answer_of(SETUP_STATUS_NO_ANSWER), VERIFY_FAILED);
    EXPECT_EQ(verify_answer_of(SETUP_STATUS_PERMISSION_DENIED), VERIFY_FAILED);
}

} // namespace
