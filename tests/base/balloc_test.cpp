// Block allocator: size classes, carving, free lists, heap fallback, the
// two fatal messages, resizing, the record's offsets and its lock.
#include "qd_base.h"

#include "log_lines.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

uint32_t word0(void *p) { return (static_cast<uint32_t *>(p))[-2]; }
uint32_t word1(void *p) { return (static_cast<uint32_t *>(p))[-1]; }

TEST(BallocSizeClass, RoundsUpToPowerOfTwoTimesSixteen)
{
    struct {
        size_t size;
        int cls;
        size_t block;
    } cases[] = {
        {0, 0, 24},         {1, 0, 24},          {16, 0, 24},
        {17, 1, 40},        {32, 1, 40},         {33, 2, 72},
        {64, 2, 72},        {65, 3, 136},        {32768, 11, 32776},
        {32769, 12, 65544}, {65536, 12, 65544},  {65537, 13, 131080},
        {static_cast<size_t>(1) << 30, 26, (static_cast<size_t>(1) << 30) + 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        int cls = -1;
        EXPECT_EQ(c.block, bSizeClass(c.size, &cls));
        EXPECT_EQ(c.cls, cls);
    }
    EXPECT_EQ(24u, bSizeClass(3, nullptr));
}

// A bCreateLocal allocator over a default heap arena, released after.
class Balloc : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    void TearDown() override
    {
        if (b)
            bDestroy(b);
    }
    qd_balloc *make(int options = 0, void *arena = nullptr, size_t size = 0)
    {
        b = bCreateLocal(arena, size, options);
        return b;
    }
    size_t carved() const { return bArenaNext(b) - bArenaBase(b); }
    qd_balloc *b = nullptr;
};

TEST_F(Balloc, CreateLocalFillsRecord)
{
    ASSERT_NE(nullptr, make());
    EXPECT_EQ(65536u, b->size);
    EXPECT_EQ(65536, b->remaining);
    EXPECT_EQ(0u, b->options);
    EXPECT_EQ(0u, b->ops.flags);
    EXPECT_EQ(bLockLocal, b->ops.lock);
    EXPECT_EQ(bUnlockLocal, b->ops.unlock);
    EXPECT_NE(nullptr, b->ops.destroy);
    for (int c = 0; c < BALLOC_CLASSES; c++)
        EXPECT_EQ(0u, b->free_list[c]);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(bArenaBase(b)) % 8);
    EXPECT_EQ(bArenaBase(b), bArenaNext(b));
}

TEST_F(Balloc, BlocksAreCarvedInTheirClassSize)
{
    ASSERT_NE(nullptr, make());
    struct {
        size_t size;
        uint32_t usable;
        size_t arena_bytes;
    } cases[] = {{0, 16, 24}, {16, 16, 24}, {17, 32, 40},
                 {100, 128, 136}, {4097, 8192, 8200}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        char *before = bArenaNext(b);
        void *p = bAlloc(b, c.size);
        EXPECT_EQ(before + 8, static_cast<char *>(p));
        EXPECT_EQ(c.usable, word0(p));
        EXPECT_EQ(BALLOC_MARK_USED, word1(p));
        EXPECT_EQ(c.arena_bytes, static_cast<size_t>(bArenaNext(b) - before));
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
        memset(p, 0xee, c.usable);
    }
    EXPECT_EQ(65536 - static_cast<int>(carved()), b->remaining);
}

