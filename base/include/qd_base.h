/*
 * qd_base.h - the base library (libqd_base).
 *
 * General facilities shared by the protocol library, the language library
 * and the setup tool:
 *
 *   1. qd_hash          key/value table with a fixed number of buckets
 *   2. parameter text   "%s=%s\n" lines, the payload of every setup datagram
 *   3. qd_notify_hash   a text table that tells observers about changes
 *   4. qd_vector        growable array, and the qd_allocator record
 *   5. logging          qd_log, per-module thresholds, coloured lines
 *   6. error numbers    private ranges above 65535, qd_strerror
 *   7. modules          qd_base_init and dependency registration
 *   8. helpers          hex, BCD, number parsing, MAC/IPv4/IPv6 text
 *   9. locks            SysV semaphores and the qd_mutex record
 *  10. block allocator  size classes over one arena (bAlloc and friends)
 *  11. shared memory    a pool shared between processes (qd_shm_*)
 *
 * Conventions, stated once: functions return 0 on success and -1 on failure
 * (with errno set where noted); constructors and lookups return the object
 * or NULL.  Whoever creates a table, vector or message releases it.
 * Nothing here is locked unless a section says so; the locks and the shared
 * memory pool treat a failing system call as fatal (log, then abort()).
 */
#ifndef QD_BASE_H
#define QD_BASE_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QD_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QD_PRINTF(fmt, args)
#endif

/* ======================================================================
 * 1. qd_hash - table of values under text keys (or integer keys)
 *
 * A fixed array of buckets chosen at creation (the largest prime not above
 * the requested size; 0 gives 1 bucket), separate chaining, no rehash.
 * Iteration visits buckets in ascending order and, within a bucket, entries
 * in the order their keys were first inserted.  For 19 buckets the keys
 * su, supw, ipacp, ip, nm, gw come out as ip, nm, gw, su, ipacp, supw.
 *
 * The table copies keys and owns values from the moment an insertion
 * succeeds: their destructor runs on remove, replace, clear and destroy.
 * A failed insertion leaves the value with the caller.
 *
 * Iterating with the table's own cursor:
 *
 *     for (const char *k = qd_hash_first_key(t); k; k = qd_hash_next_key(t))
 *         use(k, qd_hash_get(t, k));
 *
 * There is one such cursor per table: only one of these loops may run at a
 * time.  Removing any entry during the loop (the one just yielded too) is
 * safe.  A qd_hash_cursor keeps the position in the caller's record, so
 * several loops can run at once; removing the entry a qd_hash_cursor holds
 * as its next entry ends that cursor's validity.
 * ====================================================================== */

typedef void (*qd_hash_value_free)(void *value);

typedef struct qd_hash_entry {
    int32_t int_key;              /* integer-keyed tables only */
    char *key;                    /* the table's copy; NULL if integer-keyed */
    void *value;                  /* the caller's pointer, never copied */
    qd_hash_value_free destructor;
    struct qd_hash_entry *next;   /* same bucket, later insertion */
} qd_hash_entry;

typedef struct qd_hash {
    uint32_t bucket_count;
    uint32_t entry_count;
    qd_hash_entry **buckets;      /* bucket_count + 1 slots, the last NULL */
    uint32_t iter_bucket;         /* the table's own iteration cursor */
    qd_hash_entry *iter_next;
} qd_hash;

typedef struct qd_hash_cursor {
    uint32_t bucket;
    qd_hash_entry *next;
} qd_hash_cursor;

/* New table with the largest prime <= size buckets (20 -> 19, 10 -> 7,
 * 4 -> 3, 0 -> 1), or NULL when memory runs out. */
qd_hash *qd_hash_create(unsigned size);
/* Clears, then releases the table.  NULL is ignored. */
void qd_hash_destroy(qd_hash *table);
/* Removes every entry (destructors run); the table stays usable and its
 * cursor is at the end. */
void qd_hash_clear(qd_hash *table);

/* Stores value under key.  Returns 0, or -1 with errno EEXIST when the key
 * exists and replace is 0, or -1 with the allocator's errno.  On -1 the
 * table is unchanged and the value still belongs to the caller. */
int qd_hash_insert(qd_hash *table, int replace, const char *key, void *value,
                   qd_hash_value_free destructor);
/* The value, or NULL when absent (a stored NULL also gives NULL). */
void *qd_hash_get(qd_hash *table, const char *key);
/* 1 and *value_out set when present; 0 and *value_out untouched when not. */
int qd_hash_lookup(qd_hash *table, const char *key, void **value_out);
/* Removes the entry (its destructor runs); returns the entries left. */
unsigned qd_hash_remove(qd_hash *table, const char *key);
/* Moves the value of old_key to new_key, replacing (and destroying) a value
 * already under new_key, whose entry keeps its place; otherwise the entry
 * moves to the end of new_key's chain.  Nothing happens when old_key is
 * absent, or when the copy of new_key cannot be allocated. */
void qd_hash_rename(qd_hash *table, const char *old_key, const char *new_key);
unsigned qd_hash_count(const qd_hash *table);

/* Table-cursor iteration; each returns NULL (or outputs NULL) at the end. */
const char *qd_hash_first_key(qd_hash *table);
const char *qd_hash_next_key(qd_hash *table);
void *qd_hash_first_value(qd_hash *table);
void *qd_hash_next_value(qd_hash *table);
void qd_hash_first_pair(qd_hash *table, const char **key, void **value);
void qd_hash_next_pair(qd_hash *table, const char **key, void **value);

/* Caller-cursor iteration; same results. */
const char *qd_hash_cursor_first_key(qd_hash *table, qd_hash_cursor *cursor);
const char *qd_hash_cursor_next_key(qd_hash *table, qd_hash_cursor *cursor);
void *qd_hash_cursor_first_value(qd_hash *table, qd_hash_cursor *cursor);
void *qd_hash_cursor_next_value(qd_hash *table, qd_hash_cursor *cursor);
void qd_hash_cursor_first_pair(qd_hash *table, qd_hash_cursor *cursor,
                               const char **key, void **value);
void qd_hash_cursor_next_pair(qd_hash *table, qd_hash_cursor *cursor,
                              const char **key, void **value);

/* Integer-keyed tables: same creation, clear and destroy.  A table holds
 * one kind of key only.  The bucket is the key (unsigned) % bucket_count. */
int qd_hash_insert_int(qd_hash *table, int replace, int32_t key, void *value,
                       qd_hash_value_free destructor);
