// Logging: the exact bytes of a line on stderr, the pieces and their
// order, cutting at 1023 characters, errno, hex dumps, the configuration
// calls and the call-site threshold of QD_LOG.
#include "qd_base.h"
#include "base/stderr_capture.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// On a terminal a line opens with its level's colour and ends with k_reset, placed before the line
// feed. DBG and TRC have no colour of their own and open with k_reset as well.
const std::string k_red = "\033[0;31m";
const std::string k_magenta = "\033[0;35m";
const std::string k_blue = "\033[0;34m";
const std::string k_reset = "\033[0m";

// One call of the output function. The text goes into a std::string of its own, so it can be
// compared after qd_log has returned.
struct Captured {
    int colour;
    std::string line;
};
std::vector<Captured> g_captured;

// The output function takes no context argument, so it can only reach the cases through
// g_captured. errno is set last, because push_back may allocate and change errno itself.
void capture_output(int colour, const char *line)
{
    g_captured.push_back({colour, line});
    errno = EIO; // qd_log must undo this
}

// Saves and restores the whole log configuration around each case.
class LogTest : public ::testing::Test {
protected:
    // Cases write straight into the global qd_log_modules table, names as well as levels, so the
    // whole table is copied, not just the levels.
    void SetUp() override
    {
        options_ = qd_log_options();
        memcpy(modules_, qd_log_modules, sizeof modules_);
        g_captured.clear();
    }
    void TearDown() override
    {
        qd_log_clear_output();
        // The first argument sets bits and the second clears them. Passing the saved value and its
        // complement names every bit exactly once, so the old options return whatever a case
        // changed.
        qd_log_set_options(options_, ~options_);
        memcpy(qd_log_modules, modules_, sizeof modules_);
    }

    // One qd_log call with stderr captured (by default on a terminal,
    // where lines are coloured); returns what was written.
    static std::string logged(int module, int level, int with_errno,
                              const char *message, int saved_errno = 0,
                              StderrCapture::kind to = StderrCapture::terminal)
    {
        // The capture starts before errno is assigned, since its setup may make calls that change
        // errno. The message travels as an argument of "%s", so a percent sign in it would not be
        // read as a format.
        StderrCapture err(to);
        errno = saved_errno;
        qd_log(module, level, "client.cpp", 42, "send_it", with_errno, "%s",
               message);
        return err.text();
    }

    uint32_t options_;
    qd_log_module modules_[QD_LOG_MODULE_COUNT];
};

// Holds in any order of the cases because TearDown puts options and table back. A record without a
// name of its own is called "module" plus its id, as id 7 shows.
TEST_F(LogTest, InitialConfiguration)
{
    EXPECT_EQ(uint32_t(QD_LOG_OPT_MODULE | QD_LOG_OPT_FILELINE),
              qd_log_options());
    for (int id = 0; id < QD_LOG_MODULE_COUNT; id++)
        EXPECT_EQ(QD_LOG_INF, qd_log_modules[id].level) << "module " << id;
    EXPECT_STREQ("libqd_base", qd_log_modules[QD_MOD_BASE].name);
    EXPECT_STREQ("libqd_intl", qd_log_modules[QD_MOD_INTL].name);
    EXPECT_STREQ("libqd_setup_proto", qd_log_modules[QD_MOD_SETUP_PROTO].name);
    EXPECT_STREQ("setup", qd_log_modules[QD_MOD_SETUP].name);
    EXPECT_STREQ("module7", qd_log_modules[7].name);
}

TEST_F(LogTest, ErrorLineOfTheProtocolLibraryByteForByte)
{
    // With with_errno set, the line gains ": " and the system text for the errno found on entry,
    // here EACCES. The reset sequence comes after that text and before the line feed.
    EXPECT_EQ(k_red + "[ERR]:[libqd_setup_proto]:[client.cpp:42]:"
                    "sendto() failed: Permission denied" + k_reset + "\n",
              logged(QD_MOD_SETUP_PROTO, QD_LOG_ERR, 1, "sendto() failed",
                     EACCES));
}