TEST_F(Balloc, FreedBlockIsReusedWithinItsClassOnly)
{
    ASSERT_NE(nullptr, make());
    void *a = bAlloc(b, 20);
    void *x = bAlloc(b, 24);
    bFree(b, a);
    EXPECT_EQ(BALLOC_MARK_FREE, word1(a));
    EXPECT_EQ(0u, word0(a)) << "last of its list";
    void *other = bAlloc(b, 10);   // class 0: carved anew
    EXPECT_NE(a, other);
    void *again = bAlloc(b, 32);   // class 1: the freed block
    EXPECT_EQ(a, again);
    EXPECT_EQ(32u, word0(again));
    EXPECT_EQ(BALLOC_MARK_USED, word1(again));

    // Last in, first out; the list link sits in word 0.
    bFree(b, a);
    bFree(b, x);
    EXPECT_EQ(static_cast<uint32_t>(static_cast<char *>(a) - bArenaBase(b)),
              word0(x));
    EXPECT_EQ(x, bAlloc(b, 17));
    EXPECT_EQ(a, bAlloc(b, 17));
    EXPECT_EQ(0u, b->free_list[1]);
}

// Every pooled class, smallest and largest request: the freed block heads
// its own class's list and nothing else moves.
TEST_F(Balloc, FreeGoesToTheListOfTheBlocksClass)
{
    ASSERT_NE(nullptr, make(0, nullptr, 1 << 20));
    for (int k = 0; k < BALLOC_CLASSES; k++) {
        for (size_t size : { k ? (static_cast<size_t>(8) << k) + 1 : 0,
                             static_cast<size_t>(16) << k }) {
            SCOPED_TRACE(::testing::Message() << "class " << k << " size "
                                              << size);
            char *p = static_cast<char *>(bAlloc(b, size));
            ASSERT_EQ(static_cast<uint32_t>(16) << k, word0(p));
            bFree(b, p);
            for (int j = 0; j < BALLOC_CLASSES; j++)
                EXPECT_EQ(j == k ? static_cast<uint32_t>(p - bArenaBase(b))
                                 : 0u,
                          b->free_list[j])
                    << "list " << j;
            EXPECT_EQ(p, bAlloc(b, size));
            EXPECT_EQ(0u, b->free_list[k]);
        }
    }
}

TEST_F(Balloc, FreeOfNullDoesNothing)
{
    ASSERT_NE(nullptr, make());
    bFree(b, nullptr);
    EXPECT_EQ(bArenaBase(b), bArenaNext(b));
    for (int c = 0; c < BALLOC_CLASSES; c++)
        EXPECT_EQ(0u, b->free_list[c]);
}

// The two fatal reports: one error line from bAlloc in the source
// "balloc", without system error text and without the format's own line
// feed; nothing at all with the base module's threshold below errors, and
// the abort in both cases.  A default arena of 65536 bytes cannot hold a
// class-12 block (65544 bytes).
TEST_F(Balloc, FatalReports)
{
    ASSERT_NE(nullptr, make());
    struct {
        size_t size;
        const char *message;
    } cases[] = {
        {40000, "Out of memory \\(65536 bytes\\)"},
        {65537, "block too big \\(was 0x10001, max is 0xd\\)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_DEATH(
            {
                qd_log_set_options(QD_LOG_OPT_FUNCTION, 0);
                bAlloc(b, c.size);
            },
            error_line_re("balloc", "bAlloc", c.message, false));
        EXPECT_EXIT(
            {
                qd_log_set_level(QD_MOD_BASE, QD_LOG_ERR - 1);
                bAlloc(b, c.size);
            },
            ::testing::KilledBySignal(SIGABRT), "^$");
    }
}

// Builds with assertions check a block's mark on release: a second
// release of an arena block stops at that call, before the block would
// sit on its free list twice and be handed out to two owners.  A block
// that is released once and allocated again is in use again and may be
// released.
TEST_F(Balloc, DoubleFreeStopsInBuildsWithAssertions)
{
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out of this build";
#else
    ASSERT_NE(nullptr, make());
    void *reused = bAlloc(b, 40);
    bFree(b, reused);
    ASSERT_EQ(reused, bAlloc(b, 40));
    bFree(b, reused);
    void *block = bAlloc(b, 100);
    bFree(b, block);
    EXPECT_DEATH(bFree(b, block), "bFree: the block is not in use");
#endif
}

