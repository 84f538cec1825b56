/*
 * shm.cpp - a pool of memory shared between processes.
 *
 * One SysV segment per key, attached at the same address everywhere, so
 * that the block allocator at its start and whatever users build in its
 * arena hold plain pointers that every attached process can follow.  The
 * guard, a keyed set of one semaphore, serialises creation and
 * initialisation against attachment, destruction, every allocation (the
 * allocator's lock operations) and every change of the list of semaphore
 * sets.  Guard operations use SEM_UNDO: a process that dies holding the
 * guard gives it back.
 */
#include "qd_base.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#define SHM_LOG(with_errno, ...)                                             \
    do {                                                                     \
        if (QD_LOG_ON(QD_MOD_BASE, QD_LOG_ERR))                              \
            qd_log(QD_MOD_BASE, QD_LOG_ERR, "shm", __LINE__, __func__,       \
                   (with_errno), __VA_ARGS__);                               \
    } while (0)
#define SHM_FATAL(...)                                                       \
    do {                                                                     \
        SHM_LOG(1, __VA_ARGS__);                                             \
        abort();                                                             \
    } while (0)

/* The segment as every process reads it.  The fields after the allocator
 * record are 32-bit, so the offsets are those of the layout in the header
 * whatever the pointer size. */
typedef struct shm_segment {
    unsigned char allocator[BALLOC_RECORD_SIZE];
    key_t key;
    uint32_t semlist;             /* segment offset of the list's qd_vector */
    uint32_t reserved[8];
    uint32_t n;
} shm_segment;

static_assert(offsetof(shm_segment, key) == QD_SHM_KEY_OFFSET, "layout");
static_assert(offsetof(shm_segment, semlist) == QD_SHM_SEMLIST_OFFSET,
              "layout");
static_assert(offsetof(shm_segment, n) == QD_SHM_N_OFFSET, "layout");
static_assert(sizeof(shm_segment) == QD_SHM_SLOTS_OFFSET, "layout");
static_assert(sizeof(key_t) == 4, "the key takes 4 bytes");

static inline shm_segment *segment_of(const qd_shm *pool)
{
    return (shm_segment *)pool->segment;
}

static inline uint32_t *slots_of(shm_segment *seg)
{
    return (uint32_t *)((char *)seg + QD_SHM_SLOTS_OFFSET);
}

static inline qd_vector *semlist_of(shm_segment *seg)
{
    return seg->semlist ? (qd_vector *)((char *)seg + seg->semlist) : NULL;
}

/* The process's current pool. */
static qd_shm *current;

/* ---------------------------------------------------------------------
 * The guard
 *
 * The guard is a plain SysV lock and does not nest, yet the allocator's
 * lock operations run inside other guarded work: registering the eleventh
 * set grows the list through the pool's allocator, whose lock is the guard
 * again.  Each thread therefore counts how deep it holds the guard and
 * only the outermost take and release reach the semaphore.  Other threads
 * and processes still wait on the semaphore itself.
 * ------------------------------------------------------------------- */

static thread_local int guard_depth;
static pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

/* A child does not inherit its parent's semaphore holdings (nor their
 * undo), so it starts holding nothing. */
static void reset_depth_in_child(void)
{
    guard_depth = 0;
}

static void register_atfork(void)
{
    pthread_atfork(NULL, NULL, reset_depth_in_child);
}

static void guard_take(const qd_shm *pool)
{
    if (pool->initialising)
        return;
    if (guard_depth++ == 0)
        sem_acquire(pool->guard);
}

static void guard_give(const qd_shm *pool)
{
    if (pool->initialising)
        return;
    if (--guard_depth == 0)
        sem_release(pool->guard);
}

void shm_lock(qd_allocator *)
{
    /* A process without a current pool has no segment mapped either, so
     * it cannot be working on the arena. */
    if (current)
        guard_take(current);
}

void shm_unlock(qd_allocator *)
{
    if (current)
        guard_give(current);
}

int shm_lock_init(qd_allocator *self, qd_mutex *lock, int kind)
{
    /* The allocator record is the segment's start. */
    return sem_mutex_init(lock, ((shm_segment *)self)->key, kind);
}

void shm_register_sem(qd_shm *pool, int set_id)
{
    guard_take(pool);
    qd_vector_push(semlist_of(segment_of(pool)), (void *)(intptr_t)set_id);
    guard_give(pool);
}

void shm_unregister_sem(qd_shm *pool, int set_id)
{
    guard_take(pool);
    qd_vector *list = semlist_of(segment_of(pool));
    uint32_t count = qd_vector_size(list);
    for (uint32_t i = 0; i < count; i++) {
        if ((int)(intptr_t)qd_vector_get(list, i) == set_id) {
            qd_vector_detach(list, i);
            break;
        }
    }
    guard_give(pool);
}

