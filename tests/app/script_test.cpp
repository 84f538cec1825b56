// The JSON that scripts read, as the script room's writers make it: the
// --scan --json line (the text made straight from the device's fields and
// the dumped scan object are the same bytes, whatever a device or the
// system put into the strings), a batch row's line and --diagnose's.

#include "script/script.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Inputs only, with no expected text: the test that walks these rows checks the two writers
// against each other. ExpectedText further down pins the wording itself.
struct ScanLineCase {
    const char *name;
    int kind;
    const char *type;
    int code;
    unsigned ifindex;           // 1: loopback, as in every namespace
    const char *sender;
    unsigned claims;            // interfaces that claimed the MAC
};

// The rows pick values where two separately written JSON writers could drift apart: escapes,
// control bytes, bytes that are no UTF-8, an empty string, a card index without a name, and two
// claims on one MAC. The usb row may leave sender null because scanned() reads it for network
// targets alone.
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

// A target as a scan lists it: a network device whose MAC the cards
// claimed, answering on ifindex from sender (into *from), or a USB device
// at path.  nullptr when out of memory.
SetupTarget *scanned(int kind, const uint8_t mac[6],
                     const std::vector<unsigned> &cards, unsigned ifindex,
                     const char *sender, const char *path, qd_setup_arrival *from)
{
    // The caller owns the result and ends it with target_free. The arrival is cleared before the
    // kinds part ways, so a USB target leaves it all zero instead of uninitialised.
    SetupTarget *target = target_new(kind);
    if (!target)
        return nullptr;
    *from = {};
    if (kind == TARGET_NETWORK) {
        memcpy(target->mac, mac, 6);
        for (unsigned card : cards)
            claims_add(&target->claims, card);
        from->ifindex = ifindex;
        // inet_pton returns 1 only for a well-formed address, so a mistyped row is reported here.
        // It has to be EXPECT: the ASSERT forms return without a value, which a function returning
        // a pointer cannot do.
        EXPECT_EQ(inet_pton(AF_INET, sender, &from->sender), 1);
        // No expected line holds the port, so a writer that began to print it would fail
        // ExpectedText.
        from->sender_port = 25833;
    } else {
        // A USB row must bring a path, since strdup cannot take null. The network rows of
        // ExpectedText pass nullptr and never come this way.
        target->path = strdup(path);
    }
    return target;
}

// One line as append_scan_line makes it, alone.
std::string written_line(const SetupTarget *target, const char *type, int code,
                         const qd_setup_arrival *from)
{
    // Starts empty because append_scan_line adds to what is there. The result is that one line
    // with its closing line feed.
    std::string line;
    append_scan_line(&line, target, type, code, from);
    return line;
}

