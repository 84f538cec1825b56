// The numbers of the options for scripts: the waits in seconds
// (--timeout, --claim-wait, --port-wait) and the counts (--parallel,
// --retries), read strictly, and the message of a bad one.

#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Seconds, DigitsAndAtMostSixAfterADot)
{
    const struct {
        const char *text;
        int32_t seconds_us, timeout_us;     // -1: refused
    } cases[] = {
        {"20", 20000000, 20000000},
        {"0.5", 500000, 500000},
        {".25", 250000, 250000},
        {"3.", 3000000, 3000000},
        {"0.000001", 1, 1},
        {"2147", 2147000000, 2147000000},
        {"2147.000000", 2147000000, 2147000000},
        {"0", 0, -1},
        {"0.000", 0, -1},
        // finer than a microsecond: not a wait that can be kept
        {"0.0000001", -1, -1},
        {"1.0000000", -1, -1},
        // what strtod would take and nobody means for a wait
        {"0x10", -1, -1}, {" 3", -1, -1}, {"3 ", -1, -1}, {"+3", -1, -1},
        {"-1", -1, -1}, {"1e3", -1, -1}, {"1e-9", -1, -1}, {"inf", -1, -1},
        {"nan", -1, -1}, {"1,5", -1, -1}, {"", -1, -1}, {".", -1, -1},
        {"1.2.3", -1, -1},
        // past the most
        {"2147.000001", -1, -1}, {"2148", -1, -1},
        {"99999999999999999999", -1, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cli::parse_seconds(c.text), c.seconds_us) << c.text;
        EXPECT_EQ(cli::parse_timeout(c.text), c.timeout_us) << c.text;
    }
}

TEST(Counts, DecimalDigitsOnly)
{
    const struct {
        const char *text;
        long value;
    } cases[] = {
        {"1", 1}, {"4096", 4096}, {"007", 7},
        {"0", -1}, {"4097", -1}, {" 3", -1}, {"+3", -1}, {"-3", -1},
        {"3 ", -1}, {"0x10", -1}, {"1e3", -1}, {"", -1},
        {"99999999999999999999", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cli::number_option(c.text, 1, 4096), c.value) << c.text;
}

TEST(InvalidValue, ADecimalCommaGetsAHint)
{
    const struct {
        const char *value, *option, *text;
    } cases[] = {
        {"1,5", "timeout", "Invalid value \"1,5\" for --timeout (write a dot: 1.5)."},
        {",5", "claim-wait", "Invalid value \",5\" for --claim-wait (write a dot: .5)."},
        {"1,5,5", "timeout", "Invalid value \"1,5,5\" for --timeout."},
        {"a,b", "timeout", "Invalid value \"a,b\" for --timeout."},
        {"0", "parallel", "Invalid value \"0\" for --parallel."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cli::invalid_value(c.value, c.option), c.text);
}

} // namespace