TEST_F(LogTest, LevelTagsAndColours)
{
    struct Case {
        int level;
        std::string expected;
    } cases[] = {
        { QD_LOG_ERR,
          k_red + "[ERR]:[libqd_base]:[client.cpp:42]:m" + k_reset + "\n" },
        { QD_LOG_WRN, k_magenta + "[WRN]:[libqd_base]:[client.cpp:42]:m" +
                          k_reset + "\n" },
        { QD_LOG_INF,
          k_blue + "[INF]:[libqd_base]:[client.cpp:42]:m" + k_reset + "\n" },
        { QD_LOG_DBG,
          k_reset + "[DBG]:[libqd_base]:[client.cpp:42]:m" + k_reset + "\n" },
        { QD_LOG_TRC,
          k_reset + "[TRC]:[libqd_base]:[client.cpp:42]:m" + k_reset + "\n" },
        // Outside 1..5: no tag and no colour at all.
        { 0, "[libqd_base]:[client.cpp:42]:m\n" },
        { 6, "[libqd_base]:[client.cpp:42]:m\n" },
        { -1, "[libqd_base]:[client.cpp:42]:m\n" },
    };
    // The modules stand at QD_LOG_INF here, yet the DBG and TRC lines are written: qd_log itself
    // applies no threshold. That check sits in the QD_LOG macro, see
    // CallSiteThresholdSkipsFormatting.
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, logged(QD_MOD_BASE, c.level, 0, "m"))
            << "level " << c.level;
}

// Colour sequences only on a terminal: a file or a pipe (a log collector,
// 2>&1 | less) gets the bare line at every level.
TEST_F(LogTest, NoColoursWhenStderrIsNoTerminal)
{
    for (int level = QD_LOG_ERR; level <= QD_LOG_TRC; level++) {
        // The string holds three letters per level in ascending order, so level 2 starts at 3 * (2
        // - 1) = 3 and yields "WRN". This needs the levels to stay consecutive from 1.
        std::string tag = "[" + std::string("ERRWRNINFDBGTRC")
                                    .substr(3 * (level - 1), 3) + "]:";
        EXPECT_EQ(tag + "[libqd_base]:[client.cpp:42]:m\n",
                  logged(QD_MOD_BASE, level, 0, "m", 0, StderrCapture::file))
            << "level " << level;
    }
    // A pipe, as a service manager or a shell pipeline gives it.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Anything still buffered must go to the old stderr, or it would land in the pipe in front of
    // the line under test.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    qd_log(QD_MOD_SETUP_PROTO, QD_LOG_ERR, "client.cpp", 42, "send_it", 1,
           "%s", "sendto() failed");
    // Both descriptors of the write end have to go before the read: this dup2 takes it off stderr,
    // and the close of fds[1] drops the other. With one left open, read would block forever if
    // nothing had been written.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[1]);
    char buffer[256];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    ASSERT_GT(n, 0);
    // The first 59 characters are 42 of header, 15 of "sendto() failed" and 2 of ": ". The
    // comparison stops there because errno is not set before this call, so the error text that
    // follows is not fixed.
    EXPECT_EQ("[ERR]:[libqd_setup_proto]:[client.cpp:42]:sendto() failed: ",
              std::string(buffer, static_cast<size_t>(n)).substr(0, 59));
    EXPECT_EQ(std::string::npos,
              std::string(buffer, static_cast<size_t>(n)).find('\033'));
}

TEST_F(LogTest, TrailingLineFeedsAreRemoved)
{
    // Both line feeds at the end go, and the single one expected here is the one qd_log adds after
    // the reset sequence.
    EXPECT_EQ(k_blue + "[INF]:[setup]:[client.cpp:42]:x" + k_reset + "\n",
              logged(QD_MOD_SETUP, QD_LOG_INF, 0, "x\n\n"));
    // Inner line feeds stay.
    EXPECT_EQ(k_blue + "[INF]:[setup]:[client.cpp:42]:a\nb" + k_reset + "\n",
              logged(QD_MOD_SETUP, QD_LOG_INF, 0, "a\nb\n"));
    // A message of line feeds only leaves the header.
    EXPECT_EQ(k_blue + "[INF]:[setup]:[client.cpp:42]:" + k_reset + "\n",
              logged(QD_MOD_SETUP, QD_LOG_INF, 0, "\n"));
}

TEST_F(LogTest, LineFeedBeforeErrorTextStaysInsideTheLine)
{
    // Stripping looks at the end of the finished text, not of the message. Once the error text is
    // appended, the line feed after "boom" is an inner one and stays.
    EXPECT_EQ(k_red + "[ERR]:[setup]:[client.cpp:42]:boom\n: No such file or "
                    "directory" + k_reset + "\n",
              logged(QD_MOD_SETUP, QD_LOG_ERR, 1, "boom\n", ENOENT));
}

