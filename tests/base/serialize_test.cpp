// Tests of the parameter text: writing a table as "key=value\n" lines with
// its limits and error report, and reading lines back with the key and
// value limits, empty lines, line numbers and the length rule.
#include "qd_base.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "support/alloc_fault.h"

namespace {

struct LogLine {
    int colour;
    std::string text;
};
std::vector<LogLine> g_log_lines;
void capture(int colour, const char *line)
{
    g_log_lines.push_back({ colour, line });
}

// What a table holds: key -> value, with "(null)" for a stored NULL value.
using Contents = std::map<std::string, std::string>;
const char *const NUL = "(null)";

Contents contents(qd_hash *t)
{
    Contents c;
    const char *k;
    void *x;
    qd_hash_cursor cur;
    for (qd_hash_cursor_first_pair(t, &cur, &k, &x); k;
         qd_hash_cursor_next_pair(t, &cur, &k, &x))
        c[k] = x ? static_cast<const char *>(x) : NUL;
    return c;
}

std::vector<std::string> keys_in_order(qd_hash *t)
{
    std::vector<std::string> keys;
    qd_hash_cursor cur;
    for (const char *k = qd_hash_cursor_first_key(t, &cur); k;
         k = qd_hash_cursor_next_key(t, &cur))
        keys.push_back(k);
    return keys;
}

class TextTest : public ::testing::Test {
protected:
    qd_hash *t = nullptr;

    void SetUp() override
    {
        g_log_lines.clear();
        qd_log_set_output(capture);
        qd_log_set_level(QD_MOD_BASE, QD_LOG_INF);
        t = qd_hash_create(20);
        ASSERT_NE(nullptr, t);
    }
    void TearDown() override
    {
        qd_hash_destroy(t);
        qd_log_clear_output();
        qd_log_set_level(QD_MOD_BASE, QD_LOG_INF);
    }

    void put(const char *key, const char *value)
    {
        ASSERT_EQ(0, qd_hash_insert(t, 1, key, value ? strdup(value) : nullptr,
                                    free));
    }

    // Deserializes text (its bytes plus the zero byte) from a writable copy.
    int read(const std::string &text)
    {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        return qd_hash_deserialize(t, buf.data(), buf.size());
    }

