// Shared memory pool: creation and attachment at the fixed address, the
// segment's layout, the initialisation callback and its failure, the list
// of semaphore sets, destruction and detachment, and several processes
// working in one pool.
//
// A process that is attached forks children that are attached too (fork
// keeps the mapping), so tests detach before they fork children that call
// qd_shm_init themselves.
#include "qd_base.h"

#include "log_lines.h"
#include "sysv_guard.h"

#include <errno.h>
#include <signal.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

char *const SEG = static_cast<char *>(QD_SHM_ADDRESS);

uint32_t &at32(size_t offset) { return *reinterpret_cast<uint32_t *>(SEG + offset); }
qd_allocator *pool_allocator() { return reinterpret_cast<qd_allocator *>(SEG); }
qd_balloc *pool_balloc() { return reinterpret_cast<qd_balloc *>(SEG); }
qd_vector *semlist()
{
    return reinterpret_cast<qd_vector *>(SEG + at32(QD_SHM_SEMLIST_OFFSET));
}
template <typename T> T *from_slot(uint32_t offset)
{
    return reinterpret_cast<T *>(SEG + offset);
}
uint32_t offset_of(const void *p)
{
    return static_cast<uint32_t>(static_cast<const char *>(p) - SEG);
}

size_t segment_size(key_t key)
{
    struct shmid_ds ds;
    int id = shmget(key, 0, 0);
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0)
        return 0;
    return ds.shm_segsz;
}

// ---------------------------------------------------------------------
// Callbacks
// -------------------------------------------------------------------

struct Seen {
    int calls;
    uint32_t *slots;
    void *segment;
    int set;
};
Seen *seen;                       // shared with children when mapped so

// Stores its int argument in slot 0.
int store_arg(uint32_t *slots, void *segment, va_list args)
{
    __atomic_add_fetch(&seen->calls, 1, __ATOMIC_SEQ_CST);
    seen->slots = slots;
    seen->segment = segment;
    slots[0] = static_cast<uint32_t>(va_arg(args, int));
    return 0;
}

// As store_arg, slowly, so that a racing process has to wait.
int store_arg_slowly(uint32_t *slots, void *segment, va_list args)
{
    poll(nullptr, 0, 200);
    return store_arg(slots, segment, args);
}

// A counter record with its lock (kind from the argument) in the arena;
// slot 0 holds its offset.
struct Counter {
    qd_mutex lock;
    long value;
};

int make_counter(uint32_t *slots, void *segment, va_list args)
{
    qd_allocator *a = static_cast<qd_allocator *>(segment);
    Counter *c = static_cast<Counter *>(a->alloc(a, sizeof(Counter)));
    c->value = 0;
    a->lock_init(a, &c->lock, va_arg(args, int));
    slots[0] = offset_of(c);
    return 0;
}

// Makes a recursive lock (registered without waiting for the guard this
// process holds), then fails.
int lock_then_fail(uint32_t *, void *segment, va_list)
{
    qd_allocator *a = static_cast<qd_allocator *>(segment);
    qd_mutex *m = static_cast<qd_mutex *>(a->alloc(a, sizeof(qd_mutex)));
    a->lock_init(a, m, 1);
    seen->set = m->u.sysv.set_id;
    seen->calls++;
    return -1;
}

// A vector of texts in the arena; slot 0 holds its offset.
int make_texts(uint32_t *slots, void *segment, va_list)
{
    qd_allocator *a = static_cast<qd_allocator *>(segment);
    qd_vector *v = qd_vector_create_ptr_with(nullptr, 2, nullptr, a);
    qd_vector_push(v, qd_allocator_strdup(a, "made by the creator"));
    slots[0] = offset_of(v);
    return 0;
}

// Makes a registered lock and fills slot 0, then the process is killed:
// a creator that never returns from its callback.
int die_in_callback(uint32_t *slots, void *segment, va_list)
{
    qd_allocator *a = static_cast<qd_allocator *>(segment);
    qd_mutex *m = static_cast<qd_mutex *>(a->alloc(a, sizeof(qd_mutex)));
    a->lock_init(a, m, 1);
    seen->set = m->u.sysv.set_id;
    slots[0] = 99;
    kill(getpid(), SIGKILL);
    return 0;
}

// Says on g_failing_fd that it runs, waits, and fails.
int g_failing_fd = -1;
int fail_slowly(uint32_t *, void *, va_list)
{
    if (write(g_failing_fd, "x", 1) != 1)
        return -1;
    poll(nullptr, 0, 300);
    return -1;
}

// ---------------------------------------------------------------------
// Other programs
// -------------------------------------------------------------------

// A program of its own (tests/base/shm_peer.cpp).
const std::string k_peer = QD_BIN_DIR "/shm_peer";

struct Ran {
    int status;                   // exit status; -1: did not exit
    std::string err;              // its standard error
};

