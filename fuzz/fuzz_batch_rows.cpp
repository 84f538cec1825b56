// Reads arbitrary bytes as a --batch file.  Whatever is accepted must obey
// the rules the batch relies on: rows numbered 1, 2, ... in order, each
// with exactly one target, no target twice, no line break in a value.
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
    std::string why;
    if (!parse_batch_rows(text, rows, why)) {
        if (why.empty())
            abort();
        return 0;
    }
    std::set<std::string> targets;
    for (size_t i = 0; i < rows.size(); i++) {
        const BatchRow &row = rows[i];
        if (row.number != static_cast<int>(i) + 1 || row.target.empty()
            || !targets.insert(row.target).second || row.line < 1)
            abort();
        for (const auto &param : row.params)
            if (param.second.empty()
                || param.second.find_first_of("\r\n") != std::string::npos
                || param.second.find('\0') != std::string::npos)
                abort();
    }
    return 0;
}
