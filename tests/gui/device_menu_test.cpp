// The device choice filled in one pass, against the toolkit's own add() on
// the same labels: every target's entry index and every entry text must be
// what adding the labels one by one gives, for MAC addresses (a device that
// answered twice among them), escaped device paths, and labels that add()
// takes apart, which go the old way.  No display is needed.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// Before the toolkit: its X11 headers define None and Bool.
#include <gtest/gtest.h>

#include <FL/Fl_Choice.H>

#include "gui/gui.h"
#include "core/discovery.h"

namespace {

// A target list as the discovery makes it: "aa:..." is a network target,
// anything else the path of a USB target.
struct TargetList {
    qd_vector *list = qd_vector_create_ptr(nullptr, 10, target_free);

    explicit TargetList(const std::vector<std::string> &specs)
    {
        for (const std::string &spec : specs) {
            SetupTarget *target;
            unsigned m[6];
            if (sscanf(spec.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2],
                       &m[3], &m[4], &m[5]) == 6) {
                target = target_new(TARGET_NETWORK);
                for (int i = 0; i < 6; i++)
                    target->mac[i] = static_cast<uint8_t>(m[i]);
            } else {
                target = target_new(TARGET_USB);
                target->path = strdup(spec.c_str());
            }
            target->menu_index = 12345;
            qd_vector_push(list, target);
        }
    }
    ~TargetList() { qd_vector_delete(list); }

    std::vector<int> indexes() const
    {
        std::vector<int> out;
        for (uint32_t i = 0; i < qd_vector_size(list); i++)
            out.push_back(static_cast<SetupTarget *>(qd_vector_get(list, i))
                              ->menu_index);
        return out;
    }
};

std::vector<std::string> entry_texts(Fl_Choice &choice)
{
    std::vector<std::string> out;
    for (int i = 0; i + 1 < choice.size(); i++)
        out.push_back(choice.text(i) ? choice.text(i) : "(null)");
    return out;
}

// What the labels give when added one by one.
void add_one_by_one(Fl_Choice &choice, qd_vector *list)
{
    for (uint32_t i = 0; i < qd_vector_size(list); i++) {
        SetupTarget *target = static_cast<SetupTarget *>(qd_vector_get(list, i));
        char *label = target_label(target);
        target->menu_index = choice.add(label);
        free(label);
    }
}

