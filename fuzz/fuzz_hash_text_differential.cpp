// The parameter text reader and writer against the forms they replaced: a
// reader that scans each line with sscanf("%63[^= \t\n]=%2047[^\n]") and a
// writer that formats each entry with snprintf("%s=%s\n").  Both pairs run
// on the same input and must agree on everything a caller can see:
//
// - reading: the result, errno on failure, the table's keys in iteration
//   order with their values (or null), and the text as the reader left it;
//   qd_hash_text_readable must foretell the result;
// - writing each table into a buffer of the same size: the result, errno
//   on failure, and every byte of the buffer.
//
// The first input byte picks the size of the writing buffer (small sizes
// make the writer fail part way); the rest is the text.
#include "qd_base.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The reader as it was, line by line through sscanf.
int sscanf_deserialize(qd_hash *table, char *text, size_t length)
{
    if (length != 0)
        text[length - 1] = '\0';

    char *pos = text;
    while (*pos == '\n')
        pos++;
    if (*pos == '\0')
        return 0;

    unsigned line = 1;
    for (;;) {
        char *end = strchr(pos, '\n');
        char *rest;
        if (end) {
            *end = '\0';
            rest = end + 1;
        } else {
            rest = pos + strlen(pos);
        }

        char key[64];
        char value[2048];
        int fields = sscanf(pos, "%63[^= \t\n]=%2047[^\n]", key, value);
        if (fields < 1) {
            QD_LOG(QD_MOD_BASE, QD_LOG_ERR, 0, "Parse error in line %u",
                   line);
            errno = EINVAL;
            return -1;
        }
        if (fields == 2) {
            char *copy = strdup(value);
            if (copy && qd_hash_insert(table, 1, key, copy, free) != 0)
                free(copy);
        } else {
            qd_hash_insert(table, 1, key, nullptr, free);
        }

        pos = rest;
        while (*pos == '\n')
            pos++;
        if (*pos == '\0')
            return 0;
        line++;
    }
}

// The writer as it was, entry by entry through snprintf.
ssize_t snprintf_serialize(qd_hash *table, char *buffer, ssize_t size)
{
    if (!buffer || size < 1) {
        errno = EMSGSIZE;
        return -1;
    }
    buffer[0] = '\0';
    char *pos = buffer;
    ssize_t left = size;
    const char *key;
    void *value;
    for (qd_hash_first_pair(table, &key, &value); key;
         qd_hash_next_pair(table, &key, &value)) {
        int n = snprintf(pos, static_cast<size_t>(left), "%s=%s\n", key,
                         value ? static_cast<const char *>(value) : "");
        if (n < 0 || n >= left) {
            errno = EMSGSIZE;
            return -1;
        }
        pos += n;
        left -= n;
    }
    return (pos - buffer) + 1;
}

// Key, whether there is a value, the value.
using Entry = std::pair<std::string, std::pair<bool, std::string>>;
using Entries = std::vector<Entry>;

// The table's entries in iteration order.
Entries entries(qd_hash *table)
{
    Entries out;
    qd_hash_cursor cursor;
    const char *key;
    void *value;
    for (qd_hash_cursor_first_pair(table, &cursor, &key, &value); key;
         qd_hash_cursor_next_pair(table, &cursor, &key, &value)) {
        const char *text = static_cast<const char *>(value);
        out.emplace_back(key, std::make_pair(text != nullptr,
                                             std::string(text ? text : "")));
    }
    return out;
}

void check(bool same)
{
    if (!same)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    qd_log_set_level(QD_MOD_BASE, 0);

    // Sizes from 1 byte up, and the whole of a datagram's payload.
    size_t room = data[0] == 0xff ? 1432 : data[0] + 1u;
    std::vector<char> text_new(data + 1, data + size);
    std::vector<char> text_old = text_new;
    // Either the input's own length (its last byte is then forced to zero)
    // or 0 with a zero byte of our own behind the text.
    size_t length = text_new.size();
    if (data[0] & 1) {
        text_new.push_back('\0');
        text_old.push_back('\0');
        length = 0;
    }
    if (text_new.empty())
        return 0;

    qd_hash *table_new = qd_hash_create(20);
    qd_hash *table_old = qd_hash_create(20);
    if (!table_new || !table_old)
        abort();

    // The verdict without reading must be the reader's.
    int readable = qd_hash_text_readable(text_new.data(), length);

    errno = 0;
    int result_new = qd_hash_deserialize(table_new, text_new.data(), length);
    int errno_new = errno;
    errno = 0;
    int result_old = sscanf_deserialize(table_old, text_old.data(), length);
    int errno_old = errno;
    check(result_new == result_old);
    check(readable == (result_old == 0));
    check(result_new == 0 || errno_new == errno_old);
    check(text_new == text_old);
    check(entries(table_new) == entries(table_old));

    // Both writers on the same table (the new reader's), then the new
    // writer on the old reader's table: the tables are equal, so every
    // buffer must be too.
    std::vector<char> out_new(room, '\x55');
    std::vector<char> out_old(room, '\x55');
    std::vector<char> out_other(room, '\x55');
    errno = 0;
    ssize_t n_new = qd_hash_serialize(table_new, out_new.data(),
                                      static_cast<ssize_t>(room));
    errno_new = errno;
    errno = 0;
    ssize_t n_old = snprintf_serialize(table_new, out_old.data(),
                                       static_cast<ssize_t>(room));
    errno_old = errno;
    ssize_t n_other = qd_hash_serialize(table_old, out_other.data(),
                                        static_cast<ssize_t>(room));
    check(n_new == n_old && n_new == n_other);
    check(n_new > 0 || errno_new == errno_old);
    check(out_new == out_old && out_new == out_other);

    qd_hash_destroy(table_old);
    qd_hash_destroy(table_new);
    return 0;
}
