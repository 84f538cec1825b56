// devices_window.cpp - the devices window (devices_window.h).
//
// The model is a list of rows, one per device (keyed by MAC address, or
// by node for USB), that the scans and the watch fill in and a query's
// answer completes; the table shows those that pass the filter, in the
// order of the column last clicked, followed by the addresses a range
// skipped.  A row keeps its own selection flag, so that sorting and
// filtering keep what the user selected.
//
// The watch runs on a thread while the window is shown: each step takes
// the protocol lock only when it is free (the main window's waits and
// the batch come first), and its events reach the table through
// Fl::awake.  The batch ("Set selected devices") plans the addresses on a
// worker (allocate_range: the address check asks every candidate at
// once), asks the user, and then runs every row through the batch's
// engine on a thread of its own; each row's end comes back the same way.
// Cancel, or closing the window, stops the batch: nothing more is sent,
// and each row not done says how far it got.
//
// Test trace lines (QD_GUI_TRACE, see gui.cpp):
//     devices-rows: MAC|MAC|...    the table's device rows, when they change
//     devices-plan: MAC=ADDR|...   the addresses a range gives
//     devices-skipped: ADDR=WHY|...  the addresses it passed over
//     devices-result: MAC RESULT MESSAGE   a row of a batch that ended
//     devices-progress: TEXT       the progress line
//     devices-proposed: ADDR MASK  the first address and mask offered
//     selected: V LABEL            the main window's choice, set from a row
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Table_Row.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include "batch/batch_rows.h"
#include "batch/run_rows.h"
#include "core/app_state.h"
#include "core/range.h"
#include "core/request.h"
#include "core/target.h"
#include "core/watch.h"
#include "gui/busy.h"
#include "gui/devices_window.h"
#include "gui/gui.h"
#include "gui/question.h"

namespace {

// ---- the model ------------------------------------------------------------

struct device_row {
    std::string key;            // MAC text, or the node
    // Merged by take_seen: what a later source leaves out stays as an earlier one told it.
    device_seen seen;
    std::string card;
    std::string settings;       // from the last answer shown, or the batch
    // Has no column of its own, but the filter matches it and set_selected hands it to
    // allocate_range with the device.
    std::string current_ip;
    std::string plan;           // the address a range gives it
    std::string result;         // how its batch row ended
    // The copy of the table's selection that outlives sorting and filtering: the toolkit knows a
    // selection by table position alone, so sync_selection has to save it here before the rows
    // move.
    bool selected = false;
    bool gone = false;          // the watch told it gone
    bool heard = false;         // by a source since the watch began
};

// The order is the table's column order: k_headings and k_widths are indexed by it, so a new
// column needs an entry in both, and a case in cell_text.
enum column { c_mac, c_card, c_from, c_type, c_settings, c_plan, c_result, c_count };
const char *const k_headings[c_count] = {"MAC", "Card", "Answered from", "Type",
                                         "Settings", "New address", "Result"};
// Together no wider than the table inside its frame and scrollbar.
const int k_widths[c_count] = {130, 60, 110, 90, 215, 110, 200};

// Rows are appended and not erased; a device that went is just flagged gone. So an index into this
// list stays good across events, while a pointer or reference to a row does not survive a
// push_back.
std::vector<device_row> g_rows;
// Indexes into g_rows: table row r is g_rows[g_shown[r]] while r is below the size of this list.
std::vector<size_t> g_shown;            // rows shown, in order
// Replaced by each new plan; table row r shows entry r - g_shown.size().
std::vector<range_skip> g_skipped;      // after them
int g_sort_column = c_mac;
bool g_sort_up = true;
// The last line trace_rows wrote, so that a refresh that changes nothing adds no line.
std::string g_last_rows_trace;

// Gives an empty text for index 0 and for a card the system no longer knows.
std::string card_name(unsigned ifindex)
{
    char name[IF_NAMESIZE] = "";
    if (ifindex && if_indextoname(ifindex, name))
        return name;
    return "";
}

// A linear search. The pointer holds until the next row is appended to g_rows, so use it at once.
device_row *row_of_key(const std::string &key)
{
    for (device_row &row : g_rows)
        if (row.key == key)
            return &row;
    return nullptr;
}

// Scans, watch events and answers all get their key here, which is what makes them meet in one
// row.
std::string key_of(const device_seen &seen)
{
    return seen.network ? mac_text(seen.mac) : seen.node;
}

// Takes what a source saw of a device; keeps what it did not say.
void take_seen(const device_seen &seen)
{
    std::string key = key_of(seen);
    device_row *row = row_of_key(key);
    if (!row) {
        g_rows.push_back({});
        // The pointer is taken after the push_back, which may have moved every row.
        row = &g_rows.back();
        row->key = key;
    }
    // A device that comes back finds its old row again, with its settings, result and selection.
    row->gone = false;
    row->heard = true;
    row->seen.network = seen.network;
    memcpy(row->seen.mac, seen.mac, 6);
    row->seen.node = seen.node;
    // Index 0 says nothing about the card, so the one known before stays.
    if (seen.ifindex) {
        row->seen.ifindex = seen.ifindex;
        row->card = card_name(seen.ifindex);
    }
    // An empty address or type is likewise no news and does not wipe what the row has.
    if (!seen.from.empty())
        row->seen.from = seen.from;
    if (!seen.type.empty())
        row->seen.type = seen.type;
}

std::string cell_text(const device_row &row, int column)
{
    switch (column) {
    case c_mac:
        return row.key;
    case c_card:
        return row.seen.network ? row.card : "USB";
    case c_from:
        return row.seen.from;
    case c_type:
        return row.seen.type;
    case c_settings:
        return row.settings;
    case c_plan:
        return row.plan;
    case c_result:
        return row.result;
    }
    return "";
}

// Addresses sort by value, the rest as text.
bool cell_less(const std::string &a, const std::string &b, int column)
{
    if (column == c_from || column == c_plan) {
        uint32_t x = 0, y = 0;
        bool ax = ipv4_value(a, &x), by = ipv4_value(b, &y);
        if (ax && by)
            return x < y;
        // When just one of the two is an address, it counts as the smaller: rows without one
        // gather at the end going up, and at the top going down, because refresh_table then swaps
        // the arguments.
        if (ax != by)
            return ax;
    }
    return a < b;
}

// Compares both sides in lower case. An empty part is in every text, so an empty filter lets every
// row through.
bool contains_folded(const std::string &text, const std::string &part)
{
    if (part.empty())
        return true;
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                          [](char x, char y) { return tolower(x) == tolower(y); });
    return it != text.end();
}