TEST_F(Balloc, FallbackTakesFromHeapAndGivesBack)
{
    ASSERT_NE(nullptr, make(BALLOC_HEAP_FALLBACK));
    struct {
        size_t size;
        uint32_t usable;
    } cases[] = {{40000, 65536}, {65537, 131072}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        char *p = static_cast<char *>(bAlloc(b, c.size));
        EXPECT_TRUE(p < bArenaBase(b) || p >= bArenaBase(b) + 65536);
        EXPECT_EQ(c.usable, word0(p));
        EXPECT_EQ(BALLOC_MARK_HEAP | BALLOC_MARK_USED, word1(p));
        memset(p, 1, c.size);
        bFree(b, p);              // to the heap: no list gets it
        for (int k = 0; k < BALLOC_CLASSES; k++)
            EXPECT_EQ(0u, b->free_list[k]);
    }
    EXPECT_EQ(bArenaBase(b), bArenaNext(b)) << "nothing carved";
}

// A block exactly as large as the rest of the arena is not carved.
TEST_F(Balloc, ExactFitIsNotCarved)
{
    alignas(8) static char arena[65];
    struct {
        size_t arena_size;
        bool carved;
    } cases[] = {{64, false}, {65, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arena_size);
        ASSERT_NE(nullptr, make(0, arena, c.arena_size));
        EXPECT_EQ(arena + 8, static_cast<char *>(bAlloc(b, 17))); // 40 bytes
        ASSERT_EQ(static_cast<int>(c.arena_size) - 40, b->remaining);
        if (c.carved) {
            EXPECT_EQ(arena + 48,
                      static_cast<char *>(bAlloc(b, 1))); // 24 bytes
        } else {
            EXPECT_DEATH(bAlloc(b, 1), "Out of memory \\(64 bytes\\)");
        }
        bDestroy(b);
        b = nullptr;
    }
    // With fallback the exact fit goes to the heap.
    ASSERT_NE(nullptr, make(BALLOC_HEAP_FALLBACK, arena, 64));
    bAlloc(b, 17);
    void *p = bAlloc(b, 1);
    EXPECT_EQ(BALLOC_MARK_HEAP | BALLOC_MARK_USED, word1(p));
    bFree(b, p);
}

TEST_F(Balloc, ReallocStaysOrMovesWithContents)
{
    ASSERT_NE(nullptr, make());
    EXPECT_EQ(16u, word0(bRealloc(b, nullptr, 3)));

    char *a = static_cast<char *>(bAlloc(b, 10));
    memcpy(a, "0123456789abcdef", 16);
    EXPECT_EQ(a, bRealloc(b, a, 16));
    EXPECT_EQ(a, bRealloc(b, a, 1)) << "blocks never shrink";
    EXPECT_EQ(16u, word0(a));

    char *moved = static_cast<char *>(bRealloc(b, a, 17));
    ASSERT_NE(a, moved);
    EXPECT_EQ(32u, word0(moved));
    EXPECT_EQ(0, memcmp(moved, "0123456789abcdef", 16));
    EXPECT_EQ(BALLOC_MARK_FREE, word1(a));
    EXPECT_EQ(a, bAlloc(b, 16)) << "the old block went to its list";
}

TEST_F(Balloc, DestroyKeepsSuppliedArena)
{
    char *arena = static_cast<char *>(malloc(4096));
    ASSERT_NE(nullptr, make(0, arena, 4096));
    EXPECT_EQ(static_cast<uint32_t>(BALLOC_ARENA_SUPPLIED), b->options);
    EXPECT_EQ(arena, bArenaBase(b));
    strcpy(static_cast<char *>(bAlloc(b, 8)), "kept");
    bDestroy(b);
    b = nullptr;
    EXPECT_STREQ("kept", arena + 8);
    free(arena);
}

