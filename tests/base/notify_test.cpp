// Tests of qd_notify_hash: the set operation's six outcomes, observer order
// and key filters, registration results, record ownership, and the
// parameter text through the record.
#include "qd_base.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/alloc_fault.h"

namespace {

// Every notification as "<observer>:<event>:<key>", in call order.
std::vector<std::string> g_heard;
// The record passed to the latest notification, so a test can check that observers are given the
// record that was changed.
qd_notify_hash *g_heard_record;

// Each Id yields its own functions and its own ops table. The address of that table identifies a
// registration when it is removed, and the number tells the observers apart in g_heard.
template <int Id>
struct Observer {
    static void event(qd_notify_hash *record, const char *what,
                      const char *key)
    {
        g_heard_record = record;
        g_heard.push_back(std::to_string(Id) + ":" + what + ":" + key);
    }
    static void added(qd_notify_hash *r, const char *k) { event(r, "added", k); }
    static void changed(qd_notify_hash *r, const char *k) { event(r, "changed", k); }
    static void removed(qd_notify_hash *r, const char *k) { event(r, "removed", k); }
    static constexpr qd_hash_observer_ops ops = {added, changed, removed};
};

const qd_hash_observer_ops &k_ops1 = Observer<1>::ops;
const qd_hash_observer_ops &k_ops2 = Observer<2>::ops;
const qd_hash_observer_ops &k_ops3 = Observer<3>::ops;

using Events = std::vector<std::string>;

class NotifyTest : public ::testing::Test {
protected:
    qd_notify_hash rec;

    void SetUp() override
    {
        g_heard.clear();
        g_heard_record = nullptr;
        // With the caller's storage the function returns that same pointer, so success is compared
        // with &rec and not just with null.
        ASSERT_EQ(&rec, qd_notify_hash_init(&rec, 20));
    }
    void TearDown() override { qd_notify_hash_release(&rec); }
};

// ------------------------------------------------------------ record setup

TEST(NotifyRecord, CallersRecordStaysTheCallers)
{
    qd_notify_hash rec;
    ASSERT_EQ(&rec, qd_notify_hash_init(&rec, 20));
    EXPECT_EQ(0, rec.owned);
    ASSERT_NE(nullptr, rec.table);
    // The requested size is not taken literally: 20 gives 19 buckets, 5 gives 5, and 0 gives 1, so
    // the table is never without a bucket.
    EXPECT_EQ(19u, rec.table->bucket_count);
    // A registration with a filter and a stored value give the release something to free besides
    // the empty table.
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &Observer<1>::ops, "ip"));
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "ip", "1.2.3.4"));
    qd_notify_hash_release(&rec);
    // The record itself was not released: it can be set up again.
    ASSERT_EQ(&rec, qd_notify_hash_init(&rec, 5));
    EXPECT_EQ(5u, rec.table->bucket_count);
    // The second init made a new table, so the value stored before the release must be gone.
    EXPECT_EQ(nullptr, qd_notify_hash_get(&rec, "ip"));
    qd_notify_hash_release(&rec);
}

TEST(NotifyRecord, AllocatedRecordIsOwned)
{
    qd_notify_hash *rec = qd_notify_hash_init(nullptr, 0);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(1, rec->owned);
    EXPECT_EQ(1u, rec->table->bucket_count);
    ASSERT_EQ(0, qd_notify_hash_add_observer(rec, &Observer<1>::ops, nullptr));
    ASSERT_EQ(0, qd_notify_hash_set(rec, "k", "v"));
    // With owned at 1 this frees the record as well, so rec must not be used after this line.
    qd_notify_hash_release(rec);  // ASan reports a leak otherwise
}

// The table is still destroyed (its values with it), and the null list
// head is not walked.
int g_released_values;
// Ignores its argument and just counts calls. The stored values are the address of a static
// counter, so there is nothing to free.
void count_release(void *) { g_released_values++; }

