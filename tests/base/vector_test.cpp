// qd_vector: growth, removal, deletion and the destructor in both forms,
// the appends, element vectors, and behaviour when the allocator fails.
//
// TestAllocator is a qd_allocator that counts its blocks and can fail its
// N-th alloc or realloc; a vector made on it must stay intact on failure
// and give every block back on deletion.
#include "qd_base.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The callbacks take no context argument, so each one gets back to the counters and the live set
// by casting the qd_allocator pointer it receives. Blocks come from malloc, and live holds the
// ones not yet given back, so an empty set at the end of a test proves that nothing leaked.
struct TestAllocator {
    qd_allocator ops; // first: the vector hands back &ops
    std::set<void *> live;
    // Calls are counted on entry, so a call that is made to fail counts too.
    int allocs = 0, reallocs = 0, frees = 0;
    // The test is for equality, so one call fails and the next succeeds. A test that wants the
    // very next call to fail sets the field to the current count plus 1.
    int fail_alloc_at = 0;   // 1-based; 0: never
    int fail_realloc_at = 0;

    TestAllocator()
    {
        // Callbacks not set below, such as lock, unlock and destroy, stay null.
        memset(&ops, 0, sizeof ops);
        // The lambdas must not capture anything: only then do they convert to the plain function
        // pointers that the record holds.
        ops.alloc = [](qd_allocator *self, size_t size) -> void * {
            TestAllocator *a = from(self);
            if (++a->allocs == a->fail_alloc_at)
                return nullptr;
            void *block = malloc(size);
            a->live.insert(block);
            return block;
        };
        ops.realloc = [](qd_allocator *self, void *block,
                         size_t size) -> void * {
            TestAllocator *a = from(self);
            // Returning before the block or live is touched keeps the contract of C realloc: after
            // a failure the old block is still valid and still owned by the caller.
            if (++a->reallocs == a->fail_realloc_at)
                return nullptr;
            // A null block is let through, because a vector without an array makes its first one
            // by realloc. The old address leaves the set before the call, since it may no longer
            // be valid afterwards.
            if (block && !a->live.erase(block))
                ADD_FAILURE() << "realloc of a block not from this allocator";
            void *moved = realloc(block, size);
            a->live.insert(moved);
            return moved;
        };
        ops.free = [](qd_allocator *self, void *block) {
            TestAllocator *a = from(self);
            // A null block would be counted and then reported as foreign, as null is not in live.
            // The vector therefore must not free an array it never had.
            a->frees++;
            if (!a->live.erase(block))
                ADD_FAILURE() << "free of a block not from this allocator";
            free(block);
        };
    }
    // Valid only while ops is the first member, so that its address is also the address of the
    // whole object.
    static TestAllocator *from(qd_allocator *self)
    {
        return reinterpret_cast<TestAllocator *>(self);
    }
};

// Destructor calls, in order, with the allocator they received.
struct Destroyed {
    // Null when the plain form of the destructor was called, which gets no allocator.
    qd_allocator *allocator;
    void *element;
};
// Global because the destructors have no argument through which a test could pass its own list.
// Calls pile up over a whole test, so checks see earlier ones too unless the test clears the list.
std::vector<Destroyed> g_destroyed;

void destroy_plain(void *element)
{
    g_destroyed.push_back({nullptr, element});
}

void destroy_with(qd_allocator *allocator, void *element)
{
    g_destroyed.push_back({allocator, element});
}

// Drops the allocators, so that the order of destruction can be compared directly with what
// contents() returned.
std::vector<void *> elements_of(const std::vector<Destroyed> &calls)
{
    std::vector<void *> out;
    for (const Destroyed &d : calls)
        out.push_back(d.element);
    return out;
}

// For pointer vectors only: it collects the stored pointers in index order. The copy stays usable
// after the vector has changed or is deleted.
std::vector<void *> contents(const qd_vector *v)
{
    std::vector<void *> out;
    for (uint32_t i = 0; i < qd_vector_size(v); i++)
        out.push_back(qd_vector_get(v, i));
    return out;
}