// The record as the shared memory pool uses it: in caller memory, the
// arena behind it at an offset that is not 8-byte aligned.
TEST(BallocInit, RecordInCallerMemory)
{
    alignas(8) static char seg[188 + 1000];
    qd_balloc *r = reinterpret_cast<qd_balloc *>(seg);
    ASSERT_EQ(0, bInit(r, seg + 188, 1000, BALLOC_HEAP_FALLBACK, nullptr,
                       nullptr, nullptr, 7));
    // Locking is mandatory: install no-op operations after the fact.
    r->ops.lock = r->ops.unlock = [](qd_allocator *) {};
    EXPECT_EQ(188, r->arena);
    EXPECT_EQ(1000u, r->size);
    EXPECT_EQ(
        static_cast<uint32_t>(BALLOC_HEAP_FALLBACK | BALLOC_ARENA_SUPPLIED),
        r->options);
    EXPECT_EQ(7u, r->ops.flags);
    EXPECT_EQ(seg + 188, bArenaBase(r));
    EXPECT_EQ(996, r->remaining) << "4 bytes to the first 8-byte boundary";
    char *p = static_cast<char *>(bAlloc(r, 1));
    EXPECT_EQ(seg + 200, p);
    EXPECT_EQ(static_cast<uint32_t>(p - bArenaBase(r)), 12u);
    bFree(r, p);
    EXPECT_EQ(12u, r->free_list[0]);
    EXPECT_EQ(p, r->ops.alloc(&r->ops, 16));
}

TEST(BallocInit, ArenaOutOfReachOfTheRecord)
{
    // A record on the stack and an arena on the heap lie far apart on a
    // 64-bit system; bCreate keeps such an arena's address itself.
    qd_balloc r;
    char *heap_arena = static_cast<char *>(malloc(256));
    intptr_t d = reinterpret_cast<intptr_t>(heap_arena) -
                 reinterpret_cast<intptr_t>(&r);
    if (d > INT32_MIN && d <= INT32_MAX) {
        free(heap_arena);
        GTEST_SKIP() << "stack and heap within 2 GiB";
    }
    errno = 0;
    EXPECT_EQ(-1, bInit(&r, heap_arena, 256, 0, bLockLocal, bUnlockLocal,
                        nullptr, 0));
    EXPECT_EQ(ERANGE, errno);
    free(heap_arena);

    alignas(8) char stack_arena[256];
    qd_balloc *h = bCreateLocal(stack_arena, sizeof stack_arena, 0);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(stack_arena, bArenaBase(h));
    char *p = static_cast<char *>(bAlloc(h, 16));
    EXPECT_EQ(stack_arena + 8, p);
    bFree(h, p);
    EXPECT_EQ(p, bAlloc(h, 1));
    bDestroy(h);
}

TEST(BallocInit, RejectsArenaAboveLimit)
{
    alignas(8) static char seg[256];
    errno = 0;
    EXPECT_EQ(-1, bInit(reinterpret_cast<qd_balloc *>(seg), seg + 128,
                        static_cast<size_t>(1) << 30, 0, nullptr, nullptr,
                        nullptr, 0));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(nullptr, bCreateLocal(nullptr, static_cast<size_t>(1) << 30, 0));
}

// Lock and unlock run once around each bAlloc and bFree; bFree(nullptr) and
// the copy of bRealloc take none of their own.
int g_locks, g_unlocks;
TEST(BallocLock, OperationsAroundEveryChange)
{
    qd_balloc *r = bCreate(
        nullptr, 0, 0, [](qd_allocator *) { g_locks++; },
        [](qd_allocator *) { g_unlocks++; }, nullptr);
    ASSERT_NE(nullptr, r);
    g_locks = g_unlocks = 0;
    void *p = bAlloc(r, 5);
    EXPECT_EQ(1, g_locks);
    bFree(r, nullptr);
    EXPECT_EQ(1, g_locks);
    bFree(r, p);
    EXPECT_EQ(2, g_locks);
    p = bAlloc(r, 5);
    p = bRealloc(r, p, 50);      // alloc + free
    EXPECT_EQ(5, g_locks);
    EXPECT_EQ(g_locks, g_unlocks);
    bDestroy(r);
}