// Runs a program (found on PATH) and waits for it.
Ran run(const std::vector<std::string> &args)
{
    int out[2];
    if (pipe(out) != 0)
        return {-1, "pipe() failed"};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    Ran r{-1, ""};
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        r.err.append(buf, static_cast<size_t>(n));
    close(out[0]);
    r.status = pid < 0 ? -1 : wait_child(pid);
    return r;
}

// The same as the user nobody.
Ran run_as_nobody(std::vector<std::string> args)
{
    args.insert(args.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup",
                               "--clear-groups"});
    return run(args);
}

bool can_run_as_nobody()
{
    return geteuid() == 0 && run_as_nobody({"true"}).status == 0;
}

std::string hex(key_t key)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(key));
    return text;
}

// ---------------------------------------------------------------------
// Fixture
// -------------------------------------------------------------------

class Shm : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "fast");
        seen = static_cast<Seen *>(mmap(nullptr, sizeof(Seen),
                                        PROT_READ | PROT_WRITE,
                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(MAP_FAILED, static_cast<void *>(seen));
        key = ipc.key();
        seen->set = -1;
    }
    void TearDown() override
    {
        if (qd_shm_current())
            qd_shm_cleanup(qd_shm_current());
        ipc.release();
        std::vector<std::string> left = ipc.leftovers();
        EXPECT_TRUE(left.empty()) << left.front();
        munmap(seen, sizeof(Seen));
    }
    // Remembers the pool's registered sets for removal.
    void track_semlist()
    {
        qd_vector *v = semlist();
        for (uint32_t i = 0; i < qd_vector_size(v); i++)
            ipc.track_set(
                static_cast<int>(reinterpret_cast<intptr_t>(qd_vector_get(v, i))));
    }
    SysvGuard ipc;
    key_t key = 0;
};

TEST_F(Shm, CreatorLaysOutSegment)
{
    qd_shm *pool = qd_shm_init(key, 65536, 4, store_arg, 42);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(QD_SHM_ADDRESS, pool->segment);
    EXPECT_EQ(pool, qd_shm_current());
    EXPECT_EQ(0, pool->initialising);
    EXPECT_EQ(65536u, segment_size(key));

    EXPECT_EQ(1, seen->calls);
    EXPECT_EQ(SEG, seen->segment);
    EXPECT_EQ(reinterpret_cast<uint32_t *>(SEG + 172), seen->slots);

    EXPECT_EQ(key, qd_shm_key(pool));
    EXPECT_EQ(static_cast<uint32_t>(key), at32(128));
    EXPECT_EQ(4u, at32(168));
    EXPECT_EQ(42u, qd_shm_get_slot(pool, 0));
    for (uint32_t i = 1; i < 4; i++)
        EXPECT_EQ(0u, qd_shm_get_slot(pool, i));

    qd_balloc *b = pool_balloc();
    EXPECT_EQ(SEG + 188, bArenaBase(b));
    EXPECT_EQ(188, b->arena);
    EXPECT_EQ(65348u, b->size);
    EXPECT_EQ(static_cast<uint32_t>(BALLOC_ARENA_SUPPLIED), b->options)
        << "no fallback";
    EXPECT_EQ(1u, b->ops.flags);
    // The operation words are the entries of the private page, the same
    // addresses in every process, in the order of the record.
    void *words[7];
    memcpy(words, &b->ops, sizeof words);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(static_cast<char *>(QD_SHM_ENTRY_ADDRESS) + 8 * i, words[i])
            << i;
    EXPECT_EQ(QD_SHM_READY, at32(136));

    // The semaphore list: an empty pointer vector of capacity 10 on the
    // pool's allocator, the arena's first block; the ready mark
    // and 28 reserved bytes.
    qd_vector *list = semlist();
    EXPECT_EQ(SEG + 200, reinterpret_cast<char *>(list));
    EXPECT_EQ(0u, list->count);
    EXPECT_EQ(10u, list->capacity);
    EXPECT_EQ(pool_allocator(), list->allocator);
    EXPECT_EQ(nullptr, reinterpret_cast<void *>(list->destructor));
    for (size_t o = 140; o < 168; o += 4)
        EXPECT_EQ(0u, at32(o));
}

TEST_F(Shm, ArenaExhaustedIsFatal)
{
    ASSERT_NE(nullptr, qd_shm_init(key, 65536, 4, store_arg, 1));
    qd_allocator *a = pool_allocator();
    EXPECT_DEATH(a->alloc(a, 40000), "Out of memory \\(65348 bytes\\)");
    // The child died holding the guard; the kernel gave it back.
    void *p = a->alloc(a, 100);
    EXPECT_NE(nullptr, p);
    a->free(a, p);
}