// Each line alone and, all cases one after the other, as
// append_scan_line gathers them: appended, nothing overwritten.
TEST(ScanLineTest, SameBytesAsTheDumpedObject)
{
    // Both grow across the loop. If append_scan_line cleared or overwrote its string, the lines
    // checked alone would still pass and only the comparison after the loop would fail.
    std::string gathered, expected_all;
    for (const ScanLineCase &c : k_cases) {
        SCOPED_TRACE(c.name);
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x42, 0xab, 0x01};
        std::vector<unsigned> cards;
        // One claim gives card 1, two give cards 1 and 2, and the USB row's zero gives none.
        // Whether card 2 exists on the test machine does not matter here: both writers ask the
        // same system and must agree.
        for (unsigned i = 0; i < c.claims; i++)
            cards.push_back(1 + i);
        qd_setup_arrival from;
        SetupTarget *target = scanned(c.kind, mac, cards, c.ifindex, c.sender,
                                      "/dev/sg2", &from);
        ASSERT_NE(target, nullptr);
        // A null arrival tells both writers that there is no sender to report, which is how a USB
        // device is written.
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
    // Filled in by hand, without scanned(): everything but the card and the sender stays zero, and
    // the line comes out whole all the same.
    qd_setup_arrival from = {};
    from.ifindex = 1;
    inet_pton(AF_INET, "10.1.0.1", &from.sender);
    char name[IF_NAMESIZE];
    // The name of interface 1 is asked of the system, not written into the test, so the expected
    // text fits whatever the machine calls it. IF_NAMESIZE already counts the terminating NUL.
    ASSERT_NE(if_indextoname(1, name), nullptr);
    std::string card = name;
    // Code 0 means no error and leaves the "code" key out altogether; the next check, with code 3,
    // has it after the type.
    EXPECT_EQ(written_line(target, "KX-8", 0, &from),
              "{\"target\":\"02:00:00:45:00:01\",\"kind\":\"network\","
              "\"mac\":\"02:00:00:45:00:01\",\"interface\":\"" + card +
                  "\",\"address\":\"10.1.0.1\",\"type\":\"KX-8\"}\n");
    // The type is three bytes, a, a quote and 0xff. The quote gains a backslash and 0xff becomes
    // the three bytes ef bf bd, so the text between the outer quotes is six bytes long.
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
    // Unlike ScanLineCase, a row here carries its finished text, without the line feed. With
    // arrival false the writers get a null arrival, and both "interface" and "address" are left
    // out.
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
    // The replacement bytes stand in ordinary literals between the raw ones, since a raw literal
    // would take \xef as four characters. In the conflict row an arrival is passed and still no
    // address is written: with two claims the sender cannot be pinned to one card.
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
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x45, 0x00, 0x01};
        // the second claim: a card that is gone by the time of the line
        std::vector<unsigned> cards;
        for (unsigned i = 0; i < c.claims; i++)
            cards.push_back(i == 0 ? 1 : 999999);
        qd_setup_arrival from;
        SetupTarget *target = scanned(c.kind, mac, cards, c.ifindex, c.sender,
                                      c.path, &from);
        ASSERT_NE(target, nullptr);
        std::string expected = c.expected;
        // Puts the real name over the four letters of CARD, so "CARD" becomes "lo" where interface
        // 1 is called lo. The search starts over after each replacement and ends because the name
        // does not itself contain CARD.
        for (size_t at; (at = expected.find("CARD")) != std::string::npos;)
            expected.replace(at, 4, name);
        expected += '\n';
        const qd_setup_arrival *where = c.arrival ? &from : nullptr;
        // Both writers are held to the same fixed text. A mistake they share would pass
        // SameBytesAsTheDumpedObject and is caught here.
        EXPECT_EQ(written_line(target, c.type, c.code, where), expected);
        EXPECT_EQ(scan_json_of(target, c.type, c.code, where)
                          .dump(-1, ' ', false, qd_json::error_handler_t::replace) +
                      "\n",
                  expected);
        target_free(target);
    }

    // A value too long to go on in one piece with its key.
    SetupTarget *target = target_new(TARGET_USB);
    ASSERT_NE(target, nullptr);
    // 5 + 120 = 125 characters for "device", and 130 for "target", which puts "USB: " in front.
    std::string path = "/dev/" + std::string(120, 'x');
    target->path = strdup(path.c_str());
    EXPECT_EQ(written_line(target, "Unknown", 0, nullptr),
              "{\"target\":\"USB: " + path + "\",\"kind\":\"usb\",\"device\":\"" + path +
                  "\",\"type\":\"Unknown\"}\n");
    target_free(target);
}

// The same dump settings as for the scan lines, but without a line feed, so the texts below have
// none. Replacement is needed here too: one row's target ends in the byte 0xff.
std::string dumped(const qd_json &object)
{
    return object.dump(-1, ' ', false, qd_json::error_handler_t::replace);
}