// Distinct fake pointers; the destructors never dereference them.
void *item(uintptr_t n)
{
    // item(0) is 0x1000 and item(9) is 0x1090. The values are never null and rise with n, which
    // the sort test relies on.
    return reinterpret_cast<void *>(0x1000 + 16 * n);
}

class VectorTest : public ::testing::Test {
protected:
    // The list outlives a test, so calls left by the previous one would spoil the counts.
    void SetUp() override { g_destroyed.clear(); }
};

TEST_F(VectorTest, CapacityTenGrowsTo42OnTheEleventhPush)
{
    // With null as the first argument the library allocates the record itself, which is what
    // QD_VECTOR_OWNED in the flags below stands for.
    qd_vector *v = qd_vector_create_ptr(nullptr, 10, destroy_plain);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(0u, qd_vector_size(v));
    EXPECT_EQ(10u, v->capacity);
    EXPECT_EQ(QD_VECTOR_OWNED | QD_VECTOR_PTR | QD_VECTOR_PLAIN_FREE, v->flags);
    EXPECT_EQ(qd_default_allocator(), v->allocator);

    struct {
        uint32_t pushes; // total so far
        // Each growth adds 32 to the old capacity: push 11 finds 10 slots full and makes 42, push
        // 43 makes 74, push 75 makes 106. The pairs sit on both sides of a limit, to catch growth
        // that comes one push early or late.
        uint32_t capacity;
    } steps[] = {{10, 10}, {11, 42}, {42, 42}, {43, 74}, {75, 106}};
    uint32_t pushed = 0;
    for (const auto &s : steps) {
        while (pushed < s.pushes) {
            // A push returns the new count, so the first returns 1.
            ASSERT_EQ(pushed + 1, qd_vector_push(v, item(pushed)));
            pushed++;
        }
        EXPECT_EQ(s.capacity, v->capacity) << "after " << pushed;
    }
    for (uint32_t i = 0; i < pushed; i++)
        ASSERT_EQ(item(i), qd_vector_get(v, i));

    qd_vector_delete(v);
    ASSERT_EQ(pushed, g_destroyed.size());
    // Deletion destroys the elements from index 0 upwards, and the plain destructor records a null
    // allocator.
    for (uint32_t i = 0; i < pushed; i++) {
        EXPECT_EQ(item(i), g_destroyed[i].element);
        EXPECT_EQ(nullptr, g_destroyed[i].allocator);
    }
}

TEST_F(VectorTest, CapacityZeroHasNoArrayUntilTheFirstPush)
{
    TestAllocator a;
    qd_vector *v = qd_vector_create_ptr_with(nullptr, 0, nullptr, &a.ops);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(nullptr, v->items);
    EXPECT_EQ(0u, v->capacity);
    EXPECT_EQ(1, a.allocs); // the record only
    EXPECT_EQ(1u, qd_vector_push(v, item(0)));
    // Growth from zero follows the same step: 0 + 32.
    EXPECT_EQ(32u, v->capacity);
    qd_vector_delete(v);
    EXPECT_TRUE(a.live.empty());
}

TEST_F(VectorTest, ReserveGrowsByAtLeast32FromTheOldCapacity)
{
    qd_vector *v = qd_vector_create_ptr(nullptr, 10, nullptr);
    for (int i = 0; i < 8; i++)
        qd_vector_push(v, item(i));
    EXPECT_EQ(0, qd_vector_reserve(v, 2));   // 8 + 2 fits in 10
    EXPECT_EQ(10u, v->capacity);
    // Only one slot is missing, as 8 of 10 are used, yet the step is not less than 32: 10 + 32 =
    // 42.
    EXPECT_EQ(0, qd_vector_reserve(v, 3));   // grows by 32
    EXPECT_EQ(42u, v->capacity);
    // 34 slots are free here, so 66 more would do, but the whole request is added to the capacity:
    // 42 + 100 = 142.
    EXPECT_EQ(0, qd_vector_reserve(v, 100)); // grows by n, not by n - free
    EXPECT_EQ(142u, v->capacity);
    EXPECT_EQ(8u, qd_vector_size(v));
    qd_vector_delete(v);
}

