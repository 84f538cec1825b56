// The --scan --json line: the text made straight from the device's fields
// and the dumped scan object are the same bytes, whatever a device or the
// system put into the strings, and those bytes are the ones scripts read.

#include "script/script.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

struct ScanLineCase {
    const char *name;
    int kind;
    const char *type;
    int code;
    unsigned ifindex;           // 1: loopback, as in every namespace
    const char *sender;
    unsigned claims;            // interfaces that claimed the MAC
};

const ScanLineCase k_cases[] = {
    {"plain", TARGET_NETWORK, "Kestrel", 0, 1, "10.1.0.1", 1},
    {"error code", TARGET_NETWORK, "Kestrel", 7, 1, "10.1.0.1", 1},
    {"no address yet", TARGET_NETWORK, "Kestrel", 0, 1, "0.0.0.0", 1},
    {"unknown card", TARGET_NETWORK, "Kestrel", 0, 0, "10.1.0.1", 1},
    {"card gone", TARGET_NETWORK, "Kestrel", 0, 999999, "10.1.0.1", 1},
    {"quote and backslash", TARGET_NETWORK, "KX \"8\" \\ 16", 0, 1, "10.1.0.1", 1},
    {"controls", TARGET_NETWORK, "a\x01\tb\x7f", 0, 1, "10.1.0.1", 1},
    {"not UTF-8", TARGET_NETWORK, "bad \xff\xfe end", 0, 1, "10.1.0.1", 1},
    {"UTF-8", TARGET_NETWORK, "K\xc3\xa4se \xe2\x82\xac", 0, 1, "10.1.0.1", 1},
    {"empty type", TARGET_NETWORK, "", 0, 1, "10.1.0.1", 1},
    {"conflict", TARGET_NETWORK, "Kestrel", 0, 1, "10.1.0.1", 2},
    {"usb", TARGET_USB, "Unknown", 0, 0, nullptr, 0},
};

// One line as append_scan_line makes it, alone.
std::string written_line(const SetupTarget *target, const char *type, int code,
                         const qd_setup_arrival *from)
{
    std::string line;
    append_scan_line(&line, target, type, code, from);
    return line;
}

// Each line alone and, all cases one after the other, as
// append_scan_line gathers them: appended, nothing overwritten.
TEST(ScanLineTest, SameBytesAsTheDumpedObject)
{
    std::string gathered, expected_all;
    for (const ScanLineCase &c : k_cases) {
        SCOPED_TRACE(c.name);
        SetupTarget *target = target_new(c.kind);
        ASSERT_NE(target, nullptr);
        qd_setup_arrival from = {};
        if (c.kind == TARGET_NETWORK) {
            const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x42, 0xab, 0x01};
            memcpy(target->mac, mac, 6);
            for (unsigned i = 0; i < c.claims; i++)
                claims_add(&target->claims, 1 + i);
            from.ifindex = c.ifindex;
            ASSERT_EQ(inet_pton(AF_INET, c.sender, &from.sender), 1);
            from.sender_port = 25833;
        } else {
            target->path = strdup("/dev/sg2");
        }
        const qd_setup_arrival *where = c.kind == TARGET_NETWORK ? &from : nullptr;

        qd_json object = scan_json_of(target, c.type, c.code, where);
        std::string expected =
            object.dump(-1, ' ', false, qd_json::error_handler_t::replace) + "\n";
        EXPECT_EQ(written_line(target, c.type, c.code, where), expected);
        append_scan_line(&gathered, target, c.type, c.code, where);
        expected_all += expected;
        target_free(target);
    }
    EXPECT_EQ(gathered, expected_all);
}

// The common line, as docs/scripting.md shows it, and a device's bytes
// that are no UTF-8: the JSON stays valid.
TEST(ScanLineTest, KnownLines)
{
    SetupTarget *target = target_new(TARGET_NETWORK);
    ASSERT_NE(target, nullptr);
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x45, 0x00, 0x01};
    memcpy(target->mac, mac, 6);
    claims_add(&target->claims, 1);
    qd_setup_arrival from = {};
    from.ifindex = 1;
    inet_pton(AF_INET, "10.1.0.1", &from.sender);
    char name[IF_NAMESIZE];
    ASSERT_NE(if_indextoname(1, name), nullptr);
    std::string card = name;
    EXPECT_EQ(written_line(target, "KX-8", 0, &from),
              "{\"target\":\"02:00:00:45:00:01\",\"kind\":\"network\","
              "\"mac\":\"02:00:00:45:00:01\",\"interface\":\"" + card +
                  "\",\"address\":\"10.1.0.1\",\"type\":\"KX-8\"}\n");
    EXPECT_EQ(written_line(target, "a\"\xff", 3, &from),
              "{\"target\":\"02:00:00:45:00:01\",\"kind\":\"network\","
              "\"mac\":\"02:00:00:45:00:01\",\"interface\":\"" + card +
                  "\",\"address\":\"10.1.0.1\",\"type\":\"a\\\"\xef\xbf\xbd\","
                  "\"code\":3}\n");
    target_free(target);
}