TEST_F(LogTest, ModuleIdOutsideTheTableIsUnregistered)
{
    qd_log_set_options(QD_LOG_OPT_MODULE | QD_LOG_OPT_NOCOLOR,
                       QD_LOG_OPT_FILELINE);
    // 122 is the id right after QD_MOD_SETUP (121). An id outside the table still gives a line,
    // with a placeholder for the name, so the message is not lost.
    for (int id : {122, -1, 1000})
        EXPECT_EQ("[WRN]:[<unregistered>]:m\n",
                  logged(id, QD_LOG_WRN, 0, "m"))
            << "module " << id;
    EXPECT_EQ("[WRN]:[module0]:m\n", logged(0, QD_LOG_WRN, 0, "m"));
}

TEST_F(LogTest, ModuleNameIsCutAt63Bytes)
{
    qd_log_set_options(QD_LOG_OPT_NOCOLOR, QD_LOG_OPT_FILELINE);
    // The fill covers the whole field and leaves no terminating zero, so the name can only end
    // where qd_log bounds it, after 63 characters. TearDown brings the real name back.
    memset(qd_log_modules[3].name, 'n', sizeof qd_log_modules[3].name);
    EXPECT_EQ("[ERR]:[" + std::string(63, 'n') + "]:m\n",
              logged(3, QD_LOG_ERR, 0, "m"));
}

TEST_F(LogTest, NoColourOptionAndOutputFunction)
{
    qd_log_set_options(QD_LOG_OPT_NOCOLOR, 0);
    EXPECT_EQ("[ERR]:[libqd_base]:[client.cpp:42]:m\n",
              logged(QD_MOD_BASE, QD_LOG_ERR, 0, "m"));

    // With an output function, it gets the line and stderr gets nothing;
    // NOCOLOR turns the colour index to 0.
    qd_log_set_output(capture_output);
    // logged() still captures stderr while the output function is set, so the empty string proves
    // that the line went to one place only.
    EXPECT_EQ("", logged(QD_MOD_BASE, QD_LOG_ERR, 0, "m"));
    qd_log_set_options(0, QD_LOG_OPT_NOCOLOR);
    // The message ends in a line feed but the captured line does not: the function receives the
    // line without its ending and without colour sequences, and the colour arrives as a number,
    // here QD_LOG_WRN.
    EXPECT_EQ("", logged(QD_MOD_BASE, QD_LOG_WRN, 0, "n\n"));
    ASSERT_EQ(2u, g_captured.size());
    EXPECT_EQ(0, g_captured[0].colour);
    EXPECT_EQ("[ERR]:[libqd_base]:[client.cpp:42]:m", g_captured[0].line);
    EXPECT_EQ(QD_LOG_WRN, g_captured[1].colour);
    EXPECT_EQ("[WRN]:[libqd_base]:[client.cpp:42]:n", g_captured[1].line);

    qd_log_clear_output();
    EXPECT_EQ(k_magenta + "[WRN]:[libqd_base]:[client.cpp:42]:m" + k_reset +
                  "\n",
              logged(QD_MOD_BASE, QD_LOG_WRN, 0, "m"));
    // The count has not moved since the two calls above, so the function was no longer called once
    // the output was cleared.
    EXPECT_EQ(2u, g_captured.size());
}

TEST_F(LogTest, LongMessageIsCutAt1023AndLosesTheErrorText)
{
    qd_log_set_output(capture_output);
    // The header is 35 characters long, 6 for the level, 13 for the module and 16 for the source
    // position, which leaves 1023 - 35 = 988 for the message. The 2000 characters are cut there
    // and no error text fits.
    const std::string header = "[ERR]:[libqd_base]:[client.cpp:42]:";
    std::string message(2000, 'a');
    logged(QD_MOD_BASE, QD_LOG_ERR, 1, message.c_str(), EACCES);
    ASSERT_EQ(1u, g_captured.size());
    EXPECT_EQ(header + std::string(1023 - header.size(), 'a'),
              g_captured[0].line);

    // Room for the message but not for all of the error text: the text is
    // cut, nothing follows it.
    g_captured.clear();
    // 988 - 6 = 982 characters of message leave six free, which ": Perm" fills exactly.
    message.assign(1023 - header.size() - 6, 'b');
    logged(QD_MOD_BASE, QD_LOG_ERR, 1, message.c_str(), EACCES);
    ASSERT_EQ(1u, g_captured.size());
    EXPECT_EQ(header + message + ": Perm", g_captured[0].line);

    // Exactly 1023 characters fit whole.
    g_captured.clear();
    // 988 characters reach the limit without passing it, so nothing may be missing at the end.
    message.assign(1023 - header.size(), 'c');
    logged(QD_MOD_BASE, QD_LOG_ERR, 0, message.c_str());
    ASSERT_EQ(1u, g_captured.size());
    EXPECT_EQ(header + message, g_captured[0].line);
}