TEST_F(Shm, RacingInitsRunCallbackOnce)
{
    const int racers = 3;
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::vector<pid_t> kids;
    for (int i = 0; i < racers; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            char c;
            close(go[1]);
            if (read(go[0], &c, 1) != 0)
                _exit(10);
            qd_shm *pool = qd_shm_init(key, 65536, 4, store_arg_slowly, 7);
            if (!pool || pool->segment != QD_SHM_ADDRESS)
                _exit(11);
            // Whoever returns sees the initialised segment.
            if (qd_shm_get_slot(pool, 0) != 7 || at32(168) != 4)
                _exit(12);
            qd_shm_cleanup(pool);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);                 // all start together
    for (pid_t pid : kids)
        EXPECT_EQ(0, wait_child(pid));
    EXPECT_EQ(1, seen->calls);
    EXPECT_TRUE(SysvGuard::segment_exists(key));
    qd_shm_destroy(key);
    EXPECT_FALSE(SysvGuard::segment_exists(key));
}

// Several processes add to a counter in the pool under a SysV lock while
// they allocate and free in the arena.
TEST_F(Shm, CounterUnderSysvLockEndsExact)
{
    const int processes = 4, rounds = 300;
    for (int kind : {0, 1}) {
        SCOPED_TRACE(kind);
        key_t k = ipc.key();
        qd_shm *pool = qd_shm_init(k, 65536, 4, make_counter, kind);
        ASSERT_NE(nullptr, pool);
        track_semlist();
        Counter *c = from_slot<Counter>(qd_shm_get_slot(pool, 0));
        EXPECT_EQ(kind ? QD_MUTEX_SYSV_RECURSIVE : QD_MUTEX_SYSV,
                  c->lock.kind);
        EXPECT_EQ(k, c->lock.u.sysv.pool_key);
        qd_shm_cleanup(pool);

        std::vector<pid_t> kids;
        for (int p = 0; p < processes; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                qd_shm *mine = qd_shm_init(k, 0, 0, make_counter, kind);
                Counter *cc = from_slot<Counter>(qd_shm_get_slot(mine, 0));
                qd_allocator *a = pool_allocator();
                for (int i = 0; i < rounds; i++) {
                    void *scratch = a->alloc(a, 16 + (i % 4) * 40);
                    qd_mutex_lock(&cc->lock);
                    long v = cc->value;
                    if (i % 50 == 0)
                        sched_yield();
                    cc->value = v + 1;
                    qd_mutex_unlock(&cc->lock);
                    a->free(a, scratch);
                }
                qd_shm_cleanup(mine);
                _exit(0);
            }
            kids.push_back(pid);
        }
        for (pid_t pid : kids)
            EXPECT_EQ(0, wait_child(pid));

        pool = qd_shm_init(k, 0, 0, make_counter, kind);
        ASSERT_NE(nullptr, pool);
        c = from_slot<Counter>(qd_shm_get_slot(pool, 0));
        EXPECT_EQ(static_cast<long>(processes) * rounds, c->value);
        int set = c->lock.u.sysv.set_id;
        qd_shm_destroy(k);
        EXPECT_EQ(nullptr, qd_shm_current());
        EXPECT_FALSE(SysvGuard::segment_exists(k));
        EXPECT_FALSE(SysvGuard::set_exists(set));
    }
}

TEST_F(Shm, FailingCallbackLeavesNoPoolBehind)
{
    LogLines log;
    EXPECT_EQ(nullptr, qd_shm_init(key, 65536, 4, lock_then_fail));
    EXPECT_EQ(1, seen->calls) << "the lock made in the callback did not wait";
    EXPECT_EQ(nullptr, qd_shm_current());
    EXPECT_FALSE(SysvGuard::segment_exists(key));
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    // The lock's set went with the pool; only the guard stays, free.
    ipc.track_set(seen->set);
    EXPECT_FALSE(SysvGuard::set_exists(seen->set));
    std::vector<std::string> left = ipc.leftovers();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(0u, left[0].find("sem key"));
    EXPECT_EQ(0, semctl(semget(key, 0, 0), 0, GETVAL));
}

TEST_F(Shm, LocksRegisterAndLeaveWithThePool)
{
    ASSERT_NE(nullptr, qd_shm_init(key, 65536, 4, make_counter, 1));
    qd_allocator *a = pool_allocator();
    qd_vector *list = semlist();
    ASSERT_EQ(1u, qd_vector_size(list));
    std::vector<qd_mutex *> locks;
    std::vector<int> sets = { static_cast<int>(
        reinterpret_cast<intptr_t>(qd_vector_get(list, 0))) };

    // Past the list's capacity of 10 it grows through the pool's allocator
    // while the list's guard is held; in a child, so that a hang is a
    // failure and not a stuck test.
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 12; i++) {
            qd_mutex *m = static_cast<qd_mutex *>(a->alloc(a, sizeof *m));
            a->lock_init(a, m, i % 2);
        }
        _exit(0);
    }
    int rc = wait_child(pid);
    track_semlist();
    ASSERT_EQ(0, rc);
    ASSERT_EQ(13u, qd_vector_size(list));
    EXPECT_GE(list->capacity, 13u);
    for (uint32_t i = 1; i < 13; i++)
        sets.push_back(
            static_cast<int>(reinterpret_cast<intptr_t>(qd_vector_get(list, i))));
    for (int s : sets)
        EXPECT_TRUE(SysvGuard::set_exists(s));

    // Destroying a lock takes its set off the list.
    qd_mutex *m = static_cast<qd_mutex *>(a->alloc(a, sizeof *m));
    a->lock_init(a, m, 0);
    ipc.track_set(m->u.sysv.set_id);
    EXPECT_EQ(14u, qd_vector_size(list));
    EXPECT_EQ(m->u.sysv.set_id, static_cast<int>(reinterpret_cast<intptr_t>(
                                    qd_vector_get(list, 13))));
    EXPECT_EQ(0, qd_mutex_destroy(m));
    EXPECT_EQ(13u, qd_vector_size(list));
    EXPECT_FALSE(SysvGuard::set_exists(m->u.sysv.set_id));

    qd_shm_destroy(key);
    for (int s : sets)
        EXPECT_FALSE(SysvGuard::set_exists(s)) << s;
    EXPECT_FALSE(SysvGuard::segment_exists(key));
}

