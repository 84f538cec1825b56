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
#include "qd_base.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

namespace {

// Reports carry the facility name "shm", not the compiled file's name, so
// that log lines stay the same whatever the build calls the source.
constexpr char k_log_source[] = "shm";

// The segment as every process reads it.  The fields after the allocator
// record are 32-bit, so the offsets are those of the layout in the header
// whatever the pointer size.
typedef struct shm_segment {
    unsigned char allocator[BALLOC_RECORD_SIZE];
    key_t key;
    uint32_t semlist;             // segment offset of the list's qd_vector
    uint32_t reserved[8];
    uint32_t n;
} shm_segment;

}  // namespace

static_assert(offsetof(shm_segment, key) == QD_SHM_KEY_OFFSET, "layout");
static_assert(offsetof(shm_segment, semlist) == QD_SHM_SEMLIST_OFFSET,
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
    memset(seg->reserved, 0, sizeof seg->reserved);
    seg->n = n;
    memset(slots_of(seg), 0, 4 * static_cast<size_t>(n));
    // Cannot fail: the arena is inside the record's segment and its size
    // was checked by the caller.
    bInit(reinterpret_cast<qd_balloc *>(seg),
          reinterpret_cast<char *>(seg) + head, size - head, 0, shm_lock,
          shm_unlock, shm_lock_init, 1);
    qd_allocator *a = reinterpret_cast<qd_allocator *>(seg);
    qd_vector *list = qd_vector_create_ptr_with(
        nullptr, QD_SHM_SEMLIST_CAPACITY, nullptr, a);
    seg->semlist = static_cast<uint32_t>(reinterpret_cast<char *>(list) -
                                         reinterpret_cast<char *>(seg));
}

}  // namespace

qd_shm *qd_shm_init(key_t key, size_t size, uint32_t n,
                    qd_shm_init_fn callback, ...)
{
    pthread_once(&g_atfork_once, register_atfork);

    // A segment too small for an arena (or with one beyond the allocator's
    // reach) is never created; an existing pool is still attached.
    size_t head = QD_SHM_SLOTS_OFFSET + 4 * static_cast<size_t>(n);
    int may_create = size > head && size - head <= BALLOC_MAX_ARENA;

    qd_shm *pool = static_cast<qd_shm *>(calloc(1, sizeof *pool));
    if (!pool)
        return nullptr;
    g_current = pool;
    pool->initialising = 0;

    pool->guard = semget(key, 1, IPC_CREAT | 0666);
    if (pool->guard == -1)
        QD_FATAL_SRC(k_log_source, QD_MOD_BASE, 1, "semget() failed");
    sem_acquire(pool->guard);

    int created = 0;
    if (may_create) {
        pool->shmid = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
        if (pool->shmid != -1)
            created = 1;
        else if (errno != EEXIST)
            QD_FATAL_SRC(k_log_source, QD_MOD_BASE, 1, "shmget() failed");
    }
    if (!created) {
        pool->shmid = shmget(key, 0, 0);
        if (pool->shmid == -1) {
            if (errno != ENOENT || may_create)
                QD_FATAL_SRC(k_log_source, QD_MOD_BASE, 1, "shmget() failed");
            sem_release(pool->guard);
            g_current = nullptr;
            free(pool);
            errno = EINVAL;
            return nullptr;
        }
    }

    pool->segment = shmat(pool->shmid, QD_SHM_ADDRESS, 0);
    if (pool->segment == reinterpret_cast<void *>(-1))
        QD_FATAL_SRC(k_log_source, QD_MOD_BASE, 1, "shmat() failed");

    if (!created) {
        sem_release(pool->guard);
        return pool;
    }

    // This process holds the guard until the callback has returned: the
    // pool's allocator and the list skip it meanwhile.
    pool->initialising = 1;
    shm_segment *seg = segment_of(pool);
    init_segment(seg, key, size, n);

    va_list args;
    va_start(args, callback);
    int rc = callback(slots_of(seg), seg, args);
    va_end(args);

    pool->initialising = 0;
    sem_release(pool->guard);

    if (rc == -1) {
        qd_shm_destroy(key);
        return nullptr;
    }
    return pool;
}

// ---------------------------------------------------------------------
// Destruction and detachment
// -------------------------------------------------------------------

void qd_shm_destroy(key_t key)
{
    int guard = semget(key, 0, 0);
    if (guard == -1)
        QD_LOG_SRC(k_log_source, QD_MOD_BASE, QD_LOG_ERR, 1, "semget() failed");
    else
        sem_acquire(guard);

    int shmid;
    // Only a current pool of this very key is detached here: a process
    // removing another key's pool keeps its own.
    if (g_current && qd_shm_key(g_current) == key) {
        shmid = g_current->shmid;
        qd_shm_cleanup(g_current);
    } else {
        shmid = shmget(key, 0, 0);
        if (shmid == -1) {
            QD_LOG_SRC(k_log_source, QD_MOD_BASE, QD_LOG_ERR, 1,
                       "shmget() failed");
            goto release_guard;
        }
    }

    {
        void *at = shmat(shmid, QD_SHM_ADDRESS, 0);
        if (at == reinterpret_cast<void *>(-1)) {
            QD_LOG_SRC(k_log_source, QD_MOD_BASE, QD_LOG_ERR, 1,
                       "shmat() failed");
        } else {
            qd_vector *list = semlist_of(static_cast<shm_segment *>(at));
            uint32_t count = list ? qd_vector_size(list) : 0;
            for (uint32_t i = 0; i < count; i++)
                qd_sema_destroy(static_cast<int>(
                    reinterpret_cast<intptr_t>(qd_vector_get(list, i))));
            shmdt(at);
        }
    }

    if (shmctl(shmid, IPC_RMID, nullptr) == -1)
        QD_LOG_SRC(k_log_source, QD_MOD_BASE, QD_LOG_ERR, 1, "shmctl() failed");

release_guard:
    if (guard != -1)
        sem_release(guard);
}

void qd_shm_cleanup(qd_shm *pool)
{
    if (!pool)
        return;
    if (shmdt(pool->segment) == -1)
        QD_LOG_SRC(k_log_source, QD_MOD_BASE, QD_LOG_ERR, 1, "shmdt() failed");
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
