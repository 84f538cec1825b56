// mutex.cpp - locks between processes and threads.
//
// Two layers.  The one-shot functions take and release a one-semaphore set
// by id and report through their result.  qd_mutex is a lock record of
// three kinds (process-local pthread mutex, normal SysV lock, recursive SysV
// lock) behind one operations table; the SysV kinds live in the shared
// memory pool and are fatal on any system error: log, then abort().
//
// Every SysV lock uses one convention: value 0 is free, 1 is taken.  Taking
// waits for 0 and adds 1 in one semop() call, so the wait and the take are
// atomic; releasing subtracts 1 without waiting, so releasing a free lock
// fails with EAGAIN instead of blocking.
#include "qd_base.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

// ---------------------------------------------------------------------
// Operation sets of the qd_mutex kinds and the pool's guard.  All carry
// SEM_UNDO so that the kernel gives back whatever a dying process holds.
// -------------------------------------------------------------------

namespace {

// Reports carry the facility name "mutex", not the compiled file's name,
// so that log lines stay the same whatever the build calls the source.
constexpr char k_log_source[] = "mutex";

struct sembuf g_acquire_0[] = {
    {0, 0, 0},
    {0, +1, SEM_UNDO},
};
struct sembuf g_release_0[] = {
    {0, -1, IPC_NOWAIT | SEM_UNDO},
};
struct sembuf g_acquire_1[] = {
    {1, 0, 0},
    {1, +1, SEM_UNDO},
};
// Waits until nobody holds the guard (0) and the lock (1), then takes both:
// a waiter for a recursive lock cannot be overtaken between the owner's
// release and its own take of the owner fields.
struct sembuf g_acquire_both[] = {
    {0, 0, 0},
    {0, +1, SEM_UNDO},
    {1, 0, 0},
    {1, +1, SEM_UNDO},
};
struct sembuf g_release_1[] = {
    {1, -1, IPC_NOWAIT | SEM_UNDO},
};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

// ---------------------------------------------------------------------
// One-shot functions on a set of one semaphore
// -------------------------------------------------------------------

// semop() with EINTR retried; 0 or -1 with errno.
int semop_retry(int id, struct sembuf *ops, size_t count)
{
    int rc;
    do {
        rc = semop(id, ops, count);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

int take(int id, short wait_flag, short take_flag)
{
    struct sembuf ops[2] = {
        {0, 0, wait_flag},
        {0, +1, take_flag},
    };
    return semop_retry(id, ops, 2) == 0 ? 0 : -1;
}

// Releasing a free semaphore would make the value negative; with
// IPC_NOWAIT that is EAGAIN, which these report as success.
int give(int id, short flags)
{
    struct sembuf op = {0, -1, flags};
    if (semop_retry(id, &op, 1) == 0 || errno == EAGAIN)
        return 0;
    return -1;
}

}  // namespace

int qd_sem_get(key_t key)
{
    return semget(key, 1, IPC_CREAT | QD_IPC_MODE);
}

int qd_sem_lock(int id) { return take(id, 0, 0); }
int qd_sem_trylock(int id) { return take(id, IPC_NOWAIT, 0); }
int qd_sem_lock_undo(int id) { return take(id, 0, SEM_UNDO); }
int qd_sem_trylock_undo(int id) { return take(id, IPC_NOWAIT, SEM_UNDO); }
int qd_sem_unlock_wait(int id) { return give(id, 0); }
int qd_sem_unlock(int id) { return give(id, IPC_NOWAIT); }
int qd_sem_unlock_undo(int id) { return give(id, IPC_NOWAIT | SEM_UNDO); }

// ---------------------------------------------------------------------
// Keyed sets and the fatal semop() wrapper
// -------------------------------------------------------------------

int qd_sema_init(key_t key)
{
    int id = semget(key, 1, IPC_CREAT | QD_IPC_MODE);
    if (id == -1)
        QD_FATAL_SRC(k_log_source, __func__, QD_MOD_BASE, 1, "semget() failed");
    return id;
}

int qd_sema_destroy(int id)
{
    if (semctl(id, 0, IPC_RMID) == -1) {
        QD_LOG_SRC(k_log_source, __func__, QD_MOD_BASE, QD_LOG_ERR, 1,
                   "semctl() failed");
        return -1;
    }
    return 0;
}

int sem_op(int id, struct sembuf *ops, size_t count)
{
    int rc = semop_retry(id, ops, count);
    if (rc == -1)
        QD_FATAL_SRC(k_log_source, __func__, QD_MOD_BASE, 1, "semop() failed");
    return rc;
}

int sem_acquire(int id)
{
    return sem_op(id, g_acquire_0, COUNT(g_acquire_0));
}

int sem_release(int id)
{
    return sem_op(id, g_release_0, COUNT(g_release_0));
}

// ---------------------------------------------------------------------
// Kind 0: process-local pthread mutex
// -------------------------------------------------------------------

int mutex_init_local(qd_mutex *m, int recursive)
{
    pthread_mutexattr_t attr;
    m->kind = QD_MUTEX_LOCAL;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, recursive == 1 ? PTHREAD_MUTEX_RECURSIVE
                                                    : PTHREAD_MUTEX_ERRORCHECK);
    int rc = pthread_mutex_init(&m->u.local, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

namespace {

// A failing lock or unlock of an error-checking mutex is a programming error
// (relock, foreign unlock); the process ends at once.  errno is the
// caller's: locking must not disturb an error being reported.
int local_lock(qd_mutex *m)
{
    int saved = errno;
    if (pthread_mutex_lock(&m->u.local) != 0)
        exit(1);
    errno = saved;
    return 0;
}

int local_unlock(qd_mutex *m)
{
    int saved = errno;
    if (pthread_mutex_unlock(&m->u.local) != 0)
        exit(1);
    errno = saved;
    return 0;
}

int local_destroy(qd_mutex *m)
{
    return pthread_mutex_destroy(&m->u.local);
}

// ---------------------------------------------------------------------
// Kinds 1 and 2: SysV locks registered with the current pool
// -------------------------------------------------------------------

// Fills a SysV lock record: free, no owner.
void init_sysv(qd_mutex *m, key_t pool_key, int kind, int id)
{
    m->kind = kind;
    m->u.sysv.pool_key = pool_key;
    m->u.sysv.set_id = id;
    m->u.sysv.owner_pid = 0;
    m->u.sysv.owner_thread = 0;
    m->u.sysv.count = 0;
}

}  // namespace

int sem_init_normal(qd_mutex *m, key_t pool_key)
{
    int id = semget(IPC_PRIVATE, 1, QD_IPC_MODE);
    if (id == -1)
        QD_FATAL_SRC(k_log_source, __func__, QD_MOD_BASE, 1, "semget() failed");
    init_sysv(m, pool_key, QD_MUTEX_SYSV, id);
    return 0;
}

int sem_init_recursive(qd_mutex *m, key_t pool_key)
{
    int id = semget(IPC_PRIVATE, 2, QD_IPC_MODE);
    if (id == -1)
        QD_FATAL_SRC(k_log_source, __func__, QD_MOD_BASE, 1, "semget()");
    init_sysv(m, pool_key, QD_MUTEX_SYSV_RECURSIVE, id);
    return 0;
}

int sem_mutex_init(qd_mutex *m, key_t pool_key, int recursive)
{
    if (recursive == 1)
        sem_init_recursive(m, pool_key);
    else
        sem_init_normal(m, pool_key);
    qd_shm *pool = qd_shm_current();
    if (pool)
        shm_register_sem(pool, m->u.sysv.set_id);
    return 0;
}

int sem_destroy_registered(qd_mutex *m)
{
    qd_shm *pool = qd_shm_current();
    if (pool)
        shm_unregister_sem(pool, m->u.sysv.set_id);
    return qd_sema_destroy(m->u.sysv.set_id);
}

int sem_lock_normal(qd_mutex *m)
{
    return sem_acquire(m->u.sysv.set_id);
}

int sem_unlock_normal(qd_mutex *m)
{
    return sem_release(m->u.sysv.set_id);
}

namespace {

int is_owner(const qd_mutex *m, pid_t pid, pthread_t self)
{
    return m->u.sysv.owner_pid == pid &&
           pthread_equal(m->u.sysv.owner_thread, self);
}

// The owner fields name a holder whose process may have ended: the kernel
// then gave back semaphore 1 (SEM_UNDO) but the fields stay.  A later
// process with the same id and thread handle would take them for its own
// and count up without holding anything.  Semaphore 1 at 0 while the
// fields name the caller means exactly that.
int stale_self(const qd_mutex *m)
{
    return semctl(m->u.sysv.set_id, 1, GETVAL) == 0;
}

}  // namespace

int sem_lock_recursive(qd_mutex *m)
{
    pid_t pid = getpid();
    pthread_t self = pthread_self();
    int id = m->u.sysv.set_id;

    sem_op(id, g_acquire_0, COUNT(g_acquire_0));
    if (is_owner(m, pid, self) && !stale_self(m)) {
        m->u.sysv.count++;
    } else if (m->u.sysv.owner_pid == 0) {
        sem_op(id, g_acquire_1, COUNT(g_acquire_1));
        m->u.sysv.owner_pid = pid;
        m->u.sysv.owner_thread = self;
        m->u.sysv.count = 1;
    } else {
        // Another owner (or one that has ended): wait for its release
        // without holding the guard, then take guard and lock at once.
        sem_op(id, g_release_0, COUNT(g_release_0));
        sem_op(id, g_acquire_both, COUNT(g_acquire_both));
        m->u.sysv.owner_pid = pid;
        m->u.sysv.owner_thread = self;
        m->u.sysv.count = 1;
    }
    return sem_op(id, g_release_0, COUNT(g_release_0));
}

int sem_unlock_recursive(qd_mutex *m)
{
    pid_t pid = getpid();
    int id = m->u.sysv.set_id;

    sem_op(id, g_acquire_0, COUNT(g_acquire_0));
    if (is_owner(m, pid, pthread_self())) {
        if (m->u.sysv.count <= 0)
            QD_FATAL_SRC(k_log_source, __func__, QD_MOD_BASE, 0,
                         "Semaphore not locked");
        if (--m->u.sysv.count == 0) {
            // The guard is still held: a waiter in acquire-both, which
            // needs the guard too, finds the fields empty.
            sem_op(id, g_release_1, COUNT(g_release_1));
            m->u.sysv.owner_pid = 0;
            m->u.sysv.owner_thread = 0;
        }
        return sem_op(id, g_release_0, COUNT(g_release_0));
    }
    // Abort with the guard held: SEM_UNDO gives it back as the process
    // ends.
    if (m->u.sysv.count <= 0)
        QD_FATAL_SRC(k_log_source, __func__, QD_MOD_BASE, 0,
                     "Semaphore not locked");
    QD_FATAL_SRC(k_log_source, __func__, QD_MOD_BASE, 0,
                 "Tried to unlock foreign semaphore!");
}

// ---------------------------------------------------------------------
// The operations table
// -------------------------------------------------------------------

namespace {

typedef struct mutex_ops {
    int (*lock)(qd_mutex *m);
    int (*unlock)(qd_mutex *m);
    int (*destroy)(qd_mutex *m);
} mutex_ops;

const mutex_ops k_ops_by_kind[] = {
    /* QD_MUTEX_LOCAL */ {local_lock, local_unlock, local_destroy},
    /* QD_MUTEX_SYSV */ {sem_lock_normal, sem_unlock_normal,
                         sem_destroy_registered},
    /* QD_MUTEX_SYSV_RECURSIVE */ {sem_lock_recursive, sem_unlock_recursive,
                                   sem_destroy_registered},
};

}  // namespace

int qd_mutex_lock(qd_mutex *m)
{
    return k_ops_by_kind[m->kind].lock(m);
}

int qd_mutex_unlock(qd_mutex *m)
{
    return k_ops_by_kind[m->kind].unlock(m);
}

int qd_mutex_destroy(qd_mutex *m)
{
    return k_ops_by_kind[m->kind].destroy(m);
}