TEST(BallocLock, LocalMutexIsErrorChecking)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    qd_balloc *r = bCreateLocal(nullptr, 0, 0);
    ASSERT_NE(nullptr, r);
    // The caller's errno survives the lock, and the allocation pair.
    errno = EMLINK;
    bLockLocal(&r->ops);
    bUnlockLocal(&r->ops);
    EXPECT_EQ(EMLINK, errno);
    bFree(r, bAlloc(r, 64));
    EXPECT_EQ(EMLINK, errno);
    // bAlloc and bFree take the same mutex: under a held lock they are a
    // relock, which the error-checking mutex refuses.
    void *block = bAlloc(r, 64);
    struct {
        const char *what;
        void (*use)(qd_balloc *r, void *block);
    } relocks[] = {
        {"bLockLocal", [](qd_balloc *r, void *) { bLockLocal(&r->ops); }},
        {"bAlloc", [](qd_balloc *r, void *) { bAlloc(r, 64); }},
        {"bFree", [](qd_balloc *r, void *p) { bFree(r, p); }},
    };
    for (const auto &c : relocks) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                bLockLocal(&r->ops);
                c.use(r, block);
            },
            ::testing::ExitedWithCode(1), "");
    }
    bFree(r, block);
    EXPECT_EXIT(bUnlockLocal(&r->ops), ::testing::ExitedWithCode(1), "");

    // Its lock_init makes process-local locks; 1 is recursive.
    qd_mutex m;
    ASSERT_EQ(0, r->ops.lock_init(&r->ops, &m, 1));
    EXPECT_EQ(QD_MUTEX_LOCAL, m.kind);
    EXPECT_EQ(0, qd_mutex_lock(&m));
    EXPECT_EQ(0, qd_mutex_lock(&m));
    qd_mutex_unlock(&m);
    qd_mutex_unlock(&m);
    qd_mutex_destroy(&m);
    bDestroy(r);
}

// Threads allocating at once never get the same block.
TEST(BallocLock, ThreadsGetDistinctBlocks)
{
    qd_balloc *r = bCreateLocal(nullptr, 1 << 20, 0);
    ASSERT_NE(nullptr, r);
    const int threads = 4, blocks = 2000;
    std::vector<std::vector<void *>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < blocks; i++) {
                void *p = bAlloc(r, 8);
                if (i % 3 == 0) {
                    bFree(r, p);
                    p = bAlloc(r, 16);
                }
                got[t].push_back(p);
            }
        });
    for (auto &w : workers)
        w.join();
    std::set<void *> all;
    for (auto &v : got)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(static_cast<size_t>(threads) * blocks, all.size());
    bDestroy(r);
}

// A vector built on the allocator keeps its items in the arena.
TEST(BallocVector, VectorLivesInArena)
{
    qd_balloc *r = bCreateLocal(nullptr, 0, 0);
    ASSERT_NE(nullptr, r);
    qd_vector *v = qd_vector_create_ptr_with(nullptr, 0, nullptr, &r->ops);
    ASSERT_NE(nullptr, v);
    for (intptr_t i = 0; i < 100; i++)
        qd_vector_push(v, reinterpret_cast<void *>(i));
    EXPECT_EQ(100u, qd_vector_size(v));
    EXPECT_EQ(reinterpret_cast<void *>(99), qd_vector_get(v, 99));
    char *items = static_cast<char *>(v->items);
    EXPECT_GE(items, bArenaBase(r));
    EXPECT_LT(items, bArenaNext(r));
    EXPECT_GE(reinterpret_cast<char *>(v), bArenaBase(r));
    qd_vector_delete(v);
    bDestroy(r);
}

} // namespace