// A batch row's line: the keys in the order scripts see them, a value the
// device does not report as null, the new password never shown, and an
// answer late by less than a tenth still said to be late.
TEST(BatchLineTest, ExpectedText)
{
    // Fields not set keep their defaults, and the text shows what that means: no ifindex gives no
    // "interface" key, and no usb gives "network" with a "mac". setup_sent turns "operation" from
    // "query" to "setup".
    batch_row_facts set;
    set.row = 3;
    set.target = "02:00:00:45:00:01";
    set.setup_sent = true;
    set.result = "set";
    set.verified = true;
    set.type = "KX-8";
    // Keys go in by their short names and come out by the ones scripts see: nm as "netmask", gw as
    // "gateway".
    set.config = {{"ipacp", "static"}, {"ip", "10.0.0.9"},
                  {"nm", "255.255.255.0"}, {"gw", std::nullopt}};
    // The third member says whether the fourth holds a value from the device. False gives
    // "from":null, as for ip; true gives the old value, as for the netmask. The new password's
    // entry stays an empty object.
    set.changes = {{param_of_key("ip"), "10.0.0.9", false, ""},
                   {param_of_key("nm"), "255.255.255.0", true, "255.0.0.0"},
                   {&param_new_password(), "", false, ""}};
    set.password_accepted = "pw";
    set.late = true;
    set.late_after_s = 0;
    set.timeout_s = 2;
    EXPECT_EQ(dumped(batch_row_json(set)),
              R"({"row":3,"target":"02:00:00:45:00:01","kind":"network",)"
              R"("mac":"02:00:00:45:00:01","operation":"setup","ok":true,)"
              R"("result":"set","type":"KX-8","config":{"ipacp":"static",)"
              R"("ip":"10.0.0.9","netmask":"255.255.255.0","gateway":null},)"
              R"("changes":{"ip":{"from":null,"to":"10.0.0.9"},)"
              R"("netmask":{"from":"255.0.0.0","to":"255.255.255.0"},"pw-new":{}},)"
              R"("verified":true,"password_accepted":"pw",)"
              R"("late":{"after":0.0,"timeout":2.0}})");

    batch_row_facts mismatch;
    // For a USB row the target is the bare path, without the "USB: " of a scan line, and the same
    // text is repeated under "device".
    mismatch.row = 1;
    mismatch.target = "/dev/sg\xff";
    mismatch.usb = true;
    mismatch.setup_sent = true;
    mismatch.result = "failed";
    mismatch.failed = true;
    mismatch.error = "mismatch";
    mismatch.message = "m";
    mismatch.device_code = 5;
    // The same records as in changes, written here as "sent" and "reported"; a value the device
    // did not report is again null.
    mismatch.mismatches = {{param_of_key("ip"), "10.0.0.9", false, ""},
                           {param_of_key("gw"), "10.0.0.1", true, "10.0.0.254"}};
    EXPECT_EQ(dumped(batch_row_json(mismatch)),
              "{\"row\":1,\"target\":\"/dev/sg\xef\xbf\xbd\",\"kind\":\"usb\","
              "\"device\":\"/dev/sg\xef\xbf\xbd\","
              R"("operation":"setup","ok":false,"result":"failed","error":"mismatch",)"
              R"("message":"m","code":5,"mismatches":[{"field":"ip","sent":"10.0.0.9",)"
              R"("reported":null},{"field":"gateway","sent":"10.0.0.1",)"
              R"("reported":"10.0.0.254"}]})");

    batch_row_facts silent;
    silent.row = 2;
    silent.target = "02:00:00:45:00:02";
    silent.result = "failed";
    silent.failed = true;
    silent.error = "address_in_use";
    silent.message = "m";
    silent.address = "10.0.0.9";
    silent.holder = "02:00:00:00:00:09";
    // The time listened is tries times timeout: 3 * 0.5 = 1.5 seconds. The first row has a timeout
    // but no tries, and no "listened" object.
    silent.listened_tries = 3;
    silent.timeout_s = 0.5;
    silent.ifindex = 1;
    char name[IF_NAMESIZE];
    ASSERT_NE(if_indextoname(1, name), nullptr);
    EXPECT_EQ(dumped(batch_row_json(silent)),
              R"({"row":2,"target":"02:00:00:45:00:02","kind":"network",)"
              R"("mac":"02:00:00:45:00:02","interface":")" + std::string(name) +
                  R"(","operation":"query","ok":false,"result":"failed",)"
                  R"("error":"address_in_use","message":"m","address":"10.0.0.9",)"
                  R"("holder":"02:00:00:00:00:09","listened":{"seconds":1.5,"tries":3,)"
                  R"("interfaces":[")" + name + R"("]}})");

    batch_row_facts stopped;
    // Only interrupted is set, not failed, and "ok" is false all the same.
    stopped.row = 4;
    stopped.target = "02:00:00:45:00:04";
    stopped.result = "interrupted";
    stopped.interrupted = true;
    stopped.error = "interrupted";
    stopped.message = "m";
    stopped.progress = "query";
    EXPECT_EQ(dumped(batch_row_json(stopped)),
              R"({"row":4,"target":"02:00:00:45:00:04","kind":"network",)"
              R"("mac":"02:00:00:45:00:04","operation":"query","ok":false,)"
              R"("result":"interrupted","error":"interrupted","message":"m",)"
              R"("progress":"query"})");

    // Addresses kept under dhcp: "stored", never "verified".
    batch_row_facts stored;
    stored.row = 5;
    stored.target = "02:00:00:45:00:05";
    stored.result = "stored";
    stored.stored = true;
    stored.message = "m";
    // Sent and reported are equal, so this is no mismatch. The two flags and its place in unused
    // put it under "not_in_effect", and the row still counts as ok.
    param_difference kept = {param_of_key("ip"), "10.0.0.9", true, "10.0.0.9"};
    kept.not_in_effect = kept.stored = true;
    stored.unused = {kept};
    EXPECT_EQ(dumped(batch_row_json(stored)),
              R"({"row":5,"target":"02:00:00:45:00:05","kind":"network",)"
              R"("mac":"02:00:00:45:00:05","operation":"query","ok":true,)"
              R"("result":"stored","not_in_effect":[{"field":"ip","sent":"10.0.0.9",)"
              R"("reported":"10.0.0.9"}],"message":"m"})");

    // The members are rows, set, unchanged, would_change, failed, interrupted, signal and stored;
    // here 1 + 2 + 0 + 1 + 1 = 5 rows. The interrupted count stays out of the text while the
    // signal is null, and a stored count of 0 is left out as well.
    EXPECT_EQ(dumped(batch_summary_json({5, 1, 2, 0, 1, 1, nullptr, 0})),
              R"({"summary":{"rows":5,"set":1,"unchanged":2,"would_change":0,"failed":1}})");
    EXPECT_EQ(dumped(batch_summary_json({5, 1, 1, 0, 1, 1, nullptr, 1})),
              R"({"summary":{"rows":5,"set":1,"unchanged":1,"would_change":0,"failed":1,)"
              R"("stored":1}})");
    // The same counts as in the first summary; the signal's name alone brings in both
    // "interrupted" and "signal".
    EXPECT_EQ(dumped(batch_summary_json({5, 1, 2, 0, 1, 1, "SIGINT", 0})),
              R"({"summary":{"rows":5,"set":1,"unchanged":2,"would_change":0,"failed":1,)"
              R"("interrupted":1,"signal":"SIGINT"}})");
}