void *qd_hash_get_int(qd_hash *table, int32_t key);
unsigned qd_hash_remove_int(qd_hash *table, int32_t key);
void qd_hash_rename_int(qd_hash *table, int32_t old_key, int32_t new_key);
/* The key, or 0 at the end (which a stored key 0 cannot be told from:
 * use the pair form when 0 is a key). */
int32_t qd_hash_first_int_key(qd_hash *table);
int32_t qd_hash_next_int_key(qd_hash *table);
/* 1 with both outputs set, or 0 at the end with *key 0 and *value NULL. */
int qd_hash_first_int_pair(qd_hash *table, int32_t *key, void **value);
int qd_hash_next_int_pair(qd_hash *table, int32_t *key, void **value);

/* ======================================================================
 * 2. Parameter text
 *
 * One line "key=value\n" per entry in iteration order, then one zero byte.
 * Keys are 1..63 bytes without '=', blank, tab or line feed; values 0..2047
 * bytes without line feed.  A NULL or empty value is written "key=" and
 * read back as NULL.  No escaping: the writer does not check what it
 * writes.
 * ====================================================================== */

/* Writes the table's text and its zero byte into buffer (size bytes).
 * Returns the bytes written including the zero byte (1 for an empty table),
 * or -1 with errno EMSGSIZE when an entry does not fit, or size is below 1;
 * then logs "Not enough space in buffer of size %zd".  Uses the table's own
 * cursor, so it must not run inside another loop over the same table. */
ssize_t qd_hash_serialize(qd_hash *table, char *buffer, ssize_t size);
/* Adds the entries of text (length bytes including its zero byte; a last
 * byte that is not zero is overwritten; with length 0 the text must carry
 * its own zero byte) to table, with replacement: values are heap copies
 * released with free().  A longer key keeps its first 63 bytes, a longer
 * value its first 2047.  The text is cut into lines in place.  Returns 0,
 * or -1 with errno EINVAL and the log line "Parse error in line %u" (the
 * count of non-empty lines) when a line has no key (starts with '=', blank
 * or tab); earlier lines stay stored.  An entry that cannot be allocated is
 * left out. */
int qd_hash_deserialize(qd_hash *table, char *text, size_t length);
/* Whether qd_hash_deserialize would read text (same length rule) without
 * a parse error: 1 when every non-empty line has a key, else 0.  Reads
 * only: the text is not changed, nothing is stored or logged.  For a
 * receiver that needs the verdict on a datagram but none of its values. */
int qd_hash_text_readable(const char *text, size_t length);

/* ======================================================================
 * 3. qd_notify_hash - a text table with change observers
 *
 * Values are texts (or NULL), owned by the table and released with free().
 * qd_notify_hash_set tells the observers whose key filter is NULL or equal
 * to the key; the most recently added observer is told first.
 * ====================================================================== */

typedef struct qd_notify_hash qd_notify_hash;

typedef struct qd_hash_observer_ops {
    void (*on_added)(qd_notify_hash *record, const char *key);
    void (*on_changed)(qd_notify_hash *record, const char *key);
    void (*on_removed)(qd_notify_hash *record, const char *key);
} qd_hash_observer_ops;

typedef struct qd_observer_link {
    struct qd_observer_link *next;
    struct qd_observer_link *prev;
} qd_observer_link;

struct qd_notify_hash {
    qd_hash *table;
    qd_observer_link observers;   /* circular list head */
    int owned;                    /* 1: the record was allocated by init */
};

/* Initialises record (or a new one when record is NULL) with a table of
 * qd_hash_create(size).  Returns the record, or NULL. */
qd_notify_hash *qd_notify_hash_init(qd_notify_hash *record, unsigned size);
/* Releases observers and table, and the record itself when owned. */
void qd_notify_hash_release(qd_notify_hash *record);
const char *qd_notify_hash_get(qd_notify_hash *record, const char *key);
/* Stores a copy of value (NULL removes the key).  Returns 0; -1 when a copy
 * or insertion fails or when removing an absent key.  Storing the value
 * already there changes nothing and tells nobody. */
int qd_notify_hash_set(qd_notify_hash *record, const char *key,
                       const char *value);
/* 0, or -12 (-ENOMEM).  key_filter (NULL: all keys) is copied.  The new
 * observer goes to the front of the list.  An observer may remove itself
 * while it is being told. */
int qd_notify_hash_add_observer(qd_notify_hash *record,
                                const qd_hash_observer_ops *ops,
                                const char *key_filter);
/* 0 after removing the front-most registration of ops; -22 (-EINVAL) when
 * there is none. */
int qd_notify_hash_remove_observer(qd_notify_hash *record,
                                   const qd_hash_observer_ops *ops);
/* The parameter-text operations on the record's table; deserializing
 * notifies nobody. */
ssize_t qd_notify_hash_serialize(qd_notify_hash *record, char *buffer,
                                 ssize_t size);
int qd_notify_hash_deserialize(qd_notify_hash *record, char *text,
                               size_t length);

/* ======================================================================
 * 4. qd_vector and qd_allocator
 *
 * A pointer vector owns its elements through the element destructor; an
 * element vector stores fixed-size elements inline.  Memory comes from a
 * qd_allocator (qd_default_allocator(): the process heap).  Growth: when
 * count + n exceeds the capacity, the capacity grows by max(n, 32).
 * No operation checks its index.
 * ====================================================================== */

typedef struct qd_allocator qd_allocator;
typedef struct qd_mutex qd_mutex;

struct qd_allocator {
    void *(*alloc)(qd_allocator *self, size_t size);
    void *(*realloc)(qd_allocator *self, void *block, size_t size);
    void (*free)(qd_allocator *self, void *block);
    void (*lock)(qd_allocator *self);       /* optional */
    void (*unlock)(qd_allocator *self);     /* optional */
    void (*destroy)(qd_allocator *self);    /* optional */
    int (*lock_init)(qd_allocator *self, qd_mutex *lock, int kind);
    uint32_t flags;
};

/* The element destructor.  Vectors made by qd_vector_create and
 * qd_vector_create_ptr (default allocator) call it as fn(element); vectors
 * made by the *_with creators call it as fn(allocator, element), so pass a
 * qd_vector_free_with_fn through QD_VECTOR_FREE_WITH().  The element is the
 * stored pointer (pointer vectors) or the address of its bytes. */
