// shm.cpp - a pool of memory shared between processes.
//
// One SysV segment per key, attached at the same address everywhere, so
// that the block allocator at its start and whatever users build in its
// arena hold plain pointers that every attached process can follow.  The
// guard, a keyed set of one semaphore, serialises creation and
// initialisation against attachment, destruction, every allocation (the
// allocator's lock operations) and every change of the list of semaphore
// sets.  Guard operations use SEM_UNDO: a process that dies holding the
// guard gives it back.
//
// The guard and the segment are the owner's alone (mode 0600) and are
// checked to be so before they are used: a pool is code and data that
// every attached process trusts.  The creator marks the pool ready as the
// last step under the guard, so a pool found unmarked under the guard was
// left by a creator that ended, and is made again.
#include "qd_base.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// Reports carry the facility name "shm", not the compiled file's name, so
// that log lines stay the same whatever the build calls the source.  A
// helper's lines name the public operation it works for.
constexpr char k_log_source[] = "shm";

// The segment as every process reads it.  The fields after the allocator
// record are 32-bit, so the offsets are those of the layout in the header
// whatever the pointer size.
typedef struct shm_segment {
    unsigned char allocator[BALLOC_RECORD_SIZE];
    key_t key;
    uint32_t semlist;             // segment offset of the list's qd_vector
    uint32_t ready;               // QD_SHM_READY once initialised
    uint32_t reserved[7];
    uint32_t n;
} shm_segment;

}  // namespace

static_assert(offsetof(shm_segment, key) == QD_SHM_KEY_OFFSET, "layout");
static_assert(offsetof(shm_segment, semlist) == QD_SHM_SEMLIST_OFFSET,
              "layout");
static_assert(offsetof(shm_segment, ready) == QD_SHM_READY_OFFSET,
              "layout");
static_assert(offsetof(shm_segment, n) == QD_SHM_N_OFFSET, "layout");
static_assert(sizeof(shm_segment) == QD_SHM_SLOTS_OFFSET, "layout");
static_assert(sizeof(key_t) == 4, "the key takes 4 bytes");

namespace {

shm_segment *segment_of(const qd_shm *pool)
{
    return static_cast<shm_segment *>(pool->segment);
}

uint32_t *slots_of(shm_segment *seg)
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(seg) +
                                        QD_SHM_SLOTS_OFFSET);
}

