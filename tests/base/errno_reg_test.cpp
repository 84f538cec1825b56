// Error-number registry: where ranges start, which function answers for
// which number, what unregistering gives back, the table's limit, system
// texts in per-thread buffers, and the debug lines.
#include "qd_base.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "support/alloc_fault.h"

#include <string>
#include <thread>
#include <vector>

namespace {

// Text functions that note every number they are asked about.
std::vector<std::pair<char, int>> g_asked;

// Records the number exactly as the registry passes it on. The tests compare it with the number
// looked up, so a function is expected to receive 65539 itself, not its offset 3 within the range.
const char *text_a(int number)
{
    g_asked.push_back({'a', number});
    return "text a";
}

const char *text_b(int number)
{
    g_asked.push_back({'b', number});
    return "text b";
}

const char *text_null(int number)
{
    g_asked.push_back({'n', number});
    return nullptr;
}

std::vector<std::string> g_log_lines;
void capture_output(int, const char *line)
{
    g_log_lines.push_back(line);
}

// The registry, the log output and the log level outlive a single test, so the fixture puts them
// back. GoogleTest runs TearDown even after a failed ASSERT has cut the test body short.
class ErrnoRegTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_asked.clear();
        g_log_lines.clear();
    }
    void TearDown() override
    {
        // Each call drops the newest range and returns how many are left: with two registered it
        // returns 1, then 0, and the loop ends. An empty registry also returns 0. Without this the
        // next test's first range would not start at 65536.
        while (qd_unregister_errnos(0) > 0) {
        }
        qd_log_clear_output();
        qd_log_set_level(QD_MOD_BASE, QD_LOG_INF);
    }
};

TEST_F(ErrnoRegTest, FirstRangeStartsAtTheBase)
{
    EXPECT_STREQ("Unknown Error", qd_strerror(65536)); // nothing yet
    ASSERT_EQ(65536, qd_register_errnos(4, text_a));

    // A null text means that the wording is not pinned, just that some text comes back. The asks
    // flag says whether text_a must have been called for the number.
    struct {
        int number;
        const char *text;
        bool asks;
    } cases[] = {
        {65535, nullptr, false}, // a system number
        {65536, "text a", true},
        {65539, "text a", true},
        {65540, "Unknown Error", false},
        {INT_MAX, "Unknown Error", false},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so that a size of 1 below means this one lookup asked the
        // function exactly once.
        g_asked.clear();
        const char *text = qd_strerror(c.number);
        ASSERT_NE(nullptr, text);
        if (c.text) {
            EXPECT_STREQ(c.text, text) << c.number;
        }
        if (c.asks) {
            ASSERT_EQ(1u, g_asked.size()) << c.number;
            EXPECT_EQ('a', g_asked[0].first);
            EXPECT_EQ(c.number, g_asked[0].second);
        } else {
            EXPECT_TRUE(g_asked.empty()) << c.number;
        }
    }
}

TEST_F(ErrnoRegTest, RangesFollowEachOther)
{
    ASSERT_EQ(65536, qd_register_errnos(4, text_a));
    ASSERT_EQ(65540, qd_register_errnos(10, text_b));
    EXPECT_STREQ("text a", qd_strerror(65539));
    EXPECT_STREQ("text b", qd_strerror(65540));
    EXPECT_STREQ("text b", qd_strerror(65549));
    EXPECT_STREQ("Unknown Error", qd_strerror(65550));
    // Four lookups but three questions: 65550 lies one past the second range (65540 + 10), so no
    // function is asked about it.
    ASSERT_EQ(3u, g_asked.size());
    EXPECT_EQ(std::make_pair('b', 65549), g_asked[2]);
}

