// device_menu.cpp - the device choice: the list of the last scan, the
// label of each target, and the entries, built in one pass.
//
// The toolkit's add() looks through the whole menu for an entry with the
// same text before it appends one, so adding n labels one by one costs n²/2
// string comparisons: seconds for a scan that found 20000 devices.  Here
// the labels go through a map from entry text to entry index instead, and
// the finished array is handed to the choice at once.  The indexes are the
// ones add() would have given, so a device that answered twice still
// shares one entry and find_target still hands out its first target.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <FL/Fl_Menu_.H>
#include <FL/Fl_Menu_Item.H>

#include "gui/gui.h"
#include "core/discovery.h"

qd_vector *target_list;

namespace {

// The entries of the menu last filled, and the texts they point at (the
// map's keys: a map node never moves once inserted).
std::vector<Fl_Menu_Item> g_items;
std::unordered_map<std::string, int> g_entry_of_text;

// add() cuts a label longer than its buffer into several entries.
constexpr size_t k_add_label_max = 1022;

// add() takes a label apart before it looks for an equal entry: '|' and a
// tab split it into several entries (escaped or not), a leading '_' or '/'
// and an unescaped '/' make dividers and submenus, and '&' is skipped when
// texts are compared.  A label with none of these is plain: its entry text
// is the label with its backslash escapes resolved.  Our labels are MAC
// addresses and escaped device paths, which are always plain.
bool plain_entry_text(const char *label, std::string *text)
{
    if (label[0] == '_' || label[0] == '/' || strpbrk(label, "|\t&") ||
        strlen(label) > k_add_label_max)
        return false;
    text->clear();
    for (const char *p = label; *p; p++) {
        if (*p == '/')
            return false;
        if (*p == '\\' && p[1])
            p++;
        *text += *p;
    }
    return true;
}

// Empties the menu and forgets the entries it showed.  clear() leaves a
// menu it does not own in place, so the menu is also pointed at nothing
// before its array goes.
void reset(Fl_Menu_ *menu)
{
    menu->clear();
    menu->menu(nullptr);
    g_items.clear();
    g_entry_of_text.clear();
}

// The label of the i-th target (a heap text, caller frees), or NULL when
// it has none: then it is not shown, and never selectable.
char *label_of(qd_vector *targets, uint32_t i, SetupTarget **target)
{
    *target = static_cast<SetupTarget *>(qd_vector_get(targets, i));
    char *label = target_label(*target);
    if (!label)
        (*target)->menu_index = -1;
    return label;
}

// The old way, for a list with a label that is not plain: add() one by one.
void add_each(Fl_Menu_ *menu, qd_vector *targets)
{
    uint32_t count = qd_vector_size(targets);
    for (uint32_t i = 0; i < count; i++) {
        SetupTarget *target;
        char *label = label_of(targets, i, &target);
        if (!label)
            continue;
        target->menu_index = menu->add(label);
        free(label);
    }
}

}  // namespace

void fill_device_menu(Fl_Menu_ *menu, qd_vector *targets)
{
    reset(menu);
    uint32_t count = targets ? qd_vector_size(targets) : 0;
    if (count == 0)
        return;

    g_items.reserve(count + 1);
    g_entry_of_text.reserve(count);
    std::string text;
    for (uint32_t i = 0; i < count; i++) {
        SetupTarget *target;
        char *label = label_of(targets, i, &target);
        if (!label)
            continue;
        bool plain = plain_entry_text(label, &text);
        free(label);
        if (!plain) {
            reset(menu);
            add_each(menu, targets);
            return;
        }
        auto entry = g_entry_of_text.emplace(std::move(text),
                                             static_cast<int>(g_items.size()));
        if (entry.second) {
            Fl_Menu_Item item{};
            item.text = entry.first->first.c_str();
            g_items.push_back(item);
        }
        target->menu_index = entry.first->second;
    }
    if (g_items.empty())
        return;
    g_items.push_back(Fl_Menu_Item{});  // the terminator
    menu->menu(g_items.data());
}

SetupTarget *find_target(int index)
{
    if (!target_list)
        return nullptr;
    uint32_t count = qd_vector_size(target_list);
    for (uint32_t i = 0; i < count; i++) {
        SetupTarget *target =
            static_cast<SetupTarget *>(qd_vector_get(target_list, i));
        if (target && target->menu_index == index)
            return target;
    }
    return nullptr;
}

namespace {

// In the toolkit's menu texts a slash separates submenu levels and a
// backslash quotes the next character: both get a backslash before them,
// so that a device path is one plain entry.
char *escape_menu_text(const char *text)
{
    size_t length = strlen(text);
    size_t specials = 0;
    for (const char *c = text; *c; c++) {
        if (*c == '/' || *c == '\\')
            specials++;
    }
    char *escaped = static_cast<char *>(malloc(length + specials + 1));
    if (!escaped)
        return nullptr;
    char *out = escaped;
    for (const char *c = text; *c; c++) {
        if (*c == '/' || *c == '\\')
            *out++ = '\\';
        *out++ = *c;
    }
    *out = '\0';
    return escaped;
}

}  // namespace

char *target_label(const SetupTarget *target)
{
    char *label = nullptr;
    if (target->kind == TARGET_NETWORK) {
        label = static_cast<char *>(malloc(18));
        if (label)
            mac_chars(target->mac, label);
        return label;
    }
    if (target->kind != TARGET_USB || !target->path)
        return nullptr;
    char *escaped = escape_menu_text(target->path);
    if (!escaped)
        return nullptr;
    if (asprintf(&label, "USB: %s\n", escaped) < 0)
        label = nullptr;
    free(escaped);
    return label;
}
