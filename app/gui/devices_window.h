// devices_window.h - the devices window: every device of the last scan
// and of a background watch in one table, and several of them set from
// one form with addresses from a range.
//
// The main window keeps its device choice; a row of the table selects its
// device there.  The table's rows come from two sources behind one
// notion of a seen device (device_seen): the main window's scans
// (devices_scan_note during collect_targets_noted, devices_scan_done
// after) and the watch (watch.h) that runs on a thread of its own while
// the window is shown.  Everything here runs on the main thread but the
// watch's steps and the batch, which hand their results over through
// Fl::awake.
#ifndef QD_SETUP_GUI_DEVICES_WINDOW_H
#define QD_SETUP_GUI_DEVICES_WINDOW_H

#include <stdint.h>

#include <string>
#include <vector>

#include "qd_setup_proto.h"

class Fl_Window;
struct SetupTarget;

// One device as a source saw it.
struct device_seen {
    bool network = true;
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    std::string node;           // USB: the node
    unsigned ifindex = 0;       // network: the card; 0 unknown
    std::string from;           // network: the answer's source address
    std::string type;
};

// Adds the button that opens the devices window to the main window, left
// of the device choice where the window has room; after make_main_window.
void add_devices_button(Fl_Window *main_window);

// A scan_note_fn for collect_targets_noted: context is a
// std::vector<device_seen>, filled on the scan's thread.
void devices_scan_note(void *context, const SetupTarget *target,
                       const SetupMessage *rsp, const qd_setup_arrival *from);

// The main window's scan is over and target_list holds its result: the
// table takes the devices seen.
void devices_scan_done(const std::vector<device_seen> &seen);

// An answer the main window showed for target: the table shows the
// device's settings from it.
void devices_note_answer(const SetupTarget *target, const SetupMessage *rsp);

// Stops the watch and a batch under way; before the process ends.
void stop_devices_window();

#endif  // QD_SETUP_GUI_DEVICES_WINDOW_H