TEST_F(ErrnoRegTest, UnregisterDropsTheNewestAndGivesItsNumbersBack)
{
    ASSERT_EQ(65536, qd_register_errnos(4, text_a));
    EXPECT_EQ(0, qd_unregister_errnos(65536));
    EXPECT_STREQ("Unknown Error", qd_strerror(65536));
    EXPECT_EQ(65536, qd_register_errnos(4, text_a));

    // The argument does not choose: the newest range goes.
    ASSERT_EQ(65540, qd_register_errnos(10, text_b));
    // 65536 is the start of text_a's range, yet text_b's range at 65540 is dropped. The result 1
    // counts the ranges still registered.
    EXPECT_EQ(1, qd_unregister_errnos(65536));
    EXPECT_STREQ("text a", qd_strerror(65537));
    EXPECT_STREQ("Unknown Error", qd_strerror(65541));
    // The freed numbers are handed out again from 65540. The new range has two numbers, 65540 and
    // 65541, so 65542 is unknown now although the dropped range of ten had covered it.
    EXPECT_EQ(65540, qd_register_errnos(2, text_b));
    EXPECT_STREQ("text b", qd_strerror(65541));
    EXPECT_STREQ("Unknown Error", qd_strerror(65542));

    // With nothing registered there is nothing to drop.
    EXPECT_EQ(1, qd_unregister_errnos(0));
    EXPECT_EQ(0, qd_unregister_errnos(0));
    EXPECT_EQ(0, qd_unregister_errnos(0));
    EXPECT_EQ(65536, qd_register_errnos(1, text_a));
}

TEST_F(ErrnoRegTest, SeventeenthRegistrationIsRefused)
{
    // Ranges of one number alternate between the functions, so index 15, being odd, belongs to
    // text_b. The literals 15 and 16 below hold for a limit of 16 ranges.
    for (int i = 0; i < QD_ERRNO_MAX_RANGES; i++)
        ASSERT_EQ(65536 + i, qd_register_errnos(1, i % 2 ? text_b : text_a));
    errno = 0;
    EXPECT_EQ(-1, qd_register_errnos(1, text_a));
    EXPECT_EQ(ENOSPC, errno);
    // The table is as it was: the last range still answers, the number
    // after it is nobody's.
    EXPECT_STREQ("text b", qd_strerror(65536 + 15));
    EXPECT_STREQ("Unknown Error", qd_strerror(65536 + 16));
    // Making room makes registration possible again.
    EXPECT_EQ(15, qd_unregister_errnos(0));
    EXPECT_EQ(65536 + 15, qd_register_errnos(1, text_a));
}

TEST_F(ErrnoRegTest, InvalidRegistrationsAreRefusedAndChangeNothing)
{
    struct {
        int count;
        qd_errno_text_fn function;
    } cases[] = {
        {4, nullptr},
        {-1, text_a},
        {INT_MAX, text_a}, // would run past INT_MAX
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(-1, qd_register_errnos(c.count, c.function)) << c.count;
        EXPECT_EQ(EINVAL, errno);
    }
    // INT_MAX - 65536 + 1 is the count of all numbers from 65536 up to INT_MAX; taking 4 off
    // leaves room for exactly one more range, INT_MAX - 3 to INT_MAX. The start at 65536 also
    // shows that the refused calls used up no numbers.
    EXPECT_EQ(65536, qd_register_errnos(INT_MAX - 65536 + 1 - 4, text_a));
    EXPECT_EQ(INT_MAX - 3, qd_register_errnos(4, text_b));
    EXPECT_STREQ("text b", qd_strerror(INT_MAX));
}

TEST_F(ErrnoRegTest, EmptyRangeAndNullTextFunction)
{
    // A count of 0 is accepted but takes no numbers, so the next range starts at 65536 as well and
    // the lookup must get past the empty one.
    ASSERT_EQ(65536, qd_register_errnos(0, text_a));
    ASSERT_EQ(65536, qd_register_errnos(2, text_null));
    EXPECT_STREQ("Unknown Error", qd_strerror(65537)); // never nullptr
    // Shows that the fallback text replaced the function's null result, rather than the range
    // having been missed.
    ASSERT_EQ(1u, g_asked.size());
    EXPECT_EQ('n', g_asked[0].first);
}