qd_vector *semlist_of(shm_segment *seg)
{
    return seg->semlist ? reinterpret_cast<qd_vector *>(
                              reinterpret_cast<char *>(seg) + seg->semlist)
                        : nullptr;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------
// Entry page
//
// The allocator record at the segment's start is a qd_allocator: callers
// call its words directly (a->alloc(a, n)), and vectors in the arena do
// the same.  Those words must therefore be code addresses that are valid
// in every attached process, whatever program it runs and wherever ASLR
// put the library.  Each process maps a private entry page at
// QD_SHM_ENTRY_ADDRESS: one 8-byte entry per word, each an indirect jump
// through the page that follows it, which holds this process's own
// addresses of the operations.  The segment stores the entry addresses,
// the same in every process.  The code page is written once and then made
// read-and-execute; the address page read-only.
// -------------------------------------------------------------------

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool k_have_entries = true;
#else
constexpr bool k_have_entries = false;
#endif

constexpr int k_entries = 7;      // alloc .. lock_init
constexpr size_t k_entry_size = 8;
constexpr uint32_t k_ready_mark = QD_SHM_READY;

pthread_once_t g_entries_once = PTHREAD_ONCE_INIT;
// 0 once the entry page is in place, else the errno of its failure: the
// address was taken (by a mapping of the program's own) and stays so.
int g_entries_error = 0;

// This process's addresses of the pool allocator's seven operations, in
// the order of the qd_allocator words.  A record initialised here, on an
// arena of its own, carries exactly what bInit stores.
void own_operations(void *out[k_entries])
{
    qd_balloc scratch;
    alignas(8) char arena[64];
    bInit(&scratch, arena, sizeof arena, 0, shm_lock, shm_unlock,
          shm_lock_init, 0);
    const qd_allocator &ops = scratch.ops;
    static_assert(sizeof(void *) == sizeof(ops.alloc), "code addresses");
    memcpy(&out[0], &ops.alloc, sizeof(void *));
    memcpy(&out[1], &ops.realloc, sizeof(void *));
    memcpy(&out[2], &ops.free, sizeof(void *));
    memcpy(&out[3], &ops.lock, sizeof(void *));
    memcpy(&out[4], &ops.unlock, sizeof(void *));
    memcpy(&out[5], &ops.destroy, sizeof(void *));
    memcpy(&out[6], &ops.lock_init, sizeof(void *));
}

// Entry i jumps to the address in word i of the page after the code.
void write_entries(unsigned char *code, size_t page)
{
    for (int i = 0; i < k_entries; i++) {
        unsigned char *e = code + i * k_entry_size;
#if defined(__x86_64__)
        // jmp *disp32(%rip); the displacement counts from the next
        // instruction, 6 bytes on.  Two int3 fill the entry.
        int32_t disp = static_cast<int32_t>(page - 6);
        e[0] = 0xff;
        e[1] = 0x25;
        memcpy(e + 2, &disp, 4);
        e[6] = 0xcc;
        e[7] = 0xcc;
#elif defined(__aarch64__)
        // ldr x16, .+page; br x16
        uint32_t insn[2] = { 0x58000000u |
                                 static_cast<uint32_t>(page / 4) << 5 | 16u,
                             0xd61f0200u };
        memcpy(e, insn, sizeof insn);
#else
        (void)e;
        (void)page;
#endif
    }
}

void map_entries()
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *want = QD_SHM_ENTRY_ADDRESS;
    // NOREPLACE: never map over something of the program's own.
    void *at = mmap(want, 2 * page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != want) {
        // Kernels before 4.17 take the address as a hint only.
        if (at != MAP_FAILED) {
            munmap(at, 2 * page);
            errno = EEXIST;
        }
        g_entries_error = errno;
        QD_LOG_SRC(k_log_source, "qd_shm_init", QD_MOD_BASE, QD_LOG_ERR, 1,
                   "mmap() failed");
        return;
    }
    unsigned char *code = static_cast<unsigned char *>(at);
    void **table = reinterpret_cast<void **>(code + page);
    write_entries(code, page);
    own_operations(table);
    __builtin___clear_cache(reinterpret_cast<char *>(code),
                            reinterpret_cast<char *>(code) +
                                k_entries * k_entry_size);
    if (mprotect(code, page, PROT_READ | PROT_EXEC) != 0 ||
        mprotect(table, page, PROT_READ) != 0) {
        g_entries_error = errno;
        QD_LOG_SRC(k_log_source, "qd_shm_init", QD_MOD_BASE, QD_LOG_ERR, 1,
                   "mprotect() failed");
        munmap(code, 2 * page);
    }
}

// The words of the segment's allocator record: the entries, or where no
// entry code is written for the processor, this process's own addresses
// (then only the creator and its forked children can use the pool).
void store_operations(qd_allocator *ops)
{
    void *word[k_entries];
    if (k_have_entries) {
        for (int i = 0; i < k_entries; i++)
            word[i] =
                static_cast<char *>(QD_SHM_ENTRY_ADDRESS) + i * k_entry_size;
    } else {
        own_operations(word);
    }
    memcpy(&ops->alloc, &word[0], sizeof(void *));
    memcpy(&ops->realloc, &word[1], sizeof(void *));
    memcpy(&ops->free, &word[2], sizeof(void *));
    memcpy(&ops->lock, &word[3], sizeof(void *));
    memcpy(&ops->unlock, &word[4], sizeof(void *));
    memcpy(&ops->destroy, &word[5], sizeof(void *));
    memcpy(&ops->lock_init, &word[6], sizeof(void *));
}

// ---------------------------------------------------------------------
// Ownership
// -------------------------------------------------------------------

// Why an IPC object may not be used, or nullptr when it belongs to this
// process's effective user alone.  The creator counts as well as the
// owner: a creator can hand its object to another user (IPC_SET) and
// still change it afterwards.  Any permission for group or others would
// let another user attach.
const char *foreign(const struct ipc_perm &perm)
{
    uid_t me = geteuid();
    if (perm.uid != me || perm.cuid != me)
        return "belongs to another user";
    if (perm.mode & 077)
        return "is open to other users";
    return nullptr;
}

// IPC_STAT refused for want of permission: another user's object.  An
// object that went meanwhile is left to the call that uses it next, which
// reports it as before.
const char *stat_refused()
{
    return errno == EACCES || errno == EPERM ? "belongs to another user"
                                             : nullptr;
}

const char *foreign_guard(int id)
{
    struct semid_ds ds;
    if (semctl(id, 0, IPC_STAT, &ds) != 0)
        return stat_refused();
    return foreign(ds.sem_perm);
}

// Also gives the segment's size.
const char *foreign_segment(int id, size_t *size)
{
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return stat_refused();
    *size = ds.shm_segsz;
    return foreign(ds.shm_perm);
}

