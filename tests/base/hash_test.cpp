// Tests of qd_hash: bucket choice, key hash, chain order, replacement and
// ownership, the two iteration cursors, and the integer-keyed operations.
#include "qd_base.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/alloc_fault.h"

namespace {

// Values are distinct addresses; the destructor records which ones it saw.
std::vector<void *> destroyed;
// Notes the address and releases nothing, as the values are elements of the static array v. A
// value destroyed twice would therefore show up as a second entry instead of a crash.
void record_free(void *value) { destroyed.push_back(value); }

int v[32];  // value slots: &v[i]

// Owns a table for one scope and converts to qd_hash *, so it can be passed straight to the
// functions under test. The pointer is null when creation fails, which some tests check first. Its
// destructor runs after the test's own checks, so values destroyed there do not disturb them;
// SetUp clears the record for the next test.
struct Table {
    qd_hash *t;
    explicit Table(unsigned size) : t(qd_hash_create(size)) {}
    ~Table() { qd_hash_destroy(t); }
    operator qd_hash *() const { return t; }
    qd_hash *operator->() const { return t; }
};

// The keys in the order the table's own cursor yields them.
std::vector<std::string> table_keys(qd_hash *t)
{
    // This moves the table's own cursor, so calling it in the middle of a qd_hash_first_key loop
    // would disturb that loop. The keys are copied into strings and stay valid when the table
    // changes.
    std::vector<std::string> keys;
    for (const char *k = qd_hash_first_key(t); k; k = qd_hash_next_key(t))
        keys.push_back(k);
    return keys;
}

// The bucket whose chain holds key (checked through the public array).
int bucket_holding(const qd_hash *t, const char *key)
{
    // Stops before the end marker slot. Entries with an integer key have a null key pointer, hence
    // the test before strcmp. A key that is in no chain gives -1.
    for (uint32_t i = 0; i < t->bucket_count; i++)
        for (qd_hash_entry *e = t->buckets[i]; e; e = e->next)
            if (e->key && strcmp(e->key, key) == 0)
                return static_cast<int>(i);
    return -1;
}

// Uses lookup rather than get, because get returns null both for an absent key and for a present
// key whose value is null. The value itself is ignored.
bool has(qd_hash *t, const char *key)
{
    void *out;
    return qd_hash_lookup(t, key, &out) == 1;
}

// Counts by walking the chains, independently of the table's own counter, so that comparing both
// shows an entry unlinked but still counted, or the reverse. The end marker slot is walked too and
// must contribute nothing.
unsigned chained_entries(const qd_hash *t)
{
    unsigned n = 0;
    for (uint32_t i = 0; i <= t->bucket_count; i++)
        for (qd_hash_entry *e = t->buckets[i]; e; e = e->next)
            n++;
    return n;
}

const char *const app_keys[] = {"su", "supw", "ipacp", "ip", "nm", "gw"};
// The order in 19 buckets: ip in 1, nm and gw in 2, su in 5, ipacp in 13, supw in 14. In bucket 2
// nm comes first because app_keys inserts it before gw.
const std::vector<std::string> k_app_order = {"ip", "nm", "gw",
                                            "su", "ipacp", "supw"};

class HashTest : public ::testing::Test {
protected:
    void SetUp() override { destroyed.clear(); }