TEST_F(Shm, CleanupDetachesAndKeepsPool)
{
    qd_shm *pool = qd_shm_init(key, 65536, 4, store_arg, 5);
    ASSERT_NE(nullptr, pool);
    qd_shm_cleanup(pool);
    EXPECT_EQ(nullptr, qd_shm_current());
    EXPECT_TRUE(SysvGuard::segment_exists(key));
    EXPECT_EQ(0, in_child([&] {
        qd_shm *other = qd_shm_init(key, 65536, 4, store_arg, 6);
        return other && qd_shm_get_slot(other, 0) == 5 ? 0 : 1;
    }));
    EXPECT_EQ(1, seen->calls);
    qd_shm_destroy(key);
}

TEST_F(Shm, SecondInitAttachesUnchanged)
{
    qd_shm *pool = qd_shm_init(key, 65536, 4, store_arg, 5);
    ASSERT_NE(nullptr, pool);
    qd_shm_cleanup(pool);
    pool = qd_shm_init(key, 131072, 8, store_arg, 6);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(1, seen->calls);
    EXPECT_EQ(4u, at32(168));
    EXPECT_EQ(5u, qd_shm_get_slot(pool, 0));
    EXPECT_EQ(65348u, pool_balloc()->size);
    EXPECT_EQ(65536u, segment_size(key));
    qd_shm_destroy(key);
}

TEST_F(Shm, VectorInArenaIsSharedBetweenProcesses)
{
    qd_shm *pool = qd_shm_init(key, 65536, 4, make_texts);
    ASSERT_NE(nullptr, pool);
    uint32_t where = qd_shm_get_slot(pool, 0);
    qd_shm_cleanup(pool);

    EXPECT_EQ(0, in_child([&] {
        qd_shm *mine = qd_shm_init(key, 0, 0, make_texts);
        qd_vector *v = from_slot<qd_vector>(where);
        if (qd_vector_size(v) != 1 ||
            strcmp(static_cast<char *>(qd_vector_get(v, 0)),
                   "made by the creator") != 0)
            return 1;
        qd_allocator *a = pool_allocator();
        a->lock(a);               // the guard around the change
        for (int i = 0; i < 3; i++)   // grows past capacity 2
            qd_vector_push(v, qd_allocator_strdup(a, "added by a child"));
        a->unlock(a);
        qd_shm_cleanup(mine);
        return 0;
    }));

    pool = qd_shm_init(key, 0, 0, make_texts);
    ASSERT_NE(nullptr, pool);
    qd_vector *v = from_slot<qd_vector>(where);
    ASSERT_EQ(4u, qd_vector_size(v));
    EXPECT_STREQ("made by the creator",
                 static_cast<char *>(qd_vector_get(v, 0)));
    EXPECT_STREQ("added by a child", static_cast<char *>(qd_vector_get(v, 3)));
    char *item = static_cast<char *>(qd_vector_get(v, 3));
    EXPECT_TRUE(item > SEG + 188 && item < SEG + 65536);
    qd_shm_destroy(key);
}

TEST_F(Shm, EndedGuardHolderLeavesGuardFree)
{
    qd_shm *pool = qd_shm_init(key, 65536, 4, store_arg, 9);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(0, in_child([] {
        qd_allocator *a = pool_allocator();
        a->lock(a);
        return 0;                 // ends holding the guard
    }));
    EXPECT_EQ(0, semctl(pool->guard, 0, GETVAL));
    EXPECT_EQ(9u, qd_shm_get_slot(pool, 0));
    qd_shm_destroy(key);
}