// ---- the widgets ----------------------------------------------------------

class devices_table;
// The widgets are null until the first opening builds them. Closing hides the window without
// deleting it, so afterwards they stay valid, and a batch that is still ending can go on using
// them.
Fl_Double_Window *g_window = nullptr;
devices_table *g_table = nullptr;
Fl_Input *g_filter = nullptr;
Fl_Box *g_count_box = nullptr;
Fl_Input *g_first = nullptr;
Fl_Input *g_mask = nullptr;
Fl_Input *g_gateway = nullptr;
Fl_Input *g_login = nullptr;
Fl_Input *g_password = nullptr;
Fl_Input *g_new_password = nullptr;
Fl_Input *g_confirm = nullptr;
Fl_Button *g_set_button = nullptr;
Fl_Button *g_cancel_button = nullptr;
Fl_Box *g_progress = nullptr;

void refresh_table();
void row_clicked(size_t row);

// Keeps no cell contents: draw_cell reads g_rows, g_shown and g_skipped at the moment of drawing.
// Whoever changes those lists therefore calls refresh_table, which sets the row count to match.
class devices_table : public Fl_Table_Row {
public:
    devices_table(int x, int y, int w, int h) : Fl_Table_Row(x, y, w, h)
    {
        cols(c_count);
        col_header(1);
        col_header_height(24);
        row_height_all(22);
        for (int c = 0; c < c_count; c++)
            col_width(c, k_widths[c]);
        col_resize(1);
        type(SELECT_MULTI);
        when(FL_WHEN_RELEASE | FL_WHEN_CHANGED);
        // The toolkit's table leaves itself open for child widgets; without this, the widgets made
        // next would land inside it instead of in the window.
        end();
    }

    int handle(int event) override
    {
        // The toolkit goes first, because it changes the selection that sync_selection then
        // copies. Both must come before a header click sorts the rows, while table positions still
        // match g_shown.
        int handled = Fl_Table_Row::handle(event);
        if (event == FL_PUSH || event == FL_DRAG || event == FL_RELEASE ||
            event == FL_KEYBOARD)
            sync_selection();
        if (event == FL_PUSH) {
            int r = 0, c = 0;
            ResizeFlag resize = RESIZE_NONE;
            TableContext where = cursor2rowcol(r, c, resize);
            // A push on a column border starts a resize and must not sort. A click on the sorted
            // column turns its direction; another column starts upwards.
            if (where == CONTEXT_COL_HEADER && resize == RESIZE_NONE) {
                if (c == g_sort_column)
                    g_sort_up = !g_sort_up;
                else
                    g_sort_column = c, g_sort_up = true;
                refresh_table();
            } else if (where == CONTEXT_CELL && r >= 0 &&
                       static_cast<size_t>(r) < g_shown.size()) {
                // The skipped addresses below the devices have no entry in g_shown, so a click on
                // them selects nothing in the main window.
                row_clicked(g_shown[r]);
            }
        }
        return handled;
    }

    // The table's selection into the rows' flags.
    void sync_selection()
    {
        // Stops at the shorter of the two lists, since g_shown and the table's row count are set
        // at different moments. Skipped addresses lie past g_shown and have no flag to set.
        for (size_t r = 0; r < g_shown.size() && static_cast<int>(r) < rows(); r++)
            g_rows[g_shown[r]].selected = row_selected(static_cast<int>(r)) == 1;
    }

protected:
    void draw_cell(TableContext context, int r, int c, int x, int y, int w,
                   int h) override
    {
        switch (context) {
        case CONTEXT_STARTPAGE:
            fl_font(FL_HELVETICA, 13);
            return;
        case CONTEXT_COL_HEADER: {
            fl_push_clip(x, y, w, h);
            fl_draw_box(FL_THIN_UP_BOX, x, y, w, h, FL_BACKGROUND_COLOR);
            fl_color(FL_BLACK);
            fl_font(FL_HELVETICA_BOLD, 13);
            std::string text = k_headings[c];
            if (c == g_sort_column)
                text += g_sort_up ? " \xe2\x96\xb2" : " \xe2\x96\xbc";
            fl_draw(text.c_str(), x + 4, y, w - 8, h, FL_ALIGN_LEFT);
            fl_font(FL_HELVETICA, 13);
            fl_pop_clip();
            return;
        }
        case CONTEXT_CELL: {
            fl_push_clip(x, y, w, h);
            std::string text;
            Fl_Color ink = FL_BLACK;
            bool selected = false;
            // Devices come first, skipped addresses after them: with 3 devices shown and 2
            // addresses skipped, rows 0 to 2 are devices and rows 3 and 4 are g_skipped[0] and
            // g_skipped[1].
            if (static_cast<size_t>(r) < g_shown.size()) {
                text = cell_text(g_rows[g_shown[r]], c);
                selected = row_selected(r) == 1;
            } else if (static_cast<size_t>(r) - g_shown.size() < g_skipped.size()) {
                // The variable selected stays false here, so a skipped address is not drawn as
                // selected even when the user's range of rows runs over it.
                const range_skip &skip = g_skipped[r - g_shown.size()];
                ink = FL_DARK_RED;
                if (c == c_mac)
                    text = "skipped";
                else if (c == c_card)
                    text = skip.card;
                else if (c == c_plan)
                    text = skip.address;
                else if (c == c_result)
                    text = skip.why == "in_use" ? "in use by " + skip.holder
                                                : "given to another device";
            }
            // The whole cell is painted before its text, so nothing of the text drawn earlier
            // shows through.
            fl_color(selected ? FL_SELECTION_COLOR : FL_WHITE);
            fl_rectf(x, y, w, h);
            fl_color(selected ? fl_contrast(FL_BLACK, FL_SELECTION_COLOR) : ink);
            fl_draw(text.c_str(), x + 4, y, w - 8, h, FL_ALIGN_LEFT);
            fl_color(FL_LIGHT2);
            fl_rect(x, y, w, h);
            fl_pop_clip();
            return;
        }
        default:
            return;
        }
    }
};

