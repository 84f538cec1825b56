// The three windows on a real display, with the fonts the program sets up
// (setup_window_fonts): every label and every text an entry shows is
// measured with the toolkit's own fl_measure / fl_width against the room
// the toolkit draws it in, so a text that the window would cut fails here.
// The rooms follow FLTK 1.3's drawing code:
//
//   label left of a field   from the parent group's left edge (the
//                           window's: 0) to 3 pixels before the field
//   label inside a widget   the widget less its box's frame
//   input or output text    the field less its frame, less 1 pixel on
//                           each side
//   choice entry            the field less its frame and the 20-pixel
//                           arrow button (where the entry is clipped),
//                           less the 3 pixels before the text
//   text display line       the display less its frame, its vertical
//                           scrollbar when shown and 3 pixels each side
//
// Runs its own Xvfb; sends nothing over any network.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

// Before the toolkit: its X11 headers define None and Bool.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include "gui/gui.h"
#include "core/i18n.h"
#include "core/request.h"
#include "support/xvfb.h"

// The window module's callbacks; the windows are only built and shown.
void refresh_cb(Fl_Widget *, void *) {}
void query_cb(Fl_Widget *, void *) {}
void setup_cb(Fl_Widget *, void *) {}
void show_help_cb(Fl_Widget *, void *) {}
void show_info_cb(Fl_Widget *, void *) {}
void hide_help_cb(Fl_Widget *, void *) {}
void hide_info_cb(Fl_Widget *, void *) {}
void close_cb(Fl_Widget *, void *) {}

// fontconfig, reached through FLTK's Xft text measuring, keeps its font
// patterns in caches it never releases (lsan.supp says the same for the
// program under the window tests); LeakSanitizer asks this hook for its
// suppressions.  Without a sanitizer nothing calls it.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

// The suite's private X server (with its log in a folder of its own);
// DISPLAY points at it.
std::unique_ptr<qdtest::TempDir> g_dir;
std::unique_ptr<qdtest::Xvfb> g_xvfb;

void start_xvfb()
{
    g_dir = std::make_unique<qdtest::TempDir>("qd-layout");
    g_xvfb = std::make_unique<qdtest::Xvfb>();
    ASSERT_TRUE(g_xvfb->start(g_dir->file("xvfb.log"))) << g_xvfb->error();
    setenv("DISPLAY", g_xvfb->display().c_str(), 1);
}

class Layout : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        start_xvfb();
        if (::testing::Test::HasFatalFailure())
            return;
        fl_open_display();
        // The windows once as they are before any catalog is bound: the
        // English texts each widget is made with.
        {
            Fl_Double_Window *windows[] = {make_main_window(), make_help_window(),
                                           make_info_window()};
            english_labels() = all_labels(windows[0], windows[1], windows[2]);
            for (Fl_Double_Window *window : windows)
                delete window;
        }
        // Then in the language of the environment (LANG ...), as the
        // program starts: the catalogs this build made, the font for the
        // language.
        qd_intl_program_init(QD_TEXT_DOMAIN, "/nonexistent");
        setup_window_fonts();
        setup_toolkit_texts();
        main_window = make_main_window();
        help_window = make_help_window();
        help_buffer.text(_(help_text));
        help_display->buffer(&help_buffer);
        info_window = make_info_window();
        info_buffer.text(_(info_text));
        info_display->buffer(&info_buffer);
    }

    // Every drawn label of the three windows in creation order (the
    // window titles first).
    static std::vector<std::string> all_labels(Fl_Double_Window *main,
                                               Fl_Double_Window *help,
                                               Fl_Double_Window *info);
    static std::vector<std::string> &english_labels()
    {
        static std::vector<std::string> labels;
        return labels;
    }

    static void TearDownTestSuite()
    {
        g_xvfb.reset();
        g_dir.reset();
    }

    void SetUp() override
    {
        ASSERT_NE(nullptr, fl_display) << "no X display";
    }
};