    // 19 buckets holding the application's keys, value i for app_keys[i].
    static void fill_app(qd_hash *t)
    {
        // The index ties keys to values for the tests below: su has &v[0], supw &v[1], ipacp
        // &v[2], ip &v[3], nm &v[4] and gw &v[5]. A failed ASSERT here leaves this helper, not the
        // calling test.
        for (int i = 0; i < 6; i++)
            ASSERT_EQ(0, qd_hash_insert(t, 0, app_keys[i], &v[i], record_free));
    }
};

// ---------------------------------------------------------------- creation

TEST_F(HashTest, CreateTakesLargestPrimeNotAboveSize)
{
    // 4, 9, 25, 49 and 121 are squares of primes, whose one proper divisor above 1 is the root
    // itself; a divisor search that stopped short of the root would take them for primes. Size 0
    // still gives one bucket.
    const struct { unsigned size, buckets; } cases[] = {
        {20, 19}, {10, 7}, {4, 3}, {0, 1}, {100, 97}, {5, 5}, {1, 1},
        {2, 2},   {3, 3},  {9, 7}, {25, 23}, {121, 113}, {49, 47},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        Table t(c.size);
        ASSERT_NE(nullptr, t.t);
        EXPECT_EQ(c.buckets, t->bucket_count);
        EXPECT_EQ(0u, qd_hash_count(t));
        // Every slot, the end marker after the last bucket included, is empty
        // and the table's own iteration stands at its end.
        for (uint32_t i = 0; i <= t->bucket_count; i++)
            EXPECT_EQ(nullptr, t->buckets[i]);
        // An iteration at its end has iter_bucket equal to bucket_count and no next entry, so
        // asking a new table for the next key without a first call gives null.
        EXPECT_EQ(t->bucket_count, t->iter_bucket);
        EXPECT_EQ(nullptr, t->iter_next);
        EXPECT_EQ(nullptr, qd_hash_next_key(t));
    }
}

TEST_F(HashTest, CreateReportsAllocationFailureWithoutLeaking)
{
    QD_SKIP_WITHOUT_ALLOC_FAULT();
    for (unsigned n = 1; n <= 2; n++) {  // header, then bucket array
        SCOPED_TRACE(n);
        // With n = 2 the header has already been allocated when the bucket array fails. The equal
        // live count afterwards shows that it was given back.
        long before = alloc_live();
        {
            AllocFault fault(n);
            EXPECT_EQ(nullptr, qd_hash_create(20));
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_EQ(before, alloc_live());
    }
}

TEST_F(HashTest, DestroyAcceptsNull) { qd_hash_destroy(nullptr); }

// ---------------------------------------------------------------- key hash

// In a table with more buckets than the key's sum, the bucket is the sum.
TEST_F(HashTest, KeySumsShowInAWideTable)
{
    Table t(16000);
    ASSERT_NE(nullptr, t.t);
    // 15335, for "gw", is the largest sum in the cases, so with more buckets than that the modulo
    // changes nothing. For "su" the sum is 115 + 117 * 128 = 15091: the second byte counts shifted
    // left by 7.
    ASSERT_GT(t->bucket_count, 15335u);
    const struct { const char *key; int sum; } cases[] = {
        {"su", 15091}, {"ip", 14441}, {"nm", 14062}, {"gw", 15335},
        {"", 0},       {"IP", 10313},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(0, qd_hash_insert(t, 0, c.key, nullptr, nullptr));
        EXPECT_EQ(c.sum, bucket_holding(t, c.key)) << c.key;
    }
}

TEST_F(HashTest, KeysLandInTheirBuckets)
{
    // Expected buckets for 19 and 97 buckets.  Bytes 0x80..0xFF count as
    // negative (unsigned bytes would give 14/31, 0/48 and 15/12), and the
    // shift wraps after 21 back to 4 (without the wrap "abcdefghi" would
    // land in 3/66).
    const struct { const char *key; int b19, b97; } cases[] = {
        {"su", 5, 56},        {"ip", 1, 85},      {"nm", 2, 94},
        {"gw", 2, 9},         {"supwnew", 7, 82}, {"ipacp", 13, 58},
        {"supw", 14, 88},     {"", 0, 0},         {"\x80", 11, 4},
        {"a\xff", 13, 4},     {"mask\xe9", 4, 87}, {"abcdefghi", 7, 8},
    };
    // Sizes 20 and 100 give 19 and 97 buckets. Two moduli pin the sum more tightly than one would.
    // For "\x80" the sum is -128, as an unsigned 32-bit number 4294967168, which leaves 11 modulo
    // 19 and 4 modulo 97.
    Table t19(20), t97(100);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(0, qd_hash_insert(t19, 0, c.key, nullptr, nullptr));
        ASSERT_EQ(0, qd_hash_insert(t97, 0, c.key, nullptr, nullptr));
        EXPECT_EQ(c.b19, bucket_holding(t19, c.key));
        EXPECT_EQ(c.b97, bucket_holding(t97, c.key));
    }
}

// -------------------------------------------------------------- chain order

TEST_F(HashTest, IteratesBucketsUpwardThenInsertionOrder)
{
    Table t(20);
    fill_app(t);
    EXPECT_EQ(k_app_order, table_keys(t));
    EXPECT_EQ(6u, qd_hash_count(t));
    EXPECT_EQ(6u, chained_entries(t));
}

TEST_F(HashTest, EveryIterationFormYieldsTheSameOrder)
{
    Table t(20);
    fill_app(t);
    // value i belongs to app_keys[i]; map the expected order to values.
    std::vector<void *> want_values;
    // Fetched by key, independently of any cursor. The expected values come out as &v[3], &v[4],
    // &v[5], &v[0], &v[2], &v[1].
    for (const auto &k : k_app_order)
        want_values.push_back(qd_hash_get(t, k.c_str()));

    std::vector<void *> values;
    // Looping on the value works here because no stored value is null; a null value would look
    // like the end. The pair loops below test the key instead and do not have that limit.
    for (void *x = qd_hash_first_value(t); x; x = qd_hash_next_value(t))
        values.push_back(x);
    EXPECT_EQ(want_values, values);

    std::vector<std::string> keys;
    values.clear();
    const char *k;
    void *x;
    for (qd_hash_first_pair(t, &k, &x); k; qd_hash_next_pair(t, &k, &x)) {
        keys.push_back(k);
        values.push_back(x);
    }
    EXPECT_EQ(nullptr, x);  // both outputs are NULL at the end
    EXPECT_EQ(k_app_order, keys);
    EXPECT_EQ(want_values, values);

    // The cursor needs no initialisation, as the first_ call sets it. The same variable serves
    // three loops in turn, each restarted by its own first_ call.
    qd_hash_cursor c;
    keys.clear();
    for (k = qd_hash_cursor_first_key(t, &c); k;
         k = qd_hash_cursor_next_key(t, &c))
        keys.push_back(k);
    EXPECT_EQ(k_app_order, keys);

    values.clear();
    for (x = qd_hash_cursor_first_value(t, &c); x;
         x = qd_hash_cursor_next_value(t, &c))
        values.push_back(x);
    EXPECT_EQ(want_values, values);

    keys.clear();
    values.clear();
    for (qd_hash_cursor_first_pair(t, &c, &k, &x); k;
         qd_hash_cursor_next_pair(t, &c, &k, &x)) {
        keys.push_back(k);
        values.push_back(x);
    }
    EXPECT_EQ(nullptr, x);
    EXPECT_EQ(k_app_order, keys);
    EXPECT_EQ(want_values, values);
}

TEST_F(HashTest, OneBucketKeepsInsertionOrder)
{
    // Size 0 gives a single bucket, so the whole table is one chain and new entries must go to its
    // tail. The empty string is an ordinary key in the middle and does not end the iteration; a
    // null pointer does.
    Table t(0);
    const char *keys[] = {"zz", "a", "m", "", "b"};
    for (const char *k : keys)
        ASSERT_EQ(0, qd_hash_insert(t, 0, k, nullptr, nullptr));
    EXPECT_EQ(std::vector<std::string>(keys, keys + 5), table_keys(t));
}

TEST_F(HashTest, EmptyTableEndsAtOnce)
{
    Table t(20);
    EXPECT_EQ(nullptr, qd_hash_first_key(t));
    EXPECT_EQ(nullptr, qd_hash_next_key(t));
    // Both outputs start non-null, so the null results below prove that the call wrote them even
    // though the table is empty.
    const char *k = "x";
    void *x = &v[0];
    qd_hash_first_pair(t, &k, &x);
    EXPECT_EQ(nullptr, k);
    EXPECT_EQ(nullptr, x);
    qd_hash_cursor c;
    EXPECT_EQ(nullptr, qd_hash_cursor_first_key(t, &c));
    EXPECT_EQ(nullptr, qd_hash_cursor_next_key(t, &c));
}

// ------------------------------------------------- insertion and ownership

TEST_F(HashTest, KeysAreCaseSensitiveAndCopied)
{
    Table t(20);
    char key[] = "ip";
    ASSERT_EQ(0, qd_hash_insert(t, 0, key, &v[0], nullptr));
    ASSERT_EQ(0, qd_hash_insert(t, 0, "IP", &v[1], nullptr));
    key[0] = 'X';  // the table holds its own copy
    EXPECT_EQ(&v[0], qd_hash_get(t, "ip"));
    EXPECT_EQ(&v[1], qd_hash_get(t, "IP"));
    // Had the table kept the caller's pointer, the entry would now read "Xp" and the lookup of
    // "ip" above would have failed.
    EXPECT_EQ(nullptr, qd_hash_get(t, "Xp"));
    EXPECT_EQ(2u, qd_hash_count(t));
}

TEST_F(HashTest, ExistingKeyWithoutReplaceIsRefused)
{
    Table t(20);
    fill_app(t);
    errno = 0;
    EXPECT_EQ(-1, qd_hash_insert(t, 0, "nm", &v[10], record_free));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(&v[4], qd_hash_get(t, "nm"));
    EXPECT_EQ(6u, qd_hash_count(t));
    // A refused insert leaves the new value with the caller, who has to dispose of it. The stored
    // value stays with the table.
    EXPECT_TRUE(destroyed.empty());  // neither the old nor the new value
}

TEST_F(HashTest, ReplaceDestroysOldValueAndKeepsPlace)
{
    Table t(20);
    fill_app(t);
    // "nm" is the middle of bucket 2 (ip | nm gw | su ...).
    ASSERT_EQ(0, qd_hash_insert(t, 1, "nm", &v[10], nullptr));
    // The old value goes through the destructor it was inserted with, although the replacing call
    // passes none. Value and destructor are exchanged together, while the entry keeps its position
    // in the chain.
    EXPECT_EQ(std::vector<void *>{&v[4]}, destroyed);
    EXPECT_EQ(&v[10], qd_hash_get(t, "nm"));
    EXPECT_EQ(6u, qd_hash_count(t));
    EXPECT_EQ(k_app_order, table_keys(t));

    // The new destructor (none) replaced the old one: clearing destroys the
    // five other values only.
    destroyed.clear();
    qd_hash_clear(t);
    EXPECT_EQ(5u, destroyed.size());
    for (void *d : destroyed)
        EXPECT_NE(&v[10], d);
}

TEST_F(HashTest, GetAndLookupOnNullValue)
{
    Table t(20);
    ASSERT_EQ(0, qd_hash_insert(t, 0, "k", nullptr, record_free));
    // Set to a real address first, so that a null written for the present key can be told from an
    // output left alone for the absent one.
    void *out = &v[0];
    EXPECT_EQ(nullptr, qd_hash_get(t, "k"));
    EXPECT_EQ(1, qd_hash_lookup(t, "k", &out));
    EXPECT_EQ(nullptr, out);

    out = &v[0];
    EXPECT_EQ(nullptr, qd_hash_get(t, "absent"));
    EXPECT_EQ(0, qd_hash_lookup(t, "absent", &out));
    EXPECT_EQ(&v[0], out);  // untouched
}

TEST_F(HashTest, FailedInsertLeavesTableAndValueAlone)
{
    QD_SKIP_WITHOUT_ALLOC_FAULT();
    // One bucket puts "a" and "b" in the same chain, so the failed insert concerns the chain that
    // already holds an entry, and a half-linked "b" would show in chained_entries.
    Table t(0);
    ASSERT_EQ(0, qd_hash_insert(t, 0, "a", &v[0], record_free));
    for (unsigned n = 1; n <= 2; n++) {  // the entry, then the key copy
        SCOPED_TRACE(n);
        long before = alloc_live();
        {
            AllocFault fault(n);
            errno = 0;
            EXPECT_EQ(-1, qd_hash_insert(t, 0, "b", &v[1], record_free));
            EXPECT_EQ(ENOMEM, errno);
            EXPECT_TRUE(fault.fired());
        }
        // When the key copy fails, the entry allocated just before it has to be released. The
        // value is not destroyed and remains the caller's.
        EXPECT_EQ(before, alloc_live());
        EXPECT_EQ(1u, qd_hash_count(t));
        EXPECT_EQ(1u, chained_entries(t));
        EXPECT_FALSE(has(t, "b"));
        EXPECT_TRUE(destroyed.empty());
    }
    // Still usable afterwards, and "b" goes behind "a".
    ASSERT_EQ(0, qd_hash_insert(t, 0, "b", &v[1], record_free));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), table_keys(t));
}