TEST(DeviceMenu, GivesTheEntriesAndIndexesOfAddingOneByOne)
{
    const struct {
        const char *name;
        std::vector<std::string> targets;
    } cases[] = {
        {"one device", {"fe:00:00:42:00:01"}},
        {"a device answering twice",
         {"fe:00:00:42:00:01", "fe:00:00:42:00:02", "fe:00:00:42:00:01",
          "fe:00:00:42:00:02", "fe:00:00:42:00:03"}},
        {"network and USB devices",
         {"02:00:00:00:00:0a", "/dev/sg2", "/dev/sg10", "/dev/sg2"}},
        {"paths with backslashes and blanks",
         {"/dev/a\\b", "/dev/x y", "/dev/a\\b", "\\/"}},
        // add() splits these, makes submenus or ignores '&': the old way.
        {"a path with a bar", {"fe:00:00:00:00:01", "/dev/a|b", "/dev/a|b"}},
        {"a path with a tab", {"/dev/a\tb", "fe:00:00:00:00:01"}},
        {"paths with an ampersand", {"/dev/a&b", "/dev/ab", "/dev/a&b"}},
        {"a path longer than add()'s buffer",
         {std::string(1100, 'p'), "fe:00:00:00:00:01"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TargetList ours(c.targets), theirs(c.targets);
        Fl_Choice filled(0, 0, 100, 20), added(0, 0, 100, 20);
        fill_device_menu(&filled, ours.list);
        add_one_by_one(added, theirs.list);
        EXPECT_EQ(theirs.indexes(), ours.indexes());
        EXPECT_EQ(entry_texts(added), entry_texts(filled));
        EXPECT_EQ(added.size(), filled.size());
    }
}

// A second scan replaces the entries, also by fewer or none; with none the
// choice is as empty as before the first scan (no entry to select).
TEST(DeviceMenu, RefillReplacesTheEntries)
{
    Fl_Choice choice(0, 0, 100, 20);
    TargetList first({"fe:00:00:00:00:01", "fe:00:00:00:00:02", "/dev/sg1"});
    fill_device_menu(&choice, first.list);
    EXPECT_EQ((std::vector<std::string>{"fe:00:00:00:00:01", "fe:00:00:00:00:02",
                                        "USB: /dev/sg1\n"}),
              entry_texts(choice));

    TargetList second({"fe:00:00:00:00:02"});
    fill_device_menu(&choice, second.list);
    EXPECT_EQ((std::vector<std::string>{"fe:00:00:00:00:02"}), entry_texts(choice));
    EXPECT_EQ((std::vector<int>{0}), second.indexes());
    choice.value(0);
    EXPECT_EQ(0, choice.value());
    EXPECT_STREQ("fe:00:00:00:00:02", choice.text());

    TargetList none({});
    fill_device_menu(&choice, none.list);
    EXPECT_EQ(0, choice.size());
    EXPECT_EQ(-1, choice.value());
    choice.value(0);  // nothing there to select
    EXPECT_EQ(-1, choice.value());

    fill_device_menu(&choice, nullptr);
    EXPECT_EQ(0, choice.size());
}

// After the old way was taken (the choice then owns an array of its own),
// the next plain list is built in one pass again.
TEST(DeviceMenu, PlainListAfterTheOldWay)
{
    Fl_Choice choice(0, 0, 100, 20);
    TargetList odd({"/dev/a|b"});
    fill_device_menu(&choice, odd.list);
    EXPECT_EQ((std::vector<std::string>{"USB: /dev/a", "b\n"}),
              entry_texts(choice));
    TargetList plain({"fe:00:00:00:00:09", "fe:00:00:00:00:09"});
    fill_device_menu(&choice, plain.list);
    EXPECT_EQ((std::vector<std::string>{"fe:00:00:00:00:09"}), entry_texts(choice));
    EXPECT_EQ((std::vector<int>{0, 0}), plain.indexes());
}

// ---- labels and the list of the last scan ---------------------------------

// The label of the one target of spec (as TargetList reads it).
std::string label_of(const std::string &spec)
{
    TargetList one({spec});
    char *label = target_label(static_cast<SetupTarget *>(qd_vector_get(one.list, 0)));
    if (!label)
        return "<null>";
    std::string s(label);
    free(label);
    return s;
}

TEST(TargetLabel, LabelsOfNetworkTargetsAreLowerCaseMacs)
{
    EXPECT_EQ("00:0a:bc:45:0d:ff", label_of("00:0A:bc:45:0d:ff"));
}

// A USB label is a plain menu entry: slashes and backslashes get a
// backslash each, and the label ends with a line feed.
TEST(TargetLabel, LabelsOfUsbTargetsEscapeTheMenuSyntax)
{
    const struct {
        const char *path;
        const char *label;
    } cases[] = {
        {"/dev/sg2", "USB: \\/dev\\/sg2\n"},
        {"sg0", "USB: sg0\n"},
        {"/tmp/a\\b/sg1", "USB: \\/tmp\\/a\\\\b\\/sg1\n"},
        {"", "USB: \n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.label, label_of(c.path)) << c.path;
}

class FindTargetTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        qd_vector_delete(target_list);
        target_list = nullptr;
    }
    void add(int menu_index, uint8_t last)
    {
        SetupTarget *t = target_new(TARGET_NETWORK);
        ASSERT_NE(nullptr, t);
        t->menu_index = menu_index;
        t->mac[5] = last;
        qd_vector_push(target_list, t);
    }
};

TEST_F(FindTargetTest, NoListOrEmptyListFindsNothing)
{
    EXPECT_EQ(nullptr, find_target(0));
    target_list = qd_vector_create_ptr(nullptr, 10, target_free);
    ASSERT_NE(nullptr, target_list);
    EXPECT_EQ(nullptr, find_target(0));
}

// Two targets that share an entry (a device that answered twice): the
// first in list order is the one used.
TEST_F(FindTargetTest, FirstTargetOfTheEntryInListOrder)
{
    target_list = qd_vector_create_ptr(nullptr, 10, target_free);
    ASSERT_NE(nullptr, target_list);
    add(0, 1);
    add(1, 2);
    add(1, 3);
    add(2, 4);
    ASSERT_NE(nullptr, find_target(1));
    EXPECT_EQ(2, find_target(1)->mac[5]);
    ASSERT_NE(nullptr, find_target(2));
    EXPECT_EQ(4, find_target(2)->mac[5]);
    EXPECT_EQ(1, find_target(0)->mac[5]);
    EXPECT_EQ(nullptr, find_target(3));
    EXPECT_EQ(nullptr, find_target(-1));
}

}  // namespace