typedef void (*qd_vector_free_fn)(void *element);
typedef void (*qd_vector_free_with_fn)(qd_allocator *allocator, void *element);
#define QD_VECTOR_FREE_WITH(fn) ((qd_vector_free_fn)(void (*)(void))(fn))

enum {
    QD_VECTOR_OWNED = 1,          /* record allocated by the creator */
    QD_VECTOR_PTR = 2,            /* pointer vector */
    QD_VECTOR_PLAIN_FREE = 4      /* destructor takes the element only */
};

typedef struct qd_vector {
    uint32_t count;
    uint32_t capacity;
    int32_t element_size;
    int32_t flags;
    void *items;
    qd_allocator *allocator;
    qd_vector_free_fn destructor;
} qd_vector;

/* The creators use the caller's record, or allocate one when vector is
 * NULL (released by qd_vector_delete).  An items array that cannot be
 * allocated leaves an empty vector of capacity 0; the first append tries
 * again.  NULL only when a record cannot be allocated.  A NULL allocator
 * means qd_default_allocator() (the destructor form stays the *_with one).
 *
 * When the allocator cannot grow the array, an append does nothing: push
 * returns the count unchanged and the pointer stays with the caller,
 * push_copy and the appends store nothing (the source keeps its elements). */
qd_vector *qd_vector_create_with(qd_vector *vector, uint32_t capacity,
                                 int32_t element_size,
                                 qd_vector_free_fn destructor,
                                 qd_allocator *allocator);
qd_vector *qd_vector_create_ptr_with(qd_vector *vector, uint32_t capacity,
                                     qd_vector_free_fn destructor,
                                     qd_allocator *allocator);
qd_vector *qd_vector_create(qd_vector *vector, uint32_t capacity,
                            int32_t element_size, qd_vector_free_fn destructor);
qd_vector *qd_vector_create_ptr(qd_vector *vector, uint32_t capacity,
                                qd_vector_free_fn destructor);
/* Destroys every element in index order, releases the items and, when the
 * creator allocated it, the record; a caller's record is left empty and
 * may be created again.  NULL is ignored. */
void qd_vector_delete(qd_vector *vector);

/* Pointer vectors. */
uint32_t qd_vector_push(qd_vector *vector, void *pointer);  /* new count */
void *qd_vector_get(const qd_vector *vector, uint32_t index);
void *qd_vector_set(qd_vector *vector, uint32_t index, void *pointer);
void *qd_vector_pop(qd_vector *vector);                     /* no destructor */
void qd_vector_swap(qd_vector *vector, uint32_t index_a, uint32_t index_b);
/* Appends clone(element) for each source element, or moves the pointers
 * and empties the source when clone is NULL (moving a vector into itself
 * changes nothing). */
void qd_vector_append_ptrs(qd_vector *destination, qd_vector *source,
                           void *(*clone)(void *element));

/* Element vectors. */
void qd_vector_push_copy(qd_vector *vector, const void *element);
void *qd_vector_at(const qd_vector *vector, uint32_t index);
void qd_vector_set_copy(qd_vector *vector, uint32_t index,
                        const void *element);
void qd_vector_append_copy(qd_vector *destination, const qd_vector *source,
                           void (*copy)(void *to, const void *from,
                                        size_t size));

/* Both kinds. */
uint32_t qd_vector_size(const qd_vector *vector);
void qd_vector_remove(qd_vector *vector, uint32_t index); /* destroys it */
void qd_vector_detach(qd_vector *vector, uint32_t index); /* caller has it */
void qd_vector_sort(qd_vector *vector,
                    int (*compare)(const void *slot_a, const void *slot_b));
/* Makes room for n more elements.  0, or -1 when the allocator cannot
 * resize (the vector is then unchanged). */
int qd_vector_reserve(qd_vector *vector, uint32_t n);

qd_allocator *qd_default_allocator(void);
/* A copy of text in a block of allocator, or NULL. */
char *qd_allocator_strdup(qd_allocator *allocator, const char *text);

/* ======================================================================
 * 5. Logging
 *
 * A message belongs to a module and has a level.  The call site compares
 * the module's threshold with the level before calling qd_log, which is
 * what QD_LOG does; a suppressed message costs one byte comparison.
 * A line reads: colour, "[ERR]:", then the pieces the options ask for
 * ("[module]:", "[file:line]:", ...), the message, ": " and the error text
 * when asked, reset, line feed.  At most 1023 characters.  The colour and
 * the reset are written only when stderr is a terminal (and
 * QD_LOG_OPT_NOCOLOR is not set).  qd_log leaves errno as it found it.
 * ====================================================================== */

enum {
    QD_LOG_ERR = 1,
    QD_LOG_WRN = 2,
    QD_LOG_INF = 3,
    QD_LOG_DBG = 4,
    QD_LOG_TRC = 5
};

enum {
    QD_MOD_BASE = 51,
    QD_MOD_INTL = 81,
    QD_MOD_SETUP_PROTO = 102,
    QD_MOD_SETUP = 121,
    QD_LOG_MODULE_COUNT = 122
};

enum {
    QD_LOG_OPT_TIME = 0x01,
    QD_LOG_OPT_MODULE = 0x02,
    QD_LOG_OPT_FILELINE = 0x04,
    QD_LOG_OPT_PID = 0x08,
    QD_LOG_OPT_NOCOLOR = 0x10,
    QD_LOG_OPT_FUNCTION = 0x20
};

typedef struct qd_log_module {
    char name[64];
    uint8_t level;                /* threshold; 0 silences the module */
} qd_log_module;

/* The module table; read by QD_LOG_ON, written by the setters below.  Ids
 * 51, 81, 102 and 121 carry the names libqd_base, libqd_intl,
 * libqd_setup_proto and setup; the other records are named "module<id>"
 * ("module0" ... "module120"), so their lines still say where they come
 * from.  Every threshold starts at QD_LOG_INF; options start as
 * QD_LOG_OPT_MODULE | QD_LOG_OPT_FILELINE. */
extern qd_log_module qd_log_modules[QD_LOG_MODULE_COUNT];

/* Receives the colour index (the level, or 0 with QD_LOG_OPT_NOCOLOR) and
 * the finished line without line feed. */
typedef void (*qd_log_output_fn)(int colour, const char *line);

void qd_log(int module, int level, const char *file, int line,
            const char *function, int with_errno, const char *format, ...)
    QD_PRINTF(7, 8);
