// hash.cpp - qd_hash, its parameter text, and qd_notify_hash.
//
// The table is a fixed array of buckets with separate chaining.  The bucket
// count, the key hash and the chain order together fix the iteration order,
// and the iteration order fixes the byte order of every datagram payload:
// none of the three may change without changing what goes on the wire.
//
// Memory comes from the process heap (malloc/free), because the
// callers hand in values allocated there together with free() as their
// destructor.
#include "qd_base.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// ----------------------------------------------------------------------
// The table
// ----------------------------------------------------------------------

namespace {

// Largest prime <= size, counting down; 0, 1, 2 and 3 are taken as they
// are, except that 0 becomes 1.  Trial division stops at the square root,
// which finds a divisor whenever one up to size / 2 exists.
bool odd_prime(uint32_t n)
{
    for (uint32_t d = 3; d <= n / d; d += 2) {
        if (n % d == 0)
            return false;
    }
    return true;
}

uint32_t bucket_count_for(unsigned size)
{
    uint32_t n = size;
    while (n > 3 && (n % 2 == 0 || !odd_prime(n)))
        n--;
    return n == 0 ? 1 : n;
}

}  // namespace

namespace {

// The key bytes count as signed chars and are shifted by 0, 7, 14, 21, 4,
// 11, ... (steps of 7 modulo 24) before they are summed.
struct key_summer {
    uint32_t sum = 0;
    unsigned shift = 0;

    void add(char c)
    {
        uint32_t byte = static_cast<uint32_t>(static_cast<int32_t>(
            static_cast<int8_t>(c)));
        sum += byte << shift;
        shift = shift + 7 >= 24 ? shift + 7 - 24 : shift + 7;
    }
};

uint32_t key_sum(const char *key, size_t length)
{
    key_summer summer;
    for (size_t i = 0; i < length; i++)
        summer.add(key[i]);
    return summer.sum;
}

} // namespace