/* ---------------------------------------------------------------------
 * Creation and attachment
 * ------------------------------------------------------------------- */

static void init_segment(shm_segment *seg, key_t key, size_t size,
                         uint32_t n)
{
    size_t head = QD_SHM_SLOTS_OFFSET + 4 * (size_t)n;
    seg->key = key;
    seg->semlist = 0;
    memset(seg->reserved, 0, sizeof seg->reserved);
    seg->n = n;
    memset(slots_of(seg), 0, 4 * (size_t)n);
    /* Cannot fail: the arena is inside the record's segment and its size
     * was checked by the caller. */
    bInit((qd_balloc *)seg, (char *)seg + head, size - head, 0, shm_lock,
          shm_unlock, shm_lock_init, 1);
    qd_allocator *a = (qd_allocator *)seg;
    qd_vector *list = qd_vector_create_ptr_with(
        NULL, QD_SHM_SEMLIST_CAPACITY, NULL, a);
    seg->semlist = (uint32_t)((char *)list - (char *)seg);
}

qd_shm *qd_shm_init(key_t key, size_t size, uint32_t n,
                    qd_shm_init_fn callback, ...)
{
    pthread_once(&atfork_once, register_atfork);

    /* A segment too small for an arena (or with one beyond the allocator's
     * reach) is never created; an existing pool is still attached. */
    size_t head = QD_SHM_SLOTS_OFFSET + 4 * (size_t)n;
    int may_create = size > head && size - head <= BALLOC_MAX_ARENA;

    qd_shm *pool = (qd_shm *)calloc(1, sizeof *pool);
    if (!pool)
        return NULL;
    current = pool;
    pool->initialising = 0;

    pool->guard = semget(key, 1, IPC_CREAT | 0666);
    if (pool->guard == -1)
        SHM_FATAL("semget() failed");
    sem_acquire(pool->guard);

    int created = 0;
    if (may_create) {
        pool->shmid = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
        if (pool->shmid != -1)
            created = 1;
        else if (errno != EEXIST)
            SHM_FATAL("shmget() failed");
    }
    if (!created) {
        pool->shmid = shmget(key, 0, 0);
        if (pool->shmid == -1) {
            if (errno != ENOENT || may_create)
                SHM_FATAL("shmget() failed");
            sem_release(pool->guard);
            current = NULL;
            free(pool);
            errno = EINVAL;
            return NULL;
        }
    }

    pool->segment = shmat(pool->shmid, QD_SHM_ADDRESS, 0);
    if (pool->segment == (void *)-1)
        SHM_FATAL("shmat() failed");

    if (!created) {
        sem_release(pool->guard);
        return pool;
    }

    /* This process holds the guard until the callback has returned: the
     * pool's allocator and the list skip it meanwhile. */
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
        return NULL;
    }
    return pool;
}

/* ---------------------------------------------------------------------
 * Destruction and detachment
 * ------------------------------------------------------------------- */

void qd_shm_destroy(key_t key)
{
    int guard = semget(key, 0, 0);
    if (guard == -1)
        SHM_LOG(1, "semget() failed");
    else
        sem_acquire(guard);

    int shmid;
    /* Only a current pool of this very key is detached here: a process
     * removing another key's pool keeps its own. */
    if (current && qd_shm_key(current) == key) {
        shmid = current->shmid;
        qd_shm_cleanup(current);
    } else {
        shmid = shmget(key, 0, 0);
        if (shmid == -1) {
            SHM_LOG(1, "shmget() failed");
            goto release_guard;
        }
    }

    {
        void *at = shmat(shmid, QD_SHM_ADDRESS, 0);
        if (at == (void *)-1) {
            SHM_LOG(1, "shmat() failed");
        } else {
            qd_vector *list = semlist_of((shm_segment *)at);
            uint32_t count = list ? qd_vector_size(list) : 0;
            for (uint32_t i = 0; i < count; i++)
                qd_sema_destroy((int)(intptr_t)qd_vector_get(list, i));
            shmdt(at);
        }
    }

    if (shmctl(shmid, IPC_RMID, NULL) == -1)
        SHM_LOG(1, "shmctl() failed");

release_guard:
    if (guard != -1)
        sem_release(guard);
}

void qd_shm_cleanup(qd_shm *pool)
{
    if (!pool)
        return;
    if (shmdt(pool->segment) == -1)
        SHM_LOG(1, "shmdt() failed");
    if (current == pool)
        current = NULL;
    free(pool);
}

qd_shm *qd_shm_current(void)
{
    return current;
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
