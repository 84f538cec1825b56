// shm_peer - a program of its own that the pool tests start with exec, so
// that it shares no code addresses with the test that made the pool.
//
//   shm_peer use KEY
//       attaches the pool of KEY (never creates one); slot 0 holds the
//       segment offset of a pointer vector.  Appends a text made in the
//       arena, makes a SysV lock through the allocator, takes, releases
//       and destroys it.  Exit 0; 3 when the pool was not attached.
//   shm_peer squat KEY WHAT MODE HOLD UID
//       makes the guard (WHAT "guard"), the segment ("segment") or both
//       ("both") of KEY with MODE (octal) as the calling user, as another
//       program might; HOLD 1 leaves the guard taken for good; UID >= 0
//       hands both to that user (IPC_SET).  Exit 0, or 4 on a failed call.
//   shm_peer crowd KEY WHERE
//       maps a page of its own at the entry page's address (WHERE
//       "entries") or the segment's ("segment"), then asks qd_shm_init for
//       the pool of KEY (65536 bytes, 4 slots).  Exit 0 when that returns
//       NULL with errno set, the callback not run, and the guard free
//       again; 6 when a pool came back, 7 for anything else.
#include "qd_base.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

int use(key_t key)
{
    qd_shm *pool = qd_shm_init(key, 0, 0, nullptr);
    if (!pool)
        return 3;
    char *seg = static_cast<char *>(pool->segment);
    auto *a = reinterpret_cast<qd_allocator *>(seg);
    auto *texts = reinterpret_cast<qd_vector *>(seg + qd_shm_get_slot(pool, 0));

    char text[64];
    snprintf(text, sizeof text, "added by process %d", static_cast<int>(getpid()));
    a->lock(a);
    qd_vector_push(texts, qd_allocator_strdup(a, text));
    a->unlock(a);

    auto *m = static_cast<qd_mutex *>(a->alloc(a, sizeof(qd_mutex)));
    if (a->lock_init(a, m, 1) != 0)
        return 5;
    qd_mutex_lock(m);
    qd_mutex_unlock(m);
    qd_mutex_destroy(m);
    a->free(a, m);
    qd_shm_cleanup(pool);
    return 0;
}

int must_not_run(uint32_t *, void *, va_list)
{
    _exit(7);
}

int crowd(key_t key, const char *where)
{
    void *address = strcmp(where, "entries") == 0 ? QD_SHM_ENTRY_ADDRESS
                                                  : QD_SHM_ADDRESS;
    long page = sysconf(_SC_PAGESIZE);
    if (mmap(address, static_cast<size_t>(page), PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0)
        != address)
        return 4;
    errno = 0;
    qd_shm *pool = qd_shm_init(key, 65536, 4, must_not_run);
    if (pool)
        return 6;
    if (errno == 0 || qd_shm_current())
        return 7;
    // The guard is free: taking it does not wait.
    int guard = semget(key, 0, 0);
    struct sembuf take = {0, 0, IPC_NOWAIT};
    if (guard >= 0 && semop(guard, &take, 1) != 0)
        return 7;
    return 0;
}

int squat(key_t key, const char *what, int mode, int hold, int uid)
{
    bool guard = strcmp(what, "segment") != 0;
    bool segment = strcmp(what, "guard") != 0;
    if (guard) {
        int id = semget(key, 1, IPC_CREAT | mode);
        if (id < 0 || (hold && semctl(id, 0, SETVAL, 1) != 0))
            return 4;
        if (uid >= 0) {
            struct semid_ds ds;
            if (semctl(id, 0, IPC_STAT, &ds) != 0)
                return 4;
            ds.sem_perm.uid = static_cast<uid_t>(uid);
            if (semctl(id, 0, IPC_SET, &ds) != 0)
                return 4;
        }
    }
    if (segment) {
        int id = shmget(key, 65536, IPC_CREAT | mode);
        if (id < 0)
            return 4;
        if (uid >= 0) {
            struct shmid_ds ds;
            if (shmctl(id, IPC_STAT, &ds) != 0)
                return 4;
            ds.shm_perm.uid = static_cast<uid_t>(uid);
            if (shmctl(id, IPC_SET, &ds) != 0)
                return 4;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "use") == 0)
        return use(static_cast<key_t>(strtol(argv[2], nullptr, 0)));
    if (argc == 7 && strcmp(argv[1], "squat") == 0)
        return squat(static_cast<key_t>(strtol(argv[2], nullptr, 0)), argv[3],
                     static_cast<int>(strtol(argv[4], nullptr, 8)),
                     atoi(argv[5]), atoi(argv[6]));
    if (argc == 4 && strcmp(argv[1], "crowd") == 0)
        return crowd(static_cast<key_t>(strtol(argv[2], nullptr, 0)), argv[3]);
    fprintf(stderr, "usage: shm_peer use KEY | squat KEY WHAT MODE HOLD UID"
                    " | crowd KEY WHERE\n");
    return 2;
}