TEST(NotifyRecord, ReleaseOfRecordWithoutObserverListReleasesTheTable)
{
    qd_notify_hash rec;
    rec.table = qd_hash_create(20);
    ASSERT_NE(nullptr, rec.table);
    g_released_values = 0;
    ASSERT_EQ(0, qd_hash_insert(rec.table, 0, "ip", &g_released_values,
                                count_release));
    ASSERT_EQ(0, qd_hash_insert(rec.table, 0, "nm", &g_released_values,
                                count_release));
    rec.observers.next = rec.observers.prev = nullptr;
    // The record was filled by hand without init, so owned has to be set here as well; a leftover
    // nonzero value would make the release free a record on the stack.
    rec.owned = 0;
    qd_notify_hash_release(&rec);
    EXPECT_EQ(2, g_released_values);
}

TEST(NotifyRecord, InitWithoutMemoryReturnsNull)
{
    QD_SKIP_WITHOUT_ALLOC_FAULT();
    // Own record: the record, then the table header, then its buckets.
    for (unsigned n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        // An equal count afterwards proves that a failure at step 2 or 3 also gave back what the
        // earlier steps had allocated.
        long before = alloc_live();
        {
            AllocFault fault(n);
            EXPECT_EQ(nullptr, qd_notify_hash_init(nullptr, 20));
            // Shows that the chosen allocation was really reached; without it a count beyond the
            // last allocation would test nothing.
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_EQ(before, alloc_live());
    }
    long before = alloc_live();
    qd_notify_hash rec;
    {
        // With the caller's record there is no allocation for the record, so the first one to fail
        // is the table header.
        AllocFault fault(1);
        EXPECT_EQ(nullptr, qd_notify_hash_init(&rec, 20));
        EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(before, alloc_live());
}

// ------------------------------------------------------------------ set

TEST_F(NotifyTest, SetOutcomes)
{
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops1, nullptr));
    // The order of the rows matters: each starts from what the previous one left in the table. An
    // empty string is a value like any other, while a null value asks for removal.
    const struct {
        const char *key, *value;
        int result;
        const char *stored;  // afterwards
        Events events;
    } steps[] = {
        {"ip", "10.0.0.5", 0, "10.0.0.5", {"1:added:ip"}},
        {"ip", "10.0.0.5", 0, "10.0.0.5", {}},       // same value: silent
        {"ip", "10.0.0.6", 0, "10.0.0.6", {"1:changed:ip"}},
        {"ip", nullptr, 0, nullptr, {"1:removed:ip"}},
        {"ip", nullptr, -1, nullptr, {}},            // absent: refused
        {"nm", "", 0, "", {"1:added:nm"}},
        {"nm", "", 0, "", {}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.key) + "=" + (s.value ? s.value : "NULL"));
        g_heard.clear();
        EXPECT_EQ(s.result, qd_notify_hash_set(&rec, s.key, s.value));
        EXPECT_EQ(s.events, g_heard);
        const char *now = qd_notify_hash_get(&rec, s.key);
        if (s.stored) {
            EXPECT_STREQ(s.stored, now);
        } else {
            EXPECT_EQ(nullptr, now);
        }
        // g_heard_record is not reset between the rows, so it says something just for a row that
        // caused an event.
        if (!s.events.empty()) {
            EXPECT_EQ(&rec, g_heard_record);
        }
    }
}

TEST_F(NotifyTest, TableKeepsItsOwnCopy)
{
    char value[] = "admin";
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "su", value));
    // Compares addresses, not texts: the table must not hand back the caller's buffer.
    EXPECT_NE(value, qd_notify_hash_get(&rec, "su"));
    value[0] = 'X';
    EXPECT_STREQ("admin", qd_notify_hash_get(&rec, "su"));
}

// The key handed in may be the table's own copy (taken from an iteration);
// removal frees that copy, and the observer must still get a valid text.
TEST_F(NotifyTest, RemovingWithTheTablesOwnKeyText)
{
    // The filter is on the same key, so matching it as well as passing it on must work after the
    // entry is gone.
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops1, "gw"));
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "gw", "10.0.0.1"));
    g_heard.clear();
    // Points into the table's entry and is dangling once the key has been removed, so it is not
    // used after the set call.
    const char *own_key = qd_hash_first_key(rec.table);
    ASSERT_STREQ("gw", own_key);
    EXPECT_EQ(0, qd_notify_hash_set(&rec, own_key, nullptr));
    EXPECT_EQ(Events{"1:removed:gw"}, g_heard);
    EXPECT_EQ(0u, qd_hash_count(rec.table));
}