// The lines scripts read, by both writers: a device's bytes that are no
// UTF-8 are replaced, quotes escaped, a card without a name is null, a USB
// device has no interface, and a conflict names every card and none as
// the device's.  CARD stands for the name of interface 1.
TEST(ScanLineTest, ExpectedText)
{
    struct Case {
        const char *name;
        int kind;
        const char *type;
        int code;
        unsigned ifindex;
        const char *sender;
        unsigned claims;
        bool arrival;
        const char *path;
        const char *expected;
    };
    const Case cases[] = {
        {"plain", TARGET_NETWORK, "KX-8", 0, 1, "10.1.0.1", 1, true, nullptr,
         R"({"target":"02:00:00:45:00:01","kind":"network","mac":"02:00:00:45:00:01",)"
         R"("interface":"CARD","address":"10.1.0.1","type":"KX-8"})"},
        {"quotes", TARGET_NETWORK, "say \"hi\" \\ there", 0, 1, "10.1.0.1", 1, true,
         nullptr,
         R"({"target":"02:00:00:45:00:01","kind":"network","mac":"02:00:00:45:00:01",)"
         R"("interface":"CARD","address":"10.1.0.1","type":"say \"hi\" \\ there"})"},
        {"not UTF-8", TARGET_NETWORK, "a\xff\xfe", 0, 1, "10.1.0.1", 1, true, nullptr,
         R"({"target":"02:00:00:45:00:01","kind":"network","mac":"02:00:00:45:00:01",)"
         R"("interface":"CARD","address":"10.1.0.1","type":"a)" "\xef\xbf\xbd\xef\xbf\xbd"
         R"("})"},
        {"no interface name", TARGET_NETWORK, "KX-8", 0, 0, "10.1.0.1", 1, true, nullptr,
         R"({"target":"02:00:00:45:00:01","kind":"network","mac":"02:00:00:45:00:01",)"
         R"("interface":null,"address":"10.1.0.1","type":"KX-8"})"},
        {"no sender", TARGET_NETWORK, "KX-8", 0, 1, "10.1.0.1", 1, false, nullptr,
         R"({"target":"02:00:00:45:00:01","kind":"network","mac":"02:00:00:45:00:01",)"
         R"("type":"KX-8"})"},
        {"error code", TARGET_NETWORK, "KX-8", 4, 1, "0.0.0.0", 1, true, nullptr,
         R"({"target":"02:00:00:45:00:01","kind":"network","mac":"02:00:00:45:00:01",)"
         R"("interface":"CARD","address":"0.0.0.0","type":"KX-8","code":4})"},
        {"conflict", TARGET_NETWORK, "KX-8", 0, 1, "10.1.0.1", 2, true, nullptr,
         R"({"target":"02:00:00:45:00:01","kind":"network","mac":"02:00:00:45:00:01",)"
         R"("interface":null,"type":"KX-8","interfaces":["CARD",null],"conflict":true})"},
        {"usb", TARGET_USB, "Unknown", 0, 0, nullptr, 0, false, "/dev/sg\"2",
         R"({"target":"USB: /dev/sg\"2","kind":"usb","device":"/dev/sg\"2",)"
         R"("type":"Unknown"})"},
    };
    char name[IF_NAMESIZE];
    ASSERT_NE(if_indextoname(1, name), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetupTarget *target = target_new(c.kind);
        ASSERT_NE(target, nullptr);
        qd_setup_arrival from = {};
        if (c.kind == TARGET_NETWORK) {
            const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x45, 0x00, 0x01};
            memcpy(target->mac, mac, 6);
            // the second claim: a card that is gone by the time of the line
            for (unsigned i = 0; i < c.claims; i++)
                claims_add(&target->claims, i == 0 ? 1 : 999999);
            from.ifindex = c.ifindex;
            ASSERT_EQ(inet_pton(AF_INET, c.sender, &from.sender), 1);
        } else {
            target->path = strdup(c.path);
        }
        std::string expected = c.expected;
        for (size_t at; (at = expected.find("CARD")) != std::string::npos;)
            expected.replace(at, 4, name);
        expected += '\n';
        const qd_setup_arrival *where = c.arrival ? &from : nullptr;
        EXPECT_EQ(written_line(target, c.type, c.code, where), expected);
        EXPECT_EQ(scan_json_of(target, c.type, c.code, where)
                          .dump(-1, ' ', false, qd_json::error_handler_t::replace) +
                      "\n",
                  expected);
        target_free(target);
    }
}

}  // namespace