/* As qd_log with caption (not a format; may be NULL) as the message, then
 * one row per 16 bytes: "    %04x: ", 16 "%02x " columns (an extra space
 * after the eighth), a space and the bytes as text ('.' where !isprint).
 * Only whole 77-character rows that fit the 1023 characters are written;
 * the rest of the data is left out.  NULL data dumps nothing. */
void qd_log_hexdump(int module, int level, const char *file, int line,
                    const char *function, const char *caption,
                    const void *data, size_t length);
int qd_log_set_options(uint32_t set_bits, uint32_t clear_bits); /* 0 */
uint32_t qd_log_options(void);
int qd_log_set_level(int module, int level);  /* 0, or -1 for id > 121 */
int qd_log_set_all_levels(int level);         /* 0 */
int qd_log_find_module(const char *name);     /* lowest id, or -1 */
void qd_log_set_output(qd_log_output_fn function);
void qd_log_clear_output(void);

#if defined(__FILE_NAME__)
#define QD_FILE_NAME __FILE_NAME__
#else
#define QD_FILE_NAME __FILE__
#endif

/* Does module mod admit a message of level lvl?  (The parameters are not
 * called module/level: that would replace the member name.) */
#define QD_LOG_ON(mod, lvl) (qd_log_modules[(mod)].level >= (lvl))

/* qd_log behind the call-site threshold check, with source as the file
 * name and function as the function of the line.  A facility whose lines
 * must read the same whatever the build calls its file passes its own name
 * ("mutex", "shm", "balloc"), and a helper may name the public operation
 * it works for; everything else uses QD_LOG, which passes the compiled
 * file's name and __func__. */
#define QD_LOG_SRC(source, function, mod, lvl, with_errno, ...)             \
    do {                                                                    \
        if (QD_LOG_ON(mod, lvl))                                            \
            qd_log((mod), (lvl), (source), __LINE__, (function),            \
                   (with_errno), __VA_ARGS__);                              \
    } while (0)

#define QD_LOG(mod, lvl, with_errno, ...)                                   \
    QD_LOG_SRC(QD_FILE_NAME, __func__, mod, lvl, with_errno, __VA_ARGS__)

/* An error the program cannot go on from: QD_LOG_SRC at QD_LOG_ERR, then
 * abort(). */
#define QD_FATAL_SRC(source, function, mod, with_errno, ...)                \
    do {                                                                    \
        QD_LOG_SRC(source, function, mod, QD_LOG_ERR, with_errno,           \
                   __VA_ARGS__);                                            \
        abort();                                                            \
    } while (0)

/* ======================================================================
 * 6. Error numbers
 *
 * Numbers up to 65535 are the system's; a library claims a private range
 * above with qd_register_errnos and supplies its texts.  qd_strerror turns
 * any number into text: system texts go to a per-thread buffer valid until
 * the thread asks again.
 * ====================================================================== */

#define QD_ERRNO_BASE 65536
#define QD_ERRNO_MAX_RANGES 16

typedef const char *(*qd_errno_text_fn)(int number);

/* Returns the first number of the new range (ranges follow each other from
 * 65536 on), or -1 with errno ENOSPC when all 16 ranges are taken, or -1
 * with EINVAL for a NULL text_function, a negative count or a range that
 * would pass INT_MAX.  A refused registration changes nothing.  Logs the
 * range at DBG level when libqd_base admits it. */
int qd_register_errnos(int count, qd_errno_text_fn text_function);
/* Drops the most recently registered range, whatever first says (ranges
 * go in reverse order; the next registration reuses the numbers); returns
 * the ranges left, 0 also when there was none. */
int qd_unregister_errnos(int first);
/* Never NULL.  Above 65535: the range's text ("Unknown Error" outside every
 * range, or when the text function gives NULL).  Otherwise the system's
 * text, copied into the calling thread's buffer (valid until that thread
 * asks again); "strerror_r failed" for a number the system has no text for
 * (negative ones, for example), "No memory for the error text" when the
 * thread's buffer cannot be allocated. */
const char *qd_strerror(int number);

/* ======================================================================
 * 7. Modules
 *
 * qd_base_init prepares the library (again after qd_base_cleanup).  Each
 * library's *_register_deps entry registers its dependencies, then itself,
 * by calling the callback once per module per process, dependencies first.
 * Failures are printed to stderr: "Circular dependency. Module: %s\n" and
 * "Registering dependencies failed for module: %s\n".
 * ====================================================================== */

typedef int (*qd_module_register_fn)(const char *module_name);

/* 0, also when already initialised; after qd_base_cleanup it starts again.
 * -1 when the diagnostics cannot start ("Could not initialize diag
 * library." on stdout). */
int qd_base_init(void);
void qd_base_cleanup(void);
/* Calls callback("libqd_base") once per process; 0, or -1 when it fails. */
int qd_base_register_deps(qd_module_register_fn callback);

/* The steps every module's entry runs; state is the module's own
 * {registering, registered} pair (static, zero at start) and deps its
 * dependencies' entries, NULL-terminated.  For libraries built on this one:
 *
 *     static qd_module_state state;
 *     int qd_intl_register_deps(qd_module_register_fn callback)
 *     {
 *         static const qd_module_entry_fn deps[] = {qd_base_register_deps,
 *                                                   NULL};
 *         return qd_module_register(&state, "libqd_intl", deps, callback);
 *     }
 *
 * Returns 0 when the module was registered now or before; -1 after printing
 * "Circular dependency. Module: %s\n" (met again while registering its
 * dependencies) or "Registering dependencies failed for module: %s\n" (a
 * dependency or the callback failed).  The module counts as registered
 * after either outcome, so a failure is not retried.  A NULL callback only
 * marks the modules as registered. */
typedef struct qd_module_state {
    int registering;
    int registered;
} qd_module_state;
typedef int (*qd_module_entry_fn)(qd_module_register_fn callback);
int qd_module_register(qd_module_state *state, const char *name,
                       const qd_module_entry_fn *deps,
                       qd_module_register_fn callback);

/* ======================================================================
 * 8. Helpers
 *
 * Stateless, no allocation, no logging.  The parsers return the caller's
 * default and set *error (when non-NULL) to 1 on failure, else 0: the text
 * must be non-empty and fully consumed (leading blanks are skipped).
 * ====================================================================== */

char qd_nibble_to_hex(unsigned value);               /* upper case */
unsigned char qd_hex_to_nibble(char c);              /* no validation */
char *qd_bin_to_hex(char *buf, const void *data, size_t count);
void *qd_hex_to_bin(const char *hex, void *out, size_t count);
uint32_t qd_dec_to_bcd(uint32_t value);
int qd_strcmp_safe(const char *a, const char *b);