TEST_F(VectorTest, RemoveFirstAndLast)
{
    // Five pushes into four slots, so the removals work on an array that has already grown.
    qd_vector *v = qd_vector_create_ptr(nullptr, 4, destroy_plain);
    for (int i = 0; i < 5; i++)
        qd_vector_push(v, item(i));

    qd_vector_remove(v, 4); // last: destroyed, nothing moves
    EXPECT_EQ(std::vector<void *>{item(4)}, elements_of(g_destroyed));
    EXPECT_EQ((std::vector<void *>{item(0), item(1), item(2), item(3)}),
              contents(v));

    qd_vector_remove(v, 0); // first: destroyed, the rest move down
    EXPECT_EQ((std::vector<void *>{ item(4), item(0) }),
              elements_of(g_destroyed));
    EXPECT_EQ((std::vector<void *>{item(1), item(2), item(3)}), contents(v));

    // Index 1 now holds item(2), since the earlier removal moved everything down by one.
    qd_vector_remove(v, 1); // middle
    EXPECT_EQ((std::vector<void *>{item(1), item(3)}), contents(v));

    qd_vector_detach(v, 0); // taken by the caller: not destroyed
    EXPECT_EQ(std::vector<void *>{item(3)}, contents(v));
    // Still the three removed items 4, 0 and 2; the detached one is not among them.
    EXPECT_EQ(3u, g_destroyed.size());
    qd_vector_detach(v, 0);
    EXPECT_EQ(0u, qd_vector_size(v));

    // Both remaining items were detached, so deletion finds an empty vector and calls no
    // destructor.
    qd_vector_delete(v);
    EXPECT_EQ(3u, g_destroyed.size());
}

TEST_F(VectorTest, SetPopSwapAndSort)
{
    qd_vector *v = qd_vector_create_ptr(nullptr, 0, destroy_plain);
    for (int i = 0; i < 4; i++)
        qd_vector_push(v, item(i));

    // Set destroys the old pointer and returns the one now stored, not the one it replaced.
    EXPECT_EQ(item(9), qd_vector_set(v, 1, item(9)));
    EXPECT_EQ(std::vector<void *>{item(1)}, elements_of(g_destroyed));
    EXPECT_EQ(item(3), qd_vector_pop(v)); // no destructor
    EXPECT_EQ(1u, g_destroyed.size());
    // After the set and the pop the vector holds items 0, 9, 2; swapping the ends gives 2, 9, 0.
    qd_vector_swap(v, 0, 2);
    EXPECT_EQ((std::vector<void *>{item(2), item(9), item(0)}), contents(v));

    // As with qsort, the comparator receives the addresses of two slots, so one dereference yields
    // the stored pointer.
    qd_vector_sort(v, [](const void *a, const void *b) {
        // The slots hold pointers: compare what they point at by address.
        uintptr_t x =
            reinterpret_cast<uintptr_t>(*static_cast<void *const *>(a));
        uintptr_t y =
            reinterpret_cast<uintptr_t>(*static_cast<void *const *>(b));
        // Comparing instead of subtracting avoids squeezing a pointer-sized difference into an
        // int.
        return x < y ? -1 : x > y;
    });
    EXPECT_EQ((std::vector<void *>{item(0), item(2), item(9)}), contents(v));

    g_destroyed.clear();
    qd_vector_delete(v); // the popped slot is beyond the count
    EXPECT_EQ((std::vector<void *>{item(0), item(2), item(9)}),
              elements_of(g_destroyed));
}