// ---- showing the model ----------------------------------------------------

void trace_rows()
{
    // Lists the keys in table order, so a new sort order counts as a change too; skipped addresses
    // are left out.
    std::string line;
    for (size_t i : g_shown)
        line += (line.empty() ? "" : "|") + g_rows[i].key;
    if (line == g_last_rows_trace)
        return;
    g_last_rows_trace = line;
    gui_trace("devices-rows", line);
}

void set_progress(const std::string &text)
{
    // There is no progress line before the window is first opened.
    if (!g_progress)
        return;
    // copy_label keeps its own copy, so the caller's text may be a temporary.
    g_progress->copy_label(text.c_str());
    g_progress->redraw();
    gui_trace("devices-progress", text);
}

// Brings the table in line with the model: saves the selection, filters, sorts, sets the row count
// and puts the selection back at the new positions. Every change of the rows, the filter or the
// sort order ends here.
void refresh_table()
{
    // Scans fill the model before the window exists; there is just nothing to show yet.
    if (!g_table)
        return;
    // Must run before g_shown is cleared: the table's selection is still laid out by the old list,
    // and read against the new one it would flag the wrong devices.
    g_table->sync_selection();
    g_shown.clear();
    const std::string filter = g_filter ? g_filter->value() : "";
    for (size_t i = 0; i < g_rows.size(); i++) {
        const device_row &row = g_rows[i];
        if (row.gone)
            continue;
        // The card, the settings and the result are not searched. A row that the filter hides
        // keeps its selection flag, but set_selected passes it over.
        if (contains_folded(row.key, filter) || contains_folded(row.seen.from, filter) ||
            contains_folded(row.seen.type, filter) || contains_folded(row.current_ip, filter) ||
            contains_folded(row.plan, filter))
            g_shown.push_back(i);
    }
    std::stable_sort(g_shown.begin(), g_shown.end(), [](size_t a, size_t b) {
        const std::string x = cell_text(g_rows[a], g_sort_column);
        const std::string y = cell_text(g_rows[b], g_sort_column);
        // Equal cells fall back to the key, upwards in both directions, so that rows of one type,
        // say, keep a fixed order from one refresh to the next.
        if (x == y)
            return g_rows[a].key < g_rows[b].key;
        // Downwards swaps the arguments instead of negating the answer: a negated "less" would be
        // true both ways for equal values, which a sort does not allow.
        return g_sort_up ? cell_less(x, y, g_sort_column) : cell_less(y, x, g_sort_column);
    });
    g_table->rows(static_cast<int>(g_shown.size() + g_skipped.size()));
    // New rows come with the toolkit's height, not the table's.
    g_table->row_height_all(22);
    // The toolkit's selection stayed at the old positions, so every device row is set explicitly,
    // the unselected ones too.
    for (size_t r = 0; r < g_shown.size(); r++)
        g_table->select_row(static_cast<int>(r), g_rows[g_shown[r]].selected ? 1 : 0);
    // Counts the rows not gone, whatever the filter says: a filter that leaves 3 of 12 gives "3 of
    // 12 devices shown".
    size_t listed = 0;
    for (const device_row &row : g_rows)
        listed += !row.gone;
    char text[96];
    snprintf(text, sizeof text, "%zu of %zu devices shown", g_shown.size(), listed);
    g_count_box->copy_label(text);
    g_table->redraw();
    trace_rows();
}

// ---- the main window's choice ---------------------------------------------

// The target of target_list for a row, appended (and the choice filled
// again, its entries in the same order with the new one last) for a
// device the watch found after the scan.
SetupTarget *target_for(const device_row &row)
{
    uint32_t count = target_list ? qd_vector_size(target_list) : 0;
    for (uint32_t i = 0; i < count; i++) {
        auto *target = static_cast<SetupTarget *>(qd_vector_get(target_list, i));
        if (!target)
            continue;
        // The same identity as key_of: a network device by its MAC address, a USB device by its
        // node.
        if (row.seen.network ? target->kind == TARGET_NETWORK &&
                                   memcmp(target->mac, row.seen.mac, 6) == 0
                             : target->kind == TARGET_USB && target->path &&
                                   row.seen.node == target->path)
            return target;
    }
    // Just network devices can be added, and only once there is a list to add them to; otherwise
    // the row has no target.
    if (!row.seen.network || !target_list)
        return nullptr;
    SetupTarget *target = target_new(TARGET_NETWORK);
    if (!target)
        return nullptr;
    memcpy(target->mac, row.seen.mac, 6);
    // The target holds 16 bits. A larger index is stored as 0, since cutting it would name another
    // card: 70000 would become 4464.
    target->ifindex = static_cast<uint16_t>(row.seen.ifindex <= 0xffff ? row.seen.ifindex : 0);
    if (target->ifindex)
        claims_add(&target->claims, target->ifindex);
    qd_vector_push(target_list, target);
    // Filling the menu empties it first, so the user's choice is read before and put back after.
    // The index still fits because the new target is last in the list.
    int selected = mac_choice->value();
    fill_device_menu(mac_choice, target_list);
    mac_choice->value(selected);
    return target;
}