TEST_F(LogTest, ErrnoIsPreserved)
{
    qd_log_set_output(capture_output); // which sets errno to EIO
    // errno has to survive both calls in both modes, although the output function changes it in
    // between. It is set again before the dump so that the first call cannot hide a failure of the
    // second.
    for (int with_errno : {0, 1}) {
        errno = ENOENT;
        qd_log(QD_MOD_BASE, QD_LOG_ERR, "f.cpp", 1, "f", with_errno, "x");
        EXPECT_EQ(ENOENT, errno);
        errno = ENOENT;
        qd_log_hexdump(QD_MOD_BASE, QD_LOG_ERR, "f.cpp", 1, "f", "c", "ab", 2);
        EXPECT_EQ(ENOENT, errno);
    }
    // Each pass adds two lines, the message and then the dump, so index 2 is the message of the
    // second pass, the one with with_errno set.
    EXPECT_EQ("[ERR]:[libqd_base]:[f.cpp:1]:x: No such file or directory",
              g_captured[2].line);
}

TEST_F(LogTest, PieceOrderPutsFunctionBeforePid)
{
    qd_log_set_options(QD_LOG_OPT_TIME | QD_LOG_OPT_PID | QD_LOG_OPT_FUNCTION |
                           QD_LOG_OPT_NOCOLOR,
                       0);
    std::string err = logged(QD_MOD_INTL, QD_LOG_INF, 0, "hello");
    // '9' stands for any digit of the time stamp.
    std::string mask = "[INF]:[99/99/9999 99:99:99]:[libqd_intl]:"
                       "[client.cpp:42]:[send_it()]:[" +
                       std::to_string(getpid()) + "]:hello\n";
    // Must stop the case on a mismatch, since the loop below indexes err with positions of mask.
    ASSERT_EQ(mask.size(), err.size()) << err;
    for (size_t i = 0; i < mask.size(); i++) {
        // The time stamp takes positions 7 to 25, after "[INF]:[". The limit of 27 keeps a 9 in
        // the process id from being taken for a placeholder; there it has to match exactly.
        if (mask[i] == '9' && i < 27)
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(err[i]))) << err;
        else
            EXPECT_EQ(mask[i], err[i]) << err;
    }

    // Only the pieces asked for.
    qd_log_set_options(0, QD_LOG_OPT_TIME | QD_LOG_OPT_MODULE |
                              QD_LOG_OPT_FILELINE);
    EXPECT_EQ("[INF]:[send_it()]:[" + std::to_string(getpid()) + "]:hello\n",
              logged(QD_MOD_INTL, QD_LOG_INF, 0, "hello"));
    // Clearing every bit also clears NOCOLOR, so the colour returns. The level tag stays because
    // no option controls it.
    qd_log_set_options(0, ~0u);
    EXPECT_EQ(k_blue + "[INF]:hello" + k_reset + "\n",
              logged(QD_MOD_INTL, QD_LOG_INF, 0, "hello"));
}

TEST_F(LogTest, HexDumpOfTwentyBytes)
{
    // Sixteen bytes fill the first row and four go into the second. Of those four, only the space
    // is printable, so the text column shows three dots and a space.
    const unsigned char data[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                    'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
                                    0x00, 0x7f, 0x80, ' '};
    StderrCapture err(StderrCapture::terminal);
    qd_log_hexdump(QD_MOD_BASE, QD_LOG_DBG, "f.cpp", 3, "f", "dump:", data,
                   sizeof data);
    const std::string row0 =
        "    0000: 41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  "
        "ABCDEFGHIJKLMNOP";
    // Four byte columns, then 12 empty ones (and the extra space after
    // the eighth); 0x80 is no printable character in the C locale.
    const std::string row1 = "    0010: 00 7f 80 20 " + std::string(12, ' ') +
                             " " + std::string(24, ' ') + " " + "... " +
                             std::string(12, ' ');
    // Each row has 10 characters of offset, 50 of hex columns with their two extra spaces, and 16
    // of text. That makes 76, or 77 with the line feed, and short rows are padded to the same
    // width. HexDumpIsCutToWholeRows counts on this number.
    EXPECT_EQ(77u, row0.size() + 1);
    EXPECT_EQ(77u, row1.size() + 1);
    EXPECT_EQ(k_reset + "[DBG]:[libqd_base]:[f.cpp:3]:dump:\n" + row0 + "\n" +
                  row1 + k_reset + "\n",
              err.text());
}