void log_refusal(const char *function, const char *what, key_t key,
                 const char *why)
{
    QD_LOG_SRC(k_log_source, function, QD_MOD_BASE, QD_LOG_ERR, 0,
               "%s of key 0x%08x %s; refused", what,
               static_cast<unsigned>(key), why);
}

// The list of semaphore sets of a segment of size bytes attached at seg,
// or nullptr when it is not there or does not lie inside the segment (a
// creator that ended before it made the list completely).
qd_vector *checked_semlist(shm_segment *seg, size_t size)
{
    qd_vector *list = semlist_of(seg);
    if (!list || seg->semlist < QD_SHM_SLOTS_OFFSET ||
        seg->semlist > size || size - seg->semlist < sizeof(qd_vector))
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(seg), end = start + size;
    uintptr_t items = reinterpret_cast<uintptr_t>(list->items);
    if (list->count > list->capacity ||
        list->element_size != static_cast<int32_t>(sizeof(void *)))
        return nullptr;
    if (list->count &&
        (items < start || items > end ||
         (end - items) / sizeof(void *) < list->count))
        return nullptr;
    return list;
}

// Removes the semaphore sets listed in a segment.
void remove_listed_sets(shm_segment *seg, size_t size)
{
    qd_vector *list = checked_semlist(seg, size);
    uint32_t count = list ? qd_vector_size(list) : 0;
    for (uint32_t i = 0; i < count; i++)
        qd_sema_destroy(static_cast<int>(
            reinterpret_cast<intptr_t>(qd_vector_get(list, i))));
}

} // namespace

namespace {

// The process's current pool.
qd_shm *g_current;

// ---------------------------------------------------------------------
// The guard
//
// The guard is a plain SysV lock and does not nest, yet the allocator's
// lock operations run inside other guarded work: registering the eleventh
// set grows the list through the pool's allocator, whose lock is the guard
// again.  Each thread therefore counts how deep it holds the guard and
// only the outermost take and release reach the semaphore.  Other threads
// and processes still wait on the semaphore itself.
// -------------------------------------------------------------------

thread_local int g_guard_depth;
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

// A child does not inherit its parent's semaphore holdings (nor their
// undo), so it starts holding nothing.
void reset_depth_in_child(void)
{
    g_guard_depth = 0;
}

void register_atfork(void)
{
    pthread_atfork(nullptr, nullptr, reset_depth_in_child);
}

void guard_take(const qd_shm *pool)
{
    if (pool->initialising)
        return;
    if (g_guard_depth++ == 0)
        sem_acquire(pool->guard);
}

void guard_give(const qd_shm *pool)
{
    if (pool->initialising)
        return;
    if (--g_guard_depth == 0)
        sem_release(pool->guard);
}

}  // namespace

void shm_lock(qd_allocator *)
{
    // A process without a current pool has no segment mapped either, so
    // it cannot be working on the arena.
    if (g_current)
        guard_take(g_current);
}

void shm_unlock(qd_allocator *)
{
    if (g_current)
        guard_give(g_current);
}

int shm_lock_init(qd_allocator *self, qd_mutex *lock, int kind)
{
    // The allocator record is the segment's start.
    return sem_mutex_init(lock, (reinterpret_cast<shm_segment *>(self))->key,
                          kind);
}

void shm_register_sem(qd_shm *pool, int set_id)
{
    guard_take(pool);
    qd_vector_push(semlist_of(segment_of(pool)),
                   reinterpret_cast<void *>(static_cast<intptr_t>(set_id)));
    guard_give(pool);
}

void shm_unregister_sem(qd_shm *pool, int set_id)
{
    guard_take(pool);
    qd_vector *list = semlist_of(segment_of(pool));
    uint32_t count = qd_vector_size(list);
    for (uint32_t i = 0; i < count; i++) {
        if (static_cast<int>(reinterpret_cast<intptr_t>(
                qd_vector_get(list, i))) == set_id) {
            qd_vector_detach(list, i);
            break;
        }
    }
    guard_give(pool);
}

// ---------------------------------------------------------------------
// Creation and attachment
// -------------------------------------------------------------------

