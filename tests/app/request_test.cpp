// perform_request's presentation: the presenter hooks and the command-line
// presenter's texts for the outcomes that need no device.

#include "cli/presenter.h"
#include "script/script.h"
#include "core/request.h"
#include "core/printable.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "base/stderr_capture.h"

namespace {

std::vector<std::string> g_alerts;
int g_answers;

void record_alert(const char *text)
{
    g_alerts.push_back(text);
}

void record_answer(const SetupMessage *, const SetupTarget *, int)
{
    g_answers++;
}

const setup_presenter k_recording = {record_alert, record_answer};

class PresenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qd_log_set_all_levels(0);
        g_alerts.clear();
        g_answers = 0;
    }
    void TearDown() override { set_presenter(nullptr); }
};

SetupTarget *usb_target(const char *path)
{
    SetupTarget *t = target_new(TARGET_USB);
    if (t)
        t->path = strdup(path);
    return t;
}

const char k_missing[] = "/nonexistent-qd-test/sg9";

// The dialog text keeps its line feed; the window shows it as it is.
TEST_F(PresenterTest, InstalledPresenterHearsTheOpenFailure)
{
    set_presenter(&k_recording);
    SetupTarget *t = usb_target(k_missing);
    ASSERT_NE(nullptr, t);
    perform_request(nullptr, t, 0);
    target_free(t);
    ASSERT_EQ(1u, g_alerts.size());
    EXPECT_EQ(std::string("Failed to open ") + k_missing + ".\n", g_alerts[0]);
    EXPECT_EQ(0, g_answers);
}

TEST_F(PresenterTest, CommandLinePresenterWritesOneLineToStderr)
{
    set_presenter(&cli_presenter);
    SetupTarget *t = usb_target(k_missing);
    ASSERT_NE(nullptr, t);
    std::string text;
    {
        StderrCapture err;
        perform_request(nullptr, t, 1);
        text = err.text();
    }
    target_free(t);
    EXPECT_EQ(std::string("Failed to open ") + k_missing + ".\n", text);
}

// The presenter installed last is the one that shows; with none
// installed (NULL) nothing is shown at all, on no stream.
TEST_F(PresenterTest, LastInstalledPresenterShows)
{
    SetupTarget *t = usb_target(k_missing);
    ASSERT_NE(nullptr, t);
    set_presenter(&k_recording);
    set_presenter(&cli_presenter);
    std::string text;
    {
        StderrCapture err;
        perform_request(nullptr, t, 0);
        text = err.text();
    }
    EXPECT_TRUE(g_alerts.empty());
    EXPECT_EQ(std::string("Failed to open ") + k_missing + ".\n", text);

    set_presenter(nullptr);
    {
        StderrCapture err;
        perform_request(nullptr, t, 0);
        setup_alert("%s", "not shown");
        text = err.text();
    }
    target_free(t);
    EXPECT_TRUE(g_alerts.empty());
    EXPECT_EQ("", text);
}

// setup_alert formats once and hands the finished text on; the command-line
// presenter ends it with a line feed when it has none.
TEST_F(PresenterTest, SetupAlertGoesThroughThePresenter)
{
    set_presenter(&k_recording);
    setup_alert("The SCSI device %s seems to be a remote\nmanagement device", "/dev/sg4");
    ASSERT_EQ(1u, g_alerts.size());
    EXPECT_EQ("The SCSI device /dev/sg4 seems to be a remote\nmanagement device",
              g_alerts[0]);

    set_presenter(&cli_presenter);
    StderrCapture err;
    setup_alert("%s: %d%%", "load", 50);
    setup_alert("kept\n");
    // A quoted path cannot steer the terminal; the text's own line
    // breaks stay.
    setup_alert("Failed to open %s.\n", "/dev/\x1b]0;x\x07\x9b\\");
    setup_alert("The SCSI device %s seems to be a remote\nmanagement device",
                "/dev/sg\r4");
    EXPECT_EQ("load: 50%\nkept\n"
              "Failed to open /dev/\\x1b]0;x\\x07\\x9b\\x5c.\n"
              "The SCSI device /dev/sg\\x0d4 seems to be a remote\n"
              "management device\n",
              err.text());
}