namespace {

// A key of either kind: text keys have text != nullptr.  A text key is the
// length bytes at text, which need not be followed by a zero byte (the
// parameter text reader hands in keys that stand inside a line).
struct hash_key {
    const char *text;
    size_t length;
    int32_t number;   // the integer key, or the text's sum
};

hash_key text_key(const char *text)
{
    size_t length = strlen(text);
    return hash_key{text, length, static_cast<int32_t>(key_sum(text, length))};
}
hash_key int_key(int32_t number) { return hash_key{nullptr, 0, number}; }

uint32_t bucket_of(const qd_hash *table, hash_key key)
{
    return static_cast<uint32_t>(key.number) % table->bucket_count;
}

bool key_matches(const qd_hash_entry *entry, hash_key key)
{
    // A text entry keeps its key's sum in int_key, so most entries of a
    // chain are passed over without looking at their text.
    if (entry->int_key != key.number)
        return false;
    if (!key.text)
        return true;
    const char *stored = entry->key;
    if (!stored)
        return false;
    // The stored key ends with its zero byte, which no byte of key.text is:
    // a shorter stored key differs there and stops the loop.
    for (size_t i = 0; i < key.length; i++) {
        if (stored[i] != key.text[i])
            return false;
    }
    return stored[key.length] == '\0';
}

// The link that points at the key's entry (a bucket slot or a next field).
// When the key is absent, the link after the chain's last entry, which
// holds nullptr: where a new entry of that key belongs.
qd_hash_entry **chain_link(qd_hash *table, hash_key key)
{
    qd_hash_entry **link = &table->buckets[bucket_of(table, key)];
    while (*link && !key_matches(*link, key))
        link = &(*link)->next;
    return link;
}

// The link that points at the key's entry, or NULL when it is absent.
qd_hash_entry **find_link(qd_hash *table, hash_key key)
{
    qd_hash_entry **link = chain_link(table, key);
    return *link ? link : nullptr;
}

qd_hash_entry *find(qd_hash *table, hash_key key)
{
    return *chain_link(table, key);
}

// A new entry holding a copy of the key (text keys), not yet linked: the
// entry first, then the key copy, and nothing left behind when either
// allocation fails.
qd_hash_entry *new_entry(hash_key key)
{
    qd_hash_entry *entry =
        static_cast<qd_hash_entry *>(malloc(sizeof(qd_hash_entry)));
    if (!entry)
        return nullptr;
    entry->int_key = key.number;
    entry->key = nullptr;
    if (key.text) {
        char *text = static_cast<char *>(malloc(key.length + 1));
        if (!text) {
            free(entry);
            return nullptr;
        }
        memcpy(text, key.text, key.length);
        text[key.length] = '\0';
        entry->key = text;
    }
    entry->next = nullptr;
    return entry;
}

void free_entry(qd_hash_entry *entry)
{
    free(entry->key);
    free(entry);
}

void link_at_tail(qd_hash *table, qd_hash_entry *entry, hash_key key)
{
    qd_hash_entry **link = &table->buckets[bucket_of(table, key)];
    while (*link)
        link = &(*link)->next;
    entry->next = nullptr;
    *link = entry;
}

// Takes the entry at *link out of its chain, moving the table's own cursor
// past it first so that an iteration in progress survives.
qd_hash_entry *unlink_entry(qd_hash *table, qd_hash_entry **link)
{
    qd_hash_entry *entry = *link;
    if (table->iter_next == entry)
        table->iter_next = entry->next;
    *link = entry->next;
    entry->next = nullptr;
    return entry;
}

void destroy_value(qd_hash_entry *entry)
{
    if (entry->destructor)
        entry->destructor(entry->value);
}

void drop_count(qd_hash *table)
{
    if (table->entry_count > 0)
        table->entry_count--;
}

// One walk of the key's chain finds the entry or the tail to link at.
int insert(qd_hash *table, int replace, hash_key key, void *value,
           qd_hash_value_free destructor)
{
    qd_hash_entry **link = chain_link(table, key);
    qd_hash_entry *entry = *link;
    if (entry) {
        if (!replace) {
            errno = EEXIST;
            return -1;
        }
        destroy_value(entry);
        entry->value = value;
        entry->destructor = destructor;
        return 0;
    }

    entry = new_entry(key);
    if (!entry)
        return -1;
    entry->value = value;
    entry->destructor = destructor;
    *link = entry;
    table->entry_count++;
    return 0;
}

unsigned remove_key(qd_hash *table, hash_key key)
{
    qd_hash_entry **link = find_link(table, key);
    if (!link)
        return table->entry_count;
    qd_hash_entry *entry = unlink_entry(table, link);
    destroy_value(entry);
    free_entry(entry);
    drop_count(table);
    return table->entry_count;
}

// Moves the value of old_key to new_key.  The old entry itself is re-keyed
// and linked at the tail of the new key's chain, so no allocation other
// than the new key text is needed; when that copy fails the table is left
// as it was instead of losing the value.  An entry already under new_key
// keeps its place and gets the moved value (its own value is destroyed).
void rename_key(qd_hash *table, hash_key old_key, hash_key new_key)
{
    qd_hash_entry **link = find_link(table, old_key);
    if (!link)
        return;
    qd_hash_entry *entry = *link;

    qd_hash_entry *target = find(table, new_key);
    if (target && target != entry) {
        unlink_entry(table, link);
        destroy_value(target);
        target->value = entry->value;
        target->destructor = entry->destructor;
        free_entry(entry);
        drop_count(table);
        return;
    }

    char *key_copy = nullptr;
    if (new_key.text) {
        key_copy = static_cast<char *>(malloc(new_key.length + 1));
        if (!key_copy)
            return;
        memcpy(key_copy, new_key.text, new_key.length + 1);
    }
    unlink_entry(table, link);
    free(entry->key);
    entry->key = key_copy;
    entry->int_key = new_key.number;
    link_at_tail(table, entry, new_key);
}

// The two iteration steps, on a (bucket, next entry) position that is
// either the table's own cursor or a caller's qd_hash_cursor.
void step_past(const qd_hash *table, uint32_t index, qd_hash_entry *entry,
               uint32_t *bucket, qd_hash_entry **next)
{
    if (entry->next) {
        *bucket = index;
        *next = entry->next;
    } else {
        // For the last bucket this reads the always-nullptr extra slot.
        *bucket = index + 1;
        *next = table->buckets[index + 1];
    }
}

qd_hash_entry *step_first(const qd_hash *table, uint32_t *bucket,
                          qd_hash_entry **next)
{
    for (uint32_t i = 0; i < table->bucket_count; i++) {
        qd_hash_entry *entry = table->buckets[i];
        if (entry) {
            step_past(table, i, entry, bucket, next);
            return entry;
        }
    }
    *bucket = table->bucket_count;
    *next = nullptr;
    return nullptr;
}

qd_hash_entry *step_next(const qd_hash *table, uint32_t *bucket,
                         qd_hash_entry **next)
{
    if (*bucket >= table->bucket_count)
        return nullptr;
    qd_hash_entry *entry = *next;
    while (!entry) {
        ++*bucket;
        entry = *next = table->buckets[*bucket];
        if (*bucket >= table->bucket_count)
            return nullptr;
    }
    step_past(table, *bucket, entry, bucket, next);
    return entry;
}

qd_hash_entry *table_first(qd_hash *table)
{
    return step_first(table, &table->iter_bucket, &table->iter_next);
}

qd_hash_entry *table_next(qd_hash *table)
{
    return step_next(table, &table->iter_bucket, &table->iter_next);
}

qd_hash_entry *cursor_first(qd_hash *table, qd_hash_cursor *cursor)
{
    return step_first(table, &cursor->bucket, &cursor->next);
}

qd_hash_entry *cursor_next(qd_hash *table, qd_hash_cursor *cursor)
{
    return step_next(table, &cursor->bucket, &cursor->next);
}

const char *key_of(const qd_hash_entry *entry)
{
    return entry ? entry->key : nullptr;
}

void *value_of(const qd_hash_entry *entry)
{
    return entry ? entry->value : nullptr;
}

void pair_of(const qd_hash_entry *entry, const char **key, void **value)
{
    *key = key_of(entry);
    *value = value_of(entry);
}

int int_pair_of(const qd_hash_entry *entry, int32_t *key, void **value)
{
    *key = entry ? entry->int_key : 0;
    *value = value_of(entry);
    return entry != nullptr;
}

// Parameter text: the longest key and value a line can carry.
constexpr size_t k_key_max = 63;
constexpr size_t k_value_max = 2047;

// The bytes that end a key: "=", space, tab, line feed, and the zero byte
// that ends the text.
struct key_end_table {
    bool end[256] = {};
    constexpr key_end_table()
    {
        end[static_cast<unsigned char>('=')] = true;
        end[static_cast<unsigned char>(' ')] = true;
        end[static_cast<unsigned char>('\t')] = true;
        end[static_cast<unsigned char>('\n')] = true;
        end[0] = true;
    }
    constexpr bool operator[](unsigned char c) const { return end[c]; }
};
constexpr key_end_table k_key_end;

// Copies pieces into a buffer of room bytes and drops what does not fit.
struct line_writer {
    char *pos;
    size_t room;
    void put(const char *bytes, size_t n)
    {
        if (n > room)
            n = room;
        memcpy(pos, bytes, n);
        pos += n;
        room -= n;
    }
};

} // namespace

