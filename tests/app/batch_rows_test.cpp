// The --batch file reader: what a row holds for each form of input, and
// every kind of broken file refused with the line it is on; and the plan
// rows the site's commands write, read back.

#include "batch/batch_rows.h"
#include "script/script.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Params = std::map<std::string, std::string>;

struct ExpectedRow {
    std::string target;
    bool usb;
    int line;
    Params params;
};

struct GoodCase {
    const char *name;
    std::string text;
    std::vector<ExpectedRow> rows;
};

const GoodCase k_good[] = {
    {"all columns, empty cells not sent",
     "mac,login,pw,pw-new,ipacp,ip,netmask,gateway\n"
     "02:00:00:42:00:01,super,secret,,none,10.2.0.1,255.255.0.0,\n",
     {{"02:00:00:42:00:01", false, 2,
       {{"su", "super"}, {"supw", "secret"}, {"ipacp", "none"},
        {"ip", "10.2.0.1"}, {"nm", "255.255.0.0"}}}}},
    {"quotes keep commas, doubled quotes and line breaks out of the syntax",
     "mac,pw\n\"02:00:00:42:00:01\",\"a,\"\"b\"\"\"\n",
     {{"02:00:00:42:00:01", false, 2, {{"supw", "a,\"b\""}}}}},
    {"CRLF records, a byte order mark, blank records skipped, header blanks",
     "\xEF\xBB\xBF mac , ip \r\n\r\n02-00-00-42-00-0A, 10.0.0.1 \r\n",
     {{"02:00:00:42:00:0a", false, 3, {{"ip", "10.0.0.1"}}}}},
    {"passwords keep their blanks, addresses lose them",
     "mac,pw,gateway\n02:00:00:42:00:01, pass word , 10.0.0.254\n",
     {{"02:00:00:42:00:01", false, 2,
       {{"supw", " pass word "}, {"gw", "10.0.0.254"}}}}},
    {"a row names a USB node in the device column",
     "device,mac,ip\n/dev/sg2,,10.0.0.2\n,02:00:00:42:00:03,10.0.0.3\n",
     {{"/dev/sg2", true, 2, {{"ip", "10.0.0.2"}}},
      {"02:00:00:42:00:03", false, 3, {{"ip", "10.0.0.3"}}}}},
    {"header only: no rows", "mac,ip\n", {}},
    {"a scan's notes are read and never sent, whatever they hold",
     "mac,device,interface,type,ipacp,ip,netmask,gateway,error,message\n"
     "02:00:00:42:00:01,,eth1,Kestrel,none,10.2.0.1,255.255.0.0,,,\n"
     "02:00:00:42:00:02,,eth1,\"odd, \"\"type\"\"\",,,,,auth_failed,\"Authentication\n"
     "failed.\"\n",
     {{"02:00:00:42:00:01", false, 2,
       {{"ipacp", "none"}, {"ip", "10.2.0.1"}, {"nm", "255.255.0.0"}}},
      {"02:00:00:42:00:02", false, 3, {}}}},
    {"the notes as JSON keys",
     "{\"mac\":\"02:00:00:42:00:01\",\"interface\":\"eth1\",\"type\":\"KX-8\","
     "\"ip\":\"10.2.0.1\",\"netmask\":null,\"error\":null}\n",
     {{"02:00:00:42:00:01", false, 1, {{"ip", "10.2.0.1"}}}}},
    {"masks from no ones to all ones, each mode",
     "mac,ipacp,netmask\n02:00:00:42:00:01,bootp,0.0.0.0\n"
     "02:00:00:42:00:02,dhcp,255.255.255.255\n"
     "02:00:00:42:00:03,none,255.255.255.128\n",
     {{"02:00:00:42:00:01", false, 2, {{"ipacp", "bootp"}, {"nm", "0.0.0.0"}}},
      {"02:00:00:42:00:02", false, 3,
       {{"ipacp", "dhcp"}, {"nm", "255.255.255.255"}}},
      {"02:00:00:42:00:03", false, 4,
       {{"ipacp", "none"}, {"nm", "255.255.255.128"}}}}},
    {"JSON Lines: null and empty strings are not sent, blank lines skipped",
     "{\"mac\":\"02:00:00:42:00:01\",\"ip\":\"10.0.0.1\",\"gateway\":null}\n"
     "\n"
     "{\"device\":\"/dev/sg1\",\"login\":\"\",\"pw-new\":\"n\\u00e9w\"}\n",
     {{"02:00:00:42:00:01", false, 1, {{"ip", "10.0.0.1"}}},
      {"/dev/sg1", true, 3, {{"supwnew", "n\xc3\xa9w"}}}}},
};

