// tool_util.h - the small helpers device-sim, the SG shim and the test
// programs beside them share.  C++ only, inline: a program that includes
// it links nothing more than what it calls (describe() needs qd_devsim).
#ifndef QD_TOOLS_TOOL_UTIL_H
#define QD_TOOLS_TOOL_UTIL_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "devsim.h"
#include "qd_base.h"

namespace qdtool {

// The pieces of text between the separators; "" gives one empty piece.
inline std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// A decimal number of digits only (no sign, no blanks) up to max; false
// for anything else, *out then untouched.
inline bool parse_number(const std::string &text, unsigned long max,
                         unsigned long *out)
{
    if (text.empty() ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Out-of-range text reads as the largest number, which max refuses.
    int error = 0;
    unsigned long v = qd_str_to_ulong(text.c_str(), 0, 10, &error);
    if (error || v > max)
        return false;
    *out = v;
    return true;
}

// Milliseconds on the monotonic clock.
inline uint64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 +
           static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// qd_devsim_describe as a string: the log form of a datagram.
inline std::string describe(const uint8_t *datagram, size_t length)
{
    size_t need = qd_devsim_describe(datagram, length, nullptr, 0);
    std::string text(need + 1, '\0');
    qd_devsim_describe(datagram, length, &text[0], text.size());
    text.resize(need);
    return text;
}

}  // namespace qdtool

#endif  // QD_TOOLS_TOOL_UTIL_H