// A clicked row selects its device in the main window's choice.
void row_clicked(size_t index)
{
    SetupTarget *target = target_for(g_rows[index]);
    // A target without a label has menu_index -1 and cannot be chosen. During a wait the choice
    // stays as it is.
    if (!target || target->menu_index < 0 || window_busy())
        return;
    mac_choice->value(target->menu_index);
    mac_choice->redraw();
    const char *label = mac_choice->text(target->menu_index);
    gui_trace("selected", std::to_string(target->menu_index) + " " + (label ? label : ""));
}

// ---- the card's subnet: the first address offered -------------------------

void propose_range(unsigned ifindex)
{
    // An address already in the field is left alone, so opening the window again does not undo
    // what the user typed.
    if (!g_first || *g_first->value() || !ifindex)
        return;
    std::string name = card_name(ifindex);
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    // A card can have several entries, one for each address and family; those without an IPv4
    // address and mask are passed over.
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask ||
            name != a->ifa_name)
            continue;
        // Host byte order, so that adding 1 and masking work on the address as a number.
        uint32_t address = ntohl(reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
        uint32_t mask = ntohl(reinterpret_cast<sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr);
        // The address after the card's own, in its subnet: the range
        // skips whatever a station holds.
        uint32_t next = address + 1;
        if ((next & mask) != (address & mask) || (next | mask) == 0xffffffffu)
            continue;
        g_first->value(ipv4_text(next).c_str());
        g_mask->value(ipv4_text(mask).c_str());
        gui_trace("devices-proposed", ipv4_text(next) + " " + ipv4_text(mask));
        break;
    }
    freeifaddrs(list);
}

// ---- the watch ------------------------------------------------------------

std::thread g_watch_thread;
// Set on the main thread and read by the watch thread at each turn of its loop.
std::atomic<bool> g_watch_stop{false};
// Guards g_events, which the watch thread fills and the main thread empties.
std::mutex g_events_lock;
std::vector<watch_event> g_events;

// Runs on the main thread, called through Fl::awake, because it changes the rows and the table.
void apply_events(void *)
{
    std::vector<watch_event> events;
    {
        std::lock_guard<std::mutex> hold(g_events_lock);
        // The swap keeps the lock short: the watch can queue more events while these are applied.
        events.swap(g_events);
    }
    // One call may take the events of several awakes, so a later call can find nothing left.
    if (events.empty())
        return;
    for (const watch_event &e : events) {
        device_seen seen;
        seen.network = e.device.kind == WATCH_KIND_NETWORK;
        memcpy(seen.mac, e.device.mac, 6);
        seen.node = seen.network ? "" : e.device.node;
        seen.ifindex = e.device.ifindex;
        char from[INET_ADDRSTRLEN] = "";
        // Without a source address the text stays empty, and take_seen keeps the address already
        // known.
        if (seen.network && e.device.source.s_addr)
            inet_ntop(AF_INET, &e.device.source, from, sizeof from);
        seen.from = from;
        seen.type = e.device.type;
        // The row is flagged and stays in the model. A device that has no row is not given one
        // just to be told gone.
        if (e.kind == WATCH_GONE) {
            if (device_row *row = row_of_key(key_of(seen)))
                row->gone = true;
        } else {
            take_seen(seen);
        }
    }
    // Once for the whole lot, since each refresh filters and sorts all rows.
    refresh_table();
}