// Reading a slot and allocating in the arena both wait while another
// holder has the guard.
TEST_F(Shm, SlotReadAndAllocationWaitForTheGuard)
{
    qd_shm *pool = qd_shm_init(key, 65536, 4, store_arg, 8);
    ASSERT_NE(nullptr, pool);
    struct {
        const char *name;
        int (*use)(qd_shm *pool);
    } cases[] = {
        {"qd_shm_get_slot",
         [](qd_shm *p) { return qd_shm_get_slot(p, 0) == 8 ? 0 : 1; }},
        {"alloc and free", [](qd_shm *) {
             qd_allocator *a = pool_allocator();
             a->free(a, a->alloc(a, 30));
             return 0;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The guard taken outside the library, as another process would.
        ASSERT_EQ(0, qd_sem_lock(pool->guard));
        std::atomic<int> result{99};
        std::thread user([&] { result = c.use(pool); });
        poll(nullptr, 0, 100);
        EXPECT_EQ(99, result.load()) << "went on while the guard was held";
        ASSERT_EQ(0, qd_sem_unlock(pool->guard));
        user.join();
        EXPECT_EQ(0, result.load());
        EXPECT_EQ(0, semctl(pool->guard, 0, GETVAL));
    }
    qd_shm_destroy(key);
}

TEST_F(Shm, SizeWithoutRoomForArenaCreatesNothing)
{
    errno = 0;
    EXPECT_EQ(nullptr, qd_shm_init(key, 172 + 16, 4, store_arg, 1));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, seen->calls);
    EXPECT_FALSE(SysvGuard::segment_exists(key));
    EXPECT_EQ(nullptr, qd_shm_current());
}

// ---------------------------------------------------------------------
// Destruction and its reports
// -------------------------------------------------------------------

TEST_F(Shm, DestroyOfMissingPoolReports)
{
    {
        LogLines log;
        uint32_t options = qd_log_options();
        qd_log_set_options(QD_LOG_OPT_FUNCTION, 0);
        qd_shm_destroy(key);      // no guard either
        qd_log_set_options(options, ~options);
        ASSERT_EQ(2u, log.lines().size());
        for (const char *call : {"semget", "shmget"}) {
            SCOPED_TRACE(call);
            std::string piece = std::string("]:[qd_shm_destroy()]:") + call +
                                "() failed: ";
            EXPECT_EQ(1, log.count(piece));
        }
        EXPECT_EQ(2, log.count("[libqd_base]:[shm:"));
    }
    int guard = qd_sema_init(key);
    LogLines log;
    qd_shm_destroy(key);
    EXPECT_EQ(0, log.count("semget() failed"));
    EXPECT_EQ(1, log.count("shmget() failed"));
    EXPECT_EQ(0, semctl(guard, 0, GETVAL)) << "the guard was released";
}

// A pool marked for removal behind the pool's back disappears when this
// process detaches: attaching and removing it both fail.
TEST_F(Shm, DestroyOfVanishingPoolReportsAttachAndRemoval)
{
    qd_shm *pool = qd_shm_init(key, 65536, 4, store_arg, 1);
    ASSERT_NE(nullptr, pool);
    ASSERT_EQ(0, shmctl(pool->shmid, IPC_RMID, nullptr));
    LogLines log;
    qd_shm_destroy(key);
    EXPECT_EQ(1, log.count("shmat() failed"));
    EXPECT_EQ(1, log.count("shmctl() failed"));
    EXPECT_EQ(nullptr, qd_shm_current());
}

// Removing another key's pool leaves this process's current pool alone;
// that pool holds the attach address, so the other's sets cannot be read
// and only its segment goes.
TEST_F(Shm, DestroyOfOtherKeyKeepsCurrentPool)
{
    key_t other = ipc.key();
    int other_set = -1;
    ASSERT_EQ(0, in_child([&] {
        qd_shm *p = qd_shm_init(other, 65536, 4, make_counter, 0);
        return p ? 0 : 1;
    }));
    qd_shm *pool = qd_shm_init(key, 65536, 4, store_arg, 3);
    ASSERT_NE(nullptr, pool);
    {
        // Find the other pool's lock set to check and remove it later.
        int id = shmget(other, 0, 0);
        char *at = static_cast<char *>(shmat(id, nullptr, SHM_RDONLY));
        ASSERT_NE(reinterpret_cast<char *>(-1), at);
        Counter *c =
            reinterpret_cast<Counter *>(at + (*reinterpret_cast<uint32_t *>(at + 172)));
        other_set = ipc.track_set(c->lock.u.sysv.set_id);
        shmdt(at);
    }
    LogLines log;
    qd_shm_destroy(other);
    EXPECT_EQ(1, log.count("shmat() failed"));
    EXPECT_FALSE(SysvGuard::segment_exists(other));
    EXPECT_TRUE(SysvGuard::set_exists(other_set)) << "unreachable, kept";
    EXPECT_EQ(pool, qd_shm_current());
    EXPECT_EQ(3u, qd_shm_get_slot(pool, 0));
    qd_shm_destroy(key);
}

TEST_F(Shm, CleanupReportsFailedDetach)
{
    qd_shm *fake = static_cast<qd_shm *>(calloc(1, sizeof(qd_shm)));
    ASSERT_NE(nullptr, fake);
    fake->segment = reinterpret_cast<void *>(0x10000000);   // nothing attached there
    LogLines log;
    uint32_t options = qd_log_options();
    qd_log_set_options(QD_LOG_OPT_FUNCTION, 0);
    qd_shm_cleanup(fake);                 // released anyway (ASan)
    qd_log_set_options(options, ~options);
    EXPECT_EQ(1, log.count("[shm:"));
    EXPECT_EQ(1, log.count("]:[qd_shm_cleanup()]:shmdt() failed: "));
}

// ---------------------------------------------------------------------
// Failures of qd_shm_init: an address taken here, the system at its limits
// -------------------------------------------------------------------

// A second pool while one is attached: its address is taken in this
// process.  Not fatal: qd_shm_init logs, returns NULL, removes the segment
// it made and gives the guard back; the first pool stays current and
// usable.
TEST_F(Shm, AttachWhileAttachedFailsCleanly)
{
    qd_shm *pool = qd_shm_init(key, 65536, 4, store_arg, 1);
    ASSERT_NE(nullptr, pool);
    key_t other = ipc.key();
    {
        LogLines log;
        errno = 0;
        EXPECT_EQ(nullptr, qd_shm_init(other, 65536, 4, store_arg, 2));
        EXPECT_EQ(EINVAL, errno);
        EXPECT_EQ(1, log.count("shmat() failed"));
    }
    EXPECT_EQ(1, seen->calls);
    EXPECT_EQ(0u, segment_size(other));
    int guard = semget(other, 0, 0);
    ASSERT_GE(guard, 0);
    EXPECT_EQ(0, semctl(guard, 0, GETVAL));
    EXPECT_EQ(pool, qd_shm_current());
    EXPECT_EQ(1u, qd_shm_get_slot(pool, 0));
    qd_shm_destroy(key);
}

// A program in which one of the pool's two fixed addresses is taken by a
// mapping of its own: qd_shm_init returns NULL without running the
// callback, gives the guard back, and leaves no segment behind - but a
// pool that others made and use stays.
TEST_F(Shm, TakenAddressFailsCleanly)
{
    struct {
        const char *where;
        bool pool_exists;
    } cases[] = {
        {"entries", false},
        {"segment", false},
        {"segment", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.where) + (c.pool_exists ? ", pool made" : ""));
        key_t k = ipc.key();
        qd_shm *pool = nullptr;
        if (c.pool_exists) {
            pool = qd_shm_init(k, 65536, 4, store_arg, 9);
            ASSERT_NE(nullptr, pool);
        }
        Ran peer = run({k_peer, "crowd", hex(k), c.where});
        EXPECT_EQ(0, peer.status) << peer.err;
        if (c.pool_exists) {
            EXPECT_EQ(65536u, segment_size(k));
            EXPECT_EQ(9u, qd_shm_get_slot(pool, 0));
            qd_shm_destroy(k);
        } else {
            EXPECT_EQ(0u, segment_size(k));
        }
    }
}