// Children of group, depth first; a text display's scrollbars are its
// own business.
void flatten(Fl_Group *group, std::vector<Fl_Widget *> &out)
{
    for (int i = 0; i < group->children(); i++) {
        Fl_Widget *child = group->child(i);
        out.push_back(child);
        if (child->as_group() && typeid(*child) != typeid(Fl_Text_Display))
            flatten(child->as_group(), out);
    }
}

std::vector<Fl_Widget *> widgets_of(Fl_Group *window)
{
    std::vector<Fl_Widget *> all;
    flatten(window, all);
    return all;
}

int label_width(const Fl_Widget *w)
{
    fl_font(w->labelfont(), w->labelsize());
    int width = 0, height = 0;
    fl_measure(w->label(), width, height, 1);
    return width;
}

bool outside_left(const Fl_Widget *w)
{
    Fl_Align a = w->align();
    return (a & FL_ALIGN_LEFT) && !(a & FL_ALIGN_INSIDE);
}

bool drawn_label(const Fl_Widget *w)
{
    return w->label() && *w->label() && w->labeltype() != FL_NO_LABEL;
}

// Every label of the window: beside its field, or inside its widget.
void expect_labels_fit(Fl_Group *window)
{
    for (Fl_Widget *w : widgets_of(window)) {
        if (!drawn_label(w))
            continue;
        // The information table's separator is wider than its cell on
        // purpose: the label is not clipped and spans the table.
        if (strncmp(w->label(), "-----", 5) == 0)
            continue;
        int room;
        if (outside_left(w)) {
            Fl_Group *parent = w->parent();
            int left = parent->as_window() ? 0 : parent->x();
            room = w->x() - 3 - left;
        } else {
            room = w->w() - Fl::box_dw(w->box());
        }
        EXPECT_LE(label_width(w), room) << "label \"" << w->label() << "\"";
    }
}

TEST_F(Layout, EveryLabelHasRoomForItsWholeText)
{
    for (Fl_Group *window : {static_cast<Fl_Group *>(main_window),
                             static_cast<Fl_Group *>(help_window),
                             static_cast<Fl_Group *>(info_window)}) {
        SCOPED_TRACE(window->label() ? window->label() : "(information window)");
        expect_labels_fit(window);
    }
}

// The widest text of a given length made of the characters in set.
std::string widest_of(const char *set, size_t length)
{
    char widest = set[0];
    for (const char *c = set; *c; c++)
        if (fl_width(*c) > fl_width(widest))
            widest = *c;
    return std::string(length, widest);
}

// A MAC address as the device choice lists it, each digit the widest.
std::string widest_mac(Fl_Font font, int size)
{
    fl_font(font, size);
    std::string digit = widest_of("0123456789abcdef", 1);
    std::string mac;
    for (int i = 0; i < 6; i++)
        mac += (i ? ":" : "") + digit + digit;
    return mac;
}

// Every name the device type field can show.
std::vector<std::string> device_type_names()
{
    std::vector<std::string> names;
    SetupTarget target = {};
    target.kind = TARGET_NETWORK;
    for (int byte = 0; byte < 256; byte++) {
        target.mac[3] = static_cast<uint8_t>(byte);
        names.push_back(_(device_type_name(nullptr, &target)));
    }
    return names;
}

int input_room(const Fl_Input_ *field)
{
    return field->w() - Fl::box_dw(field->box()) - 2;
}

int choice_room(const Fl_Choice *choice)
{
    int dx = Fl::box_dx(FL_DOWN_BOX), dy = Fl::box_dy(FL_DOWN_BOX);
    int arrow = choice->h() - 2 * dy > 20 ? 20 : choice->h() - 2 * dy;
    return choice->w() - (arrow + 2 * dx) - 3;
}

