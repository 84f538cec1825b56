// perform_request's presentation: the presenter hooks and the command-line
// presenter's texts for the outcomes that need no device.

#include "setup.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/alloc_fault.h"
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

// Installing NULL brings the command-line presenter back.
TEST_F(PresenterTest, NullRestoresTheCommandLinePresenter)
{
    set_presenter(&k_recording);
    set_presenter(nullptr);
    SetupTarget *t = usb_target(k_missing);
    ASSERT_NE(nullptr, t);
    std::string text;
    {
        StderrCapture err;
        perform_request(nullptr, t, 0);
        text = err.text();
    }
    target_free(t);
    EXPECT_TRUE(g_alerts.empty());
    EXPECT_EQ(std::string("Failed to open ") + k_missing + ".\n", text);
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

    set_presenter(nullptr);
    StderrCapture err;
    setup_alert("%s: %d%%", "load", 50);
    setup_alert("kept\n");
    EXPECT_EQ("load: 50%\nkept\n", err.text());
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

    set_presenter(nullptr);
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