// A system at its limits, in an IPC namespace of the death test's own.
TEST_F(Shm, SystemLimitsAreFatal)
{
    if (!SysvGuard::can_limit_ipc())
        GTEST_SKIP() << "no IPC namespace for this process";
    struct {
        const char *limit, *value, *message;
    } cases[] = {
        {"sem", "250 32000 32 0", "semget\\(\\) failed"},
        {"shmmax", "4096", "shmget\\(\\) failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_DEATH(
            {
                SysvGuard::limit_ipc(c.limit, c.value);
                qd_log_set_options(QD_LOG_OPT_FUNCTION, 0);
                qd_shm_init(key, 65536, 4, store_arg, 1);
            },
            error_line_re("shm", "qd_shm_init", c.message, true));
    }
    EXPECT_EQ(0, seen->calls);
}

// ---------------------------------------------------------------------
// Other programs, other users
// -------------------------------------------------------------------

// A program started on its own (another image, its own code addresses)
// allocates, grows a vector and makes a lock through the pool's
// allocator record.
TEST_F(Shm, SeparateProgramUsesThePool)
{
    qd_shm *pool = qd_shm_init(key, 65536, 4, make_texts);
    ASSERT_NE(nullptr, pool);
    uint32_t where = qd_shm_get_slot(pool, 0);
    uint32_t sets = qd_vector_size(semlist());

    for (int round = 0; round < 2; round++) {
        Ran peer = run({k_peer, "use", hex(key)});
        ASSERT_EQ(0, peer.status) << peer.err;
    }
    qd_vector *v = from_slot<qd_vector>(where);
    ASSERT_EQ(3u, qd_vector_size(v));
    for (uint32_t i = 1; i < 3; i++) {
        char *item = static_cast<char *>(qd_vector_get(v, i));
        EXPECT_TRUE(item > SEG + 188 && item < SEG + 65536);
        EXPECT_EQ(0, strncmp(item, "added by process ", 17)) << item;
    }
    EXPECT_EQ(sets, qd_vector_size(semlist())) << "its lock went again";
    EXPECT_EQ(0, semctl(pool->guard, 0, GETVAL));
    qd_shm_destroy(key);
}