namespace {

void init_segment(shm_segment *seg, key_t key, size_t size,
                  uint32_t n)
{
    size_t head = QD_SHM_SLOTS_OFFSET + 4 * static_cast<size_t>(n);
    seg->key = key;
    seg->semlist = 0;
    seg->ready = 0;
    memset(seg->reserved, 0, sizeof seg->reserved);
    seg->n = n;
    memset(slots_of(seg), 0, 4 * static_cast<size_t>(n));
    // Cannot fail: the arena is inside the record's segment and its size
    // was checked by the caller.
    bInit(reinterpret_cast<qd_balloc *>(seg),
          reinterpret_cast<char *>(seg) + head, size - head, 0, shm_lock,
          shm_unlock, shm_lock_init, 1);
    qd_allocator *a = reinterpret_cast<qd_allocator *>(seg);
    store_operations(a);
    qd_vector *list = qd_vector_create_ptr_with(
        nullptr, QD_SHM_SEMLIST_CAPACITY, nullptr, a);
    seg->semlist = static_cast<uint32_t>(reinterpret_cast<char *>(list) -
                                         reinterpret_cast<char *>(seg));
}

// Ends a qd_shm_init that attaches nothing: the guard (when held) given
// back, the current pool what it was before the call, the handle
// released; nullptr with errno.
qd_shm *give_up(qd_shm *pool, int holding_guard, int error, qd_shm *before)
{
    if (holding_guard)
        sem_release(pool->guard);
    g_current = before;
    free(pool);
    errno = error;
    return nullptr;
}

// Removes the pool of key with its guard held (or not to be had): its
// listed semaphore sets, then the segment.  The current pool, when it is
// the key's, is cleaned up first.
void remove_pool(key_t key)
{
    int shmid;
    size_t size = 0;
    // Only a current pool of this very key is detached here: a process
    // removing another key's pool keeps its own.
    if (g_current && qd_shm_key(g_current) == key) {
        shmid = g_current->shmid;
        qd_shm_cleanup(g_current);
    } else {
        shmid = shmget(key, 0, 0);
        if (shmid == -1) {
            QD_LOG_SRC(k_log_source, "qd_shm_destroy", QD_MOD_BASE, QD_LOG_ERR,
                       1, "shmget() failed");
            return;
        }
    }
    const char *why = foreign_segment(shmid, &size);
    if (why) {
        log_refusal("qd_shm_destroy", "segment", key, why);
        return;
    }

    void *at = shmat(shmid, QD_SHM_ADDRESS, 0);
    if (at == reinterpret_cast<void *>(-1)) {
        QD_LOG_SRC(k_log_source, "qd_shm_destroy", QD_MOD_BASE, QD_LOG_ERR, 1,
                   "shmat() failed");
    } else {
        remove_listed_sets(static_cast<shm_segment *>(at), size);
        shmdt(at);
    }

    if (shmctl(shmid, IPC_RMID, nullptr) == -1)
        QD_LOG_SRC(k_log_source, "qd_shm_destroy", QD_MOD_BASE, QD_LOG_ERR, 1,
                   "shmctl() failed");
}

}  // namespace