// --diagnose's object without the port (no scan), with a scan that the
// counters explain, and a scan's dropped object: causes that nothing
// counts have no count.
TEST(DiagnoseJsonTest, ExpectedText)
{
    // One object serves both texts and is filled in stages, so the order of the assignments
    // matters: the first dump must come before bound is set, as it expects no "scan" key.
    diagnose_facts f;
    diagnose_card card;
    card.name = "eth\"0";
    card.up = true;
    card.addresses = {"10.0.0.2"};
    card.rp_filter = 1;
    card.rp_filter_all = 0;
    card.rp_filter_effective = 1;
    card.rp_filter_hid_devices = true;
    f.cards = {card};
    // Set from the start, yet the first text has no "fix" under "wire"; it shows up in the second,
    // once the port is bound and held here.
    f.wire_fix = "setcap x";
    f.holders = {{42, "python3", "alice"}};
    // The cards do not change between the two dumps, so their text is shared. carrier and
    // broadcast were never set and are written as false, not left out.
    const std::string head =
        R"({"cards":[{"name":"eth\"0","up":true,"carrier":false,)"
        R"("addresses":["10.0.0.2"],"broadcast":false,"rp_filter":1,)"
        R"("rp_filter_all":0,"rp_filter_effective":1,"rp_filter_hid_devices":true}],)";
    EXPECT_EQ(dumped(diagnose_json(f)),
              head + R"("wire":{"receive":false,"cards":0,"credentials":"broadcast"},)"
                     R"("port":{"port":25832,"held_by_this_program":false,)"
                     R"("without_port":false,"holders":[{"pid":42,"command":"python3",)"
                     R"("user":"alice"}]}})");

    f.bound = true;
    f.held_here = true;
    // An empty list is still written, as "holders":[].
    f.holders.clear();
    f.found = 2;
    f.drops.rp_filter = 3;
    // The "why" text is not written for a hidden device, and an empty fix drops its key: the
    // martian entry has none, the rp_filter one ends with it.
    f.hidden = {{"02:00:00:45:00:01", "eth0", "0.0.0.0", "martian", "why", "",
                 "10.0.0.2", "Invalid argument"},
                {"02:00:00:45:00:02", "eth0", "10.9.0.1", "rp_filter", "why", "sysctl y",
                 "255.255.255.255", "Invalid argument"}};
    // The second member holds positions in f.hidden: {0} is the device ending in 00:01, {1} the
    // one ending in 00:02. "count" is the length of that list and "devices" the MACs found through
    // it, so reordering f.hidden changes this text.
    f.hidden_causes = {{"martian", {0}, {"eth0"}, "why", ""},
                       {"rp_filter", {1}, {"eth0"}, "why", "sysctl y"}};
    // The third member says whether the number counts for anything: rp_filter shows its 3, while
    // firewall's 0 is left out instead of claiming that nothing was dropped. The first entry also
    // supplies the scan's own "cause".
    f.causes = {{"rp_filter", 3, true, "why", "sysctl y", true},
                {"firewall", 0, false, "why", "nft z"}};
    f.fix = "all of it";
    f.unchecked = {"which"};
    EXPECT_EQ(dumped(diagnose_json(f)),
              head + R"("wire":{"receive":false,"cards":0,"fix":"setcap x",)"
                     R"("credentials":"broadcast"},"port":{"port":25832,)"
                     R"("held_by_this_program":true,"without_port":false,"holders":[]},)"
                     R"("scan":{"found":2,"dropped":{"rp_filter":3,"martian":0,)"
                     R"("firewall":0,"martian_or_firewall":0,"socket_overflow":0,)"
                     R"("ring":0,"unmatched":0,)"
                     R"("martian_machine_wide":false},"hidden":[{"mac":"02:00:00:45:00:01",)"
                     R"("interface":"eth0","address":"0.0.0.0","cause":"martian",)"
                     R"("destination":"10.0.0.2","verdict":"Invalid argument"},)"
                     R"({"mac":"02:00:00:45:00:02","interface":"eth0","address":"10.9.0.1",)"
                     R"("cause":"rp_filter","destination":"255.255.255.255",)"
                     R"("verdict":"Invalid argument","fix":"sysctl y"}],)"
                     R"("hidden_causes":[{"cause":"martian","count":1,"interfaces":["eth0"],)"
                     R"("devices":["02:00:00:45:00:01"]},{"cause":"rp_filter","count":1,)"
                     R"("interfaces":["eth0"],"devices":["02:00:00:45:00:02"],)"
                     R"("fix":"sysctl y"}],"causes":[{"cause":)"
                     R"("rp_filter","fix":"sysctl y","count":3,"estimate":true},)"
                     R"({"cause":"firewall","fix":"nft z"}],"cause":"rp_filter",)"
                     R"("fix":"all of it","unchecked":["which"]}})");

    // The total is passed in by itself, and the causes are the ones left from the scan above.
    // "cause" again comes from the first of them, and its estimate shows on the whole object as
    // well.
    EXPECT_EQ(dumped(dropped_json(3, f.causes, "all of it")),
              R"({"dropped":{"count":3,"cause":"rp_filter","fix":"all of it",)"
              R"("causes":[{"cause":"rp_filter","fix":"sysctl y","count":3,)"
              R"("estimate":true},{"cause":"firewall","fix":"nft z"}],)"
              R"("estimate":true}})");
}

}  // namespace
