// Reads arbitrary bytes as parameter text, then checks that writing the
// table and reading it back gives the same table.
#include "qd_base.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    qd_log_set_level(QD_MOD_BASE, 0);
    // A zero byte after the input: a length of 0 reads up to it.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    qd_hash *table = qd_hash_create(20);
    qd_hash *back = qd_hash_create(20);
    if (!table || !back)
        abort();
    qd_hash_deserialize(table, text.data(), size);

    // Every key read is 1..63 bytes and every value at most 2047, so the
    // text written from them reads back unchanged.
    std::vector<char> out(2 * size + 2);  // "k" grows to "k=\n"
    ssize_t n =
        qd_hash_serialize(table, out.data(), static_cast<ssize_t>(out.size()));
    if (n < 1 || out[n - 1] != '\0' || qd_hash_deserialize(back, out.data(), n))
        abort();
    if (qd_hash_count(back) != qd_hash_count(table))
        abort();
    for (const char *k = qd_hash_first_key(table); k; k = qd_hash_next_key(table)) {
        const char *a = static_cast<const char *>(qd_hash_get(table, k));
        const char *b = static_cast<const char *>(qd_hash_get(back, k));
        if ((a == nullptr) != (b == nullptr) || (a && strcmp(a, b) != 0))
            abort();
    }
    qd_hash_destroy(back);
    qd_hash_destroy(table);
    return 0;
}