// The guard, the segment and the sets of locks in the pool are the
// owner's alone; another user's process is refused and changes nothing.
TEST_F(Shm, AnotherUserCannotAttach)
{
    if (!can_run_as_nobody())
        GTEST_SKIP() << "needs root and setpriv";
    qd_shm *pool = qd_shm_init(key, 65536, 4, make_texts);
    ASSERT_NE(nullptr, pool);
    qd_allocator *a = pool_allocator();
    qd_mutex *m = static_cast<qd_mutex *>(a->alloc(a, sizeof *m));
    a->lock_init(a, m, 1);
    struct semid_ds sem;
    struct shmid_ds shm;
    for (int set : {pool->guard, m->u.sysv.set_id}) {
        ASSERT_EQ(0, semctl(set, 0, IPC_STAT, &sem));
        EXPECT_EQ(0600u, sem.sem_perm.mode & 0777u) << set;
    }
    ASSERT_EQ(0, shmctl(pool->shmid, IPC_STAT, &shm));
    EXPECT_EQ(0600u, shm.shm_perm.mode & 0777u);

    Ran peer = run_as_nobody({k_peer, "use", hex(key)});
    EXPECT_EQ(3, peer.status) << peer.err;
    EXPECT_NE(std::string::npos,
              peer.err.find("guard of key " + hex(key) +
                            " belongs to another user; refused"))
        << peer.err;
    EXPECT_EQ(1u, qd_vector_size(from_slot<qd_vector>(qd_shm_get_slot(pool, 0))));
    EXPECT_EQ(0, semctl(pool->guard, 0, GETVAL));
    qd_shm_destroy(key);
}

// Objects under the pool's key that another user made first (or that are
// open to others) are neither attached nor waited for nor removed.
TEST_F(Shm, ForeignObjectsUnderTheKeyAreRefused)
{
    if (!can_run_as_nobody())
        GTEST_SKIP() << "needs root and setpriv";
    struct {
        const char *what;
        bool as_nobody;
        const char *objects, *mode, *hold, *uid;
        const char *refusal;
    } cases[] = {
        {"another user's guard", true, "guard", "666", "0", "-1",
         "guard of key %s belongs to another user; refused"},
        {"another user's guard, held for good", true, "guard", "600", "1",
         "-1", "guard of key %s belongs to another user; refused"},
        {"a guard handed to us by its maker", true, "guard", "666", "1", "0",
         "guard of key %s belongs to another user; refused"},
        {"another user's segment", true, "segment", "666", "0", "-1",
         "segment of key %s belongs to another user; refused"},
        {"a segment handed to us by its maker", true, "segment", "600", "0",
         "0", "segment of key %s belongs to another user; refused"},
        {"our own guard, open to all", false, "guard", "666", "0", "-1",
         "guard of key %s is open to other users; refused"},
        {"our own segment, open to all", false, "segment", "660", "0", "-1",
         "segment of key %s is open to other users; refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        key_t k = ipc.key();
        std::vector<std::string> squat = {k_peer, "squat", hex(k), c.objects,
                                          c.mode, c.hold, c.uid};
        Ran maker = c.as_nobody ? run_as_nobody(squat) : run(squat);
        ASSERT_EQ(0, maker.status) << maker.err;
        char refusal[128];
        snprintf(refusal, sizeof refusal, c.refusal, hex(k).c_str());

        // Each in a child, so that a wait for a guard held for good fails
        // the test instead of hanging it.
        EXPECT_EQ(0, in_child([&] {
            LogLines log;
            errno = 0;
            qd_shm *pool = qd_shm_init(k, 65536, 4, store_arg, 1);
            if (pool || errno != EACCES || qd_shm_current())
                return 1;
            return log.count(refusal) == 1 ? 0 : 2;
        })) << refusal;
        EXPECT_EQ(0, seen->calls);

        EXPECT_EQ(0, in_child([&] {
            LogLines log;
            qd_shm_destroy(k);
            return log.count(refusal) == 1 ? 0 : 1;
        }));
        if (strcmp(c.objects, "guard") != 0) {
            EXPECT_TRUE(SysvGuard::segment_exists(k)) << "not ours to remove";
        } else {
            EXPECT_GE(semget(k, 0, 0), 0) << "not ours to remove";
        }
    }
}

// ---------------------------------------------------------------------
// A creator that ended before the pool was ready
// -------------------------------------------------------------------

TEST_F(Shm, UnfinishedPoolIsMadeAnew)
{
    struct {
        const char *how;
        void (*leave)(key_t key);
    } cases[] = {
        {"killed in its callback after making a lock",
         [](key_t k) {
             pid_t pid = fork();
             if (pid == 0) {
                 qd_shm_init(k, 65536, 4, die_in_callback);
                 _exit(0);
             }
             EXPECT_EQ(-1, wait_child(pid)) << "killed";
             EXPECT_GE(seen->set, 0);
         }},
        {"ended as soon as the segment was made",
         [](key_t k) {
             ASSERT_GE(semget(k, 1, IPC_CREAT | 0600), 0);
             ASSERT_GE(shmget(k, 65536, IPC_CREAT | 0600), 0);
         }},
    };
    for (const auto &c : cases) {
        for (bool with_size : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.how << (with_size
                                                  ? ", then a creator"
                                                  : ", then a user"));
            key_t k = ipc.key();
            seen->set = -1;
            seen->calls = 0;
            c.leave(k);
            if (seen->set >= 0)
                ipc.track_set(seen->set);
            ASSERT_TRUE(SysvGuard::segment_exists(k));

            LogLines log;
            qd_shm *pool = qd_shm_init(k, with_size ? 65536 : 0, 4, store_arg,
                                       42);
            EXPECT_EQ(1, log.count("pool of key " + hex(k) +
                                   " was left unfinished; made anew"));
            if (seen->set >= 0) {
                EXPECT_FALSE(SysvGuard::set_exists(seen->set))
                    << "the ended creator's lock";
            }
            if (!with_size) {
                // Nothing to make it with: it is only removed.
                EXPECT_EQ(nullptr, pool);
                EXPECT_FALSE(SysvGuard::segment_exists(k));
                continue;
            }
            ASSERT_NE(nullptr, pool);
            EXPECT_EQ(1, seen->calls);
            EXPECT_EQ(42u, qd_shm_get_slot(pool, 0));
            EXPECT_EQ(QD_SHM_READY, at32(136));
            EXPECT_EQ(0u, qd_vector_size(semlist()));
            EXPECT_EQ(0, semctl(pool->guard, 0, GETVAL));
            qd_shm_destroy(k);
        }
    }
}