qd_shm *qd_shm_init(key_t key, size_t size, uint32_t n,
                    qd_shm_init_fn callback, ...)
{
    pthread_once(&g_atfork_once, register_atfork);
    if (k_have_entries) {
        pthread_once(&g_entries_once, map_entries);
        // Without the entry page no process could call the pool's
        // allocator through its record: nothing is created.
        if (g_entries_error) {
            errno = g_entries_error;
            return nullptr;
        }
    }

    // A segment too small for an arena (or with one beyond the allocator's
    // reach) is never created; an existing pool is still attached.
    size_t head = QD_SHM_SLOTS_OFFSET + 4 * static_cast<size_t>(n);
    int may_create = size > head && size - head <= BALLOC_MAX_ARENA;

    qd_shm *pool = static_cast<qd_shm *>(calloc(1, sizeof *pool));
    if (!pool)
        return nullptr;
    qd_shm *before = g_current;
    g_current = pool;
    pool->initialising = 0;

    // The guard is checked before it is waited for: another user's set
    // under this key could be held for good.
    pool->guard = semget(key, 1, IPC_CREAT | QD_IPC_MODE);
    if (pool->guard == -1) {
        if (errno != EACCES)
            QD_FATAL_SRC(k_log_source, __func__, QD_MOD_BASE, 1,
                         "semget() failed");
        log_refusal(__func__, "guard", key, "belongs to another user");
        return give_up(pool, 0, EACCES, before);
    }
    if (const char *why = foreign_guard(pool->guard)) {
        log_refusal(__func__, "guard", key, why);
        return give_up(pool, 0, EACCES, before);
    }
    sem_acquire(pool->guard);

    shm_segment *seg;
    for (;;) {
        int created = 0;
        size_t found_size = 0;
        if (may_create) {
            pool->shmid =
                shmget(key, size, IPC_CREAT | IPC_EXCL | QD_IPC_MODE);
            if (pool->shmid != -1)
                created = 1;
            else if (errno != EEXIST)
                QD_FATAL_SRC(k_log_source, __func__, QD_MOD_BASE, 1,
                             "shmget() failed");
        }
        if (!created) {
            pool->shmid = shmget(key, 0, 0);
            if (pool->shmid == -1) {
                if (errno == EACCES) {
                    log_refusal(__func__, "segment", key,
                                "belongs to another user");
                    return give_up(pool, 1, EACCES, before);
                }
                if (errno != ENOENT || may_create)
                    QD_FATAL_SRC(k_log_source, __func__, QD_MOD_BASE, 1,
                                 "shmget() failed");
                return give_up(pool, 1, EINVAL, before);
            }
            if (const char *why = foreign_segment(pool->shmid, &found_size)) {
                log_refusal(__func__, "segment", key, why);
                return give_up(pool, 1, EACCES, before);
            }
        }

        pool->segment = shmat(pool->shmid, QD_SHM_ADDRESS, 0);
        if (pool->segment == reinterpret_cast<void *>(-1)) {
            // The address is taken in this process (another pool, a
            // mapping of the program's): the pool cannot be used here.  A
            // segment made just now goes again; one found stays for the
            // processes that use it.
            int error = errno;
            QD_LOG_SRC(k_log_source, __func__, QD_MOD_BASE, QD_LOG_ERR, 1,
                       "shmat() failed");
            if (created && shmctl(pool->shmid, IPC_RMID, nullptr) == -1)
                QD_LOG_SRC(k_log_source, __func__, QD_MOD_BASE, QD_LOG_ERR,
                           1, "shmctl() failed");
            return give_up(pool, 1, error, before);
        }
        seg = segment_of(pool);
        if (created)
            break;
        if (seg->ready == k_ready_mark) {
            sem_release(pool->guard);
            return pool;
        }

        // Not marked, and the guard is ours: whoever created it held the
        // guard from creation to marking, so it ended on the way (the
        // kernel gave the guard back).  What it left is removed and the
        // pool made again, by this process.
        QD_LOG_SRC(k_log_source, __func__, QD_MOD_BASE, QD_LOG_WRN, 0,
                    "pool of key 0x%08x was left unfinished; made anew",
                    static_cast<unsigned>(key));
        remove_listed_sets(seg, found_size);
        shmdt(pool->segment);
        if (shmctl(pool->shmid, IPC_RMID, nullptr) == -1)
            QD_FATAL_SRC(k_log_source, __func__, QD_MOD_BASE, 1,
                         "shmctl() failed");
        if (!may_create)
            return give_up(pool, 1, EINVAL, before);
    }

    // This process holds the guard until the pool is marked ready: the
    // pool's allocator and the list skip it meanwhile.
    pool->initialising = 1;
    init_segment(seg, key, size, n);

    va_list args;
    va_start(args, callback);
    int rc = callback(slots_of(seg), seg, args);
    va_end(args);

    pool->initialising = 0;
    int guard = pool->guard;
    if (rc == -1) {
        // Removed before the guard is given back, so that no process
        // attaches what is about to go.
        remove_pool(key);
        sem_release(guard);
        return nullptr;
    }
    seg->ready = k_ready_mark;
    sem_release(guard);
    return pool;
}

// ---------------------------------------------------------------------
// Destruction and detachment
// -------------------------------------------------------------------

void qd_shm_destroy(key_t key)
{
    int guard = semget(key, 0, 0);
    if (guard == -1) {
        QD_LOG_SRC(k_log_source, __func__, QD_MOD_BASE, QD_LOG_ERR, 1,
                   "semget() failed");
    } else if (const char *why = foreign_guard(guard)) {
        // Not ours: neither waited for nor anything removed under it.
        log_refusal(__func__, "guard", key, why);
        return;
    } else {
        sem_acquire(guard);
    }

    remove_pool(key);

    if (guard != -1)
        sem_release(guard);
}

void qd_shm_cleanup(qd_shm *pool)
{
    if (!pool)
        return;
    if (shmdt(pool->segment) == -1)
        QD_LOG_SRC(k_log_source, __func__, QD_MOD_BASE, QD_LOG_ERR, 1,
                   "shmdt() failed");
    if (g_current == pool)
        g_current = nullptr;
    free(pool);
}

qd_shm *qd_shm_current(void)
{
    return g_current;
}

key_t qd_shm_key(const qd_shm *pool)
{
    return segment_of(pool)->key;
}

uint32_t qd_shm_get_slot(const qd_shm *pool, uint32_t index)
{
    guard_take(pool);
    uint32_t value = slots_of(segment_of(pool))[index];
    guard_give(pool);
    return value;
}