float qd_str_to_float(const char *text, float def, int *error);
long qd_str_to_long(const char *text, long def, int base, int *error);
unsigned long qd_str_to_ulong(const char *text, unsigned long def, int base,
                              int *error);
int64_t qd_str_to_llong(const char *text, int64_t def, int base, int *error);
uint64_t qd_str_to_ullong(const char *text, uint64_t def, int base,
                          int *error);

/* snprintf results: lower-case "xx:xx:..." (compact: no separators). */
int qd_eui64_to_str(const uint8_t eui[8], char *buf, size_t size);
int qd_mac_to_str(const uint8_t mac[6], char *buf, size_t size, int compact);

/* Interface lookups through the kernel; 0 or -1, output untouched on
 * failure (qd_if_get_mac_str empties buf when size > 0, and returns 0 even
 * when the text had to be cut).  qd_if_get_mac cuts names to 15
 * characters; qd_if_get_ipv4 sees only the first ten IPv4 addresses the
 * kernel lists; qd_if_get_ipv6_linklocal gives the last link-local (scope
 * 0x20) address listed for the interface, in compressed form. */
int qd_if_get_ipv4(const char *ifname, char *buf, size_t size);
int qd_if_get_ipv6_linklocal(const char *ifname, char *buf, size_t size);
int qd_if_get_mac(const char *ifname, uint8_t mac[6]);
int qd_if_get_mac_str(const char *ifname, char *buf, size_t size,
                      int compact);

/* 0 when valid, -1 when not (NULL is invalid).  "xx:xx:xx:xx:xx:xx" with
 * hex groups up to ff; "a.b.c.d" with decimal groups up to 255.  As sscanf
 * reads them: blanks before a group, leading zeros, a sign and (MAC) a 0x
 * prefix are accepted; nothing may follow the last group except a line
 * feed and whatever comes after it. */
int qd_mac_str_valid(const char *text);
int qd_ipv4_str_valid(const char *text);

/* ======================================================================
 * 9. Locks
 *
 * SysV semaphores: value 0 is free, 1 taken.  Taking waits for 0 and adds
 * 1 in one semop() call; releasing subtracts 1 without waiting.  Every
 * semop() is repeated while it fails with EINTR.
 *
 * Every set made here, keyed or private, is created with mode QD_IPC_MODE
 * (0600): only its owner may use it.  A set open to other users would let
 * any local user hold a lock (or the pool's guard) for good, or release
 * one that a process of the owner holds.
 *
 * The one-shot functions work on a set of one semaphore given by its id
 * and report through their result only (no logging).  The *_undo forms
 * take and release with SEM_UNDO: the kernel gives such a semaphore back
 * when the process ends; the others stay taken.
 *
 * qd_mutex comes in three kinds behind one operations table (lock, unlock,
 * destroy):
 *   0 QD_MUTEX_LOCAL           pthread mutex, recursive or error-checking
 *   1 QD_MUTEX_SYSV            SysV set of 1 semaphore
 *   2 QD_MUTEX_SYSV_RECURSIVE  SysV set of 2: semaphore 0 guards the owner
 *                              fields, semaphore 1 is the lock; re-entrant
 *                              per thread (process id and pthread_self)
 * The SysV kinds are made by the shared memory pool's allocator (section
 * 11: allocator->lock_init) and registered in the pool's list of sets,
 * which removes them with the pool.  All their operations carry SEM_UNDO,
 * so a process that ends holding one releases it.
 *
 * Failures of the SysV kinds and of sem_op are fatal: logged at QD_LOG_ERR
 * for QD_MOD_BASE with the source name "mutex" and the calling function
 * ("semget() failed", "semget()" for a recursive lock's set, "semop()
 * failed", each with the system error text; "Semaphore not locked",
 * "Tried to unlock foreign semaphore!"), then abort(); below the module's
 * error threshold nothing is logged and abort() follows all the same.
 * qd_sema_destroy only logs ("semctl() failed").  A process-local lock
 * that cannot be locked or unlocked ends the process with exit(1) and no
 * message.
 *
 *     qd_allocator *a = ...;              // a pool's, or the default
 *     qd_mutex *m = a->alloc(a, sizeof *m);
 *     a->lock_init(a, m, 1);              // 1: recursive
 *     qd_mutex_lock(m); ...; qd_mutex_unlock(m);
 *     qd_mutex_destroy(m); a->free(a, m);
 * ====================================================================== */

struct sembuf;

/* Permission bits of every semaphore set and segment the library creates:
 * read and write for the owner, nothing for anyone else. */
#define QD_IPC_MODE 0600

enum {
    QD_MUTEX_LOCAL = 0,           /* pthread mutex, this process only */
    QD_MUTEX_SYSV = 1,            /* SysV set of 1 semaphore */
    QD_MUTEX_SYSV_RECURSIVE = 2   /* SysV set of 2: guard and lock */
};

struct qd_mutex {
    int kind;
    union {
        pthread_mutex_t local;
        struct {
            key_t pool_key;
            int set_id;
            pid_t owner_pid;
            pthread_t owner_thread;
            int count;
        } sysv;
    } u;
};

/* One-shot functions on a one-semaphore set. */
/* semget(key, 1, IPC_CREAT | QD_IPC_MODE): the set id, or -1 with errno. */
int qd_sem_get(key_t key);
/* Take: 0, or -1 on any error.  The try forms return -1 at once when the
 * semaphore is taken. */
int qd_sem_lock(int id);
int qd_sem_trylock(int id);
int qd_sem_lock_undo(int id);
int qd_sem_trylock_undo(int id);
/* Release: 0, also when the semaphore was already free; -1 on any other
 * error.  qd_sem_unlock_wait releases without IPC_NOWAIT. */
int qd_sem_unlock_wait(int id);
int qd_sem_unlock(int id);
int qd_sem_unlock_undo(int id);

/* Keyed set of one semaphore (created when absent): the set id.  Failure
 * is fatal ("semget() failed"). */
int qd_sema_init(key_t key);
/* Removes the set: 0, or -1 after logging "semctl() failed". */
int qd_sema_destroy(int id);
/* semop() of count operations, EINTR retried: its result (0).  Any other
 * failure is fatal ("semop() failed"), EAGAIN of an IPC_NOWAIT release
 * included. */