TEST_F(Layout, EveryEntryShowsItsWholeText)
{
    struct Row {
        const char *field;
        Fl_Widget *widget;
        std::vector<std::string> texts;
    };
    std::vector<std::string> ipacp_entries;
    for (int i = 0; i < ipacp_choice->size() - 1; i++)
        ipacp_entries.push_back(ipacp_choice->text(i));
    const std::vector<std::string> address = {"255.255.255.255", "192.168.100.200"};
    const std::vector<Row> rows = {
        {"MAC address", mac_choice,
         {widest_mac(mac_choice->textfont(), mac_choice->textsize()),
          "USB: /dev/sg15", "USB: /dev/sg255"}},
        {"IP auto configuration", ipacp_choice, ipacp_entries},
        {"Super user login", login_input, {"super"}},
        {"Device Type", type_output, device_type_names()},
        {"IP address", ip_input, address},
        {"Subnet mask", netmask_input, address},
        {"Gateway", gateway_input, address},
        {"status line", status_output,
         {_(" Status: Looking for devices ..."), _(" Status: Setup Device ..."),
          _(" Status: Ready"), scan_status_hint_text(0),
          scan_status_hint_text(1), scan_status_hint_text(65534),
          scan_status_hint_text(131072)}},
    };
    ASSERT_GE(ipacp_entries.size(), 3u);
    for (const Row &row : rows) {
        for (const std::string &text : row.texts) {
            int width, room;
            if (Fl_Choice *choice = dynamic_cast<Fl_Choice *>(row.widget)) {
                // An entry's own font and size win over the choice's.
                const Fl_Menu_Item *item = choice->find_item(text.c_str());
                Fl_Font font = choice->textfont();
                int size = choice->textsize();
                if (item && (item->labelsize_ || item->labelfont_))
                    font = item->labelfont_;
                if (item && item->labelsize_)
                    size = item->labelsize_;
                fl_font(font, size);
                room = choice_room(choice);
            } else {
                Fl_Input_ *field = static_cast<Fl_Input_ *>(row.widget);
                fl_font(field->textfont(), field->textsize());
                room = input_room(field);
            }
            width = static_cast<int>(fl_width(text.c_str()) + 0.5);
            EXPECT_LE(width, room) << row.field << ": \"" << text << "\"";
        }
    }
}

// The label naming the form's device, with the widest name it can show
// (a MAC address of the widest digits, a node with a three-digit number),
// fits its box and clips nothing.
TEST_F(Layout, FormDeviceLabelShowsTheWholeName)
{
    ASSERT_NE(nullptr, form_device_box);
    const std::string names[] = {
        widest_mac(form_device_box->labelfont(), form_device_box->labelsize()),
        "/dev/sg255"};
    for (const std::string &name : names) {
        for (bool typed : {false, true}) {
            std::string text = form_device_text(typed, name);
            form_device_box->copy_label(text.c_str());
            EXPECT_LE(label_width(form_device_box),
                      form_device_box->w() - Fl::box_dw(form_device_box->box()))
                << text;
            EXPECT_NE(std::string::npos, text.find(name));
        }
    }
    form_device_box->label(nullptr);
}

// The help and information texts are read without sideways scrolling:
// the displays break their lines at the window's edge, so every line on
// screen fits and no horizontal scrollbar appears.
TEST_F(Layout, HelpAndInformationTextsWrapAtTheirWindowsEdge)
{
    struct Row {
        const char *name;
        Fl_Double_Window *window;
        Fl_Text_Display *display;
        const char *text;
    };
    for (const Row &row : {Row{"help", help_window, help_display, _(help_text)},
                           Row{"information", info_window, info_display, _(info_text)}}) {
        SCOPED_TRACE(row.name);
        row.window->show();
        Fl::check();
        Fl::flush();
        Fl_Text_Display *d = row.display;
        Fl_Text_Buffer *buffer = d->buffer();
        ASSERT_NE(nullptr, buffer);
        char *shown = buffer->text();
        EXPECT_STREQ(row.text, shown);
        free(shown);

        bool vertical = false;
        for (int i = 0; i < d->children(); i++) {
            Fl_Scrollbar *bar = dynamic_cast<Fl_Scrollbar *>(d->child(i));
            if (!bar)
                continue;
            if (bar->type() == FL_HORIZONTAL)
                EXPECT_FALSE(bar->visible()) << "horizontal scrollbar shown";
            else
                vertical = bar->visible();
        }
        // The introduction of the information window is read whole, above
        // its table: all its lines (as the display breaks them) within
        // the display's height, none scrolled out of sight.  (The toolkit
        // may show a scrollbar all the same: it does once the lines come
        // within one of the display's height.)
        if (row.window == info_window) {
            fl_font(d->textfont(), d->textsize());
            int lines = d->count_lines(0, buffer->length(), true);
            EXPECT_LE(lines * fl_height(), d->h() - Fl::box_dh(d->box()) - 2)
                << lines << " lines of " << fl_height() << " pixels";
        }
        int room = d->w() - Fl::box_dw(d->box()) - 6 -
                   (vertical ? d->scrollbar_width() : 0);

        fl_font(d->textfont(), d->textsize());
        int lines = 0;
        for (int start = 0; start < buffer->length();
             start = d->skip_lines(start, 1, true)) {
            int end = d->line_end(start, true);
            char *line = buffer->text_range(start, end);
            int width = static_cast<int>(fl_width(line) + 0.5);
            EXPECT_LE(width, room) << "display line \"" << line << "\"";
            free(line);
            if (++lines > 200)
                break;   // a display that never advances
        }
        EXPECT_LT(lines, 200);
        row.window->hide();
    }
}