TEST_F(VectorTest, DeleteWithoutDestructorReleasesOnlyMemory)
{
    TestAllocator a;
    qd_vector *v = qd_vector_create_ptr_with(nullptr, 3, nullptr, &a.ops);
    // 40 pushes take the capacity from 3 to 35 to 67. Both growths go through realloc, so they add
    // nothing to the count of frees below.
    for (int i = 0; i < 40; i++)
        qd_vector_push(v, item(i));
    qd_vector_delete(v);
    EXPECT_TRUE(g_destroyed.empty());
    EXPECT_TRUE(a.live.empty());
    EXPECT_EQ(2, a.frees); // the items and the record
    // Deleting null must be accepted and do nothing.
    qd_vector_delete(nullptr);
}

TEST_F(VectorTest, CallersRecordSurvivesDeletion)
{
    TestAllocator a;
    qd_vector record;
    // Filling the record with junk shows that creation sets the fields itself and does not count
    // on zeroed memory.
    memset(&record, 0xa5, sizeof record);
    ASSERT_EQ(&record, qd_vector_create_ptr_with(
                           &record, 2, QD_VECTOR_FREE_WITH(destroy_with),
                           &a.ops));
    EXPECT_EQ(QD_VECTOR_PTR, record.flags); // not owned
    EXPECT_EQ(0u, record.count);
    EXPECT_EQ(1, a.allocs); // the items only
    qd_vector_push(&record, item(1));
    qd_vector_delete(&record);
    EXPECT_EQ(1u, g_destroyed.size());
    EXPECT_TRUE(a.live.empty());
    // The single free is for the items; freeing the record would be wrong, as it lives on the
    // stack here.
    EXPECT_EQ(1, a.frees);

    // The record is the caller's still, and can be created again.
    ASSERT_EQ(&record, qd_vector_create(&record, 1, sizeof(int), nullptr));
    int x = 7;
    qd_vector_push_copy(&record, &x);
    EXPECT_EQ(7, *static_cast<int *>(qd_vector_at(&record, 0)));
    qd_vector_delete(&record);
}

TEST_F(VectorTest, DestructorFormFollowsTheCreator)
{
    TestAllocator a;
    struct Pair {
        int key;
        char name[12];
    };

    // The _with creators take a destructor that also receives the allocator, while the others take
    // the plain form and set QD_VECTOR_PLAIN_FREE. That flag tells deletion which signature to
    // call.
    qd_vector *with = qd_vector_create_ptr_with(
        nullptr, 1, QD_VECTOR_FREE_WITH(destroy_with), &a.ops);
    qd_vector *elements = qd_vector_create_with(
        nullptr, 1, sizeof(Pair), QD_VECTOR_FREE_WITH(destroy_with), &a.ops);
    qd_vector *plain = qd_vector_create(nullptr, 1, sizeof(Pair),
                                        destroy_plain);
    ASSERT_TRUE(with && elements && plain);
    EXPECT_EQ(QD_VECTOR_OWNED, elements->flags);
    EXPECT_EQ(QD_VECTOR_OWNED | QD_VECTOR_PLAIN_FREE, plain->flags);

    qd_vector_push(with, item(5));
    qd_vector_remove(with, 0);
    ASSERT_EQ(1u, g_destroyed.size());
    EXPECT_EQ(&a.ops, g_destroyed[0].allocator);
    EXPECT_EQ(item(5), g_destroyed[0].element);

    // Element vectors hand over the address of the element's bytes.
    Pair p = {1, "one"}, q = {2, "two"};
    qd_vector_push_copy(elements, &p);
    qd_vector_push_copy(elements, &q);
    qd_vector_push_copy(plain, &p);
    // Taken after both pushes, because the second one outgrows the capacity of 1 and may move the
    // array.
    void *slot0 = qd_vector_at(elements, 0);
    EXPECT_EQ(0, memcmp(&p, slot0, sizeof p));
    // The old element is destroyed first and the new bytes are written in the same slot, so the
    // destructor sees the address saved above.
    qd_vector_set_copy(elements, 0, &q);
    ASSERT_EQ(2u, g_destroyed.size());
    EXPECT_EQ(&a.ops, g_destroyed[1].allocator);
    EXPECT_EQ(slot0, g_destroyed[1].element);
    EXPECT_EQ(2, static_cast<Pair *>(qd_vector_at(elements, 0))->key);

    g_destroyed.clear();
    // Saved before deletion and afterwards only compared, never dereferenced.
    void *plain0 = qd_vector_at(plain, 0);
    qd_vector_delete(plain);
    qd_vector_delete(elements);
    // One call from plain, then two from elements, in the order of the deletions.
    ASSERT_EQ(3u, g_destroyed.size());
    EXPECT_EQ(nullptr, g_destroyed[0].allocator);
    EXPECT_EQ(plain0, g_destroyed[0].element);
    EXPECT_EQ(&a.ops, g_destroyed[1].allocator);
    EXPECT_EQ(&a.ops, g_destroyed[2].allocator);
    qd_vector_delete(with);
    EXPECT_TRUE(a.live.empty());
}