// "k=" in a received text stores k with no value; setting k later is a
// change, not a crash.
TEST_F(NotifyTest, SettingAKeyStoredWithoutValue)
{
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops1, nullptr));
    char text[] = "k=\n";
    // sizeof counts the terminating zero of the text as well.
    ASSERT_EQ(0, qd_notify_hash_deserialize(&rec, text, sizeof text));
    EXPECT_EQ(0, qd_notify_hash_set(&rec, "k", "v"));
    EXPECT_STREQ("v", qd_notify_hash_get(&rec, "k"));
    // Just one event is expected: loading the text is silent, and as the key already exists the
    // set counts as a change, not an addition.
    EXPECT_EQ(Events{"1:changed:k"}, g_heard);
}

TEST_F(NotifyTest, SetWithoutMemoryChangesNothing)
{
    QD_SKIP_WITHOUT_ALLOC_FAULT();
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops1, nullptr));
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "su", "admin"));
    g_heard.clear();
    // fail is the number of the allocation that fails. A new key needs three, in the order value,
    // entry, key. A removal copies the key before it touches the table, so failing there leaves
    // the entry in place.
    const struct {
        const char *name, *key, *value;
        unsigned fail;
    } cases[] = {
        {"copy of a new value", "ip", "1.2.3.4", 1},
        {"entry for a new key", "ip", "1.2.3.4", 2},
        {"copy of the new key", "ip", "1.2.3.4", 3},
        {"copy of a changed value", "su", "super", 1},
        {"copy of the key to remove", "su", nullptr, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        long before = alloc_live();
        {
            AllocFault fault(c.fail);
            EXPECT_EQ(-1, qd_notify_hash_set(&rec, c.key, c.value));
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_EQ(before, alloc_live());
        EXPECT_TRUE(g_heard.empty());
        // The state is the same after each case, "su" alone with its old value, so the next case
        // starts from it without any setup.
        EXPECT_EQ(1u, qd_hash_count(rec.table));
        EXPECT_STREQ("admin", qd_notify_hash_get(&rec, "su"));
    }
}

// ------------------------------------------------------------- observers

TEST_F(NotifyTest, LastRegisteredHearsFirstAndFiltersSelect)
{
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops1, nullptr));
    char filter[] = "ip";
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops2, filter));
    // Had the registration kept the pointer, its filter would now read "np". The key "np" is set
    // below for this reason, and observer 2 must not hear it.
    filter[0] = 'n';  // the registration holds its own copy: still "ip"
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops3, nullptr));

    ASSERT_EQ(0, qd_notify_hash_set(&rec, "ip", "10.0.0.5"));
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "np", "x"));
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "ip", nullptr));
    EXPECT_EQ((Events{"3:added:ip", "2:added:ip", "1:added:ip",
                      "3:added:np", "1:added:np",
                      "3:removed:ip", "2:removed:ip", "1:removed:ip"}),
              g_heard);
}

TEST_F(NotifyTest, NullSlotsAreSkipped)
{
    static const qd_hash_observer_ops only_changed = {
        nullptr, Observer<4>::changed, nullptr};
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &only_changed, nullptr));
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "a", "1"));
    // The three calls add, change and remove the key, so each slot's turn comes once and two of
    // them are null.
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "a", "2"));
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "a", nullptr));
    EXPECT_EQ(Events{"4:changed:a"}, g_heard);
}