TEST(BatchRows, ReadsEveryForm)
{
    for (const GoodCase &c : k_good) {
        std::vector<BatchRow> rows;
        std::string why;
        ASSERT_TRUE(parse_batch_rows(c.text, rows, why)) << c.name << ": "
                                                         << why;
        ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
        for (size_t i = 0; i < rows.size(); i++) {
            EXPECT_EQ(rows[i].number, static_cast<int>(i) + 1) << c.name;
            EXPECT_EQ(rows[i].target, c.rows[i].target) << c.name;
            EXPECT_EQ(rows[i].usb, c.rows[i].usb) << c.name;
            EXPECT_EQ(rows[i].line, c.rows[i].line) << c.name;
            EXPECT_EQ(rows[i].params, c.rows[i].params) << c.name;
        }
    }
}

TEST(BatchRows, MacColumnFillsTheAddressBytes)
{
    std::vector<BatchRow> rows;
    std::string why;
    ASSERT_TRUE(parse_batch_rows("mac\n0-11-22-33-44-FF\n", rows, why)) << why;
    ASSERT_EQ(rows.size(), 1u);
    const uint8_t want[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xff};
    EXPECT_EQ(0, memcmp(rows[0].mac, want, 6));
    EXPECT_EQ(rows[0].target, "00:11:22:33:44:ff");
}

// The forms of device labels and switches name the same device as the
// tool's own, so a row is named (and checked against the others) as the
// tool writes it.
TEST(BatchRows, MacColumnTakesTheFormsOfLabels)
{
    std::vector<BatchRow> rows;
    std::string why;
    ASSERT_TRUE(parse_batch_rows("mac\n000A0b460001\n000a.0b46.0002\n", rows,
                                 why)) << why;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].target, "00:0a:0b:46:00:01");
    EXPECT_EQ(rows[1].target, "00:0a:0b:46:00:02");
    rows.clear();
    ASSERT_TRUE(parse_batch_rows(
        "{\"mac\":\"000A.0B46.0001\",\"ip\":\"10.0.0.1\"}\n", rows, why))
        << why;
    EXPECT_EQ(rows[0].target, "00:0a:0b:46:00:01");
    EXPECT_FALSE(parse_batch_rows("mac\n000a0b460001\n00:0A:0B:46:00:01\n",
                                  rows, why));
    EXPECT_EQ(why, "line 3: 00:0a:0b:46:00:01 is named by an earlier row too");
}

struct BadCase {
    std::string text;
    const char *why;    // the whole message
};

// What a wrong MAC address is followed by: the forms that are taken.
#define FORMS \
    " (such as 02:00:00:42:00:01, 02-00-00-42-00-01, 020000420001 or" \
    " 0200.0042.0001)"

