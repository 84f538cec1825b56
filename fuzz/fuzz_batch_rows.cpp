// Reads arbitrary bytes as a --batch file.  Whatever is accepted must obey
// the rules the batch relies on: rows numbered 1, 2, ... in order, each
// with exactly one target, no target twice, no line break in a value, a
// name without NUL; a refused file names at least one problem and at most
// the bound.
#include "batch/batch_rows.h"

#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<BatchRow> rows;
    batch_problems found;
    batch_format format;
    if (!parse_batch_rows(text, rows, found, &format)) {
        // every problem is told, within the bound
        if (found.listed.empty() || found.listed.size() > BATCH_PROBLEMS_LISTED
            || (found.more && found.listed.size() != BATCH_PROBLEMS_LISTED))
            abort();
        for (const std::string &problem : found.listed)
            if (problem.empty())
                abort();
        return 0;
    }
    if (format.separator != ',' && format.separator != ';' && format.separator != '\t')
        abort();
    std::set<std::string> targets;
    for (size_t i = 0; i < rows.size(); i++) {
        const BatchRow &row = rows[i];
        if (row.number != static_cast<int>(i) + 1 || row.target.empty()
            || !targets.insert(row.target).second || row.line < 1)
            abort();
        if (row.name.find('\0') != std::string::npos
            || (row.usb && row.node.empty()))
            abort();
        for (const auto &param : row.params)
            if (param.second.empty()
                || param.second.find_first_of("\r\n") != std::string::npos
                || param.second.find('\0') != std::string::npos)
                abort();
    }
    return 0;
}