TEST_F(ErrnoRegTest, SystemTexts)
{
    // Anything below 65536, negative numbers included, is treated as a system number. That is why
    // 65535 ends in the strerror_r text and not in "Unknown Error".
    struct {
        int number;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {EACCES, "Permission denied"},
        {ENOENT, "No such file or directory"},
        // Numbers the system has no text for.
        {-1, "strerror_r failed"},
        {INT_MIN, "strerror_r failed"},
        {65535, "strerror_r failed"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.text, qd_strerror(c.number)) << c.number;
    EXPECT_STREQ(strerror(EPIPE), qd_strerror(EPIPE));
}

TEST_F(ErrnoRegTest, SystemTextLivesInTheThreadsBufferUntilItAsksAgain)
{
    const char *first = qd_strerror(EACCES);
    EXPECT_STREQ("Permission denied", first);
    const char *second = qd_strerror(ENOENT);
    // Compares addresses, not characters: the second call reuses the buffer, so the text behind
    // first changes as well. A caller that needs both texts has to copy the first.
    EXPECT_EQ(first, second);
    EXPECT_STREQ("No such file or directory", first);
}

TEST_F(ErrnoRegTest, TwoThreadsHaveTheirOwnBuffers)
{
    pthread_barrier_t both_asked;
    pthread_barrier_init(&both_asked, nullptr, 2);
    const char *texts[2] = {nullptr, nullptr};
    std::string after[2];
    auto worker = [&](int i, int number) {
        texts[i] = qd_strerror(number);
        // Both have asked before either reads its text again.
        pthread_barrier_wait(&both_asked);
        // The copy is made while the thread is alive, because its buffer need not outlast it. The
        // second wait keeps either thread from ending before both have copied; after the joins the
        // pointers are compared as addresses and not read through.
        after[i] = texts[i];
        pthread_barrier_wait(&both_asked);
    };
    std::thread one(worker, 0, EACCES);
    std::thread two(worker, 1, ENOENT);
    one.join();
    two.join();
    pthread_barrier_destroy(&both_asked);

    EXPECT_NE(texts[0], texts[1]);
    EXPECT_EQ("Permission denied", after[0]);
    EXPECT_EQ("No such file or directory", after[1]);
    // And neither is this thread's buffer.
    const char *mine = qd_strerror(EPIPE);
    EXPECT_NE(mine, texts[0]);
    EXPECT_NE(mine, texts[1]);
}

TEST_F(ErrnoRegTest, ThreadWithoutMemoryForItsBuffer)
{
    QD_SKIP_WITHOUT_ALLOC_FAULT();
    qd_strerror(EACCES); // the key exists before the fault is armed
    std::string text;
    bool fired = false;
    std::thread worker([&] {
        {
            // The new thread has no buffer yet, so its first lookup has to allocate one, and that
            // allocation fails. qd_strerror returns before text is assigned, so its request comes
            // ahead of any the string makes for its copy.
            AllocFault fault(1);
            text = qd_strerror(EACCES);
            fired = fault.fired();
        }
        // The next call gets its buffer.
        EXPECT_STREQ("Permission denied", qd_strerror(EACCES));
    });
    worker.join();
    EXPECT_TRUE(fired);
    EXPECT_EQ("No memory for the error text", text);
}

TEST_F(ErrnoRegTest, DebugLinesOnlyWhenTheLevelAdmitsThem)
{
    qd_log_set_output(capture_output);
    ASSERT_EQ(65536, qd_register_errnos(4, text_a));
    ASSERT_EQ(0, qd_unregister_errnos(65536));
    EXPECT_TRUE(g_log_lines.empty());

    // The same calls left no line before the level was raised. From here two registrations and one
    // unregistration give three lines; a range is printed with its last number included, so 4
    // numbers from 65536 end at 65539.
    qd_log_set_level(QD_MOD_BASE, QD_LOG_DBG);
    ASSERT_EQ(65536, qd_register_errnos(4, text_a));
    ASSERT_EQ(65540, qd_register_errnos(10, text_b));
    ASSERT_EQ(1, qd_unregister_errnos(65540));
    ASSERT_EQ(3u, g_log_lines.size());
    const char *messages[] = {
        "Registered errno range 65536..65539 ...",
        "Registered errno range 65540..65549 ...",
        "Unregistering errno range @65540 ...",
    };
    const std::string head = "[DBG]:[libqd_base]:[errno_reg.cpp:";
    for (int i = 0; i < 3; i++) {
        // head, a line number, "]:", the message
        const std::string &line = g_log_lines[i];
        const std::string tail = std::string("]:") + messages[i];
        // Strictly greater, so at least one character remains for the line number and the
        // subtractions below cannot wrap around. The number itself is just checked for being
        // digits, which lets the source file's lines move.
        ASSERT_GT(line.size(), head.size() + tail.size()) << line;
        EXPECT_EQ(head, line.substr(0, head.size())) << line;
        EXPECT_EQ(tail, line.substr(line.size() - tail.size())) << line;
        std::string number = line.substr(
            head.size(), line.size() - head.size() - tail.size());
        EXPECT_EQ(std::string::npos, number.find_first_not_of("0123456789"))
            << line;
    }
}

} // namespace