// Gives the clone storage of its own, so that two vectors can each delete their int.
void *clone_int(void *element)
{
    return new int(*static_cast<int *>(element));
}

void delete_int(void *element)
{
    delete static_cast<int *>(element);
}

TEST_F(VectorTest, AppendPointersMovesOrClones)
{
    qd_vector *source = qd_vector_create_ptr(nullptr, 0, delete_int);
    qd_vector *moved = qd_vector_create_ptr(nullptr, 0, delete_int);
    qd_vector *cloned = qd_vector_create_ptr(nullptr, 0, delete_int);
    for (int i = 0; i < 40; i++) {
        qd_vector_push(source, new int(i));
        // Three elements go in first, so the clones must land behind them: clone i is at index 3 +
        // i, and the size becomes 43.
        if (i < 3)
            qd_vector_push(cloned, new int(-1));
    }
    std::vector<void *> originals = contents(source);

    qd_vector_append_ptrs(cloned, source, clone_int);
    EXPECT_EQ(originals, contents(source)); // unchanged
    ASSERT_EQ(43u, qd_vector_size(cloned));
    for (int i = 0; i < 40; i++) {
        // A different address with the same value shows a real clone, not a shared pointer.
        EXPECT_NE(originals[i], qd_vector_get(cloned, 3 + i));
        EXPECT_EQ(i, *static_cast<int *>(qd_vector_get(cloned, 3 + i)));
    }

    // Without a clone function the pointers change owner.
    qd_vector_append_ptrs(moved, source, nullptr);
    EXPECT_EQ(0u, qd_vector_size(source));
    EXPECT_EQ(originals, contents(moved));

    // Each int is released exactly once (LeakSanitizer and ASan would
    // object otherwise).
    qd_vector_delete(source);
    qd_vector_delete(moved);
    qd_vector_delete(cloned);
}

TEST_F(VectorTest, AppendToItself)
{
    // The capacity of 2 is full before the appends, so appending the vector to itself must grow
    // the array it is reading from. Source pointers taken before the growth could be stale.
    qd_vector *v = qd_vector_create_ptr(nullptr, 2, nullptr);
    qd_vector_push(v, item(0));
    qd_vector_push(v, item(1));
    qd_vector_append_ptrs(v, v, nullptr); // moving into itself: no change
    EXPECT_EQ((std::vector<void *>{item(0), item(1)}), contents(v));
    // The identity clone stores each pointer twice, which is harmless only because this vector has
    // no destructor.
    qd_vector_append_ptrs(v, v, [](void *e) { return e; });
    EXPECT_EQ((std::vector<void *>{item(0), item(1), item(0), item(1)}),
              contents(v));
    qd_vector_delete(v);

    qd_vector *e = qd_vector_create(nullptr, 2, sizeof(short), nullptr);
    for (short s : {short(5), short(6)})
        qd_vector_push_copy(e, &s);
    // The same with elements stored by value: full at 2, so the array grows, and index 3 must be a
    // copy of index 1, which is 6.
    qd_vector_append_copy(e, e, nullptr);
    ASSERT_EQ(4u, qd_vector_size(e));
    EXPECT_EQ(6, *static_cast<short *>(qd_vector_at(e, 3)));
    qd_vector_delete(e);
}

