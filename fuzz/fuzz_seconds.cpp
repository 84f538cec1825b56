// The waits of the options for scripts in seconds: a text taken is digits
// with at most one dot and six digits after it, its microseconds are what
// the text says to the microsecond, and written back it reads the same; a
// text of anything else is refused.
#include "cli/options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 32)
        return 0;
    // the option's text as argv holds it: up to a NUL
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    int32_t us = cli::parse_seconds(text.c_str());
    if (us < -1)
        abort();
    size_t dot = text.find('.');
    bool digits_only = text.find_first_not_of("0123456789.") == std::string::npos &&
                       (dot == std::string::npos || text.find('.', dot + 1) == std::string::npos);
    if (us == -1)
        return 0;
    if (!digits_only || us > cli::k_seconds_max * 1000000LL)
        abort();
    if (dot != std::string::npos && text.size() - dot - 1 > 6)
        abort();
    // the value as the text says it, compared in whole microseconds
    std::string whole = text.substr(0, dot), fraction;
    if (dot != std::string::npos)
        fraction = text.substr(dot + 1);
    fraction.resize(6, '0');
    long long said = (whole.empty() ? 0 : atoll(whole.c_str())) * 1000000LL +
                     atoll(fraction.c_str());
    if (said != us)
        abort();
    char again[32];
    snprintf(again, sizeof again, "%d.%06d", us / 1000000, us % 1000000);
    if (cli::parse_seconds(again) != us)
        abort();
    if ((cli::parse_timeout(text.c_str()) == -1) != (us == 0))
        abort();
    return 0;
}