    void expect_logged(const std::string &message)
    {
        ASSERT_EQ(1u, g_log_lines.size());
        EXPECT_EQ(QD_LOG_ERR, g_log_lines[0].colour);
        const std::string &line = g_log_lines[0].text;
        EXPECT_EQ(0u, line.rfind("[ERR]:", 0)) << line;
        EXPECT_NE(std::string::npos, line.find("[libqd_base]:")) << line;
        // The message ends the line, without the system error text.
        ASSERT_GE(line.size(), message.size());
        EXPECT_EQ(message, line.substr(line.size() - message.size())) << line;
        EXPECT_EQ(std::string::npos, line.find("]:" + message + ": "));
    }
};

// ---------------------------------------------------------------- writing

TEST_F(TextTest, EmptyTableWritesOnlyTheZeroByte)
{
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(1, qd_hash_serialize(t, buf, sizeof buf));
    EXPECT_EQ('\0', buf[0]);
    EXPECT_EQ(1, qd_hash_serialize(t, buf, 1));
}

TEST_F(TextTest, WritesLinesInIterationOrder)
{
    put("ipacp", "none");
    put("ip", "10.0.0.5");
    put("nm", "255.0.0.0");
    put("gw", "10.0.0.1");
    char buf[128];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(49, qd_hash_serialize(t, buf, sizeof buf));
    const char want[] = "ip=10.0.0.5\nnm=255.0.0.0\ngw=10.0.0.1\nipacp=none\n";
    EXPECT_EQ(0, memcmp(want, buf, sizeof want));  // zero byte included
    EXPECT_EQ('x', buf[49]);
    EXPECT_TRUE(g_log_lines.empty());
}

TEST_F(TextTest, NullAndEmptyValuesWriteKeyAndEquals)
{
    put("a", nullptr);
    ASSERT_EQ(0, qd_hash_insert(t, 0, "b", const_cast<char *>(""), nullptr));
    char buf[16];
    EXPECT_EQ(7, qd_hash_serialize(t, buf, sizeof buf));
    EXPECT_STREQ("a=\nb=\n", buf);
}

// The line must fit together with the zero byte that follows it.
TEST_F(TextTest, EntryThatDoesNotFitFailsWithMessageSize)
{
    put("a", "b");
    const struct { ssize_t size, result; int err; } cases[] = {
        {5, 5, 0}, {4, -1, EMSGSIZE}, {1, -1, EMSGSIZE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        g_log_lines.clear();
        char buf[8];
        memset(buf, 'x', sizeof buf);
        errno = 0;
        EXPECT_EQ(c.result, qd_hash_serialize(t, buf, c.size));
        EXPECT_EQ(c.err, errno);
        EXPECT_EQ('x', buf[c.size]);  // nothing beyond the given size
        if (c.result > 0) {
            EXPECT_STREQ("a=b\n", buf);
            EXPECT_TRUE(g_log_lines.empty());
        } else {
            expect_logged("Not enough space in buffer of size " +
                          std::to_string(c.size));
        }
    }
}

TEST_F(TextTest, LaterEntryThatDoesNotFitKeepsTheEarlierLines)
{
    put("ip", "10.0.0.5");   // bucket 1: first
    put("su", "admin");      // bucket 5: second, 9 bytes
    char buf[22];
    errno = 0;
    EXPECT_EQ(-1, qd_hash_serialize(t, buf, 20));  // 12 + 9 + 1 > 20
    EXPECT_EQ(EMSGSIZE, errno);
    EXPECT_EQ(0, memcmp("ip=10.0.0.5\n", buf, 12));
    expect_logged("Not enough space in buffer of size 20");
    EXPECT_EQ(22, qd_hash_serialize(t, buf, 22));
}

TEST_F(TextTest, SilencedModuleStillReportsMessageSize)
{
    put("a", "b");
    qd_log_set_level(QD_MOD_BASE, 0);
    char buf[4];
    errno = 0;
    EXPECT_EQ(-1, qd_hash_serialize(t, buf, sizeof buf));
    EXPECT_EQ(EMSGSIZE, errno);
    EXPECT_TRUE(g_log_lines.empty());
}

// A size without room for the zero byte is refused without a write.
TEST_F(TextTest, SizeWithoutRoomForTheZeroByteIsRefused)
{
    for (ssize_t size : {static_cast<ssize_t>(0), static_cast<ssize_t>(-1)}) {
        SCOPED_TRACE(size);
        g_log_lines.clear();
        char buf[2] = {'x', 'x'};
        errno = 0;
        EXPECT_EQ(-1, qd_hash_serialize(t, buf, size));
        EXPECT_EQ(EMSGSIZE, errno);
        EXPECT_EQ('x', buf[0]);
        expect_logged("Not enough space in buffer of size " +
                      std::to_string(size));
    }
}

// ---------------------------------------------------------------- reading

TEST_F(TextTest, ReadsLines)
{
    const std::string k63(63, 'k'), v2047(2047, 'v');
    const struct {
        const char *name;
        std::string text;
        Contents want;
    } cases[] = {
        {"value holds equals signs", "a=b=c\n", {{"a", "b=c"}}},
        {"key only", "a\n", {{"a", NUL}}},
        {"key and equals", "a=", {{"a", NUL}}},
        {"key then blank", "a b=c\n", {{"a", NUL}}},
        {"key then tab", "a\tb=c\n", {{"a", NUL}}},
        {"blanks inside the value", "a=b c\td\n", {{"a", "b c\td"}}},
        {"carriage return stays", "k=v\r\n", {{"k", "v\r"}}},
        {"no final line feed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"empty lines around", "\n\na=1\n\n\nb=2\n\n", {{"a", "1"}, {"b", "2"}}},
        {"only line feeds", "\n\n\n", {}},
        {"empty text", "", {}},
        {"second value wins", "a=1\nb=2\na=3\n", {{"a", "3"}, {"b", "2"}}},
        {"key of 63 bytes", k63 + "=x\n", {{k63, "x"}}},
        {"key of 64 bytes is cut", k63 + "K=x\n", {{k63, NUL}}},
        {"value of 2047 bytes", "a=" + v2047 + "\n", {{"a", v2047}}},
        {"value of 2048 bytes is cut", "a=" + v2047 + "V\nb=1\n",
         {{"a", v2047}, {"b", "1"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qd_hash_clear(t);
        errno = 0;
        EXPECT_EQ(0, read(c.text));
        EXPECT_EQ(c.want, contents(t));
        EXPECT_TRUE(g_log_lines.empty());
    }
}

TEST_F(TextTest, LineWithoutKeyIsAParseError)
{
    const struct {
        const char *name;
        std::string text;
        unsigned line;
        Contents stored;
    } cases[] = {
        {"starts with equals", "=y\n", 1, {}},
        {"starts with blank", " a=b\n", 1, {}},
        {"starts with tab", "\ta=b\n", 1, {}},
        {"lone equals", "a=1\n=\nb=2\n", 2, {{"a", "1"}}},
        {"empty lines are not counted", "\n\nx=1\n\n\n=y", 2, {{"x", "1"}}},
        {"third line", "a=1\nb\n c\nd=4\n", 3, {{"a", "1"}, {"b", NUL}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qd_hash_clear(t);
        g_log_lines.clear();
        errno = 0;
        EXPECT_EQ(-1, read(c.text));
        EXPECT_EQ(EINVAL, errno);
        EXPECT_EQ(c.stored, contents(t));
        expect_logged("Parse error in line " + std::to_string(c.line));
    }
}

TEST_F(TextTest, LengthBoundsTheText)
{
    // The last byte within length is forced to zero: "a=bc" read with a
    // length of 4 loses the "c".
    char text[] = "a=bcdef";
    EXPECT_EQ(0, qd_hash_deserialize(t, text, 4));
    EXPECT_EQ((Contents{{"a", "b"}}), contents(t));

    // A length of 0 forces nothing: the text's own zero byte ends it.
    qd_hash_clear(t);
    char own[] = "a=b\nc=d";
    EXPECT_EQ(0, qd_hash_deserialize(t, own, 0));
    EXPECT_EQ((Contents{{"a", "b"}, {"c", "d"}}), contents(t));

    // A length of 1 leaves only the zero byte.
    qd_hash_clear(t);
    char one[] = "a=b";
    EXPECT_EQ(0, qd_hash_deserialize(t, one, 1));
    EXPECT_EQ(0u, qd_hash_count(t));
}

// The verdict without reading: qd_hash_text_readable says 1 exactly when
// reading the same bytes with the same length succeeds, and leaves the
// text as it was.
TEST_F(TextTest, ReadableAgreesWithReading)
{
    using namespace std::string_literals;
    const struct {
        const char *name;
        std::string text;  // with its own zero byte, if any
        size_t length;     // 0: the whole text
        int readable;
    } cases[] = {
        {"lines", "a=1\nb\n\nc=x y\0"s, 0, 1},
        {"empty text", "\0"s, 0, 1},
        {"only line feeds", "\n\n\n\0"s, 0, 1},
        {"starts with equals", "=y\n\0"s, 0, 0},
        {"blank after empty lines", "\n\nx=1\n\n b\0"s, 0, 0},
        {"tab on the last line", "a=1\n\tb"s, 6, 0},
        {"bad line cut off by the length", "a=1\n="s, 5, 1},
        {"bad line behind a zero byte", "a=1\0\n=x\0"s, 0, 1},
        {"length 1", "="s, 1, 1},
        {"bad second line", "a\n=\0"s, 0, 0},
        {"key of 70 bytes, then a bad line",
         std::string(70, 'k') + "\n=\0"s, 0, 0},
        {"carriage return starts a key", "\r=1\n\0"s, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t length = c.length ? c.length : c.text.size();
        std::vector<char> text(c.text.begin(), c.text.end());
        if (c.length == 0 && text.back() != '\0')
            text.push_back('\0');
        std::vector<char> before = text;
        EXPECT_EQ(c.readable, qd_hash_text_readable(text.data(), length));
        EXPECT_EQ(before, text);
        qd_hash_clear(t);
        g_log_lines.clear();
        EXPECT_EQ(c.readable ? 0 : -1, qd_hash_deserialize(t, text.data(), length));
    }
    // A length of 0 reads up to the text's own zero byte.
    EXPECT_EQ(0, qd_hash_text_readable(" x", 0));
    EXPECT_EQ(1, qd_hash_text_readable("x\n", 0));
}

TEST_F(TextTest, ReadingAddsToWhatTheTableHolds)
{
    put("keep", "1");
    put("ip", "old");
    EXPECT_EQ(0, read("ip=new\nnm=255.0.0.0\n"));
    EXPECT_EQ((Contents{{"keep", "1"}, {"ip", "new"}, {"nm", "255.0.0.0"}}),
              contents(t));
}

TEST_F(TextTest, RepeatedKeyKeepsItsFirstPlace)
{
    qd_hash *one = qd_hash_create(1);
    ASSERT_NE(nullptr, one);
    char text[] = "b=1\na=2\nb=3\n";
    EXPECT_EQ(0, qd_hash_deserialize(one, text, sizeof text));
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), keys_in_order(one));
    EXPECT_STREQ("3", static_cast<const char *>(qd_hash_get(one, "b")));
    qd_hash_destroy(one);
}

// An entry that cannot be stored for lack of memory is missing; the rest
// of the text is still read and nothing leaks.
TEST_F(TextTest, ReadingWithoutMemoryLeavesTheEntryOut)
{
    QD_SKIP_WITHOUT_ALLOC_FAULT();
    // The second line's value copy, entry and key copy in turn.
    for (unsigned n = 4; n <= 6; n++) {
        SCOPED_TRACE(n);
        qd_hash_clear(t);
        long before = alloc_live();
        char text[] = "a=1\nb=2\nc=3\n";
        {
            AllocFault fault(n);
            EXPECT_EQ(0, qd_hash_deserialize(t, text, sizeof text));
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_EQ((Contents{{"a", "1"}, {"c", "3"}}), contents(t));
        qd_hash_clear(t);
        EXPECT_EQ(before, alloc_live());
    }
}

// Writing then reading gives the same table, in the same order.
TEST_F(TextTest, RoundTrip)
{
    const char *pairs[][2] = {
        {"su", "admin"},  {"supw", "p=w d"}, {"supwnew", ""},
        {"ipacp", "dhcp"}, {"ip", "192.168.1.10"}, {"nm", "255.255.255.0"},
        {"gw", nullptr},
    };
    for (auto &p : pairs)
        put(p[0], p[1]);
    char buf[1432];
    ssize_t n = qd_hash_serialize(t, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), strlen(buf) + 1);

    qd_hash *back = qd_hash_create(20);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0, qd_hash_deserialize(back, buf, static_cast<size_t>(n)));
    Contents want = contents(t);
    want["supwnew"] = NUL;  // the empty text reads back as NULL
    want["gw"] = NUL;
    EXPECT_EQ(want, contents(back));
    EXPECT_EQ(keys_in_order(t), keys_in_order(back));
    qd_hash_destroy(back);
}

}  // namespace