TEST_F(VectorTest, AppendCopyWithAndWithoutCopyFunction)
{
    qd_vector *source = qd_vector_create(nullptr, 0, sizeof(int), nullptr);
    qd_vector *plain = qd_vector_create(nullptr, 0, sizeof(int), nullptr);
    qd_vector *doubled = qd_vector_create(nullptr, 0, sizeof(int), nullptr);
    // 35 elements exceed the first step of 32, so the source has grown once before it is copied.
    for (int i = 0; i < 35; i++)
        qd_vector_push_copy(source, &i);

    qd_vector_append_copy(plain, source, nullptr);
    qd_vector_append_copy(doubled, source,
                          [](void *to, const void *from, size_t size) {
                              // The copy function is called per element, with the element size and
                              // not the size of the whole block.
                              EXPECT_EQ(sizeof(int), size);
                              *static_cast<int *>(to) =
                                  2 * *static_cast<const int *>(from);
                          });
    ASSERT_EQ(35u, qd_vector_size(source));
    ASSERT_EQ(35u, qd_vector_size(plain));
    ASSERT_EQ(35u, qd_vector_size(doubled));
    for (int i = 0; i < 35; i++) {
        EXPECT_EQ(i, *static_cast<int *>(qd_vector_at(plain, i)));
        EXPECT_EQ(2 * i, *static_cast<int *>(qd_vector_at(doubled, i)));
    }
    qd_vector_delete(source);
    qd_vector_delete(plain);
    qd_vector_delete(doubled);
}

TEST_F(VectorTest, ElementVectorSortsAndSwapsWholeElements)
{
    struct Rec {
        // The tag lies behind the key, so a swap or sort that moved only an int or a pointer's
        // worth of bytes would tear the records apart.
        int key;
        char tag[5];
    };
    qd_vector *v = qd_vector_create(nullptr, 2, sizeof(Rec), nullptr);
    Rec recs[] = {{3, "ccc"}, {1, "aaa"}, {2, "bbb"}};
    for (const Rec &r : recs)
        qd_vector_push_copy(v, &r);
    qd_vector_swap(v, 0, 2);
    EXPECT_STREQ("bbb", static_cast<Rec *>(qd_vector_at(v, 0))->tag);
    EXPECT_STREQ("ccc", static_cast<Rec *>(qd_vector_at(v, 2))->tag);
    // Here the arguments point at the elements themselves, without the extra dereference that a
    // pointer vector needs. Subtracting is fine because the keys are small.
    qd_vector_sort(v, [](const void *a, const void *b) {
        return static_cast<const Rec *>(a)->key - static_cast<const Rec *>(b)->key;
    });
    for (int i = 0; i < 3; i++) {
        const Rec *r = static_cast<Rec *>(qd_vector_at(v, i));
        EXPECT_EQ(i + 1, r->key);
        EXPECT_EQ(std::string(3, char('a' + i)), r->tag);
    }
    qd_vector_delete(v);
}