// ------------------------------------------------------------------ removal

TEST_F(HashTest, RemoveDestroysValueAndReportsEntriesLeft)
{
    Table t(20);
    fill_app(t);
    EXPECT_EQ(5u, qd_hash_remove(t, "nm"));
    EXPECT_EQ(std::vector<void *>{&v[4]}, destroyed);
    EXPECT_EQ(nullptr, qd_hash_get(t, "nm"));
    EXPECT_EQ(5u, chained_entries(t));
    EXPECT_EQ(4u, qd_hash_remove(t, "ip"));
    EXPECT_EQ((std::vector<std::string>{"gw", "su", "ipacp", "supw"}),
              table_keys(t));

    destroyed.clear();
    // An absent key is no error: the result is still the number of entries, here an unchanged 4,
    // so it does not tell whether anything was removed.
    EXPECT_EQ(4u, qd_hash_remove(t, "absent"));
    EXPECT_TRUE(destroyed.empty());
}

// Each case iterates the 19-bucket application table with the table's own
// cursor and removes one key right after a given key was yielded.
TEST_F(HashTest, RemovalDuringIterationIsSafe)
{
    // The cursor already holds the entry to be yielded next, not the one just yielded. Removing
    // that entry must move the cursor on: after "ip" it holds nm, and when nm goes it has to hold
    // gw, or the loop would continue from an unlinked entry.
    const struct {
        const char *name, *after, *remove;
        std::vector<std::string> seen;
    } cases[] = {
        // ip ends bucket 1: the cursor holds nm, the head of bucket 2.
        {"next is head of next bucket", "ip", "nm",
         {"ip", "gw", "su", "ipacp", "supw"}},
        // nm is followed by gw in the same chain.
        {"next is in the same chain", "nm", "gw",
         {"ip", "nm", "su", "ipacp", "supw"}},
        {"just yielded", "gw", "gw", {"ip", "nm", "gw", "su", "ipacp", "supw"}},
        {"already visited", "su", "ip",
         {"ip", "nm", "gw", "su", "ipacp", "supw"}},
        {"not yet reached", "ip", "ipacp", {"ip", "nm", "gw", "su", "supw"}},
        {"last entry just yielded", "supw", "supw",
         {"ip", "nm", "gw", "su", "ipacp", "supw"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Table t(20);
        fill_app(t);
        std::vector<std::string> seen;
        for (const char *k = qd_hash_first_key(t); k; k = qd_hash_next_key(t)) {
            // The key is copied before the removal, because in the "just yielded" cases the entry
            // that k came from is the one taken out.
            seen.push_back(k);
            if (seen.back() == c.after)
                qd_hash_remove(t, c.remove);
        }
        EXPECT_EQ(c.seen, seen);
        EXPECT_EQ(5u, qd_hash_count(t));
        EXPECT_EQ(nullptr, qd_hash_next_key(t));  // stays at its end
    }
}

TEST_F(HashTest, RemovingEveryYieldedEntryEmptiesTheTable)
{
    Table t(20);
    fill_app(t);
    std::vector<std::string> seen;
    for (const char *k = qd_hash_first_key(t); k; k = qd_hash_next_key(t)) {
        seen.push_back(k);
        // Passes the local copy and not k, so the argument stays valid while the entry it names is
        // being removed.
        qd_hash_remove(t, seen.back().c_str());
    }
    EXPECT_EQ(k_app_order, seen);
    EXPECT_EQ(0u, qd_hash_count(t));
    EXPECT_EQ(6u, destroyed.size());
}

// ------------------------------------------------------------------- rename

TEST_F(HashTest, RenameOntoNewKeyMovesTheValue)
{
    Table t(20);
    fill_app(t);
    // Value and destructor move together to the new key without the destructor running. In bucket
    // 2 nm is unlinked from in front of gw, which must stay reachable.
    qd_hash_rename(t, "nm", "mask");
    EXPECT_EQ(6u, qd_hash_count(t));
    EXPECT_EQ(6u, chained_entries(t));
    EXPECT_FALSE(has(t, "nm"));
    EXPECT_EQ(&v[4], qd_hash_get(t, "mask"));
    EXPECT_EQ(2, bucket_holding(t, "gw"));
    EXPECT_EQ(-1, bucket_holding(t, "nm"));
    EXPECT_TRUE(destroyed.empty());
    // The moved value is still owned: clearing destroys it.
    qd_hash_clear(t);
    EXPECT_EQ(6u, destroyed.size());
}

TEST_F(HashTest, RenameOntoExistingKeyDestroysItsValue)
{
    Table t(20);
    fill_app(t);
    // The target entry stays in place and takes over su's value, after its own value &v[5] has
    // been destroyed. One entry disappears, so the count falls from 6 to 5 and the order loses
    // just su.
    qd_hash_rename(t, "su", "gw");
    EXPECT_EQ(std::vector<void *>{&v[5]}, destroyed);  // gw's old value
    EXPECT_EQ(5u, qd_hash_count(t));
    EXPECT_EQ(5u, chained_entries(t));
    EXPECT_EQ(&v[0], qd_hash_get(t, "gw"));  // su's value
    EXPECT_FALSE(has(t, "su"));
    EXPECT_EQ((std::vector<std::string>{"ip", "nm", "gw", "ipacp", "supw"}),
              table_keys(t));
}

TEST_F(HashTest, RenameOfAbsentKeyOrOntoItselfKeepsEverything)
{
    Table t(20);
    fill_app(t);
    qd_hash_rename(t, "absent", "su");
    EXPECT_EQ(&v[0], qd_hash_get(t, "su"));
    // Renaming onto an existing key normally destroys that key's value. With both names equal that
    // would be the very value to keep, so this case must change nothing.
    qd_hash_rename(t, "gw", "gw");
    EXPECT_EQ(&v[5], qd_hash_get(t, "gw"));
    EXPECT_EQ(6u, qd_hash_count(t));
    EXPECT_TRUE(destroyed.empty());
}

TEST_F(HashTest, RenameDuringIterationMovesTheCursorPastTheEntry)
{
    Table t(20);
    fill_app(t);
    std::vector<std::string> seen;
    // When "ip" has been yielded the cursor holds nm. The rename removes that entry and gives its
    // value to gw, so the cursor must advance to gw, which is then yielded once.
    for (const char *k = qd_hash_first_key(t); k; k = qd_hash_next_key(t)) {
        seen.push_back(k);
        if (seen.back() == "ip")
            qd_hash_rename(t, "nm", "gw");  // nm was next
    }
    EXPECT_EQ((std::vector<std::string>{"ip", "gw", "su", "ipacp", "supw"}),
              seen);
}

// A failing key copy leaves the entry where it was instead of losing the
// value it holds.
TEST_F(HashTest, RenameThatCannotCopyTheKeyKeepsTheEntry)
{
    QD_SKIP_WITHOUT_ALLOC_FAULT();
    Table t(20);
    fill_app(t);
    {
        AllocFault fault(1);
        qd_hash_rename(t, "nm", "mask");
        EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(&v[4], qd_hash_get(t, "nm"));
    EXPECT_FALSE(has(t, "mask"));
    EXPECT_EQ(k_app_order, table_keys(t));
    EXPECT_TRUE(destroyed.empty());
}

// -------------------------------------------------------- clear and destroy

TEST_F(HashTest, ClearDestroysEveryValueAndEndsTheIteration)
{
    Table t(20);
    fill_app(t);
    // Starts an iteration so that the cursor holds an entry, nm, when the table is cleared. If
    // clear left the cursor alone, the next_key call below would follow an entry that is gone.
    ASSERT_STREQ("ip", qd_hash_first_key(t));
    qd_hash_clear(t);
    EXPECT_EQ(6u, destroyed.size());
    EXPECT_EQ(nullptr, qd_hash_next_key(t));
    EXPECT_EQ(0u, qd_hash_count(t));
    EXPECT_EQ(0u, chained_entries(t));
    // Usable again, and the order starts afresh.
    ASSERT_EQ(0, qd_hash_insert(t, 0, "su", &v[0], record_free));
    ASSERT_EQ(0, qd_hash_insert(t, 0, "ip", &v[3], record_free));
    EXPECT_EQ((std::vector<std::string>{"ip", "su"}), table_keys(t));
}

TEST_F(HashTest, DestroyRunsEachDestructorOnce)
{
    // A bare pointer instead of Table, because destruction is what is being tested and its effects
    // are checked inside the scope. Ten keys in three buckets force at least one chain of several
    // entries.
    qd_hash *t = qd_hash_create(3);
    ASSERT_NE(nullptr, t);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(0, qd_hash_insert(t, 0, std::to_string(i).c_str(), &v[i],
                                    i % 2 ? record_free : nullptr));
    qd_hash_destroy(t);
    std::vector<void *> want = {&v[1], &v[3], &v[5], &v[7], &v[9]};
    // Values are destroyed in an order that depends on the buckets, which this test does not fix.
    // Sorted, the addresses follow the array, so a missing or repeated call still shows.
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(want, destroyed);
}

// ------------------------------------------------------------ caller cursor

TEST_F(HashTest, CallerCursorsRunIndependently)
{
    Table t(20);
    fill_app(t);
    // Nested loops over the same table, the inner one with the table's own
    // cursor: every pair is visited.
    std::vector<std::string> pairs;
    // The outer position lives in c and the inner one in the table, so restarting the inner loop
    // does not move the outer. Pairs come in rows of six: index 6 is the second outer key with the
    // first inner one.
    qd_hash_cursor c;
    for (const char *a = qd_hash_cursor_first_key(t, &c); a;
         a = qd_hash_cursor_next_key(t, &c))
        for (const char *b = qd_hash_first_key(t); b; b = qd_hash_next_key(t))
            pairs.push_back(std::string(a) + "/" + b);
    ASSERT_EQ(36u, pairs.size());
    EXPECT_EQ("ip/ip", pairs[0]);
    EXPECT_EQ("ip/supw", pairs[5]);
    EXPECT_EQ("nm/ip", pairs[6]);
    EXPECT_EQ("supw/supw", pairs[35]);

    // Two caller cursors, one a step ahead of the other.
    qd_hash_cursor c1, c2;
    const char *k1 = qd_hash_cursor_first_key(t, &c1);
    const char *k2 = qd_hash_cursor_first_key(t, &c2);
    k2 = qd_hash_cursor_next_key(t, &c2);
    for (size_t i = 0; i < k_app_order.size(); i++) {
        ASSERT_NE(nullptr, k1);
        EXPECT_EQ(k_app_order[i], k1);
        // k2 runs one key ahead, so at the last index, 5, it has already reached the end. It is
        // advanced once more after that, and a finished caller cursor has to bear this.
        if (i + 1 < k_app_order.size())
            EXPECT_EQ(k_app_order[i + 1], k2 ? k2 : "(end)");
        else
            EXPECT_EQ(nullptr, k2);
        k1 = qd_hash_cursor_next_key(t, &c1);
        k2 = qd_hash_cursor_next_key(t, &c2);
    }
    EXPECT_EQ(nullptr, k1);
}

// ------------------------------------------------------------ integer keys

TEST_F(HashTest, IntegerKeysUseTheKeyModuloBuckets)
{
    Table t(20);
    // The key is taken as unsigned before the modulo, so negative keys get a valid bucket. The
    // bucket number also picks the value slot, which is why 20 and 1, both in bucket 1, share
    // &v[1].
    const struct { int32_t key; int bucket; } cases[] = {
        {0, 0}, {20, 1}, {1, 1}, {-1, 5} /* 4294967295 % 19 */, {18, 18},
    };
    for (const auto &c : cases)
        ASSERT_EQ(0, qd_hash_insert_int(t, 0, c.key, &v[c.bucket], nullptr));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(&v[c.bucket], qd_hash_get_int(t, c.key));
        int found = -1;
        for (uint32_t i = 0; i < t->bucket_count; i++)
            for (qd_hash_entry *e = t->buckets[i]; e; e = e->next)
                if (e->int_key == c.key) {
                    found = static_cast<int>(i);
                    EXPECT_EQ(nullptr, e->key);
                }
        EXPECT_EQ(c.bucket, found);
    }

    // Bucket order, then insertion order: 0 | 20 1 | -1 | 18.
    std::vector<int32_t> keys;
    int32_t k;
    void *x;
    // The pair functions return whether there was a pair, so key 0 does not end the loop. At the
    // end they set the key to 0 and the value to null.
    for (int more = qd_hash_first_int_pair(t, &k, &x); more;
         more = qd_hash_next_int_pair(t, &k, &x))
        keys.push_back(k);
    EXPECT_EQ((std::vector<int32_t>{0, 20, 1, -1, 18}), keys);
    EXPECT_EQ(0, k);
    EXPECT_EQ(nullptr, x);

    // The key form ends with 0, which here is also the first key.
    EXPECT_EQ(0, qd_hash_first_int_key(t));
    // A loop that used the returned key as its condition would stop at once here, although 20 and
    // three more keys follow. Tables that may hold key 0 need the pair form.
    EXPECT_EQ(20, qd_hash_next_int_key(t));
}

TEST_F(HashTest, IntegerKeyedOperations)
{
    Table t(20);
    ASSERT_EQ(0, qd_hash_insert_int(t, 0, 7, &v[0], record_free));
    // 26 % 19 is 7, so both keys share a chain and must be told apart by the full number, not by
    // the bucket.
    ASSERT_EQ(0, qd_hash_insert_int(t, 0, 26, &v[1], record_free));  // 7's bucket
    errno = 0;
    EXPECT_EQ(-1, qd_hash_insert_int(t, 0, 7, &v[2], record_free));
    EXPECT_EQ(EEXIST, errno);
    ASSERT_EQ(0, qd_hash_insert_int(t, 1, 7, &v[2], record_free));
    EXPECT_EQ(std::vector<void *>{&v[0]}, destroyed);
    EXPECT_EQ(&v[2], qd_hash_get_int(t, 7));
    EXPECT_EQ(nullptr, qd_hash_get_int(t, 8));

    destroyed.clear();
    // As with string keys, the target's old value &v[1] is destroyed and 7's value &v[2] takes its
    // place, leaving one entry.
    qd_hash_rename_int(t, 7, 26);  // onto an existing key
    EXPECT_EQ(std::vector<void *>{&v[1]}, destroyed);
    EXPECT_EQ(1u, qd_hash_count(t));
    EXPECT_EQ(&v[2], qd_hash_get_int(t, 26));
    EXPECT_EQ(nullptr, qd_hash_get_int(t, 7));

    qd_hash_rename_int(t, 26, -3);  // onto a new key
    EXPECT_EQ(1u, qd_hash_count(t));
    EXPECT_EQ(&v[2], qd_hash_get_int(t, -3));
    EXPECT_EQ(-3, qd_hash_first_int_key(t));
    // This 0 does mean the end: -3 is the one key in the table.
    EXPECT_EQ(0, qd_hash_next_int_key(t));

    destroyed.clear();
    EXPECT_EQ(1u, qd_hash_remove_int(t, 99));
    EXPECT_EQ(0u, qd_hash_remove_int(t, -3));
    EXPECT_EQ(std::vector<void *>{&v[2]}, destroyed);
    // Starts from values other than 0 and null, so the checks show that the call on the emptied
    // table sets both outputs as well as returning 0.
    int32_t k = 5;
    void *x = &v[0];
    EXPECT_EQ(0, qd_hash_first_int_pair(t, &k, &x));
    EXPECT_EQ(0, k);
    EXPECT_EQ(nullptr, x);
}

}  // namespace