// Workers killed at any moment while they allocate and free leave the
// free lists whole: every listed block lies in the carved part, is marked
// free and is listed once.  Their blocks stay allocated (not checked:
// nothing records them).
TEST_F(Shm, KilledWorkersLeaveTheListsWhole)
{
    qd_shm *pool = qd_shm_init(key, 1 << 20, 4, store_arg, 0);
    ASSERT_NE(nullptr, pool);
    qd_allocator *a = pool_allocator();
    for (int round = 0; round < 6; round++) {
        std::vector<pid_t> kids;
        for (int w = 0; w < 3; w++) {
            pid_t pid = fork();
            if (pid == 0) {
                void *held[16] = {};
                for (unsigned i = 0;; i++) {
                    void *&slot = held[i % 16];
                    a->free(a, slot);
                    slot = a->alloc(a, 16u << (i * 7 % 5));
                }
            }
            kids.push_back(pid);
        }
        poll(nullptr, 0, 20 + 10 * round);
        for (pid_t pid : kids)
            kill(pid, SIGKILL);
        for (pid_t pid : kids)
            EXPECT_EQ(-1, wait_child(pid));
    }
    EXPECT_EQ(0, semctl(pool->guard, 0, GETVAL)) << "the guard came back";

    qd_balloc *b = pool_balloc();
    char *base = bArenaBase(b);
    size_t carved = bArenaNext(b) - base;
    std::vector<char *> listed;
    for (int k = 0; k < BALLOC_CLASSES; k++) {
        SCOPED_TRACE(k);
        size_t n = 0;
        auto header = [base](uint32_t off, int word) {
            return ((uint32_t *)(base + off))[word - 2];
        };
        for (uint32_t off = b->free_list[k]; off != 0; off = header(off, 0)) {
            ASSERT_GE(off, 8u);
            ASSERT_LE(off, carved);
            ASSERT_EQ(BALLOC_MARK_FREE, header(off, 1));
            ASSERT_LT(++n, carved / 24) << "a cycle";
            listed.push_back(base + off);
        }
        // The pool hands the listed blocks out again, each once.
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(listed[listed.size() - n + i],
                      (char *)a->alloc(a, (size_t)16 << k));
    }
    EXPECT_FALSE(listed.empty()) << "the workers left nothing listed";
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed.end(), std::adjacent_find(listed.begin(), listed.end()));
    qd_shm_destroy(key);
}

// A pool whose callback fails is gone before the guard is free again: a
// process waiting meanwhile makes its own pool and never sees the failed
// one.
TEST_F(Shm, WaiterNeverAttachesAFailedPool)
{
    int running[2];
    ASSERT_EQ(0, pipe(running));
    g_failing_fd = running[1];
    pid_t failing = fork();
    if (failing == 0)
        _exit(qd_shm_init(key, 65536, 4, fail_slowly) ? 1 : 0);
    char c;
    ASSERT_EQ(1, read(running[0], &c, 1));
    pid_t waiter = fork();
    if (waiter == 0) {
        qd_shm *pool = qd_shm_init(key, 65536, 4, store_arg, 7);
        _exit(pool && qd_shm_get_slot(pool, 0) == 7 &&
                      at32(136) == QD_SHM_READY
                  ? 0
                  : 1);
    }
    EXPECT_EQ(0, wait_child(failing));
    EXPECT_EQ(0, wait_child(waiter));
    EXPECT_EQ(1, seen->calls) << "the waiter made its own pool";
    close(running[0]);
    close(running[1]);
    qd_shm_destroy(key);
}

} // namespace