TEST_F(VectorTest, FailedGrowthLeavesTheVectorIntact)
{
    // Fail the N-th realloc while pushing 150 pointers one by one (the
    // array grows at pushes 2, 34, 66, 98 and 130): the failing push
    // stores nothing and returns the old count; the next push retries.
    for (int n = 1; n <= 5; n++) {
        // SetUp runs once per test, not once per round, so each round clears the list itself.
        g_destroyed.clear();
        TestAllocator a;
        a.fail_realloc_at = n;
        qd_vector *v = qd_vector_create_ptr_with(
            nullptr, 1, QD_VECTOR_FREE_WITH(destroy_with), &a.ops);
        std::vector<void *> stored;
        for (uintptr_t i = 0; i < 150; i++) {
            void *old_items = v->items;
            uint32_t old_capacity = v->capacity;
            uint32_t count = qd_vector_push(v, item(i));
            // A count that did not rise marks the failed push. For n = 1 that is the second push:
            // item(1) is dropped, the array and capacity must be as before, and item(2) then takes
            // index 1.
            if (count == stored.size()) {
                EXPECT_EQ(old_items, v->items) << "n " << n;
                EXPECT_EQ(old_capacity, v->capacity) << "n " << n;
            } else {
                ASSERT_EQ(stored.size() + 1, count);
                stored.push_back(item(i));
            }
        }
        EXPECT_EQ(149u, stored.size()) << "n " << n; // exactly one failed
        EXPECT_EQ(stored, contents(v)) << "n " << n;
        qd_vector_delete(v);
        // Deletion must destroy exactly the stored items, without the one whose push failed.
        EXPECT_EQ(stored, elements_of(g_destroyed)) << "n " << n;
        EXPECT_TRUE(a.live.empty()) << "n " << n;
    }
}

TEST_F(VectorTest, FailedGrowthInAppendsAndReserve)
{
    // All three vectors share this allocator, so its realloc count runs across them, and each
    // failure is set relative to the current count.
    TestAllocator a;
    qd_vector *source = qd_vector_create_ptr_with(nullptr, 4, nullptr, &a.ops);
    qd_vector *dest = qd_vector_create_ptr_with(nullptr, 1, nullptr, &a.ops);
    qd_vector *elements = qd_vector_create_with(nullptr, 0, 8, nullptr, &a.ops);
    for (int i = 0; i < 4; i++)
        qd_vector_push(source, item(i));
    qd_vector_push(dest, item(9));

    a.fail_realloc_at = a.reallocs + 1;
    // The destination is full with one element and must grow first. A failure there has to leave
    // all four pointers with the source, or their ownership would be split.
    qd_vector_append_ptrs(dest, source, nullptr);
    EXPECT_EQ(4u, qd_vector_size(source)); // nothing moved
    EXPECT_EQ(std::vector<void *>{item(9)}, contents(dest));

    a.fail_realloc_at = a.reallocs + 1;
    EXPECT_EQ(-1, qd_vector_reserve(dest, 10));
    EXPECT_EQ(1u, dest->capacity);

    a.fail_realloc_at = a.reallocs + 1;
    uint64_t x = 42;
    qd_vector_push_copy(elements, &x);
    EXPECT_EQ(0u, qd_vector_size(elements));
    // The first growth failed, so there is still no array; the vector stays empty but usable.
    EXPECT_EQ(nullptr, elements->items);
    qd_vector_push_copy(elements, &x); // the next one works
    EXPECT_EQ(1u, qd_vector_size(elements));

    // Fills every slot, so that the append to itself below cannot succeed without the growth that
    // is about to fail.
    while (qd_vector_size(elements) < elements->capacity)
        qd_vector_push_copy(elements, &x);
    uint32_t full = qd_vector_size(elements);
    a.fail_realloc_at = a.reallocs + 1;
    qd_vector_append_copy(elements, elements, nullptr);
    EXPECT_EQ(full, qd_vector_size(elements));
    EXPECT_EQ(full, elements->capacity);

    // A capacity that would pass 2^32 - 1 slots is refused.
    EXPECT_EQ(-1, qd_vector_reserve(dest, UINT32_MAX));

    qd_vector_delete(source);
    qd_vector_delete(dest);
    qd_vector_delete(elements);
    EXPECT_TRUE(a.live.empty());
}