TEST_F(LogTest, HexDumpIsCutToWholeRows)
{
    qd_log_set_output(capture_output);
    std::vector<unsigned char> data(4096, 0x5a);

    // An empty header: 1023 usable characters give 13 rows of 77, and no
    // line feed goes before the first row.
    qd_log_set_options(0, ~0u);
    qd_log_hexdump(QD_MOD_BASE, 0, "f.cpp", 1, "f", nullptr, data.data(),
                   data.size());
    ASSERT_EQ(1u, g_captured.size());
    const std::string &dump = g_captured[0].line;
    // 13 * 77 = 1001 fits into 1023 and a 14th row would not. The line feed after the last row is
    // stripped, which leaves 1000 characters.
    EXPECT_EQ(13u * 77 - 1, dump.size());
    EXPECT_EQ(0u, dump.find("    0000: 5a"));
    // Row 13 starts at byte 12 * 16 = 192, or 0x00c0. The next offset, 0x00d0, must be absent
    // altogether, because a row is written whole or not at all.
    EXPECT_NE(std::string::npos, dump.find("\n    00c0: 5a"));
    EXPECT_EQ(std::string::npos, dump.find("00d0"));

    // A caption that does not fit: the line is cut, no rows follow.
    g_captured.clear();
    std::string caption(1100, 'c');
    qd_log_hexdump(QD_MOD_BASE, QD_LOG_ERR, "f.cpp", 1, "f", caption.c_str(),
                   data.data(), data.size());
    ASSERT_EQ(1u, g_captured.size());
    // "[ERR]:" takes 6 of the 1023 characters and one more goes to the line feed that closes the
    // caption and is then stripped, so 1016 characters of the caption remain.
    EXPECT_EQ("[ERR]:" + std::string(1023 - 6 - 1, 'c'), g_captured[0].line);

    // A caption that fills the line exactly leaves one byte: its last
    // character gives way to the line feed, which the end strips.
    g_captured.clear();
    caption.assign(1023, 'e');
    qd_log_hexdump(QD_MOD_BASE, 0, "f.cpp", 1, "f", caption.c_str(),
                   data.data(), data.size());
    ASSERT_EQ(1u, g_captured.size());
    EXPECT_EQ(std::string(1022, 'e'), g_captured[0].line);

    // Fewer bytes than rows would hold, and none at all.
    g_captured.clear();
    qd_log_hexdump(QD_MOD_BASE, QD_LOG_ERR, "f.cpp", 1, "f", "x", data.data(),
                   3);
    qd_log_hexdump(QD_MOD_BASE, QD_LOG_ERR, "f.cpp", 1, "f", "y", data.data(),
                   0);
    qd_log_hexdump(QD_MOD_BASE, QD_LOG_ERR, "f.cpp", 1, "f", "z", nullptr,
                   16); // no data to read
    ASSERT_EQ(3u, g_captured.size());
    // Three bytes leave 13 empty columns of three characters each. The 2 stands for the extra
    // space after the eighth column and the one before the text, and 13 more spaces pad the text
    // to 16.
    EXPECT_EQ("[ERR]:x\n    0000: 5a 5a 5a " + std::string(13 * 3 + 2, ' ') +
                  "ZZZ" + std::string(13, ' '),
              g_captured[0].line);
    // With a length of zero, or with null data whatever the length, only the caption line is
    // written.
    EXPECT_EQ("[ERR]:y", g_captured[1].line);
    EXPECT_EQ("[ERR]:z", g_captured[2].line);
}

