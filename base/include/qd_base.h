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
 * already under new_key.  Nothing happens when old_key is absent. */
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

/* Writes the table's text and its zero byte into buffer (size >= 1).
 * Returns the bytes written including the zero byte (1 for an empty table),
 * or -1 with errno EMSGSIZE when an entry does not fit; then logs "Not
 * enough space in buffer of size %zd".  Uses the table's own cursor. */
ssize_t qd_hash_serialize(qd_hash *table, char *buffer, ssize_t size);
/* Adds the entries of text (length bytes including its zero byte; a last
 * byte that is not zero is overwritten) to table, with replacement.  The
 * text is cut into lines in place.  Returns 0, or -1 with errno EINVAL and
 * the log line "Parse error in line %u" when a non-empty line has no key
 * (starts with '=', blank or tab); earlier lines stay stored. */
int qd_hash_deserialize(qd_hash *table, char *text, size_t length);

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
/* 0, or -12 (-ENOMEM).  key_filter (NULL: all keys) is copied. */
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
 * allocated leaves an empty vector of capacity 0.  NULL only when a record
 * cannot be allocated. */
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
 * creator allocated it, the record.  NULL is ignored. */
void qd_vector_delete(qd_vector *vector);

/* Pointer vectors. */
uint32_t qd_vector_push(qd_vector *vector, void *pointer);  /* new count */
void *qd_vector_get(const qd_vector *vector, uint32_t index);
void *qd_vector_set(qd_vector *vector, uint32_t index, void *pointer);
void *qd_vector_pop(qd_vector *vector);                     /* no destructor */
void qd_vector_swap(qd_vector *vector, uint32_t index_a, uint32_t index_b);
/* Appends clone(element) for each source element, or moves the pointers
 * and empties the source when clone is NULL. */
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
 * when asked, reset, line feed.  At most 1023 characters.  qd_log leaves
 * errno as it found it.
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

/* The module table; read by QD_LOG_ON, written by the setters below. */
extern qd_log_module qd_log_modules[QD_LOG_MODULE_COUNT];

/* Receives the colour index (the level, or 0 with QD_LOG_OPT_NOCOLOR) and
 * the finished line without line feed. */
typedef void (*qd_log_output_fn)(int colour, const char *line);

void qd_log(int module, int level, const char *file, int line,
            const char *function, int with_errno, const char *format, ...)
    QD_PRINTF(7, 8);
/* As qd_log, then rows of "    %04x: " 16 hex columns and the text. */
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

/* qd_log behind the call-site threshold check. */
#define QD_LOG(mod, lvl, with_errno, ...)                                   \
    do {                                                                    \
        if (QD_LOG_ON(mod, lvl))                                            \
            qd_log((mod), (lvl), QD_FILE_NAME, __LINE__, __func__,          \
                   (with_errno), __VA_ARGS__);                              \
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
 * 65536 on), or -1 when all 16 ranges are taken. */
int qd_register_errnos(int count, qd_errno_text_fn text_function);
/* Drops the most recently registered range; returns the ranges left. */
int qd_unregister_errnos(int first);
/* Never NULL: "Unknown Error" for an unregistered number above 65535,
 * "strerror_r failed" when the system has no text. */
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

int qd_base_init(void);       /* 0, or -1 (prints a line on stdout) */
void qd_base_cleanup(void);
int qd_base_register_deps(qd_module_register_fn callback);

/* The steps every module's entry runs; state is the module's own
 * {registering, registered} pair and deps its dependencies' entries,
 * NULL-terminated.  For libraries built on this one. */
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
 * failure (qd_if_get_mac_str empties buf).  qd_if_get_mac needs the right
 * to open a raw socket. */
int qd_if_get_ipv4(const char *ifname, char *buf, size_t size);
int qd_if_get_ipv6_linklocal(const char *ifname, char *buf, size_t size);
int qd_if_get_mac(const char *ifname, uint8_t mac[6]);
int qd_if_get_mac_str(const char *ifname, char *buf, size_t size,
                      int compact);

/* 0 when valid, -1 when not (NULL is invalid).  "xx:xx:xx:xx:xx:xx" with
 * hex groups up to ff; "a.b.c.d" with decimal groups up to 255. */
int qd_mac_str_valid(const char *text);
int qd_ipv4_str_valid(const char *text);

/* ======================================================================
 * 9. Locks
 *
 * SysV semaphores: value 0 is free, 1 taken.  The one-shot functions work
 * on a set of one semaphore and report through their result.  qd_mutex
 * comes in three kinds behind one operations table.
 * ====================================================================== */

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

/* Kind 0: a recursive (recursive == 1) or error-checking mutex.  Returns
 * pthread_mutex_init's result. */
int mutex_init_local(qd_mutex *m, int recursive);

#ifdef __cplusplus
}
#endif

#endif /* QD_BASE_H */