TEST_F(VectorTest, FailedAllocationAtCreation)
{
    TestAllocator a;
    a.fail_alloc_at = 2; // the items array, after the record
    qd_vector *v = qd_vector_create_ptr_with(nullptr, 10, nullptr, &a.ops);
    ASSERT_NE(nullptr, v);
    // Creation still succeeds without the array: the vector looks like one made with capacity 0.
    EXPECT_EQ(0u, v->capacity);
    EXPECT_EQ(nullptr, v->items);
    EXPECT_EQ(1u, qd_vector_push(v, item(0))); // retried
    // The requested 10 is not remembered; growth starts from 0 and gives 32.
    EXPECT_EQ(32u, v->capacity);
    qd_vector_delete(v);

    // fail_alloc_at is compared with the running total, so the count restarts to make the next
    // allocation number 1.
    a.allocs = 0;
    a.fail_alloc_at = 1; // the record itself
    EXPECT_EQ(nullptr, qd_vector_create_ptr_with(nullptr, 10, nullptr, &a.ops));
    EXPECT_TRUE(a.live.empty());
}

TEST_F(VectorTest, AllocatorStrdup)
{
    TestAllocator a;
    char *copy = qd_allocator_strdup(&a.ops, "libqd_base");
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("libqd_base", copy);
    EXPECT_EQ(1u, a.live.count(copy));
    a.ops.free(&a.ops, copy);

    // An empty string still yields a block for its terminator, so null keeps meaning failure or
    // null input.
    char *empty = qd_allocator_strdup(&a.ops, "");
    ASSERT_NE(nullptr, empty);
    EXPECT_STREQ("", empty);
    a.ops.free(&a.ops, empty);

    a.fail_alloc_at = a.allocs + 1;
    EXPECT_EQ(nullptr, qd_allocator_strdup(&a.ops, "x"));
    // The planned failure was used up by the call before, so this null comes from the null input.
    EXPECT_EQ(nullptr, qd_allocator_strdup(&a.ops, nullptr));
    EXPECT_TRUE(a.live.empty());

    char *heap = qd_allocator_strdup(qd_default_allocator(), "heap");
    EXPECT_STREQ("heap", heap);
    // Plain free() works here because the default allocator's blocks come from the C heap.
    free(heap);
}

TEST_F(VectorTest, DefaultAllocatorRecord)
{
    qd_allocator *a = qd_default_allocator();
    // Repeated calls return the same record, so its address can be used to tell the default
    // allocator apart.
    EXPECT_EQ(a, qd_default_allocator());
    EXPECT_EQ(nullptr, a->lock);
    EXPECT_EQ(nullptr, a->unlock);
    EXPECT_EQ(nullptr, a->destroy);
    EXPECT_EQ(0u, a->flags);

    void *block = a->alloc(a, 16);
    ASSERT_NE(nullptr, block);
    block = a->realloc(a, block, 4096);
    ASSERT_NE(nullptr, block);
    a->free(a, block);

    // Kind 1 makes a recursive lock, any other kind an error-checking one.
    struct {
        int kind;
        // Result of locking again in the same thread: a recursive mutex returns 0, an
        // error-checking one returns EDEADLK instead of hanging the test.
        int second_lock;
    } cases[] = {{1, 0}, {0, EDEADLK}, {2, EDEADLK}};
    for (const auto &c : cases) {
        qd_mutex m;
        ASSERT_EQ(0, a->lock_init(a, &m, c.kind));
        // The kind says which member of the union is in use; u.local may be touched only after
        // this.
        EXPECT_EQ(QD_MUTEX_LOCAL, m.kind);
        EXPECT_EQ(0, pthread_mutex_lock(&m.u.local));
        EXPECT_EQ(c.second_lock, pthread_mutex_lock(&m.u.local)) << c.kind;
        // A recursive mutex needs one unlock per successful lock, and it must be fully unlocked
        // before it is destroyed.
        if (c.second_lock == 0)
            pthread_mutex_unlock(&m.u.local);
        pthread_mutex_unlock(&m.u.local);
        pthread_mutex_destroy(&m.u.local);
    }
}

} // namespace