int sem_op(int id, struct sembuf *ops, size_t count);
/* Take and release semaphore 0 with SEM_UNDO (the pool's guard, and the
 * normal kind's lock): 0, or fatal.  Releasing a free set is fatal. */
int sem_acquire(int id);
int sem_release(int id);

/* Lock, unlock, destroy through the row of m's kind: the row's result. */
int qd_mutex_lock(qd_mutex *m);
int qd_mutex_unlock(qd_mutex *m);
int qd_mutex_destroy(qd_mutex *m);

/* Kind 0: a recursive (recursive == 1) or error-checking mutex.  Returns
 * pthread_mutex_init's result.  Its destroy returns
 * pthread_mutex_destroy's result. */
int mutex_init_local(qd_mutex *m, int recursive);

/* Kinds 1 (recursive != 1) and 2 (recursive == 1): a new private set, its
 * id recorded in the current pool's list (section 11; no pool: not
 * recorded, and the caller removes it with qd_mutex_destroy).  Returns 0;
 * a failing semget() is fatal. */
int sem_mutex_init(qd_mutex *m, key_t pool_key, int recursive);
/* The two halves of sem_mutex_init without the registration; a failing
 * semget() logs "semget() failed" (normal) or "semget()" (recursive). */
int sem_init_normal(qd_mutex *m, key_t pool_key);
int sem_init_recursive(qd_mutex *m, key_t pool_key);
/* The rows of kinds 1 and 2.  Lock and unlock return 0 or abort.  A
 * recursive lock taken k times by a thread needs k unlocks; other threads
 * and processes wait until the last one.  Unlocking a free recursive lock
 * aborts with "Semaphore not locked", a lock owned by someone else with
 * "Tried to unlock foreign semaphore!".  A recursive lock whose owner
 * ended is free again (the kernel undid its semaphores); the stale owner
 * fields are overwritten by the next taker. */
int sem_lock_normal(qd_mutex *m);
int sem_unlock_normal(qd_mutex *m);
int sem_lock_recursive(qd_mutex *m);
int sem_unlock_recursive(qd_mutex *m);
/* Drops the set from the current pool's list, then qd_sema_destroy: its
 * result. */
int sem_destroy_registered(qd_mutex *m);

/* ======================================================================
 * 10. Block allocator
 *
 * A qd_allocator that serves power-of-two size classes from one arena:
 * class k (0..12) serves up to 16 << k bytes with blocks of (16 << k) + 8
 * bytes, an 8-byte header before the usable bytes.  No splitting, no
 * merging, no search: a block comes from its class's free list (last in,
 * first out) or is carved at the arena's carving point; bFree puts it back
 * on its list.  Memory returns to the system only with bDestroy.  Waste is
 * bounded by the rounding: a block's usable size is 16 bytes or less than
 * twice the request, plus the 8-byte header.
 *
 *   0..16 -> class 0, 24-byte blocks    17..32 -> class 1, 40
 *   32769..65536 -> class 12, 65544     65537 -> class 13: too big
 *
 * Block header, two 32-bit words:
 *   word 0  allocated: usable size; free: the arena offset of the usable
 *           bytes of the next free block of the class (0: none)
 *   word 1  allocated: 0x08124000, | 0x80000000 for a block from the heap;
 *           free: 0x77777777
 *
 * The record is 128 bytes on every platform, because the shared memory
 * pool keeps it in the first 128 bytes of its segment (section 11).  With
 * 8-byte pointers the eight qd_allocator words alone take 64 bytes, so the
 * record keeps no pointers of its own: every position is a 32-bit offset.
 * The free-list heads, the free-list links in the headers and the carving
 * point count from the arena's start; the arena's start counts from the
 * record itself.  Such a record is valid wherever its memory is mapped,
 * and needs the arena within 2 GiB of it (records from bCreate have no such
 * limit: they keep the arena's address beside the record).  Options share
 * a word with the size, so an arena holds at most 1 GiB - 1.
 *
 * Blocks are 8-byte aligned (pointers and pthread_t may live in them): an
 * arena that does not start on 8 bytes loses up to 7 bytes at its start.
 *
 * Locking: bAlloc and bFree call the record's lock and unlock operations
 * unconditionally (they are mandatory here); bRealloc copies outside the
 * lock.  bCreateLocal records lock an error-checking pthread mutex of
 * their own, which bAlloc and bFree take directly when the record's words
 * are bLockLocal and bUnlockLocal: the same lock without an indirect call,
 * so that the pair costs little more than the mutex and the list
 * operation themselves.  Failures:
 *   request above 65536 without BALLOC_HEAP_FALLBACK:
 *     "block too big (was 0x%zx, max is 0x%x)" (request, 13), abort()
 *   arena exhausted without BALLOC_HEAP_FALLBACK:
 *     "Out of memory (%d bytes)" (the arena's size), abort()
 *   the heap cannot supply a fallback block: "malloc() failed", abort()
 *   a bCreateLocal mutex that cannot be locked or unlocked: exit(1)
 * (logged at QD_LOG_ERR for QD_MOD_BASE, source name "balloc").
 * ====================================================================== */

enum {
    BALLOC_HEAP_FALLBACK = 0x1,   /* what the arena cannot serve: heap */
    BALLOC_ARENA_SUPPLIED = 0x2,  /* the arena is the caller's */
    BALLOC_CLASSES = 13,          /* pooled classes 0..12 */
    BALLOC_DEFAULT_ARENA = 0x10000,
    BALLOC_RECORD_SIZE = 128,
    BALLOC_MAX_ARENA = 0x3fffffff
};

#define BALLOC_MARK_USED 0x08124000u
#define BALLOC_MARK_HEAP 0x80000000u
#define BALLOC_MARK_FREE 0x77777777u

typedef struct qd_balloc {
    qd_allocator ops;             /* bAlloc, bRealloc, bFree, the creator's
                                   * lock and unlock, bDestroy, the creator's
                                   * lock_init and flags */
    uint32_t free_list[BALLOC_CLASSES]; /* arena offset of the first free
                                   * block's usable bytes, 0: empty */
    int32_t arena;                /* arena start - record address;
                                   * INT32_MIN: kept beside the record */
    uint32_t size : 30;           /* arena bytes in all */
    uint32_t options : 2;         /* BALLOC_* option bits */
    int32_t remaining;            /* arena bytes not yet carved; the
                                   * carving point is size - remaining */
} qd_balloc;