// The body of the watch thread. The watch object is made, stepped and freed here, and the rows are
// reached through g_events alone.
void watch_main()
{
    watch_settings settings = watch_default_settings();
    // The USB nodes are slow to ask and come with every scan.
    settings.usb = 0;
    qd_watch *watch = watch_new(&settings);
    // The thread ends, but g_watch_thread stays joinable until stop_watch joins it.
    if (!watch)
        return;
    watch_event events[64];
    while (!g_watch_stop) {
        int n = 0;
        {
            // Trying instead of waiting keeps the loop turning: during a long batch it still sees
            // g_watch_stop within about 50 ms, so closing the window does not have to wait for the
            // batch.
            std::unique_lock<std::mutex> hold(protocol_lock(), std::try_to_lock);
            if (!hold.owns_lock()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            n = watch_step(watch, qd_setup_proto_deadline(100000), events, 64);
        }
        if (n > 0) {
            // The protocol lock was given back at the end of the block above, so the two locks are
            // not held together here.
            std::lock_guard<std::mutex> hold(g_events_lock);
            g_events.insert(g_events.end(), events, events + n);
            Fl::awake(apply_events, nullptr);
        } else if (n < 0) {
            // A failed step may return at once; the pause keeps a lasting failure from using up
            // the processor.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Room for a wait of the main window to take the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    watch_free(watch);
}

// A watch tells gone only what it heard itself: a row left from before
// the window was last closed that no source has heard again by the time
// this watch would have told it gone goes now.
void sweep_unheard(void *)
{
    // USB rows come from the scans alone; the watch does not ask.
    for (device_row &row : g_rows)
        if (!row.heard && row.seen.network)
            row.gone = true;
    refresh_table();
}

void start_watch()
{
    // A joinable thread means that the watch was started and not yet stopped, so opening a window
    // that is already open changes nothing.
    if (g_watch_thread.joinable())
        return;
    // Before the thread starts, so that whatever it hears counts as heard since this opening.
    for (device_row &row : g_rows)
        row.heard = false;
    const watch_settings settings = watch_default_settings();
    Fl::remove_timeout(sweep_unheard);
    // The interval is in microseconds and the timeout in seconds: an interval of 2000000 with 3
    // rounds would give 2 * (3 + 1) = 8 seconds, one round more than the watch's own count.
    Fl::add_timeout(settings.interval_us / 1e6 * (settings.gone_rounds + 1), sweep_unheard);
    // Cleared before the thread is made; left true from the last stop, it would end the new thread
    // at once.
    g_watch_stop = false;
    g_watch_thread = std::thread(watch_main);
}

// Returns when the thread has ended, which may take the rest of its current step. Without a
// running watch it does nothing.
void stop_watch()
{
    if (!g_watch_thread.joinable())
        return;
    // Left running, the timer would flag rows as gone that nobody was listening for any more.
    Fl::remove_timeout(sweep_unheard);
    g_watch_stop = true;
    g_watch_thread.join();
}

// ---- the batch ------------------------------------------------------------

struct batch_state {
    // keys and given run in parallel: the batch's row number 1 is index 0 in both.
    std::vector<std::string> keys;      // by row number - 1
    std::vector<std::string> given;
    // ended is the sum of the other five, since apply_ends counts each end under exactly one of
    // them.
    size_t ended = 0, set = 0, unchanged = 0, stored = 0, failed = 0, interrupted = 0;
    bool stopping = false;
    bool window_closed = false;
};

std::thread g_batch_thread;
// Touched on the main thread alone, and so without a lock; the batch thread reports through
// g_ends.
batch_state g_batch;
// Guards g_ends and g_batch_done while the batch thread runs.
std::mutex g_ends_lock;
std::vector<batch_row_end> g_ends;
bool g_batch_done = false;
// True from the start of the thread until batch_finished has joined it, so also while a stopped
// batch is still ending.
bool g_batch_running = false;

// The first three counts are always given, the other two when they are not zero: "5 set, 1
// unchanged, 0 failed, 2 stopped".
std::string counts_text()
{
    std::string text = std::to_string(g_batch.set) + " set, " +
                       std::to_string(g_batch.unchanged) + " unchanged, " +
                       std::to_string(g_batch.failed) + " failed";
    if (g_batch.stored)
        text += ", " + std::to_string(g_batch.stored) + " stored (not in effect)";
    if (g_batch.interrupted)
        text += ", " + std::to_string(g_batch.interrupted) + " stopped";
    return text;
}

void batch_finished()
{
    // The thread has already raised g_batch_done, so this wait is short. After it the thread has
    // also given back the protocol lock, before busy_end lets the next wait begin.
    g_batch_thread.join();
    g_batch_running = false;
    g_set_button->activate();
    g_cancel_button->deactivate();
    std::string text = (g_batch.stopping ? "Stopped: " : "Done: ") + counts_text() + ".";
    if (g_batch.stopping)
        text += "  The devices not set were sent no setup, or say how far it got.";
    set_progress(text);
    busy_end();
    // With the window hidden nobody sees the progress line, so the outcome comes in a message
    // instead.
    if (g_batch.window_closed) {
        gui_trace("message", text);
        fl_message("%s", text.c_str());
    }
}

// Runs on the main thread, called through Fl::awake for each row's end and once more when the
// batch is over.
void apply_ends(void *)
{
    std::vector<batch_row_end> ends;
    bool done;
    {
        std::lock_guard<std::mutex> hold(g_ends_lock);
        ends.swap(g_ends);
        // Read under the same lock as the ends: the flag is raised after the last end was queued,
        // so when it is seen here, no end is still to come.
        done = g_batch_done;
    }
    for (const batch_row_end &end : ends) {
        g_batch.ended++;
        std::string result = end.result;
        if (end.result == "set")
            g_batch.set++;
        else if (end.result == "unchanged")
            g_batch.unchanged++;
        else if (end.result == "interrupted")
            g_batch.interrupted++;
        else if (end.result == "stored")
            g_batch.stored++;
        else
            g_batch.failed++;
        if (!end.message.empty())
            result += ": " + end.message;
        // Row numbers start at 1. A number of 0 would wrap to a huge index, which the next test
        // turns away.
        size_t i = static_cast<size_t>(end.number - 1);
        if (i < g_batch.keys.size()) {
            // Found by key, as the table may have been sorted and rows added since the batch
            // began.
            if (device_row *row = row_of_key(g_batch.keys[i])) {
                row->result = result;
                // With these two results the device has the address it was given; any other result
                // leaves the row's address and settings as they were.
                if (end.result == "set" || end.result == "unchanged") {
                    row->current_ip = g_batch.given[i];
                    // Written in the form devices_note_answer uses, with the "none" that the batch
                    // sends as ipacp in the brackets.
                    row->settings = g_batch.given[i] + " / " + g_mask->value() +
                                    (*g_gateway->value() ? std::string(" gw ") + g_gateway->value()
                                                         : std::string()) +
                                    " (none)";
                }
            }
            gui_trace("devices-result", g_batch.keys[i] + " " + result);
        }
    }
    if (!ends.empty()) {
        set_progress("Setting " + std::to_string(g_batch.keys.size()) + " devices: " +
                     std::to_string(g_batch.ended) + " done - " + counts_text() + ".");
        refresh_table();
    }
    // After the ends, so that the final counts include them. The second test keeps a late awake
    // from finishing the same batch twice.
    if (done && g_batch_running)
        batch_finished();
}

// Takes the rows by value, so the thread owns them and set_selected can return at once.
void run_batch_thread(std::vector<BatchRow> rows)
{
    // Waits for the watch's current step to end, then keeps the watch out until the whole batch is
    // over.
    std::lock_guard<std::mutex> hold(protocol_lock());
    batch_rows_options options;
    options.timeout_us = answer_wait_us;
    run_observed_rows(rows, options, [](const batch_row_end &end) {
        std::lock_guard<std::mutex> ends(g_ends_lock);
        g_ends.push_back(end);
        Fl::awake(apply_ends, nullptr);
    });
    std::lock_guard<std::mutex> ends(g_ends_lock);
    // Raised once run_observed_rows has returned, and thus after the last end was queued.
    g_batch_done = true;
    Fl::awake(apply_ends, nullptr);
}

// Asks for the stop and returns without waiting; the rows still to end come through apply_ends,
// and batch_finished closes the batch. A second click does nothing.
void stop_batch()
{
    if (!g_batch_running || g_batch.stopping)
        return;
    g_batch.stopping = true;
    stop_observed_rows();
    set_progress("Stopping: nothing more is sent ...");
}

// The form's checks, in the order the user reads it; "" when it may go.
std::string form_problem(uint32_t *mask_bits)
{
    std::string why;
    if (!check_batch_value("ip", g_first->value(), why) || !*g_first->value())
        return "First address: enter the first IPv4 address of the range.";
    if (!*g_mask->value() || !check_batch_value("nm", g_mask->value(), why))
        return "Subnet mask: " + (why.empty() ? std::string("enter a subnet mask.") : why);
    uint32_t mask = 0;
    // The mask itself, not a number of bits; prefix_of counts those.
    ipv4_value(g_mask->value(), &mask);
    *mask_bits = mask;
    if (*g_gateway->value() && !check_batch_value("gw", g_gateway->value(), why))
        return "Gateway: " + why;
    // Two empty fields agree as well, and then the password is not changed.
    if (strcmp(g_new_password->value(), g_confirm->value()) != 0)
        return "Password mismatch. Try again!";
    size_t length = strlen(g_new_password->value());
    // An empty password passes; one of 1 to 3 characters does not.
    if (length && length < 4)
        return "New super user password: password to short. Minimal length is 4 characters.";
    return "";
}

int prefix_of(uint32_t mask)
{
    int bits = 0;
    while (mask & 0x80000000u) {
        bits++;
        mask <<= 1;
    }
    return bits;
}

void show_alert(const std::string &text)
{
    // Traced first, because fl_alert returns only when the user has closed the dialog.
    gui_trace("alert", text);
    // The text goes in as an argument, so that a percent sign in it is not read as a format.
    fl_alert("%s", text.c_str());
}

// Goes from the selected rows to a running batch: checks the form, plans the addresses on a
// worker, shows the plan, asks the user, then builds the batch rows and starts the thread. Each
// step may return early, and until the user agrees no setup is sent.
void set_selected()
{
    if (g_batch_running || window_busy())
        return;
    // The rows' flags are read next, so they must first match what the table shows.
    g_table->sync_selection();
    // Holds indexes into g_rows. The event loop runs during the planning and the question, so the
    // watch may add rows and the table may be sorted anew; indexes survive both, pointers or table
    // positions would not.
    std::vector<size_t> chosen;
    for (size_t i : g_shown)
        if (g_rows[i].selected && g_rows[i].seen.network)
            chosen.push_back(i);
    if (chosen.empty()) {
        show_alert("Select the devices to set first (click, Shift-click, Ctrl-click).");
        return;
    }
    uint32_t mask = 0;
    std::string problem = form_problem(&mask);
    if (!problem.empty()) {
        show_alert(problem);
        return;
    }
    range_spec range;
    std::string why;
    std::string spec = std::string(g_first->value()) + "/" + std::to_string(prefix_of(mask));
    if (!parse_range(spec, &range, &why)) {
        show_alert("First address and subnet mask: " + why);
        return;
    }

    // The plan: every candidate address asked at once, on a worker.
    std::vector<SetupTarget> targets(chosen.size());
    std::vector<range_device> devices(chosen.size());
    for (size_t n = 0; n < chosen.size(); n++) {
        const device_row &row = g_rows[chosen[n]];
        targets[n].kind = TARGET_NETWORK;
        memcpy(targets[n].mac, row.seen.mac, 6);
        targets[n].ifindex = static_cast<uint16_t>(row.seen.ifindex <= 0xffff ? row.seen.ifindex : 0);
        devices[n].target = &targets[n];
        devices[n].current = row.current_ip;
    }
    range_plan plan;
    // run_busy returns when the work has returned, so the worker may use these locals by
    // reference. False means that nothing ran and the plan is empty.
    if (!run_busy(busy_kind::check, [&] { plan = allocate_range(range, devices, {}); }))
        return;
    // All rows, not just the chosen ones, so that no address of an earlier plan stays in the
    // table.
    for (device_row &row : g_rows)
        row.plan.clear();
    // Taken over even when the range is too small, so that the table shows what used it up.
    g_skipped = plan.skipped;
    if (!plan.enough) {
        refresh_table();
        show_alert("The range from " + std::string(g_first->value()) + " to " +
                   ipv4_text(range.last) + " has " + std::to_string(plan.free_count) +
                   " free addresses for " + std::to_string(chosen.size()) + " devices.");
        return;
    }
    std::string plan_line, skipped_line;
    // Starting at the far ends, the first address given replaces both.
    uint32_t low = 0xffffffffu, high = 0;
    for (size_t n = 0; n < chosen.size(); n++) {
        // plan.given is in the order of devices, and so in the order of chosen.
        g_rows[chosen[n]].plan = plan.given[n];
        plan_line += (n ? "|" : "") + g_rows[chosen[n]].key + "=" + plan.given[n];
        uint32_t value = 0;
        if (ipv4_value(plan.given[n], &value))
            low = std::min(low, value), high = std::max(high, value);
    }
    for (const range_skip &skip : plan.skipped)
        skipped_line += (skipped_line.empty() ? "" : "|") + skip.address + "=" + skip.why +
                        (skip.holder.empty() ? "" : " " + skip.holder);
    gui_trace("devices-plan", plan_line);
    gui_trace("devices-skipped", skipped_line);
    refresh_table();

    std::string question = "Set " + std::to_string(chosen.size()) + " device" +
                           (chosen.size() == 1 ? "" : "s") + " to the addresses " +
                           ipv4_text(low) + " to " + ipv4_text(high) + "?";
    size_t in_use = 0;
    // Adds 1 for each address that a station holds; the others are skipped without a mention in
    // the question.
    for (const range_skip &skip : plan.skipped)
        in_use += skip.why == "in_use";
    if (in_use)
        question += "\n" + std::to_string(in_use) + " address" + (in_use == 1 ? "" : "es") +
                    " in use " + (in_use == 1 ? "is" : "are") + " skipped.";
    question += std::string("\n\nSubnet mask: ") + g_mask->value();
    if (*g_gateway->value())
        question += std::string("\nGateway: ") + g_gateway->value();
    // Says that the password changes but not what it is, since the question is also written to the
    // trace.
    if (*g_new_password->value())
        question += "\nNew super user password: (changed)";
    gui_trace("ask", question);
    // On a no, the plan stays in the table and nothing is sent.
    if (!ask_before_sending(question, "Set devices"))
        return;

    std::vector<BatchRow> rows(chosen.size());
    // Clears the counts, keys and flags of the batch before.
    g_batch = batch_state{};
    for (size_t n = 0; n < chosen.size(); n++) {
        const device_row &row = g_rows[chosen[n]];
        BatchRow &b = rows[n];
        // Numbered from 1; apply_ends subtracts 1 to get back to keys and given.
        b.number = static_cast<int>(n + 1);
        b.line = b.number;
        memcpy(b.mac, row.seen.mac, 6);
        b.target = row.key;
        b.params["su"] = g_login->value();
        b.params["supw"] = g_password->value();
        // Left out altogether when the field is empty, as is the gateway below, instead of being
        // sent as an empty value.
        if (*g_new_password->value())
            b.params["supwnew"] = g_new_password->value();
        b.params["ipacp"] = "none";
        b.params["ip"] = plan.given[n];
        b.params["nm"] = g_mask->value();
        if (*g_gateway->value())
            b.params["gw"] = g_gateway->value();
        g_batch.keys.push_back(row.key);
        g_batch.given.push_back(plan.given[n]);
        g_rows[chosen[n]].result = "waiting";
    }
    // Takes the busy state for the whole batch; batch_finished gives it back with busy_end.
    if (!busy_begin(busy_kind::batch))
        return;
    g_batch_running = true;
    // Both flags are set before the thread exists, as its first report may already be waiting when
    // this function returns to the event loop.
    g_batch_done = false;
    g_set_button->deactivate();
    g_cancel_button->activate();
    set_progress("Setting " + std::to_string(rows.size()) + " devices: 0 done.");
    refresh_table();
    // The thread of the batch before was joined in batch_finished; assigning over a joinable
    // std::thread would end the program. The rows are moved, so they cannot be read here any more.
    g_batch_thread = std::thread(run_batch_thread, std::move(rows));
}

// ---- the window -----------------------------------------------------------

void close_window()
{
    if (g_batch_running) {
        // Noted for batch_finished, which then reports in a message. The batch ends in its own
        // time after the window is hidden.
        g_batch.window_closed = true;
        stop_batch();
    }
    g_window->hide();
    stop_watch();
}

void filter_cb(Fl_Widget *, void *) { refresh_table(); }
// Every row shown: with a filter, the devices it leaves.
void select_all_cb(Fl_Widget *, void *)
{
    for (size_t r = 0; r < g_shown.size(); r++) {
        // Both the flag and the table's selection are set: with the flag alone, the next
        // sync_selection would copy the old selection back over it.
        g_rows[g_shown[r]].selected = true;
        g_table->select_row(static_cast<int>(r), 1);
    }
    g_table->redraw();
}
void set_cb(Fl_Widget *, void *) { set_selected(); }
void cancel_cb(Fl_Widget *, void *) { stop_batch(); }
void close_cb(Fl_Widget *, void *) { close_window(); }

// The toolkit keeps the label's pointer without copying the text, so pass a literal or a text that
// lives as long as the field. The field joins whichever group is open.
Fl_Input *make_field(int x, int y, int w, const char *label, int type = FL_NORMAL_INPUT)
{
    Fl_Input *input = new Fl_Input(x, y, w, 25, label);
    input->box(FL_PLASTIC_DOWN_BOX);
    input->type(type);
    return input;
}

Fl_Button *make_button(int x, int y, int w, const char *label, Fl_Callback *cb)
{
    Fl_Button *button = new Fl_Button(x, y, w, 25, label);
    button->box(FL_PLASTIC_UP_BOX);
    button->callback(cb);
    return button;
}

// Builds the window from top to bottom. New widgets go into the group opened last until its end(),
// so the order of the constructors and end() calls decides what belongs where.
Fl_Double_Window *make_devices_window()
{
    const int w = 960, h = 580;
    Fl_Double_Window *window = new Fl_Double_Window(w, h, "Device Setup - Devices");

    Fl_Group *top = new Fl_Group(10, 10, w - 20, 25);
    g_filter = make_field(60, 10, 260, "Filter");
    g_filter->tooltip("Part of a MAC address, an address or a type");
    g_filter->when(FL_WHEN_CHANGED);
    g_filter->callback(filter_cb);
    make_button(330, 10, 100, "Select all", select_all_cb);
    g_count_box = new Fl_Box(440, 10, 200, 25);
    g_count_box->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
    Fl_Box *top_room = new Fl_Box(640, 10, 10, 25);
    // The empty box takes the extra width when the window grows, so the filter and the button keep
    // their size.
    top->resizable(top_room);
    top->end();

    // 940 wide, while the columns add up to 915, which leaves 25 for the frame and the scrollbar.
    g_table = new devices_table(10, 45, w - 20, 330);

    Fl_Group *form = new Fl_Group(10, 385, w - 20, h - 395);
    Fl_Box *hint = new Fl_Box(10, 385, w - 20, 20,
                              "Several devices from one form: select their rows (click, "
                              "Shift-click, Ctrl-click); each gets the next free address "
                              "from the first one on.");
    hint->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
    hint->labelsize(12);
    g_first = make_field(110, 415, 140, "First address");
    g_mask = make_field(360, 415, 140, "Subnet mask");
    g_gateway = make_field(610, 415, 140, "Gateway");
    g_login = make_field(110, 450, 140, "Login");
    g_password = make_field(360, 450, 140, "Password", FL_SECRET_INPUT);
    g_new_password = make_field(610, 450, 140, "New password", FL_SECRET_INPUT);
    g_confirm = make_field(810, 450, 140, "Confirm", FL_SECRET_INPUT);
    g_set_button = make_button(110, 490, 190, "Set selected devices ...", set_cb);
    g_cancel_button = make_button(310, 490, 100, "Cancel", cancel_cb);
    // Active just while a batch runs: set_selected turns it on, batch_finished off.
    g_cancel_button->deactivate();
    make_button(850, 490, 100, "Close", close_cb);
    g_progress = new Fl_Box(10, 525, w - 20, 25);
    g_progress->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
    Fl_Box *form_room = new Fl_Box(w - 15, 550, 5, 5);
    // As in the top row, an empty corner box takes the growth in place of the fields.
    form->resizable(form_room);
    form->end();

    // The table gets the room when the window is made larger.
    window->resizable(g_table);
    window->size_range(640, 420);
    // The title bar's close button takes the same path as Close, so it also stops the watch and a
    // running batch.
    window->callback(close_cb);
    window->end();
    return window;
}

void open_cb(Fl_Widget *, void *)
{
    // Built once; later openings show the same window with the fields as they were left.
    if (!g_window) {
        g_window = make_devices_window();
        busy_cursor_window(g_window);
        // Copied from the main window at the first opening; what is typed there later is not
        // carried over.
        if (login_input && !*g_login->value())
            g_login->value(login_input->value());
        if (password_input && !*g_password->value())
            g_password->value(password_input->value());
    }
    for (const device_row &row : g_rows)
        if (row.seen.network && row.seen.ifindex) {
            propose_range(row.seen.ifindex);
            // The first network device with a known card decides the subnet offered, even when
            // that card yields no proposal.
            break;
        }
    refresh_table();
    g_window->show();
    start_watch();
}

}  // namespace

void add_devices_button(Fl_Window *main_window)
{
    // Opens the finished main window again so that the button becomes its child; end() closes it.
    main_window->begin();
    Fl_Button *button = new Fl_Button(15, 15, 120, 25, "Devices ...");
    button->box(FL_PLASTIC_UP_BOX);
    button->callback(open_cb);
    button->tooltip("Every device in a table; several set from one form");
    main_window->end();
}

void devices_scan_note(void *context, const SetupTarget *target, const SetupMessage *rsp,
                       const qd_setup_arrival *from)
{
    // The context must be the std::vector of device_seen that devices_scan_done is given later.
    // Notes are just collected there, without touching rows or widgets, so a worker can make them
    // during a scan.
    auto *seen = static_cast<std::vector<device_seen> *>(context);
    device_seen s;
    s.network = target->kind == TARGET_NETWORK;
    if (s.network) {
        memcpy(s.mac, target->mac, 6);
        // The card the answer came in on goes before the one stored in the target, which serves
        // when there is no arrival.
        s.ifindex = from ? from->ifindex : target->ifindex;
        char text[INET_ADDRSTRLEN] = "";
        if (from && from->sender.s_addr)
            inet_ntop(AF_INET, &from->sender, text, sizeof text);
        s.from = text;
    } else {
        s.node = target->path ? target->path : "";
    }
    s.type = device_type_name(rsp, target);
    seen->push_back(s);
}

// Changes rows and widgets, and so belongs on the main thread, after the scan. It works before the
// window was ever opened, which is why the first opening already has rows. Devices that the scan
// did not find are left as they are.
void devices_scan_done(const std::vector<device_seen> &seen)
{
    for (const device_seen &s : seen)
        take_seen(s);
    refresh_table();
}

void devices_note_answer(const SetupTarget *target, const SetupMessage *rsp)
{
    device_seen s;
    s.network = target->kind == TARGET_NETWORK;
    if (s.network)
        memcpy(s.mac, target->mac, 6);
    else
        s.node = target->path ? target->path : "";
    s.type = device_type_name(rsp, target);
    take_seen(s);
    // Cannot be null: take_seen has just found or made the row under this key.
    device_row *row = row_of_key(key_of(s));
    auto value = [&](const char *key) {
        // A key missing from the answer becomes an empty text.
        const char *v = qd_setup_proto_rsp_get(rsp, key);
        return std::string(v ? v : "");
    };
    row->current_ip = value("ip");
    std::string gw = value("gw");
    row->settings = value("ip") + " / " + value("nm") + (gw.empty() ? "" : " gw " + gw) +
                    " (" + value("ipacp") + ")";
    refresh_table();
}

// Unlike close_window it waits for the batch thread as well, because a std::thread still joinable
// when it is destroyed ends the program. No outcome is shown.
void stop_devices_window()
{
    if (g_batch_running) {
        // Before the join, so that the wait is for the rows already under way and not for the
        // whole batch.
        stop_observed_rows();
        if (g_batch_thread.joinable())
            g_batch_thread.join();
    }
    stop_watch();
}