std::vector<std::string> Layout::all_labels(Fl_Double_Window *main,
                                            Fl_Double_Window *help,
                                            Fl_Double_Window *info)
{
    std::vector<std::string> labels;
    for (Fl_Double_Window *window : {main, help, info}) {
        labels.push_back(window->label() ? window->label() : "");
        for (Fl_Widget *w : widgets_of(window))
            if (drawn_label(w))
                labels.push_back(w->label());
    }
    for (int i = 0; i < ipacp_choice->size() - 1; i++)
        labels.push_back(ipacp_choice->text(i));
    return labels;
}

// The texts that are the same in every language: names, addresses and
// passwords of the device families, the protocols' names, the product.
bool same_everywhere(const std::string &text)
{
    static const char *const k_kept[] = {
        "Device Setup 1.2.3", "DHCP", "BOOTP", "Kestrel", "Kestrel II",
        "Merlin", "Merlin eco", "KX-8", "kx-16", "tovu", "mink", "dobe",
        "7352kz", "4938wd"};
    for (const char *kept : k_kept)
        if (text == kept)
            return true;
    return text.compare(0, 6, "FE:00:") == 0 || text.compare(0, 5, "-----") == 0;
}

// In the language the environment asks for (QD_TEST_LANGUAGE: the
// catalog's code, unset for English), every text of the windows is that
// language's: the catalog in use is that language's, and no label that
// a language translates is still the English one.  A language may keep a
// word that is the same in it (German "Gateway"): QD_TEST_KEPT lists
// those, separated by "|".
TEST_F(Layout, EveryTextIsInTheLanguageOfTheEnvironment)
{
    const char *language = getenv("QD_TEST_LANGUAGE");
    std::vector<std::string> shown = all_labels(main_window, help_window, info_window);
    ASSERT_EQ(shown.size(), english_labels().size());
    if (!language) {
        EXPECT_STREQ(qd_intl_program_language(), "");
        EXPECT_EQ(shown, english_labels());
        EXPECT_STREQ(_(help_text), help_text);
        EXPECT_STREQ(fl_close, "Close");
        return;
    }
    EXPECT_STREQ(qd_intl_program_language(), language);
    std::string kept = std::string("|") + (getenv("QD_TEST_KEPT") ? getenv("QD_TEST_KEPT") : "") + "|";
    for (size_t i = 0; i < shown.size(); i++) {
        const std::string &english = english_labels()[i];
        if (english.empty() || same_everywhere(english) || kept.find("|" + english + "|") != std::string::npos)
            continue;
        EXPECT_NE(shown[i], english) << "not translated: \"" << english << "\"";
    }
    EXPECT_STRNE(_(help_text), help_text);
    // The button of the toolkit's alert and message dialogs.
    EXPECT_STRNE(fl_close, "Close");
    EXPECT_STRNE(_(info_text), info_text);
    for (const char *status : {" Status: Ready", " Status: Looking for devices ...",
                               " Status: Setup Device ...", "No device selected!",
                               "Password mismatch. Try again!"})
        EXPECT_STRNE(_(status), status);
}

}  // namespace