typedef void (*qd_balloc_lock_fn)(qd_allocator *self);
typedef int (*qd_balloc_lock_init_fn)(qd_allocator *self, qd_mutex *lock,
                                      int kind);

/* Block size of a request ((16 << class) + 8); the class through *cls
 * (may be NULL).  Sizes from 2^31 on are outside the arithmetic. */
size_t bSizeClass(size_t size, int *cls);

/* Initialises record in place.  arena NULL: an arena of arena_size bytes
 * (0: 65536) from the heap, which nothing releases but the caller; else
 * the caller's, and BALLOC_ARENA_SUPPLIED is added.  Returns 0, or -1 with
 * errno ENOMEM (no heap arena), ERANGE (the arena lies more than 2 GiB
 * from the record) or EINVAL (arena_size above BALLOC_MAX_ARENA). */
int bInit(qd_balloc *record, void *arena, size_t arena_size, int options,
          qd_balloc_lock_fn lock, qd_balloc_lock_fn unlock,
          qd_balloc_lock_init_fn lock_init, uint32_t flags);
/* A heap record (flags 0), released by bDestroy; NULL when the heap is
 * exhausted or arena_size is above BALLOC_MAX_ARENA. */
qd_balloc *bCreate(void *arena, size_t arena_size, int options,
                   qd_balloc_lock_fn lock, qd_balloc_lock_fn unlock,
                   qd_balloc_lock_init_fn lock_init);
/* bCreate locked by its own error-checking mutex (bLockLocal and
 * bUnlockLocal); lock_init makes process-local qd_mutex records (kind 1:
 * recursive). */
qd_balloc *bCreateLocal(void *arena, size_t arena_size, int options);

/* The usable address of a block of at least size bytes; never NULL (see
 * the failures above). */
void *bAlloc(qd_balloc *record, size_t size);
/* Puts the block on its class's free list, or gives a heap block back to
 * the heap.  NULL is ignored and takes no lock. */
void bFree(qd_balloc *record, void *address);
/* NULL: bAlloc.  A block whose usable size is at least size stays where
 * it is (blocks never shrink); otherwise a new block gets its usable bytes
 * and the old one goes to its free list. */
void *bRealloc(qd_balloc *record, void *address, size_t size);
/* Releases the arena (unless supplied) and the record: bCreate records
 * only.  Heap blocks handed out are not tracked and stay the caller's. */
void bDestroy(qd_balloc *record);
/* The lock operations of bCreateLocal records: the error-checking mutex
 * that bCreate puts beside every record it makes (records of bInit have
 * none).  errno is kept; a failure ends the process with exit(1). */
void bLockLocal(qd_allocator *self);
void bUnlockLocal(qd_allocator *self);

/* The arena's start and the first byte not yet carved (for inspection). */
char *bArenaBase(const qd_balloc *record);
char *bArenaNext(const qd_balloc *record);

/* ======================================================================
 * 11. Shared memory
 *
 * A pool of memory shared between processes: one SysV segment named by a
 * key, attached at QD_SHM_ADDRESS in every process so that addresses
 * stored inside it are valid everywhere.  It holds a block allocator whose
 * arena is the segment's tail, n 32-bit user slots and the list of the
 * SysV sets made for locks inside it.  A keyed semaphore set of the same
 * key, the guard, serialises creation against attachment, destruction,
 * every allocation in the arena, every change of the list and
 * qd_shm_get_slot.  All guard operations use SEM_UNDO.  The guard set
 * outlives the pool.
 *
 * Segment layout (bytes from the start):
 *     0  128      block allocator record (section 10): options 0, flags 1,
 *                 its operation words are entry addresses (below)
 *   128    4      the key
 *   132   36      the semaphore list: a 32-bit segment offset of a pointer
 *                 qd_vector (capacity 10, no destructor, the pool's
 *                 allocator; each element a set id); at 136 the ready mark
 *                 (QD_SHM_READY once the pool is initialised, else 0), then
 *                 28 reserved bytes (zero)
 *   168    4      n
 *   172   4n      user slots, zero after creation
 *   172 + 4n      the arena, to the segment's end
 * n = 4 and 65536 bytes put the arena at 188 with 65348 bytes.
 *
 * The list's vector record lives in the arena, not at 132: with 8-byte
 * pointers a qd_vector takes 40 bytes, and 132 is not 8-byte aligned.  It
 * is the arena's first block.
 *
 * Operations in every process.  Callers call the allocator record's words
 * directly (a->alloc(a, n), and vectors in the arena through their
 * allocator), so the words must be code addresses that work in every
 * attached process, also in one that runs another program or has the
 * library elsewhere (PIE, ASLR).  Indices into a table would keep the
 * segment position-free but break those direct calls; so the words are
 * addresses that are the same everywhere instead.  qd_shm_init maps, once
 * per process, a private entry page at QD_SHM_ENTRY_ADDRESS: entry i (8
 * bytes at QD_SHM_ENTRY_ADDRESS + 8 * i, i = 0 alloc .. 6 lock_init)
 * jumps through word i of the following page, which holds this process's
 * own address of the operation.  The code page is read-and-execute, the
 * address page read-only; forked children inherit both.  The price: the
 * addresses of these seven operations can be read at a known address.  On
 * processors without entry code (other than x86-64 and AArch64) the words
 * are the creator's own addresses and only the creator and its forked
 * children can use the pool.  Anything else a user stores in the arena
 * (element destructors, function pointers of its own) has the same
 * problem and is the user's to solve.
 *
 * Ownership.  The guard, the segment and the sets of locks in the pool are
 * created with QD_IPC_MODE (0600).  Before the guard is waited for, and
 * before an existing segment is attached, IPC_STAT must show that owner
 * and creator are the caller's effective user and that group and others
 * have no permission; otherwise qd_shm_init logs "guard of key 0x%08x
 * belongs to another user; refused" (or "segment of key ...", or "... is
 * open to other users; refused") and returns NULL with errno EACCES.
 * qd_shm_destroy refuses such objects the same way and removes nothing.
 *
 * Readiness.  The creator holds the guard from creating the segment until
 * its callback has returned, and marks the pool ready (offset 136) as the
 * last step under the guard; a failing callback's pool is removed before
 * the guard is given back.  A process that holds the guard and finds the
 * pool unmarked therefore knows its creator ended on the way (the kernel
 * gave the guard back): it logs "pool of key 0x%08x was left unfinished;
 * made anew" (warning), removes the segment and the sets in its list, and
 * creates the pool again with its own size, n and callback (with size 0
 * it only removes it, and returns NULL with errno EINVAL).
 *
 * A process killed while it uses the pool (SIGKILL included) leaves:
 *   - the guard and every SysV lock it held given back by the kernel
 *     (SEM_UNDO); a recursive lock keeps the ended owner in its fields,
 *     which the next taker overwrites (section 9);
 *   - the free lists and the carving point consistent: each change of them
 *     is a single 32-bit store done under the guard, so a process killed
 *     between two of them leaves at most one block off every list;
 *   - every block it had allocated, and that block in flight, allocated
 *     for good: nothing records who owns a block, so nothing can give it
 *     back.  The arena shrinks by them until the pool is destroyed;
 *   - structures of the user's own (vectors, counters) as far as it had
 *     changed them: their consistency is the user's, under locks of their
 *     own.
 *
 * The allocator record's other contents are offsets and work wherever
 * the segment is attached; it is attached at the same address everywhere
 * so that pointers users store in the arena work too.  A process works
 * with one pool at a time, its current pool, which the allocator's lock
 * operations and the list refer to.
 *
 * Failures are logged at QD_LOG_ERR for QD_MOD_BASE with the source name
 * "shm" and the system error text.  qd_shm_init's "semget() failed" and
 * "shmget() failed" are then fatal (abort()): the system's limits or its
 * IPC are broken.  An address this process cannot give the pool is not:
 * "shmat() failed" (QD_SHM_ADDRESS taken, say by another pool attached
 * here), and for the entry page "mmap() failed" (QD_SHM_ENTRY_ADDRESS
 * taken) or "mprotect() failed", make qd_shm_init return NULL and leave
 * nothing behind that this call created (the guard's set, free, stays as
 * it always does).  qd_shm_destroy and
 * qd_shm_cleanup log and carry on.
 *
 *     static int setup(uint32_t *slots, void *segment, va_list args)
 *     {
 *         qd_allocator *a = (qd_allocator *)segment;
 *         qd_vector *v = qd_vector_create_ptr_with(NULL, 0, NULL, a);
 *         slots[0] = (uint32_t)((char *)v - (char *)segment);
 *         return v ? 0 : -1;
 *     }
 *     qd_shm *pool = qd_shm_init(key, 65536, 4, setup);
 * ====================================================================== */