const BadCase k_bad[] = {
    {"", "the file holds no header row"},
    {"\n\n", "the file holds no header row"},
    {"mac,ip,colour\n", "line 1: unknown column \"colour\" (the columns are "
                        "mac, device, login, pw, pw-new, ipacp, ip, netmask, "
                        "gateway; for a name or comment: name, label, comment,"
                        " description, note or notes)"},
    {"mac,ip,mac\n", "line 1: column \"mac\" twice"},
    {"mac,ip\n02:00:00:42:00:01\n", "line 2: 1 fields, the header has 2"},
    {"mac,ip\n02:00:00:42:00:01,1,2\n", "line 2: 3 fields, the header has 2"},
    {"mac,ip\n\n\"02:00:00:42:00:01,1\n",
     "line 3: a quoted field is never closed"},
    {"mac,ip\n02:00:00:42:00:01,1\"0\n",
     "line 2: a quote inside a field that does not start with one"},
    {"mac,ip\n\"02:00:00:42:00:01\"x,1\n",
     "line 2: text after the closing quote of a field"},
    {"mac,ip\n,10.0.0.1\n", "line 2: neither mac nor device given"},
    {"mac,device\n02:00:00:42:00:01,/dev/sg1\n",
     "line 2: both mac and device given"},
    {"mac\n02:00:00:42:00\n", "line 2: invalid MAC address \"02:00:00:42:00\"" FORMS},
    {"mac\n02:00:00:42:00:01\n2:0:0:42:0:1\n",
     "line 3: 02:00:00:42:00:01 is named by an earlier row too"},
    // A row's MAC is six numbers of one or two hex digits, or a label's
    // twelve digits or dotted groups of four, and nothing else, unlike
    // --mac's lenient reading.
    {"mac\n02:00:00:42:00:01junk\n",
     "line 2: invalid MAC address \"02:00:00:42:00:01junk\"" FORMS},
    {"mac\n02:00:00:42:00:01:07\n",
     "line 2: invalid MAC address \"02:00:00:42:00:01:07\"" FORMS},
    {"mac\n0x2:00:00:42:00:01\n",
     "line 2: invalid MAC address \"0x2:00:00:42:00:01\"" FORMS},
    {"mac\n+2:00:00:42:00:01\n",
     "line 2: invalid MAC address \"+2:00:00:42:00:01\"" FORMS},
    {"mac\n02:-0:00:42:00:01\n",
     "line 2: invalid MAC address \"02:-0:00:42:00:01\"" FORMS},
    {"mac\n002:00:00:42:00:01\n",
     "line 2: invalid MAC address \"002:00:00:42:00:01\"" FORMS},
    {"mac\n02:00:00:42:00: 1\n",
     "line 2: invalid MAC address \"02:00:00:42:00: 1\"" FORMS},
    {"mac\n000a0b46000\n", "line 2: invalid MAC address \"000a0b46000\"" FORMS},
    {"mac\n000a.0b46:0001\n",
     "line 2: invalid MAC address \"000a.0b46:0001\"" FORMS},
    {"mac\n02::00:42:00:01\n",
     "line 2: invalid MAC address \"02::00:42:00:01\"" FORMS},
    {"{\"mac\":\"02:00:00:42:00:01 x\"}\n",
     "line 1: invalid MAC address \"02:00:00:42:00:01 x\"" FORMS},
    // The JSON reader would keep the last of two equal keys.
    {"{\"mac\":\"02:00:00:42:00:01\",\"mac\":\"02:00:00:42:00:02\"}\n",
     "line 1: key \"mac\" twice"},
    {"{\"mac\":\"02:00:00:42:00:01\"}\n"
     "{\"device\":\"/dev/sg1\",\"ip\":\"10.0.0.1\",\"ip\":null}\n",
     "line 2: key \"ip\" twice"},
    {"mac,login\n02:00:00:42:00:01,\"ro\not\"\n",
     "line 2: a line break in login"},
    {std::string("mac,pw\n02:00:00:42:00:01,a\0b\n", 29),
     "line 2: a NUL byte in pw"},
    {"{\"mac\":\"02:00:00:42:00:01\"}\n{\"mac\":\n",
     "line 2: not a JSON value"},
    {"{\"mac\":\"02:00:00:42:00:01\"}\n[1]\n", "line 2: not a JSON object"},
    {"{\"mac\":\"02:00:00:42:00:01\",\"ip\":10}\n",
     "line 1: the value of \"ip\" is not a string"},
    {"{\"mac\":\"02:00:00:42:00:01\",\"address\":\"x\"}\n",
     "line 1: unknown key \"address\" (the keys are mac, device, login, pw, "
     "pw-new, ipacp, ip, netmask, gateway; for a name or comment: name,"
     " label, comment, description, note or notes)"},
    {"{\"ip\":\"10.0.0.1\"}\n", "line 1: neither mac nor device given"},
    {"device\nUSB:\n", "line 2: device \"USB:\" names no node"},
    {"{\"mac\":\"02:00:00:42:00:01\",\"pw\":\"a\\nsu=x\"}\n",
     "line 1: a line break in pw"},
    // Values a device would refuse are refused before anything is sent,
    // naming the line, the column and the value.
    {"mac,ip\n02:00:00:42:00:01,10.1.0.9\n02:00:00:42:00:02,10.1.0.300\n",
     "line 3: ip \"10.1.0.300\" is not an IPv4 address (four numbers 0 to"
     " 255, such as 10.1.0.9)"},
    {"mac,gateway\n02:00:00:42:00:01,10.1\n",
     "line 2: gateway \"10.1\" is not an IPv4 address (four numbers 0 to"
     " 255, such as 10.1.0.9)"},
    {"mac,ip\n02:00:00:42:00:01,10.1.0.09\n",
     "line 2: ip \"10.1.0.09\" is not an IPv4 address (four numbers 0 to"
     " 255, such as 10.1.0.9)"},
    {"mac,ip\n02:00:00:42:00:01,\"10.1.0.9 x\"\n",
     "line 2: ip \"10.1.0.9 x\" is not an IPv4 address (four numbers 0 to"
     " 255, such as 10.1.0.9)"},
    {"mac,netmask\n02:00:00:42:00:01,255.0.255.0\n",
     "line 2: netmask \"255.0.255.0\" is not a subnet mask (an IPv4 address"
     " whose ones come first, such as 255.255.255.0)"},
    {"mac,netmask\n02:00:00:42:00:01,0.0.0.255\n",
     "line 2: netmask \"0.0.0.255\" is not a subnet mask (an IPv4 address"
     " whose ones come first, such as 255.255.255.0)"},
    {"mac,netmask\n02:00:00:42:00:01,255.255.256.0\n",
     "line 2: netmask \"255.255.256.0\" is not a subnet mask (an IPv4"
     " address whose ones come first, such as 255.255.255.0)"},
    {"mac,ipacp\n02:00:00:42:00:01,DHCP\n",
     "line 2: ipacp \"DHCP\" is not none, dhcp or bootp"},
    {"{\"device\":\"/dev/sg1\",\"ipacp\":\"static\"}\n",
     "line 1: ipacp \"static\" is not none, dhcp or bootp"},
};