TEST_F(NotifyTest, RemoveObserverTakesTheFrontmostRegistration)
{
    // -22 is -EINVAL: there is no registration with these ops to remove.
    EXPECT_EQ(-22, qd_notify_hash_remove_observer(&rec, &k_ops1));
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops1, "a"));
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops2, nullptr));
    // New registrations go to the front, so the list now reads k_ops1 on "b", k_ops2, k_ops1 on
    // "a".
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops1, "b"));

    // The front registration of k_ops1 is the one filtered on "b".
    EXPECT_EQ(0, qd_notify_hash_remove_observer(&rec, &k_ops1));
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "a", "1"));
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "b", "1"));
    // "a" still reaches observer 1 through the older registration, while "b" reaches observer 2
    // alone.
    EXPECT_EQ((Events{"2:added:a", "1:added:a", "2:added:b"}), g_heard);

    EXPECT_EQ(0, qd_notify_hash_remove_observer(&rec, &k_ops1));
    // Both registrations of k_ops1 have been used up, one per call, so a third removal is refused
    // again.
    EXPECT_EQ(-22, qd_notify_hash_remove_observer(&rec, &k_ops1));
    EXPECT_EQ(0, qd_notify_hash_remove_observer(&rec, &k_ops2));
    g_heard.clear();
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "a", "2"));
    EXPECT_TRUE(g_heard.empty());
}

// An observer that unregisters itself while being told.
const qd_hash_observer_ops *g_self_ops;
void leave_on_add(qd_notify_hash *r, const char *key)
{
    g_heard.push_back(std::string("leaving:") + key);
    EXPECT_EQ(0, qd_notify_hash_remove_observer(r, g_self_ops));
}

TEST_F(NotifyTest, ObserverMayRemoveItselfWhileTold)
{
    static const qd_hash_observer_ops leaving = {leave_on_add, nullptr,
                                                 nullptr};
    g_self_ops = &leaving;
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops1, nullptr));
    // Registered last and therefore told first, so the walk still has k_ops1 ahead of it when the
    // current registration disappears. The walk must not read its way onward from the removed one.
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &leaving, nullptr));
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "a", "1"));
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "b", "1"));
    // The absence of "leaving:b" shows that the removal took effect, and "1:added:a" that the walk
    // went on after it.
    EXPECT_EQ((Events{"leaving:a", "1:added:a", "1:added:b"}), g_heard);
}

TEST_F(NotifyTest, RegistrationWithoutMemoryFails)
{
    QD_SKIP_WITHOUT_ALLOC_FAULT();
    for (unsigned n = 1; n <= 2; n++) {  // the registration, its filter copy
        SCOPED_TRACE(n);
        long before = alloc_live();
        {
            AllocFault fault(n);
            // -12 is -ENOMEM. When n is 2 the registration already exists and must be freed again,
            // which the live count below checks.
            EXPECT_EQ(-12, qd_notify_hash_add_observer(&rec, &k_ops1, "ip"));
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_EQ(before, alloc_live());
    }
    // A half-made registration left in the list would be told about this key, or found by the
    // removal below.
    ASSERT_EQ(0, qd_notify_hash_set(&rec, "ip", "1"));
    EXPECT_TRUE(g_heard.empty());
    EXPECT_EQ(-22, qd_notify_hash_remove_observer(&rec, &k_ops1));
}

// ------------------------------------------------------- parameter text

TEST_F(NotifyTest, TextGoesStraightToTheTable)
{
    ASSERT_EQ(0, qd_notify_hash_add_observer(&rec, &k_ops1, nullptr));
    char text[] = "ipacp=none\nip=10.0.0.5\n";
    ASSERT_EQ(0, qd_notify_hash_deserialize(&rec, text, sizeof text));
    // Loading a text bypasses the notifications, even for an observer without a filter; just the
    // set operation tells observers.
    EXPECT_TRUE(g_heard.empty());
    EXPECT_STREQ("none", qd_notify_hash_get(&rec, "ipacp"));

    char buf[64];
    EXPECT_EQ(24, qd_notify_hash_serialize(&rec, buf, sizeof buf));
    EXPECT_STREQ("ip=10.0.0.5\nipacp=none\n", buf);
    // Cleared first, so that the EMSGSIZE checked below must come from the call with the 10-byte
    // buffer, which is too small for the 24 needed.
    errno = 0;
    // Lowers the log threshold during the call that is meant to fail. The level is changed back
    // before errno is checked, so that change must leave errno alone.
    qd_log_set_level(QD_MOD_BASE, 0);
    EXPECT_EQ(-1, qd_notify_hash_serialize(&rec, buf, 10));
    qd_log_set_level(QD_MOD_BASE, QD_LOG_INF);
    EXPECT_EQ(EMSGSIZE, errno);
}

}  // namespace