#define QD_SHM_ADDRESS ((void *)0x20000000)
/* The private entry page of each process (two pages: code, addresses). */
#define QD_SHM_ENTRY_ADDRESS ((void *)0x1ff00000)
/* The value at QD_SHM_READY_OFFSET of an initialised pool ("RDY1"). */
#define QD_SHM_READY 0x31594452u

enum {
    QD_SHM_KEY_OFFSET = 128,
    QD_SHM_SEMLIST_OFFSET = 132,
    QD_SHM_READY_OFFSET = 136,
    QD_SHM_N_OFFSET = 168,
    QD_SHM_SLOTS_OFFSET = 172,
    QD_SHM_SEMLIST_CAPACITY = 10
};

/* Process-local handle of an attached pool. */
typedef struct qd_shm {
    int shmid;                    /* the segment */
    void *segment;                /* QD_SHM_ADDRESS */
    int guard;                    /* the guard's set */
    int initialising;             /* 1 while this process initialises it */
} qd_shm;

/* The creator's initialisation: slots, the segment, qd_shm_init's extra
 * arguments.  -1 for failure, anything else for success.  It runs with the
 * guard held: the pool's allocator and lock_init work inside it without
 * the guard; qd_shm_get_slot must not be called. */
typedef int (*qd_shm_init_fn)(uint32_t *slots, void *segment, va_list args);

/* Attaches the pool of key, creating and initialising it (size bytes, n
 * slots, callback) when it does not exist; size and n are not consulted
 * for an existing pool.  The handle becomes the current pool.  Returns the
 * handle (the caller's, for qd_shm_cleanup), or NULL when the callback
 * failed (the pool is then destroyed again), when the guard or segment is
 * not the caller's alone (errno EACCES, logged), or when the pool does not
 * exist (or was left unfinished) and size leaves no arena (size <= 172 + 4n) or more than
 * BALLOC_MAX_ARENA bytes of it (errno EINVAL, nothing created), or when
 * the handle cannot be allocated, or when one of the two fixed addresses
 * is taken in this process: QD_SHM_ENTRY_ADDRESS ("mmap() failed", errno
 * EEXIST, nothing created) or QD_SHM_ADDRESS ("shmat() failed", errno
 * from shmat; a segment created by this call is removed again, one that
 * existed stays).  The guard is given back and the current pool is what
 * it was before the call on every NULL but the callback's.  Other system
 * failures (semget, shmget) are fatal. */
qd_shm *qd_shm_init(key_t key, size_t size, uint32_t n,
                    qd_shm_init_fn callback, ...);
/* Removes the pool of key from the system: the sets in its list, then the
 * segment (freed when the last process detaches).  A current pool with
 * this key is cleaned up first.  Logs "semget() failed", "shmget() failed"
 * (no such pool), "shmat() failed" or "shmctl() failed" and carries on.
 * A guard or segment that is not the caller's alone is logged as refused
 * (see Ownership) and nothing is removed or waited for. */
void qd_shm_destroy(key_t key);
/* Detaches and releases the handle; the pool stays.  The current pool
 * becomes NULL when it was this one.  Logs "shmdt() failed". */
void qd_shm_cleanup(qd_shm *pool);
qd_shm *qd_shm_current(void);
/* The key stored in the segment (no lock). */
key_t qd_shm_key(const qd_shm *pool);
/* The slot's value, read under the guard.  No bounds check. */
uint32_t qd_shm_get_slot(const qd_shm *pool, uint32_t index);

/* The pool allocator's operations.  shm_lock and shm_unlock take and give
 * the current pool's guard; nested calls in one thread take it once, and
 * the initialising process skips it.  shm_lock_init makes a SysV lock
 * (kind 1: recursive) registered in the list. */
void shm_lock(qd_allocator *self);
void shm_unlock(qd_allocator *self);
int shm_lock_init(qd_allocator *self, qd_mutex *lock, int kind);
/* Append a set id to the list / remove its first occurrence, under the
 * guard. */
void shm_register_sem(qd_shm *pool, int set_id);
void shm_unregister_sem(qd_shm *pool, int set_id);

#ifdef __cplusplus
}
#endif

#endif /* QD_BASE_H */