TEST(BatchRows, RefusesBrokenFilesWithTheirLine)
{
    for (const BadCase &c : k_bad) {
        std::vector<BatchRow> rows;
        std::string why;
        EXPECT_FALSE(parse_batch_rows(c.text, rows, why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

} // namespace

namespace {

// Rows read from a CSV text: the tests below give their cases as files.
std::vector<BatchRow> rows_of(const std::string &text)
{
    std::vector<BatchRow> rows;
    std::string why;
    EXPECT_TRUE(parse_batch_rows(text, rows, why)) << why;
    return rows;
}

}  // namespace

// The separator is the header's: a spreadsheet saving CSV where a comma
// is the decimal sign writes semicolons; tab-separated text is read too.
// A separator inside quotes does not count, and a header with none of
// them is one column.
TEST(BatchRows, SeparatorIsTheHeaders)
{
    const struct {
        const char *name;
        std::string text;
        char separator;
        std::vector<std::string> ips;
    } cases[] = {
        {"commas", "mac,ip\nfe:00:00:42:00:01,10.0.0.1\n", ',', {"10.0.0.1"}},
        {"semicolons, a comma in a quoted pw",
         "mac;pw;ip\r\nfe:00:00:42:00:01;\"a,b\";10.0.0.1\r\n", ';', {"10.0.0.1"}},
        {"tabs", "mac\tip\nfe:00:00:42:00:01\t10.0.0.1\n", '\t', {"10.0.0.1"}},
        {"a byte order mark before semicolons",
         "\xEF\xBB\xBFmac;ip\nfe:00:00:42:00:01;10.0.0.1\n", ';', {"10.0.0.1"}},
        {"the most frequent wins", "mac;ip;\"a,b,c\"\n", ';', {}},
        {"one column", "mac\nfe:00:00:42:00:01\n", ',', {""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BatchRow> rows;
        batch_problems found;
        batch_format format;
        bool read = parse_batch_rows(c.text, rows, found, &format);
        EXPECT_FALSE(format.json_lines);
        EXPECT_EQ(c.separator, format.separator);
        if (c.ips.empty())
            continue;       // the case is about the separator alone
        ASSERT_TRUE(read) << batch_problems_text(found);
        ASSERT_EQ(c.ips.size(), rows.size());
        for (size_t k = 0; k < rows.size(); k++) {
            auto ip = rows[k].params.find("ip");
            EXPECT_EQ(c.ips[k], ip == rows[k].params.end() ? "" : ip->second);
        }
    }
    std::vector<BatchRow> rows;
    batch_problems found;
    batch_format format;
    EXPECT_TRUE(parse_batch_rows("{\"mac\":\"fe:00:00:42:00:01\"}\n", rows,
                                 found, &format));
    EXPECT_TRUE(format.json_lines);
}

// A column for the row's name under any of the names a spreadsheet's
// user gives it; never sent, kept as written but for blanks around it.
TEST(BatchRows, NameColumnIsKeptNotSent)
{
    for (const char *column : k_batch_name_columns) {
        SCOPED_TRACE(column);
        std::vector<BatchRow> rows;
        std::string why;
        std::string text = std::string(column) +
                           ";mac;ip\n\" Lager 2, Regal \"\"B\"\" \";fe:00:00:45:00:01;10.0.0.1\n"
                           ";fe:00:00:45:00:02;10.0.0.2\n";
        ASSERT_TRUE(parse_batch_rows(text, rows, why)) << why;
        ASSERT_EQ(2u, rows.size());
        EXPECT_EQ("Lager 2, Regal \"B\"", rows[0].name);
        EXPECT_EQ("", rows[1].name);
        EXPECT_EQ((Params{{"ip", "10.0.0.1"}}), rows[0].params);
    }
    // In JSON Lines too, with a line break, which is never sent anyway.
    std::vector<BatchRow> rows;
    std::string why;
    ASSERT_TRUE(parse_batch_rows("{\"mac\":\"fe:00:00:45:00:01\",\"note\":\"two\\nlines\"}\n",
                                 rows, why)) << why;
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("two\nlines", rows[0].name);
    // Two of them in one file name the row twice.
    EXPECT_FALSE(parse_batch_rows("name,mac,comment\nx,fe:00:00:45:00:01,y\n", rows, why));
    EXPECT_EQ("line 1: columns \"name\" and \"comment\" both name the row: keep one", why);
    EXPECT_FALSE(parse_batch_rows("{\"label\":\"x\",\"mac\":\"fe:00:00:45:00:01\",\"note\":null}\n",
                                  rows, why));
    EXPECT_EQ("line 1: keys \"label\" and \"note\" both name the row: keep one", why);
}

// Every problem of a file in one reading: a German spreadsheet's file with
// a name column and two typos gives both, and the header's unknown
// column too; past the bound the rest are counted.
TEST(BatchRows, EveryProblemOfAFileAtOnce)
{
    std::vector<BatchRow> rows;
    batch_problems found;
    batch_format format;
    EXPECT_FALSE(parse_batch_rows(
        "Bezeichnung;mac;ip\n"
        "Halle 1;fe:00:00:45:00:01;10.1.0.300\n"
        "Halle 2;fe:00:00:45:00:02;10.1.0.2\n"
        "Halle 3;fe:00:00:45:0003;10.1.0.3\n",
        rows, found, &format));
    EXPECT_EQ(';', format.separator);
    EXPECT_EQ((std::vector<std::string>{
                  "line 1: unknown column \"Bezeichnung\" (the columns are mac,"
                  " device, login, pw, pw-new, ipacp, ip, netmask, gateway; for a"
                  " name or comment: name, label, comment, description, note or"
                  " notes)",
                  "line 2: ip \"10.1.0.300\" is not an IPv4 address (four numbers"
                  " 0 to 255, such as 10.1.0.9)",
                  "line 4: invalid MAC address \"fe:00:00:45:0003\"" FORMS}),
              found.listed);
    EXPECT_EQ(0u, found.more);

    // With "name" the same file has the two typos alone.
    EXPECT_FALSE(parse_batch_rows(
        "name;mac;ip\n"
        "Halle 1;fe:00:00:45:00:01;10.1.0.300\n"
        "Halle 2;fe:00:00:45:00:02;10.1.0.2\n"
        "Halle 3;fe:00:00:45:0003;10.1.0.3\n",
        rows, found, &format));
    EXPECT_EQ(2u, found.listed.size());

    // Broken records, wrong field counts and bad JSON lines are passed over
    // to the next line.
    EXPECT_FALSE(parse_batch_rows("mac,pw\nfe:00:00:45:00:01,a\"b\nfe:00:00:45:00:02\n"
                                  "fe:00:00:45:00:03,\"x\"y\nfe:00:00:45:00:03,ok\n"
                                  "fe:00:00:45:00:03,again\n",
                                  rows, found, &format));
    EXPECT_EQ((std::vector<std::string>{
                  "line 2: a quote inside a field that does not start with one",
                  "line 3: 1 fields, the header has 2",
                  "line 4: text after the closing quote of a field",
                  "line 6: fe:00:00:45:00:03 is named by an earlier row too"}),
              found.listed);
    EXPECT_FALSE(parse_batch_rows("{\"mac\":1}\n{\n{\"mac\":\"fe:00:00:45:00:01\"}\n[]\n",
                                  rows, found, &format));
    EXPECT_EQ((std::vector<std::string>{"line 1: the value of \"mac\" is not a string",
                                        "line 2: not a JSON value",
                                        "line 4: not a JSON object"}),
              found.listed);

    // A header without a target column: its problems alone, not one per row.
    EXPECT_FALSE(parse_batch_rows("MAC-Adresse;ip\nfe:00:00:45:00:01;10.0.0.1\n",
                                  rows, found, &format));
    EXPECT_EQ(1u, found.listed.size());

    // Past the bound, a count; the text form says it last.
    std::string many = "mac\n";
    for (int i = 0; i < BATCH_PROBLEMS_LISTED + 5; i++)
        many += "nonsense" + std::to_string(i) + "\n";
    EXPECT_FALSE(parse_batch_rows(many, rows, found, &format));
    EXPECT_EQ(static_cast<size_t>(BATCH_PROBLEMS_LISTED), found.listed.size());
    EXPECT_EQ(5u, found.more);
    EXPECT_EQ(0u, found.listed.back().find("line 21: "));
    std::string text = batch_problems_text(found);
    EXPECT_EQ("\nand 5 more problems", text.substr(text.rfind('\n')));
}

// Two rows giving one static address are refused naming both rows and
// devices; an address taken by DHCP or BOOTP, or no address, is no
// conflict.  The options beside the file fill empty cells here too.
TEST(BatchRows, OneStaticAddressForTwoDevicesIsRefused)
{
    const std::string head = "mac,ipacp,ip\n";
    const std::string a = "02:00:00:42:00:01", b = "02:00:00:42:00:02",
                      c = "02:00:00:42:00:03";
    const struct {
        const char *name;
        std::string text;
        Params defaults;
        std::string why;        // empty: accepted
    } cases[] = {
        {"two rows, mode none", head + a + ",none,10.0.0.7\n" + b + ",none,10.0.0.8\n" + c +
                                    ",none,10.0.0.7\n",
         {}, "line 4: ip 10.0.0.7 of " + c + " is given to " + a + " on line 2 too"},
        {"no mode given is a static address too", head + a + ",,10.0.0.7\n" + b + ",,10.0.0.7\n",
         {}, "line 3: ip 10.0.0.7 of " + b + " is given to " + a + " on line 2 too"},
        {"a USB node and a MAC", "device,mac,ip\n/dev/sg2,,10.0.0.7\n," + a + ",10.0.0.7\n",
         {}, "line 3: ip 10.0.0.7 of " + a + " is given to /dev/sg2 on line 2 too"},
        {"the default address fills both empty cells", head + a + ",,\n" + b + ",,\n",
         {{"ip", "10.0.0.9"}}, "line 3: ip 10.0.0.9 of " + b + " is given to " + a + " on line 2 too"},
        {"a default mode none makes a row's address static", head + a + ",,10.0.0.7\n" + b + ",dhcp,10.0.0.7\n" + c + ",,10.0.0.7\n",
         {{"ipacp", "none"}}, "line 4: ip 10.0.0.7 of " + c + " is given to " + a + " on line 2 too"},
        {"distinct addresses", head + a + ",none,10.0.0.7\n" + b + ",none,10.0.0.8\n", {}, ""},
        {"DHCP and BOOTP rows keep their address out of it",
         head + a + ",dhcp,10.0.0.7\n" + b + ",bootp,10.0.0.7\n" + c + ",none,10.0.0.7\n", {}, ""},
        {"a default mode dhcp for the empty cells", head + a + ",,10.0.0.7\n" + b + ",,10.0.0.7\n",
         {{"ipacp", "dhcp"}}, ""},
        {"rows without an address", head + a + ",none,\n" + b + ",none,\n", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        bool distinct = check_distinct_addresses(rows_of(c.text), c.defaults, why);
        EXPECT_EQ(c.why.empty(), distinct);
        EXPECT_EQ(c.why, c.why.empty() ? std::string() : why);
    }
}

// What a scan with settings writes (script/site_json.cpp), the batch reads
// back with the same values and nothing of its notes, as CSV and as JSON
// Lines, whatever the device reported as its type or the failure's text.

namespace {

TEST(PlanRows, CsvAndJsonReadBackAsWritten)
{
    std::vector<plan_row> rows(3);
    rows[0].mac = "02:00:00:42:00:01";
    rows[0].interface = "eth1";
    rows[0].type = " Kestrel, \"II\"";
    rows[0].values = {{"ipacp", std::string("none")}, {"ip", std::string("10.2.0.1")},
                      {"nm", std::string("255.255.0.0")}, {"gw", std::nullopt}};
    rows[1].mac = "02:00:00:45:00:02";
    rows[1].error = "auth_failed";
    rows[1].message = "Authentication failed.\r\nTry again";
    rows[2].device = "/dev/sg2";
    rows[2].values = {{"ip", std::string("10.2.0.3")}};
    std::string csv = plan_csv_header(), json;
    for (const plan_row &r : rows) {
        csv += plan_csv_line(r);
        json += plan_row_json(r).dump() + "\n";
    }
    for (const std::string &text : {csv, json}) {
        SCOPED_TRACE(text);
        std::vector<BatchRow> read;
        std::string why;
        ASSERT_TRUE(parse_batch_rows(text, read, why)) << why;
        ASSERT_EQ(read.size(), 3u);
        EXPECT_EQ(read[0].target, "02:00:00:42:00:01");
        EXPECT_EQ(read[0].params, (Params{{"ipacp", "none"}, {"ip", "10.2.0.1"},
                                          {"nm", "255.255.0.0"}}));
        EXPECT_EQ(read[1].params, Params{});
        EXPECT_TRUE(read[2].usb);
        EXPECT_EQ(read[2].target, "/dev/sg2");
        EXPECT_EQ(read[2].params, (Params{{"ip", "10.2.0.3"}}));
    }
    // the text line for people: escaped, tab-separated, "<not set>"
    EXPECT_EQ(plan_text_line(rows[0]),
              "02:00:00:42:00:01\teth1\t Kestrel, \"II\"\tnone\t10.2.0.1\t"
              "255.255.0.0\t<not set>\n");
    EXPECT_EQ(plan_text_line(rows[1]),
              "02:00:00:45:00:02\t-\tauth_failed: Authentication failed.\\x0d\\x0aTry again\n");
}

}  // namespace