extern "C" {

qd_hash *qd_hash_create(unsigned size)
{
    qd_hash *table = static_cast<qd_hash *>(malloc(sizeof *table));
    if (!table)
        return nullptr;
    table->bucket_count = bucket_count_for(size);
    table->entry_count = 0;
    // One slot more than buckets: the iteration reads it as its end.
    table->buckets = static_cast<qd_hash_entry **>(calloc(
        static_cast<size_t>(table->bucket_count) + 1, sizeof *table->buckets));
    if (!table->buckets) {
        free(table);
        return nullptr;
    }
    table->iter_bucket = table->bucket_count;
    table->iter_next = nullptr;
    return table;
}

void qd_hash_destroy(qd_hash *table)
{
    if (!table)
        return;
    qd_hash_clear(table);
    free(table->buckets);
    free(table);
}

void qd_hash_clear(qd_hash *table)
{
    for (uint32_t i = 0; i < table->bucket_count; i++) {
        qd_hash_entry *entry = table->buckets[i];
        while (entry) {
            qd_hash_entry *next = entry->next;
            destroy_value(entry);
            free_entry(entry);
            entry = next;
        }
    }
    memset(table->buckets, 0,
           (static_cast<size_t>(table->bucket_count) + 1) * sizeof *table->buckets);
    table->entry_count = 0;
    table->iter_bucket = table->bucket_count;
    table->iter_next = nullptr;
}

int qd_hash_insert(qd_hash *table, int replace, const char *key, void *value,
                   qd_hash_value_free destructor)
{
    return insert(table, replace, text_key(key), value, destructor);
}

void *qd_hash_get(qd_hash *table, const char *key)
{
    return value_of(find(table, text_key(key)));
}

int qd_hash_lookup(qd_hash *table, const char *key, void **value_out)
{
    qd_hash_entry *entry = find(table, text_key(key));
    if (!entry)
        return 0;
    *value_out = entry->value;
    return 1;
}

unsigned qd_hash_remove(qd_hash *table, const char *key)
{
    return remove_key(table, text_key(key));
}

void qd_hash_rename(qd_hash *table, const char *old_key, const char *new_key)
{
    rename_key(table, text_key(old_key), text_key(new_key));
}

unsigned qd_hash_count(const qd_hash *table)
{
    return table->entry_count;
}

const char *qd_hash_first_key(qd_hash *table)
{
    return key_of(table_first(table));
}

const char *qd_hash_next_key(qd_hash *table)
{
    return key_of(table_next(table));
}

void *qd_hash_first_value(qd_hash *table)
{
    return value_of(table_first(table));
}

void *qd_hash_next_value(qd_hash *table)
{
    return value_of(table_next(table));
}

void qd_hash_first_pair(qd_hash *table, const char **key, void **value)
{
    pair_of(table_first(table), key, value);
}

void qd_hash_next_pair(qd_hash *table, const char **key, void **value)
{
    pair_of(table_next(table), key, value);
}

const char *qd_hash_cursor_first_key(qd_hash *table, qd_hash_cursor *cursor)
{
    return key_of(cursor_first(table, cursor));
}

const char *qd_hash_cursor_next_key(qd_hash *table, qd_hash_cursor *cursor)
{
    return key_of(cursor_next(table, cursor));
}

void *qd_hash_cursor_first_value(qd_hash *table, qd_hash_cursor *cursor)
{
    return value_of(cursor_first(table, cursor));
}

void *qd_hash_cursor_next_value(qd_hash *table, qd_hash_cursor *cursor)
{
    return value_of(cursor_next(table, cursor));
}

void qd_hash_cursor_first_pair(qd_hash *table, qd_hash_cursor *cursor,
                               const char **key, void **value)
{
    pair_of(cursor_first(table, cursor), key, value);
}

void qd_hash_cursor_next_pair(qd_hash *table, qd_hash_cursor *cursor,
                              const char **key, void **value)
{
    pair_of(cursor_next(table, cursor), key, value);
}

int qd_hash_insert_int(qd_hash *table, int replace, int32_t key, void *value,
                       qd_hash_value_free destructor)
{
    return insert(table, replace, int_key(key), value, destructor);
}

void *qd_hash_get_int(qd_hash *table, int32_t key)
{
    return value_of(find(table, int_key(key)));
}

unsigned qd_hash_remove_int(qd_hash *table, int32_t key)
{
    return remove_key(table, int_key(key));
}

void qd_hash_rename_int(qd_hash *table, int32_t old_key, int32_t new_key)
{
    rename_key(table, int_key(old_key), int_key(new_key));
}

int32_t qd_hash_first_int_key(qd_hash *table)
{
    qd_hash_entry *entry = table_first(table);
    return entry ? entry->int_key : 0;
}

int32_t qd_hash_next_int_key(qd_hash *table)
{
    qd_hash_entry *entry = table_next(table);
    return entry ? entry->int_key : 0;
}

int qd_hash_first_int_pair(qd_hash *table, int32_t *key, void **value)
{
    return int_pair_of(table_first(table), key, value);
}

int qd_hash_next_int_pair(qd_hash *table, int32_t *key, void **value)
{
    return int_pair_of(table_next(table), key, value);
}

// ----------------------------------------------------------------------
// Parameter text
// ----------------------------------------------------------------------

ssize_t qd_hash_serialize(qd_hash *table, char *buffer, ssize_t size)
{
    // Not even the zero byte fits: refuse rather than write past it.
    if (!buffer || size < 1) {
        QD_LOG(QD_MOD_BASE, QD_LOG_ERR, 0,
               "Not enough space in buffer of size %zd", size);
        errno = EMSGSIZE;
        return -1;
    }

    buffer[0] = '\0';
    char *pos = buffer;
    size_t left = static_cast<size_t>(size);
    for (qd_hash_entry *entry = table_first(table); entry && entry->key;
         entry = table_next(table)) {
        const char *value =
            entry->value ? static_cast<const char *>(entry->value) : "";
        size_t key_length = strlen(entry->key);
        size_t value_length = strlen(value);
        // "key=value\n", and the zero byte must still fit behind it.
        size_t line = key_length + value_length + 2;
        if (line >= left) {
            // Like a bounded printf: as much of the line as fits.
            line_writer cut{pos, left - 1};
            cut.put(entry->key, key_length);
            cut.put("=", 1);
            cut.put(value, value_length);
            *cut.pos = '\0';
            QD_LOG(QD_MOD_BASE, QD_LOG_ERR, 0,
                   "Not enough space in buffer of size %zd", size);
            errno = EMSGSIZE;
            return -1;
        }
        memcpy(pos, entry->key, key_length);
        pos += key_length;
        *pos++ = '=';
        memcpy(pos, value, value_length);
        pos += value_length;
        *pos++ = '\n';
        *pos = '\0';
        left -= line;
    }
    return (pos - buffer) + 1;
}

// Reads the lines of the grammar
//
//     line  = key [ "=" value ] [ anything ]
//     key   = 1 to 63 bytes other than "=", space, tab, line feed
//     value = 1 to 2047 bytes other than line feed
//
// where a longer key or value is cut and the rest of its line ignored, and
// a key ended by anything but "=" followed by a value byte has no value.
// (It is what sscanf's "%63[^= \t\n]=%2047[^\n]" accepts, written out:
// the scan does not copy key and value into buffers first.)
int qd_hash_deserialize(qd_hash *table, char *text, size_t length)
{
    // The caller's length includes the zero byte; forcing it bounds every
    // scan below to the caller's bytes.
    if (length != 0)
        text[length - 1] = '\0';

    char *pos = text;
    while (*pos == '\n')
        pos++;
    if (*pos == '\0')
        return 0;

    // Counts non-empty lines only.
    unsigned line = 1;
    for (;;) {
        // The key is summed for its bucket as it is scanned.
        key_summer summer;
        size_t key_length = 0;
        while (key_length < k_key_max) {
            char c = pos[key_length];
            if (k_key_end[static_cast<unsigned char>(c)])
                break;
            summer.add(c);
            key_length++;
        }
        if (key_length == 0) {
            // The bad line is cut off like the others.
            char *end = strchrnul(pos, '\n');
            if (*end == '\n')
                *end = '\0';
            QD_LOG(QD_MOD_BASE, QD_LOG_ERR, 0, "Parse error in line %u",
                   line);
            errno = EINVAL;
            return -1;
        }

        char *end = strchrnul(pos + key_length, '\n');
        char *value = pos + key_length + 1;
        char *copy = nullptr;
        bool has_value = pos[key_length] == '=' && value < end;
        if (has_value) {
            size_t value_length = static_cast<size_t>(end - value);
            if (value_length > k_value_max)
                value_length = k_value_max;
            // A value that cannot be copied leaves its entry out.
            copy = static_cast<char *>(malloc(value_length + 1));
            if (copy) {
                memcpy(copy, value, value_length);
                copy[value_length] = '\0';
            }
        }
        if (!has_value || copy) {
            hash_key key{pos, key_length, static_cast<int32_t>(summer.sum)};
            if (insert(table, 1, key, copy, free) != 0)
                free(copy);
        }

        pos = end;
        if (*pos == '\n')
            *pos++ = '\0';
        while (*pos == '\n')
            pos++;
        if (*pos == '\0')
            return 0;
        line++;
    }
}

int qd_hash_text_readable(const char *text, size_t length)
{
    // With a length, its last byte counts as the zero byte whatever it
    // holds; the text may also end earlier at a zero byte of its own.
    const char *stop = length != 0 ? text + length - 1 : nullptr;
    const char *pos = text;
    for (;;) {
        while (pos != stop && *pos == '\n')
            pos++;
        if (pos == stop || *pos == '\0')
            return 1;
        if (k_key_end[static_cast<unsigned char>(*pos)])
            return 0;   // "=", blank or tab: a line without a key
        size_t rest = stop ? strnlen(pos, static_cast<size_t>(stop - pos))
                           : strlen(pos);
        const char *end = static_cast<const char *>(memchr(pos, '\n', rest));
        if (!end)
            return 1;
        pos = end + 1;
    }
}

// ----------------------------------------------------------------------
// qd_notify_hash
// ----------------------------------------------------------------------

namespace {

// One observer registration; the link comes first so that a list link is
// also the registration's address.
struct observer {
    qd_observer_link link;
    char *key_filter;             // own copy, or nullptr for every key
    const qd_hash_observer_ops *ops;
};

observer *observer_of(qd_observer_link *link)
{
    return reinterpret_cast<observer *>(link);
}

enum change { ADDED, CHANGED, REMOVED };

// Front to back: the most recently added observer hears first.  The next
// link is read before the call so an observer may remove itself.
void notify(qd_notify_hash *record, change what, const char *key)
{
    qd_observer_link *head = &record->observers;
    for (qd_observer_link *link = head->next, *next; link != head;
         link = next) {
        next = link->next;
        observer *obs = observer_of(link);
        if (obs->key_filter && strcmp(obs->key_filter, key) != 0)
            continue;
        void (*fn)(qd_notify_hash *, const char *) =
            what == ADDED     ? obs->ops->on_added
            : what == CHANGED ? obs->ops->on_changed
                              : obs->ops->on_removed;
        if (fn)
            fn(record, key);
    }
}

} // namespace

qd_notify_hash *qd_notify_hash_init(qd_notify_hash *record, unsigned size)
{
    int owned = 0;
    if (!record) {
        record = static_cast<qd_notify_hash *>(malloc(sizeof *record));
        if (!record)
            return nullptr;
        owned = 1;
    }
    record->table = nullptr;
    record->observers.next = &record->observers;
    record->observers.prev = &record->observers;
    record->owned = owned;

    record->table = qd_hash_create(size);
    if (!record->table) {
        qd_notify_hash_release(record);
        return nullptr;
    }
    return record;
}

void qd_notify_hash_release(qd_notify_hash *record)
{
    if (!record)
        return;
    qd_observer_link *head = &record->observers;
    if (head->next) {
        qd_observer_link *link = head->next;
        while (link != head) {
            qd_observer_link *next = link->next;
            observer *obs = observer_of(link);
            free(obs->key_filter);
            free(obs);
            link = next;
        }
        head->next = head;
        head->prev = head;
    }
    qd_hash_destroy(record->table);
    record->table = nullptr;
    if (record->owned)
        free(record);
}

const char *qd_notify_hash_get(qd_notify_hash *record, const char *key)
{
    return static_cast<const char *>(qd_hash_get(record->table, key));
}

int qd_notify_hash_set(qd_notify_hash *record, const char *key,
                       const char *value)
{
    void *current;
    if (qd_hash_lookup(record->table, key, &current)) {
        if (!value) {
            // key may be the table's own copy, which the removal frees.
            char *key_copy = strdup(key);
            if (!key_copy)
                return -1;
            qd_hash_remove(record->table, key_copy);
            notify(record, REMOVED, key_copy);
            free(key_copy);
            return 0;
        }
        if (current && strcmp(static_cast<const char *>(current), value) == 0)
            return 0;
        char *copy = strdup(value);
        if (!copy)
            return -1;
        if (qd_hash_insert(record->table, 1, key, copy, free) != 0) {
            free(copy);
            return -1;
        }
        notify(record, CHANGED, key);
        return 0;
    }

    if (!value)
        return -1;
    char *copy = strdup(value);
    if (!copy)
        return -1;
    if (qd_hash_insert(record->table, 0, key, copy, free) != 0) {
        free(copy);
        return -1;
    }
    notify(record, ADDED, key);
    return 0;
}

int qd_notify_hash_add_observer(qd_notify_hash *record,
                                const qd_hash_observer_ops *ops,
                                const char *key_filter)
{
    observer *obs = static_cast<observer *>(malloc(sizeof *obs));
    if (!obs)
        return -ENOMEM;
    obs->key_filter = nullptr;
    if (key_filter) {
        obs->key_filter = strdup(key_filter);
        if (!obs->key_filter) {
            free(obs);
            return -ENOMEM;
        }
    }
    obs->ops = ops;

    qd_observer_link *head = &record->observers;
    obs->link.prev = head;
    obs->link.next = head->next;
    head->next->prev = &obs->link;
    head->next = &obs->link;
    return 0;
}

int qd_notify_hash_remove_observer(qd_notify_hash *record,
                                   const qd_hash_observer_ops *ops)
{
    qd_observer_link *head = &record->observers;
    for (qd_observer_link *link = head->next; link != head;
         link = link->next) {
        observer *obs = observer_of(link);
        if (obs->ops != ops)
            continue;
        link->prev->next = link->next;
        link->next->prev = link->prev;
        free(obs->key_filter);
        free(obs);
        return 0;
    }
    return -EINVAL;
}

ssize_t qd_notify_hash_serialize(qd_notify_hash *record, char *buffer,
                                 ssize_t size)
{
    return qd_hash_serialize(record->table, buffer, size);
}

int qd_notify_hash_deserialize(qd_notify_hash *record, char *text,
                               size_t length)
{
    return qd_hash_deserialize(record->table, text, length);
}

} // extern "C"