// The request is built before the node is opened: when it cannot be built,
// nothing is shown at all (not even the open failure) in either front end.
TEST_F(PresenterTest, RequestThatCannotBeBuiltShowsNothing)
{
    QD_SKIP_WITHOUT_ALLOC_FAULT();
    SetupTarget *t = usb_target(k_missing);
    ASSERT_NE(nullptr, t);
    set_presenter(&k_recording);
    {
        AllocFault fault(1);
        perform_request(nullptr, t, 0);
        EXPECT_TRUE(fault.fired());
    }
    EXPECT_TRUE(g_alerts.empty());

    set_presenter(&cli_presenter);
    std::string text;
    {
        StderrCapture err;
        AllocFault fault(1);
        perform_request(nullptr, t, 1);
        EXPECT_TRUE(fault.fired());
        text = err.text();
    }
    target_free(t);
    EXPECT_EQ("", text);
    EXPECT_EQ(0, g_answers);
}

// Device text on its way to a terminal: what a terminal would act on is
// written as \xHH, byte by byte; printable UTF-8 stays.
TEST(PrintableTextTest, ControlsAndBrokenUtf8AreEscaped)
{
    const struct {
        const char *name;
        const char *in;
        const char *out;
    } rows[] = {
        {"plain", "10.1.0.1", "10.1.0.1"},
        {"empty", "", ""},
        {"clear screen", "\x1b[2J10.1.0.1", "\\x1b[2J10.1.0.1"},
        {"clipboard write", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},
        {"window title", "\x1b]0;pwned\x1b\\", "\\x1b]0;pwned\\x1b\\x5c"},
        {"bare carriage return", "10.1.0.1\rfake", "10.1.0.1\\x0dfake"},
        {"tab and line feed", "a\tb\nc", "a\\x09b\\x0ac"},
        {"delete", "a\x7f", "a\\x7f"},
        {"raw C1 byte", "\x9b" "2J", "\\x9b2J"},
        {"C1 encoded in UTF-8", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        {"first printable after C1", "\xc2\xa0", "\xc2\xa0"},
        {"accented letters", "B\xc3\xbcro-Ger\xc3\xa4t", "B\xc3\xbcro-Ger\xc3\xa4t"},
        {"other scripts and emoji", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
         "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
        {"truncated at the end", "ab\xe6\x97", "ab\\xe6\\x97"},
        {"truncated before ASCII", "\xe6\x97z", "\\xe6\\x97z"},
        {"stray continuation", "\x80x", "\\x80x"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"invalid lead bytes", "\xf8\xff", "\\xf8\\xff"},
        // so that every backslash shown starts a real escape
        {"a backslash is escaped too", "a\\x1b", "a\\x5cx1b"},
    };
    for (const auto &row : rows) {
        char *out = printable_text(row.in);
        ASSERT_NE(nullptr, out) << row.name;
        EXPECT_STREQ(row.out, out) << row.name;
        free(out);
        // the std::string form is the same function
        EXPECT_EQ(row.out, printable_text(std::string(row.in))) << row.name;
    }
    // ... and escapes a NUL inside the text, which ends a C text
    EXPECT_EQ("a\\x00\\x9b", printable_text(std::string("a\0\x9b", 3)));
}

// A target of no known kind, and no target at all: nothing happens.
TEST_F(PresenterTest, UnknownKindDoesNothing)
{
    set_presenter(&k_recording);
    SetupTarget *t = target_new(7);
    ASSERT_NE(nullptr, t);
    perform_request(nullptr, t, 0);
    perform_request(nullptr, nullptr, 0);
    target_free(t);
    EXPECT_TRUE(g_alerts.empty());
    EXPECT_EQ(0, g_answers);
}

} // namespace
