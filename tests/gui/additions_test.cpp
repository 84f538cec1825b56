// What the window adds to the main window beside the widgets it was
// specified with (the devices window's button, the progress box of a
// wait), on a real display with the program's fonts: the specified
// widgets keep their order, places and sizes, and nothing added covers
// one of them or the room its label is drawn in.  Runs its own Xvfb;
// sends nothing over any network.
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

// Before the toolkit: its X11 headers define None and Bool.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Menu_.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include "gui/busy.h"
#include "gui/devices_window.h"
#include "gui/gui.h"
#include "support/xvfb.h"

// The window module's callbacks and trace; the window is only built.
void refresh_cb(Fl_Widget *, void *) {}
void query_cb(Fl_Widget *, void *) {}
void setup_cb(Fl_Widget *, void *) {}
void show_help_cb(Fl_Widget *, void *) {}
void show_info_cb(Fl_Widget *, void *) {}
void hide_help_cb(Fl_Widget *, void *) {}
void hide_info_cb(Fl_Widget *, void *) {}
void close_cb(Fl_Widget *, void *) {}
void gui_trace(const char *, const std::string &) {}

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

struct box {
    int x, y, w, h;
    bool overlaps(const box &o) const
    {
        return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
    }
};

void flatten(Fl_Group *group, std::vector<Fl_Widget *> &out)
{
    for (int i = 0; i < group->children(); i++) {
        Fl_Widget *child = group->child(i);
        out.push_back(child);
        if (child->as_group())
            flatten(child->as_group(), out);
    }
}

// Where a widget draws: itself, and for a field with its label on the
// left (the toolkit's default for inputs and choices) the label's room up
// to 3 pixels before the field.
std::vector<box> drawn(Fl_Widget *w)
{
    std::vector<box> out = {{w->x(), w->y(), w->w(), w->h()}};
    bool field = dynamic_cast<Fl_Input_ *>(w) || dynamic_cast<Fl_Menu_ *>(w);
    if (field && w->label() && w->labeltype() != FL_NO_LABEL &&
        !(w->align() & FL_ALIGN_INSIDE)) {
        fl_font(w->labelfont(), w->labelsize());
        int lw = 0, lh = 0;
        fl_measure(w->label(), lw, lh, 0);
        out.push_back({w->x() - 3 - lw, w->y(), lw, w->h()});
    }
    return out;
}

}  // namespace

TEST(Additions, AddedWidgetsLeaveTheSpecifiedOnesAlone)
{
    qdtest::TempDir dir("qd-additions");
    qdtest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start(dir.file("xvfb.log"))) << xvfb.error();
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    fl_open_display();
    ASSERT_NE(nullptr, fl_display);
    setup_window_fonts();

    Fl_Double_Window *window = make_main_window();
    std::vector<Fl_Widget *> specified;
    flatten(window, specified);
    std::vector<box> places;
    for (Fl_Widget *w : specified)
        places.push_back({w->x(), w->y(), w->w(), w->h()});

    add_progress_box(window);
    add_devices_button(window);

    std::vector<Fl_Widget *> now;
    flatten(window, now);
    ASSERT_GT(now.size(), specified.size());
    for (size_t i = 0; i < specified.size(); i++) {
        SCOPED_TRACE(i);
        // The same widgets first, in the same (focus) order, unmoved.
        ASSERT_EQ(now[i], specified[i]);
        EXPECT_EQ(now[i]->x(), places[i].x);
        EXPECT_EQ(now[i]->y(), places[i].y);
        EXPECT_EQ(now[i]->w(), places[i].w);
        EXPECT_EQ(now[i]->h(), places[i].h);
    }
    for (size_t i = specified.size(); i < now.size(); i++) {
        Fl_Widget *added = now[i];
        SCOPED_TRACE(added->label() ? added->label() : "(the progress box)");
        box room = {added->x(), added->y(), added->w(), added->h()};
        EXPECT_GE(room.x, 0);
        EXPECT_GE(room.y, 0);
        EXPECT_LE(room.x + room.w, window->w());
        EXPECT_LE(room.y + room.h, window->h());
        for (Fl_Widget *w : specified) {
            if (w->as_group())
                continue;   // a group's area is no drawing of its own
            for (const box &b : drawn(w))
                EXPECT_FALSE(room.overlaps(b))
                    << "covers " << (w->label() ? w->label() : "a widget") << " at "
                    << b.x << "," << b.y << " " << b.w << "x" << b.h;
        }
    }
    delete window;
}
