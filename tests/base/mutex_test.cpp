// Locks: the one-shot semaphore functions, the keyed sets and the fatal
// semop() wrapper, and the three kinds of qd_mutex.  Processes are made
// with fork(); records that several processes share live in an anonymous
// shared mapping.
#include "qd_base.h"

#include "log_lines.h"
#include "sysv_guard.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A free lock semaphore reads 0 and a taken one 1 throughout these tests. If semctl() fails, the
// result is -1, which matches neither, so a set that has vanished cannot pass for a free one.
int value_of(int id, int sem = 0)
{
    return semctl(id, sem, GETVAL);
}

// nanosleep() writes the time still to go back into ts when a signal cuts it short, so the loop
// resumes with the rest instead of starting over. 1500 ms becomes 1 s and 500000000 ns.
void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// A page shared with the children forked after it.
template <typename T> T *shared_record()
{
    // MAP_SHARED is what makes a child's writes visible to the parent; ordinary memory would be
    // copied at fork(). The caller must check for null and unmap the page, and no destructor is
    // run for the object.
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

class SysvTest : public ::testing::Test {
protected:
    // In the fast style the child is forked from the running test and goes straight to the
    // statement, so set ids, records and locks made earlier in the test body are still there for
    // it.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    void TearDown() override
    {
        // Release has to come before the check: leftovers() then reports what the guard could not
        // remove. left.front() is evaluated just when the expectation fails, that is, when the
        // list has an element.
        ipc.release();
        std::vector<std::string> left = ipc.leftovers();
        EXPECT_TRUE(left.empty()) << left.front();
    }
    int new_set(int nsems = 1)
    {
        // IPC_PRIVATE gives a new set on each call, so cases in a loop never share a semaphore. A
        // failed semget() comes through as a negative id, which the callers assert on.
        return ipc.track_set(semget(IPC_PRIVATE, nsems, 0666));
    }
    SysvGuard ipc;
};

// ---------------------------------------------------------------------
// One-shot functions
// -------------------------------------------------------------------

struct TakeCase {
    const char *name;
    int (*take)(int id);
    bool is_try;
    // With SEM_UNDO the kernel notes -1 for a take of +1 and applies it when the process ends: 1 -
    // 1 = 0. Without it the 1 stays.
    int value_after_holder_ends;  // 0: the kernel undid the take
};

const TakeCase k_take_cases[] = {
    {"qd_sem_lock", qd_sem_lock, false, 1},
    {"qd_sem_trylock", qd_sem_trylock, true, 1},
    {"qd_sem_lock_undo", qd_sem_lock_undo, false, 0},
    {"qd_sem_trylock_undo", qd_sem_trylock_undo, true, 0},
};

using SemOneShot = SysvTest;

TEST_F(SemOneShot, TakeFreeSemaphoreAndTryFailsOnTakenOne)
{
    for (const TakeCase &c : k_take_cases) {
        SCOPED_TRACE(c.name);
        int id = new_set();
        ASSERT_GE(id, 0);
        EXPECT_EQ(0, c.take(id));
        EXPECT_EQ(1, value_of(id));
        // Just the try functions are called a second time. The blocking ones would wait here for
        // ever, since the one thread that could release is the one waiting.
        if (c.is_try) {
            EXPECT_EQ(-1, c.take(id));
            EXPECT_EQ(EAGAIN, errno);
            EXPECT_EQ(1, value_of(id));
        }
    }
}

TEST_F(SemOneShot, ProcessEndReleasesOnlyUndoTakes)
{
    for (const TakeCase &c : k_take_cases) {
        SCOPED_TRACE(c.name);
        int id = new_set();
        ASSERT_GE(id, 0);
        // The take has to happen in a process that ends, because adjustments are applied at
        // process end. The set itself outlives the child, so the parent can read the value
        // afterwards.
        ASSERT_EQ(0, in_child([&] { return c.take(id) == 0 ? 0 : 1; }));
        EXPECT_EQ(c.value_after_holder_ends, value_of(id));
    }
}

TEST_F(SemOneShot, ReleaseOfFreeOrTakenSemaphoreLeavesItFree)
{
    struct {
        const char *name;
        int (*give)(int id);
        bool try_free;            // unlock_wait would block on a free one
    } cases[] = {
        {"qd_sem_unlock", qd_sem_unlock, true},
        {"qd_sem_unlock_undo", qd_sem_unlock_undo, true},
        {"qd_sem_unlock_wait", qd_sem_unlock_wait, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int id = new_set();
        ASSERT_GE(id, 0);
        if (c.try_free) {
            EXPECT_EQ(0, c.give(id));
            EXPECT_EQ(0, value_of(id));
        }
        // Taken without undo, so the value is 1 whichever release follows, and a result of 0 can
        // come from that release alone.
        ASSERT_EQ(0, qd_sem_lock(id));
        EXPECT_EQ(0, c.give(id));
        EXPECT_EQ(0, value_of(id));
    }
}

TEST_F(SemOneShot, MissingSetGivesMinusOne)
{
    int id = new_set();
    ASSERT_GE(id, 0);
    ASSERT_EQ(0, semctl(id, 0, IPC_RMID));
    // The blocking functions can be in the list too: on a removed set semop() fails at once
    // instead of waiting. These functions report the failure to the caller, unlike sem_op(), which
    // ends the process.
    int (*const all[])(int) = {qd_sem_lock,        qd_sem_trylock,
                               qd_sem_lock_undo,   qd_sem_trylock_undo,
                               qd_sem_unlock_wait, qd_sem_unlock,
                               qd_sem_unlock_undo};
    for (auto fn : all)
        EXPECT_EQ(-1, fn(id));
}

TEST_F(SemOneShot, GetCreatesOnceByKey)
{
    key_t key = ipc.key();
    int id = qd_sem_get(key);
    ASSERT_GE(id, 0);
    EXPECT_EQ(id, qd_sem_get(key));
    EXPECT_EQ(0, value_of(id));
    struct semid_ds ds;
    ASSERT_EQ(0, semctl(id, 0, IPC_STAT, &ds));
    // The mask leaves the nine permission bits, so other bits in the mode cannot disturb the
    // comparison.
    EXPECT_EQ(0600u, ds.sem_perm.mode & 0777u) << "the owner's only";
}

TEST_F(SemOneShot, LockWaitsUntilReleased)
{
    int id = new_set();
    ASSERT_EQ(0, qd_sem_lock(id));
    // 99 stands for "has not returned yet"; the lock function itself gives 0 or -1 in these tests.
    std::atomic<int> result{99};
    std::thread waiter([&] { result = qd_sem_lock(id); });
    sleep_ms(100);
    EXPECT_EQ(99, result.load()) << "took a taken semaphore";
    // The release must come before join(), or the waiter would never end and the test would hang.
    EXPECT_EQ(0, qd_sem_unlock(id));
    waiter.join();
    EXPECT_EQ(0, result.load());
    // The waiter took the semaphore after the release, and the end of a thread gives nothing back,
    // so it still reads 1.
    EXPECT_EQ(1, value_of(id));
}

// A real handler is needed: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt semop().
void no_op(int) {}

// A signal interrupts semop() with EINTR; the wait must go on.
TEST_F(SemOneShot, InterruptedWaitGoesOn)
{
    struct sigaction sa = {}, old;
    sa.sa_handler = no_op;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;              // no SA_RESTART: semop() fails EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

    int id = new_set();
    ASSERT_EQ(0, qd_sem_lock(id));
    std::atomic<int> result{99};
    std::thread waiter([&] { result = qd_sem_lock_undo(id); });
    // Gives the waiter time to block inside semop(), so that the signal meets a wait in progress.
    // The second pause gives a wrong early return time to show up in result.
    sleep_ms(50);
    // pthread_kill() aims at the waiting thread; a signal to the process might be delivered to the
    // main thread instead. The handle is valid because the thread has not been joined.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    sleep_ms(50);
    EXPECT_EQ(99, result.load()) << "gave up after the signal";
    EXPECT_EQ(0, qd_sem_unlock(id));
    waiter.join();
    EXPECT_EQ(0, result.load());
    // Signal handlers belong to the whole process, so the old one is put back for the tests that
    // run later.
    sigaction(SIGUSR1, &old, nullptr);
}

// ---------------------------------------------------------------------
// Keyed sets and sem_op
// -------------------------------------------------------------------

using SemKeyed = SysvTest;

TEST_F(SemKeyed, InitByKeyAndDestroy)
{
    key_t key = ipc.key();
    int id = qd_sema_init(key);
    ASSERT_GE(id, 0);
    // A second init with the same key must find the existing set, not make another or fail.
    EXPECT_EQ(id, qd_sema_init(key));
    struct semid_ds ds;
    ASSERT_EQ(0, semctl(id, 0, IPC_STAT, &ds));
    EXPECT_EQ(0600u, ds.sem_perm.mode & 0777u) << "the owner's only";
    EXPECT_EQ(0, sem_acquire(id));
    EXPECT_EQ(1, value_of(id));
    EXPECT_EQ(0, sem_release(id));
    EXPECT_EQ(0, value_of(id));

    EXPECT_EQ(0, qd_sema_destroy(id));
    EXPECT_FALSE(SysvGuard::set_exists(id));
    // Created after the successful destroy, so that the one line expected below belongs to the
    // second, failing call.
    LogLines log;
    uint32_t options = qd_log_options();
    qd_log_set_options(QD_LOG_OPT_FUNCTION, 0);
    EXPECT_EQ(-1, qd_sema_destroy(id));
    // Puts back the saved options: the first mask names the bits that were set, the second all the
    // others, so the function option disappears again unless it was on before.
    qd_log_set_options(options, ~options);
    // An assertion that stops the test, since lines()[0] below needs at least one line.
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_NE(std::string::npos,
              log.lines()[0].find(
                  "]:[qd_sema_destroy()]:semctl() failed: "));
    EXPECT_EQ(1, log.count("[libqd_base]:[mutex:"));
}

TEST_F(SemKeyed, AcquireUsesUndo)
{
    int id = qd_sema_init(ipc.key());
    // The child ends without releasing, and its exit status is the result of sem_acquire(). The
    // value of 0 afterwards can only come from the kernel's undo.
    ASSERT_EQ(0, in_child([&] { return sem_acquire(id); }));
    EXPECT_EQ(0, value_of(id));
}

TEST_F(SemKeyed, FailingSemopIsFatal)
{
    int id = new_set();
    // The semaphore is at 0 and cannot go lower. The release must therefore fail and end the
    // process rather than wait for somebody to raise the value.
    EXPECT_DEATH(sem_release(id), "semop\\(\\) failed");
    // Adding 1 to semaphore 0 is a valid operation that never blocks, so the failure below comes
    // from the removed set and not from the operation.
    struct sembuf op = {0, 1, 0};
    ASSERT_EQ(0, semctl(id, 0, IPC_RMID));
    EXPECT_DEATH(sem_op(id, &op, 1), "semop\\(\\) failed");
}

// A system out of semaphore sets (semmni 0 in an IPC namespace of the
// death test's own).
TEST_F(SemKeyed, SemgetFailuresAreFatal)
{
    // Without a namespace of its own the child could not lower the limit for itself alone, so the
    // test is skipped.
    if (!SysvGuard::can_limit_ipc())
        GTEST_SKIP() << "no IPC namespace for this process";
    // The four fields are semmsl, semmns, semopm and semmni. The last one limits the number of
    // sets, and 0 makes each semget() that would create one fail.
    const char *none = "250 32000 32 0";
    key_t key = ipc.key();
    qd_mutex m;
    struct {
        const char *function;
        const char *message;      // the recursive kind's is shorter
        // Lambdas without captures convert to plain function pointers, which lets the three
        // different signatures share one column. The first row has no use for the mutex.
        void (*run)(qd_mutex *m, key_t key);
    } cases[] = {
        {"qd_sema_init", "semget\\(\\) failed",
         [](qd_mutex *, key_t k) { qd_sema_init(k); }},
        {"sem_init_normal", "semget\\(\\) failed",
         [](qd_mutex *m, key_t k) { sem_init_normal(m, k); }},
        {"sem_init_recursive", "semget\\(\\)",
         [](qd_mutex *m, key_t k) { sem_init_recursive(m, k); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        // The limit and the log option are set inside the statement, so they take effect in the
        // child and the test process keeps its own. The last argument of error_line_re asks for
        // the system error text, as semget() is a failed call.
        EXPECT_DEATH(
            {
                SysvGuard::limit_ipc("sem", none);
                qd_log_set_options(QD_LOG_OPT_FUNCTION, 0);
                c.run(&m, key);
            },
            error_line_re("mutex", c.function, c.message, true));
    }
}

// ---------------------------------------------------------------------
// qd_mutex: process-local kind
// -------------------------------------------------------------------

TEST(MutexLocal, RecursiveRelocksErrorCheckingEndsProcess)
{
    // These tests do not use the SysvTest fixture, so the style is set here.
    GTEST_FLAG_SET(death_test_style, "fast");
    qd_mutex rec, chk;
    // The last argument selects the type: 1 for recursive, 0 for error-checking. Both are of kind
    // QD_MUTEX_LOCAL.
    ASSERT_EQ(0, mutex_init_local(&rec, 1));
    ASSERT_EQ(0, mutex_init_local(&chk, 0));
    EXPECT_EQ(QD_MUTEX_LOCAL, rec.kind);

    EXPECT_EQ(0, qd_mutex_lock(&rec));
    EXPECT_EQ(0, qd_mutex_lock(&rec));
    EXPECT_EQ(0, qd_mutex_unlock(&rec));
    EXPECT_EQ(0, qd_mutex_unlock(&rec));

    // Inside the child: a forked thread is not the mutex's owner.
    EXPECT_EXIT(
        {
            qd_mutex_lock(&chk);
            qd_mutex_lock(&chk);
        },
        ::testing::ExitedWithCode(1), "");
    // The locks above were taken in a child's copy, so chk is free here and unlocking it is an
    // error. Misuse of this kind ends the process with exit status 1, whereas the SysV kinds
    // abort. The parent's chk stays usable, as the next two lines show.
    EXPECT_EXIT(qd_mutex_unlock(&chk), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(0, qd_mutex_lock(&chk));
    EXPECT_EQ(0, qd_mutex_unlock(&chk));

    EXPECT_EQ(0, qd_mutex_destroy(&rec));
    EXPECT_EQ(0, qd_mutex_destroy(&chk));
}

TEST(MutexLocal, KeepsErrno)
{
    qd_mutex m;
    ASSERT_EQ(0, mutex_init_local(&m, 0));
    // ENOTTY serves as a marker that locking has no reason to produce, so a change of errno would
    // be noticed.
    errno = ENOTTY;
    qd_mutex_lock(&m);
    EXPECT_EQ(ENOTTY, errno);
    qd_mutex_unlock(&m);
    EXPECT_EQ(ENOTTY, errno);
    qd_mutex_destroy(&m);
}

TEST(MutexLocal, DestroyOfLockedMutexReportsBusy)
{
    qd_mutex m;
    ASSERT_EQ(0, mutex_init_local(&m, 0));
    qd_mutex_lock(&m);
    // The refused destroy must leave the mutex intact, because it is unlocked and then destroyed
    // for good below.
    EXPECT_EQ(EBUSY, qd_mutex_destroy(&m));
    qd_mutex_unlock(&m);
    EXPECT_EQ(0, qd_mutex_destroy(&m));
}

// ---------------------------------------------------------------------
// qd_mutex: SysV kinds (no pool: nothing is registered)
// -------------------------------------------------------------------

class SysvMutex : public SysvTest {
protected:
    qd_mutex *make(int recursive, qd_mutex *at = nullptr)
    {
        // Without a place of its own the mutex goes into local_, so a second make() of that sort
        // overwrites the first record. Tests that need several at once pass their own storage.
        qd_mutex *m = at ? at : &local_;
        key_t key = ipc.key();
        // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in
        // a function that returns a pointer.
        EXPECT_EQ(0, sem_mutex_init(m, key, recursive));
        // Tracked as soon as it exists, so that TearDown can remove the set when a test stops
        // early or does not destroy the mutex.
        ipc.track_set(m->u.sysv.set_id);
        EXPECT_EQ(key, m->u.sysv.pool_key);
        return m;
    }
    qd_mutex local_;
};

TEST_F(SysvMutex, InitMakesSetOfTheKindsSize)
{
    struct {
        int recursive, kind, nsems;
    } cases[] = {
        {0, QD_MUTEX_SYSV, 1},
        {1, QD_MUTEX_SYSV_RECURSIVE, 2},
        {2, QD_MUTEX_SYSV, 1},    // only 1 means recursive
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.recursive);
        qd_mutex m;
        // Filled with a nonzero pattern first, so the zero owner and count checked below must have
        // been written by the init function and are not left over from the stack.
        memset(&m, 0xa5, sizeof m);
        make(c.recursive, &m);
        EXPECT_EQ(c.kind, m.kind);
        struct semid_ds ds;
        ASSERT_EQ(0, semctl(m.u.sysv.set_id, 0, IPC_STAT, &ds));
        EXPECT_EQ(static_cast<unsigned long>(c.nsems),
                  static_cast<unsigned long>(ds.sem_nsems));
        EXPECT_EQ(0600u, ds.sem_perm.mode & 0777u) << "the owner's only";
        EXPECT_EQ(0, m.u.sysv.owner_pid);
        EXPECT_EQ(0, m.u.sysv.count);
        EXPECT_EQ(0, qd_mutex_destroy(&m));
        EXPECT_FALSE(SysvGuard::set_exists(m.u.sysv.set_id));
    }
}

TEST_F(SysvMutex, NormalLockTakesAndReleases)
{
    qd_mutex *m = make(0);
    EXPECT_EQ(0, qd_mutex_lock(m));
    EXPECT_EQ(1, value_of(m->u.sysv.set_id));
    EXPECT_EQ(0, qd_mutex_unlock(m));
    EXPECT_EQ(0, value_of(m->u.sysv.set_id));
    // The semaphore is already back at 0, so a second release cannot be carried out. It happens in
    // the child, and the parent's mutex is unaffected.
    EXPECT_DEATH(qd_mutex_unlock(m), "semop\\(\\) failed");
}

TEST_F(SysvMutex, RecursiveNeedsAsManyUnlocksAsLocks)
{
    qd_mutex *m = make(1);
    int id = m->u.sysv.set_id;
    // Relocking by the owner raises count to 1, 2, 3. The lock semaphore is not raised again, so
    // the depth lives in the record alone.
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(0, qd_mutex_lock(m));
        EXPECT_EQ(i, m->u.sysv.count);
    }
    EXPECT_EQ(getpid(), m->u.sysv.owner_pid);
    EXPECT_TRUE(pthread_equal(pthread_self(), m->u.sysv.owner_thread));
    // For left = 2, 1, 0 the lock semaphore reads 1, 1, 0: the last unlock gives it up. The guard
    // semaphore is 0 after each call because it is held just while the fields are being changed.
    for (int left = 2; left >= 0; left--) {
        EXPECT_EQ(0, qd_mutex_unlock(m));
        EXPECT_EQ(left, m->u.sysv.count);
        EXPECT_EQ(left ? 1 : 0, value_of(id, 1)) << "lock semaphore";
        EXPECT_EQ(0, value_of(id, 0)) << "guard semaphore";
    }
    // The last unlock must clear the owner too; otherwise the fields would go on naming a thread
    // that holds nothing.
    EXPECT_EQ(0, m->u.sysv.owner_pid);
    EXPECT_EQ(static_cast<pthread_t>(0), m->u.sysv.owner_thread);
}

TEST_F(SysvMutex, SecondThreadWaitsForOwnersLastUnlock)
{
    qd_mutex *m = make(1);
    std::atomic<int> stage{0};
    ASSERT_EQ(0, qd_mutex_lock(m));
    ASSERT_EQ(0, qd_mutex_lock(m));
    std::thread other([&] {
        qd_mutex_lock(m);
        stage = 1;
        qd_mutex_unlock(m);
    });
    sleep_ms(50);
    EXPECT_EQ(0, stage.load());
    // Takes count from 2 to 1. The owner still holds the lock, so the other thread must go on
    // waiting.
    ASSERT_EQ(0, qd_mutex_unlock(m));
    sleep_ms(50);
    EXPECT_EQ(0, stage.load()) << "taken while the owner still held it";
    ASSERT_EQ(0, qd_mutex_unlock(m));
    // After the join the other thread has also unlocked, which is why the owner and the semaphore
    // can be checked for 0 without a race.
    other.join();
    EXPECT_EQ(1, stage.load());
    EXPECT_EQ(0, m->u.sysv.owner_pid);
    EXPECT_EQ(0, value_of(m->u.sysv.set_id, 1));
}

TEST_F(SysvMutex, RecursiveMisuseIsFatal)
{
    qd_mutex *m = make(1);
    EXPECT_DEATH(qd_mutex_unlock(m), "Semaphore not locked");

    ASSERT_EQ(0, qd_mutex_lock(m));
    // A forked child is another process; a new thread another thread.
    EXPECT_DEATH(qd_mutex_unlock(m), "Tried to unlock foreign semaphore!");
    EXPECT_DEATH(std::thread([m] { qd_mutex_unlock(m); }).join(),
                 "Tried to unlock foreign semaphore!");
    // Owner fields that claim the caller with a count of 0.
    m->u.sysv.count = 0;
    // The child's process id differs from owner_pid, yet the report is "not locked" and not
    // "foreign": a count of 0 decides the matter before the owner is compared.
    EXPECT_DEATH(qd_mutex_unlock(m), "Semaphore not locked");
    // Restores the true depth, so that this unlock is the last one and really gives the semaphore
    // back.
    m->u.sysv.count = 1;
    EXPECT_EQ(0, qd_mutex_unlock(m));
}

// Each fatal report is one error line from the source "mutex" naming the
// function, with the system error text only for a failed call.  With the
// base module's threshold below errors nothing is written, yet the process
// still aborts.
TEST_F(SysvMutex, FatalReportsAndTheirThreshold)
{
    qd_mutex *normal = make(0);
    // Three mutexes exist at the same time, and local_ can hold one, so the two recursive ones get
    // their own storage.
    qd_mutex recursive_store, foreign_store;
    qd_mutex *free_recursive = make(1, &recursive_store);
    qd_mutex *held_recursive = make(1, &foreign_store);
    ASSERT_EQ(0, qd_mutex_lock(held_recursive));   // the child is foreign
    struct {
        const char *name;
        qd_mutex *m;
        const char *function;
        const char *message;
        bool with_errno;
    } cases[] = {
        {"normal unlocked twice", normal, "sem_op", "semop\\(\\) failed",
         true},
        {"recursive not locked", free_recursive, "sem_unlock_recursive",
         "Semaphore not locked", false},
        {"recursive foreign", held_recursive, "sem_unlock_recursive",
         "Tried to unlock foreign semaphore!", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                qd_log_set_options(QD_LOG_OPT_FUNCTION, 0);
                qd_mutex_unlock(c.m);
            },
            error_line_re("mutex", c.function, c.message, c.with_errno));
        // The same misuse again with errors filtered out. "^$" demands an empty error output, and
        // SIGABRT shows that ending the process does not depend on the report being written.
        EXPECT_EXIT(
            {
                qd_log_set_level(QD_MOD_BASE, QD_LOG_ERR - 1);
                qd_mutex_unlock(c.m);
            },
            ::testing::KilledBySignal(SIGABRT), "^$");
    }
    // The death tests ran on copies of the record, and the children did not get as far as
    // releasing, so the parent still holds the lock exactly once.
    EXPECT_EQ(0, qd_mutex_unlock(held_recursive));
    EXPECT_EQ(0, qd_mutex_destroy(held_recursive));
    EXPECT_EQ(0, qd_mutex_destroy(free_recursive));
}

// Releasing carries SEM_UNDO as taking does, so a process that took and
// gave back leaves no adjustment behind: when it ends, whoever holds the
// semaphores then keeps them.  The last two rows show what a release
// without SEM_UNDO, or one with it after a take without, leaves.
TEST_F(SysvMutex, TakeAndReleaseLeaveNoAdjustmentBehind)
{
    struct {
        const char *name;
        int kind;                 // a qd_mutex of this kind, or -1
        int (*take)(int id);      // kind -1: on a set of one
        int (*give)(int id);
        // Worked through for the last two rows: take with undo notes -1, a plain release leaves
        // that note, the other holder makes the value 1, and the child's end gives 1 - 1 = 0. The
        // other way round the release notes +1, and the end gives 1 + 1 = 2. Paired calls cancel
        // their notes, and 1 stays.
        int expected;             // each semaphore after the child ends
    } cases[] = {
        {"qd_mutex normal", QD_MUTEX_SYSV, nullptr, nullptr, 1},
        {"qd_mutex recursive", QD_MUTEX_SYSV_RECURSIVE, nullptr, nullptr, 1},
        {"sem_acquire, sem_release", -1, sem_acquire, sem_release, 1},
        {"qd_sem_lock_undo, qd_sem_unlock_undo", -1, qd_sem_lock_undo,
         qd_sem_unlock_undo, 1},
        {"qd_sem_lock_undo, qd_sem_unlock", -1, qd_sem_lock_undo,
         qd_sem_unlock, 0},
        {"qd_sem_lock, qd_sem_unlock_undo", -1, qd_sem_lock,
         qd_sem_unlock_undo, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qd_mutex *m = nullptr;
        int id, nsems = 1;
        if (c.kind >= 0) {
            m = make(c.kind == QD_MUTEX_SYSV_RECURSIVE);
            id = m->u.sysv.set_id;
            nsems = c.kind == QD_MUTEX_SYSV_RECURSIVE ? 2 : 1;
        } else {
            id = new_set();
        }
        ASSERT_GE(id, 0);
        // ready tells the parent that the child has taken and given back; go keeps the child alive
        // until the parent has taken the semaphores.
        int ready[2], go[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(go));
        pid_t pid = fork();
        if (pid == 0) {
            // The child inherited this end as well. As long as any copy is open, its read() below
            // would not see the end of file and would block for ever.
            close(go[1]);         // the parent's close is the signal
            int ok = m ? qd_mutex_lock(m) == 0 && qd_mutex_unlock(m) == 0
                       : c.take(id) == 0 && c.give(id) == 0;
            char byte = ok ? 'y' : 'n';
            if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) < 0)
                _exit(2);
            // _exit() skips the exit handlers and destructors inherited from the test process, so
            // the child cannot clean up what the parent still uses.
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        char byte = 0;
        EXPECT_EQ(1, read(ready[0], &byte, 1));
        EXPECT_EQ('y', byte);
        // Someone else holds every semaphore of the set now.
        for (int sem = 0; sem < nsems; sem++) {
            // No SEM_UNDO here, so the parent gains no adjustment of its own. Adding 1 never
            // blocks, even if the child had left a wrong value.
            struct sembuf take_it = {static_cast<unsigned short>(sem), +1, 0};
            EXPECT_EQ(0, semop(id, &take_it, 1)) << "semaphore " << sem;
        }
        close(go[1]);             // the child ends in any case
        // The values may be read once the child is gone, because its adjustments are applied as it
        // ends.
        EXPECT_EQ(0, wait_child(pid));
        for (int sem = 0; sem < nsems; sem++)
            EXPECT_EQ(c.expected, value_of(id, sem)) << "semaphore " << sem;
        for (int fd : {ready[0], ready[1], go[0]})
            close(fd);
        if (m) {
            // The next row may reuse local_, so the set is removed while the record still names
            // it.
            EXPECT_EQ(0, qd_mutex_destroy(m));
        }
    }
}

// The kernel gives back what a process held when it ends (SEM_UNDO).  The
// record is shared, so the parent sees the ended owner in its fields.
TEST_F(SysvMutex, EndedHolderOfRecursiveLockLeavesItFree)
{
    qd_mutex *m = shared_record<qd_mutex>();
    ASSERT_NE(nullptr, m);
    make(1, m);
    int id = m->u.sysv.set_id;
    pid_t child = 0;
    // Locks twice and ends without unlocking, so the record is left with a depth of 2 and the
    // child as owner.
    ASSERT_EQ(0, in_child([m] {
        qd_mutex_lock(m);
        qd_mutex_lock(m);
        return 0;
    }));
    child = m->u.sysv.owner_pid;
    EXPECT_NE(0, child);
    EXPECT_NE(getpid(), child);
    // The kernel resets the semaphores but knows nothing of the record, so count stays at 2 while
    // both semaphores read 0.
    EXPECT_EQ(2, m->u.sysv.count);
    EXPECT_EQ(0, value_of(id, 0));
    EXPECT_EQ(0, value_of(id, 1));
    // The next taker overwrites the ended owner.
    EXPECT_EQ(0, qd_mutex_lock(m));
    EXPECT_EQ(getpid(), m->u.sysv.owner_pid);
    // The depth starts again at 1; adding to the old value would give 3 and the lock would never
    // become free.
    EXPECT_EQ(1, m->u.sysv.count);
    EXPECT_EQ(0, qd_mutex_unlock(m));
    EXPECT_EQ(0, value_of(id, 1));
    EXPECT_EQ(0, qd_mutex_destroy(m));
    // Last, because the record that names the set lives in this page.
    munmap(m, sizeof *m);
}

TEST_F(SysvMutex, EndedHolderOfNormalLockLeavesItFree)
{
    qd_mutex *m = make(0);
    // A private record is enough here: what is checked is the semaphore in the kernel, not a field
    // that the child changed.
    ASSERT_EQ(0, in_child([m] { return qd_mutex_lock(m); }));
    EXPECT_EQ(0, value_of(m->u.sysv.set_id));
}

// Owner fields that name the caller while the lock semaphore is free: a
// holder that ended and whose process id came back.  The caller must take
// the lock instead of counting on a lock it does not hold.
TEST_F(SysvMutex, StaleOwnerFieldsNamingCallerAreNotTrusted)
{
    qd_mutex *m = make(1);
    m->u.sysv.owner_pid = getpid();
    m->u.sysv.owner_thread = pthread_self();
    m->u.sysv.count = 5;
    EXPECT_EQ(0, qd_mutex_lock(m));
    EXPECT_EQ(1, value_of(m->u.sysv.set_id, 1));
    // 1 and not 6: the stale depth of 5 is discarded when the lock is really taken, so a single
    // unlock frees it again.
    EXPECT_EQ(1, m->u.sysv.count);
    EXPECT_EQ(0, qd_mutex_unlock(m));
    EXPECT_EQ(0, value_of(m->u.sysv.set_id, 1));
}

// Several processes add to one counter under each SysV kind.
TEST_F(SysvMutex, CounterUnderLockEndsExact)
{
    const int processes = 4, rounds = 500;
    for (int recursive : {0, 1}) {
        SCOPED_TRACE(recursive);
        struct Shared {
            qd_mutex m;
            // volatile makes each round load and store the shared memory, so the compiler cannot
            // keep the counter in a register across rounds.
            volatile long counter;
        };
        Shared *s = shared_record<Shared>();
        ASSERT_NE(nullptr, s);
        make(recursive, &s->m);
        std::vector<pid_t> kids;
        for (int p = 0; p < processes; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                for (int i = 0; i < rounds; i++) {
                    qd_mutex_lock(&s->m);
                    long v = s->counter;
                    // Gives up the processor between reading and writing in 10 of the 500 rounds.
                    // If the lock did not exclude the others, their additions in that gap would be
                    // overwritten and the sum would fall short.
                    if (i % 50 == 0)
                        sched_yield();
                    s->counter = v + 1;
                    qd_mutex_unlock(&s->m);
                }
                _exit(0);
            }
            kids.push_back(pid);
        }
        for (pid_t pid : kids) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // 4 processes times 500 rounds gives 2000; a single lost update makes it less.
        EXPECT_EQ(static_cast<long>(processes) * rounds, s->counter);
        qd_mutex_destroy(&s->m);
        munmap(s, sizeof *s);
    }
}

} // namespace
