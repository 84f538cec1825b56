// hash.cpp - qd_hash, its parameter text, and qd_notify_hash.
//
// The table is a fixed array of buckets with separate chaining.  The bucket
// count, the key hash and the chain order together fix the iteration order,
// and the iteration order fixes the byte order of every datagram payload:
// none of the three may change without changing what goes on the wire.
//
// Memory comes from the process heap (malloc/strdup/free), because the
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

// The key bytes count as signed chars and are shifted by 0, 7, 14, 21, 4,
// 11, ... (steps of 7 modulo 24) before they are summed.
uint32_t key_sum(const char *key)
{
    uint32_t sum = 0;
    unsigned shift = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key);
         *p; p++) {
        uint32_t byte = static_cast<uint32_t>(
            static_cast<int32_t>(static_cast<int8_t>(*p)));
        sum += byte << shift;
        shift = (shift + 7) % 24;
    }
    return sum;
}

}  // namespace

namespace {

// A key of either kind: text keys have text != nullptr.
struct hash_key {
    const char *text;
    int32_t number;
};

hash_key text_key(const char *text) { return hash_key{text, 0}; }
hash_key int_key(int32_t number) { return hash_key{nullptr, number}; }

uint32_t bucket_of(const qd_hash *table, hash_key key)
{
    uint32_t sum =
        key.text ? key_sum(key.text) : static_cast<uint32_t>(key.number);
    return sum % table->bucket_count;
}

bool key_matches(const qd_hash_entry *entry, hash_key key)
{
    if (key.text)
        return entry->key && strcmp(entry->key, key.text) == 0;
    return entry->int_key == key.number;
}

// The link that points at the key's entry (a bucket slot or a next field),
// or nullptr when the key is absent.
qd_hash_entry **find_link(qd_hash *table, hash_key key)
{
    qd_hash_entry **link = &table->buckets[bucket_of(table, key)];
    for (; *link; link = &(*link)->next) {
        if (key_matches(*link, key))
            return link;
    }
    return nullptr;
}

qd_hash_entry *find(qd_hash *table, hash_key key)
{
    qd_hash_entry **link = find_link(table, key);
    return link ? *link : nullptr;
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

int insert(qd_hash *table, int replace, hash_key key, void *value,
           qd_hash_value_free destructor)
{
    qd_hash_entry *entry = find(table, key);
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

    entry = static_cast<qd_hash_entry *>(malloc(sizeof *entry));
    if (!entry)
        return -1;
    entry->int_key = key.number;
    entry->key = nullptr;
    if (key.text) {
        entry->key = strdup(key.text);
        if (!entry->key) {
            free(entry);
            return -1;
        }
    }
    entry->value = value;
    entry->destructor = destructor;
    link_at_tail(table, entry, key);
    table->entry_count++;
    return 0;
}

unsigned remove_key(qd_hash *table, hash_key key)
{
    qd_hash_entry **link = find_link(table, key);
    if (!link)
        return table->entry_count;
    qd_hash_entry *entry = unlink_entry(table, link);
    free(entry->key);
    destroy_value(entry);
    free(entry);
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
        free(entry->key);
        free(entry);
        drop_count(table);
        return;
    }

    char *key_copy = nullptr;
    if (new_key.text) {
        key_copy = strdup(new_key.text);
        if (!key_copy)
            return;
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
            free(entry->key);
            destroy_value(entry);
            free(entry);
            entry = next;
        }
    }
    memset(table->buckets, 0,
           (static_cast<size_t>(table->bucket_count) + 1) *
               sizeof *table->buckets);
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
    ssize_t left = size;
    const char *key;
    void *value;
    for (qd_hash_first_pair(table, &key, &value); key;
         qd_hash_next_pair(table, &key, &value)) {
        int n = snprintf(pos, static_cast<size_t>(left), "%s=%s\n", key,
                         value ? static_cast<const char *>(value) : "");
        // n == left means the zero byte did not fit.
        if (n < 0 || n >= left) {
            QD_LOG(QD_MOD_BASE, QD_LOG_ERR, 0,
                   "Not enough space in buffer of size %zd", size);
            errno = EMSGSIZE;
            return -1;
        }
        pos += n;
        left -= n;
    }
    return (pos - buffer) + 1;
}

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
            // A value that cannot be copied leaves its entry out.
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