TEST_F(LogTest, LevelsAndOptionsConfiguration)
{
    // The first id past the table and a negative one are refused with -1, and the loop below shows
    // that no record was touched.
    EXPECT_EQ(-1, qd_log_set_level(QD_LOG_MODULE_COUNT, 5));
    EXPECT_EQ(-1, qd_log_set_level(-1, 5));
    for (int id = 0; id < QD_LOG_MODULE_COUNT; id++)
        ASSERT_EQ(QD_LOG_INF, qd_log_modules[id].level);

    // 0x104 & 0xff is 4, and the call still reports success. The record before it is checked as
    // well, so a write outside the level field would show.
    EXPECT_EQ(0, qd_log_set_level(QD_MOD_SETUP, 0x104)); // low 8 bits
    EXPECT_EQ(4, qd_log_modules[QD_MOD_SETUP].level);
    EXPECT_EQ(QD_LOG_INF, qd_log_modules[QD_MOD_SETUP - 1].level);

    EXPECT_EQ(0, qd_log_set_all_levels(QD_LOG_ERR));
    for (int id = 0; id < QD_LOG_MODULE_COUNT; id++)
        ASSERT_EQ(QD_LOG_ERR, qd_log_modules[id].level);

    // Bit 0x02 is set from the start, so adding 0x21 gives 0x23. The next call adds 0x04, making
    // 0x27, then clears 0x05, which leaves 0x22: bits are cleared after they are set.
    EXPECT_EQ(0, qd_log_set_options(0x21, 0x04));
    EXPECT_EQ(0x23u, qd_log_options());
    EXPECT_EQ(0, qd_log_set_options(0x04, 0x05)); // clear wins
    EXPECT_EQ(0x22u, qd_log_options());
}

TEST_F(LogTest, FindModule)
{
    struct {
        const char *name;
        int id;
    } cases[] = {
        {"libqd_base", 51}, {"libqd_intl", 81}, {"libqd_setup_proto", 102},
        {"setup", 121},     {"module0", 0},     {"module120", 120},
        {"libqd", -1},      {"libqd_base_", -1}, {"", -1},
        {nullptr, -1},
    };
    // Only a whole name matches: a prefix such as "libqd" and a longer name such as "libqd_base_"
    // both give -1, as do an empty and a null name.
    for (const auto &c : cases)
        EXPECT_EQ(c.id, qd_log_find_module(c.name))
            << (c.name ? c.name : "(null)");

    // The lowest id wins when two records share a name.
    strcpy(qd_log_modules[120].name, "setup");
    EXPECT_EQ(120, qd_log_find_module("setup"));
}

TEST_F(LogTest, CallSiteThresholdSkipsFormatting)
{
    qd_log_set_output(capture_output);
    int evaluated = 0;
    // QD_LOG tests the level before its arguments are evaluated, so the increment does not happen.
    // An argument with a side effect is therefore lost whenever the level is off.
    QD_LOG(QD_MOD_BASE, QD_LOG_DBG, 0, "%d", ++evaluated);
    QD_LOG(QD_MOD_BASE, QD_LOG_TRC, 0, "%d", ++evaluated);
    EXPECT_EQ(0, evaluated);
    EXPECT_TRUE(g_captured.empty());

    QD_LOG(QD_MOD_BASE, QD_LOG_INF, 0, "%d", ++evaluated);
    ASSERT_EQ(1u, g_captured.size());
    // Must stay exactly two lines below the QD_LOG call it refers to. The expected line also shows
    // that only the base name of the source file is printed.
    int line = __LINE__ - 2;
    EXPECT_EQ("[INF]:[libqd_base]:[log_test.cpp:" + std::to_string(line) +
                  "]:1",
              g_captured[0].line);

    // The threshold is inclusive: at DBG the DBG call runs and raises the counter to 2, while TRC,
    // one level further, is skipped.
    qd_log_set_level(QD_MOD_BASE, QD_LOG_DBG);
    QD_LOG(QD_MOD_BASE, QD_LOG_DBG, 0, "%d", ++evaluated);
    QD_LOG(QD_MOD_BASE, QD_LOG_TRC, 0, "%d", ++evaluated);
    EXPECT_EQ(2, evaluated);

    // Level 0 lies below QD_LOG_ERR, which is 1, so even errors are held back.
    qd_log_set_level(QD_MOD_BASE, 0); // silenced
    QD_LOG(QD_MOD_BASE, QD_LOG_ERR, 0, "%d", ++evaluated);
    EXPECT_EQ(2, evaluated);
    EXPECT_EQ(2u, g_captured.size());
    // The setup module still stands at INF after the changes to the base module, as each module
    // has its own threshold.
    EXPECT_TRUE(QD_LOG_ON(QD_MOD_SETUP, QD_LOG_INF));
    EXPECT_FALSE(QD_LOG_ON(QD_MOD_SETUP, QD_LOG_DBG));
}

} // namespace
