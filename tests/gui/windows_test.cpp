// The three windows as their builders make them, without a display: every
// widget's class, place, label, box, colour, font and callback, in the
// order of creation (which is the keyboard focus order), and the texts the
// two secondary windows show; and the simulated device that the tests,
// the demo and the examples use, held to what the information window
// says of its family.
#include <string.h>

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
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Display.H>

#include "devsim.h"
#include "gui/gui.h"
#include "qd_setup_proto.h"

// The callbacks live in the program's window module; here they are only
// told apart by their addresses.
void refresh_cb(Fl_Widget *, void *) {}
void query_cb(Fl_Widget *, void *) {}
void setup_cb(Fl_Widget *, void *) {}
void show_help_cb(Fl_Widget *, void *) {}
void show_info_cb(Fl_Widget *, void *) {}
void hide_help_cb(Fl_Widget *, void *) {}
void hide_info_cb(Fl_Widget *, void *) {}
void close_cb(Fl_Widget *, void *) {}

namespace {

// One widget as expected: cls is the exact class.
struct Want {
    const std::type_info &cls;
    int x, y, w, h;
    const char *label;          // nullptr: none
    Fl_Boxtype box;
    Fl_Callback *cb;            // nullptr: the toolkit's default
    Fl_Widget **global;         // nullptr: not kept
};

std::string where(const Fl_Widget *w)
{
    return std::string(typeid(*w).name()) + " \"" +
           (w->label() ? w->label() : "(null)") + "\"";
}

// Children of group, depth first, groups before their children.
void flatten(Fl_Group *group, std::vector<Fl_Widget *> &out)
{
    for (int i = 0; i < group->children(); i++) {
        Fl_Widget *child = group->child(i);
        out.push_back(child);
        // A text display is a group of its own scrollbars.
        if (child->as_group() && typeid(*child) != typeid(Fl_Text_Display))
            flatten(child->as_group(), out);
    }
}

void expect_widgets(Fl_Group *window, const std::vector<Want> &wants)
{
    std::vector<Fl_Widget *> got;
    flatten(window, got);
    ASSERT_EQ(got.size(), wants.size());
    for (size_t i = 0; i < wants.size(); i++) {
        const Want &want = wants[i];
        Fl_Widget *w = got[i];
        SCOPED_TRACE("widget " + std::to_string(i) + ": " + where(w));
        EXPECT_EQ(typeid(*w), want.cls);
        EXPECT_EQ(w->x(), want.x);
        EXPECT_EQ(w->y(), want.y);
        EXPECT_EQ(w->w(), want.w);
        EXPECT_EQ(w->h(), want.h);
        if (want.label) {
            EXPECT_STREQ(w->label(), want.label);
        } else {
            EXPECT_EQ(w->label(), nullptr);
        }
        EXPECT_EQ(w->box(), want.box);
        EXPECT_EQ(w->callback(), want.cb ? want.cb
                                         : static_cast<Fl_Callback *>(
                                               Fl_Widget::default_callback));
        if (want.global) {
            EXPECT_EQ(*want.global, w);
        }
    }
}

Fl_Widget **as_widget(void *global)
{
    return static_cast<Fl_Widget **>(global);
}

}  // namespace

TEST(Windows, MainWindowWidgetsInFocusOrder)
{
    Fl_Double_Window *window = make_main_window();
    EXPECT_EQ(window->w(), 480);
    EXPECT_EQ(window->h(), 496);
    EXPECT_STREQ(window->label(), "Device Setup 1.2.3");
    EXPECT_EQ(window->resizable(), window);
    EXPECT_EQ(typeid(*window), typeid(Fl_Double_Window));

    const Fl_Boxtype up = FL_PLASTIC_UP_BOX, down = FL_PLASTIC_DOWN_BOX;
    const auto &input = typeid(Fl_Input), &button = typeid(Fl_Button);
    expect_widgets(window, {
        {typeid(Fl_Group), 15, 15, 460, 60, nullptr, FL_NO_BOX, nullptr, nullptr},
        {typeid(Fl_Choice), 240, 15, 145, 25, "MAC address", down, nullptr,
         as_widget(&mac_choice)},
        {button, 395, 15, 80, 25, "Refresh", up, refresh_cb, nullptr},
        {button, 240, 50, 145, 25, "Query Device", up, query_cb, nullptr},
        {button, 395, 50, 80, 25, "Help", up, show_help_cb, nullptr},
        {typeid(Fl_Group), 0, 95, 480, 400, nullptr, FL_NO_BOX, nullptr, nullptr},
        {input, 240, 95, 145, 25, "Super user login", down, nullptr,
         as_widget(&login_input)},
        {input, 240, 130, 145, 25, "Super user password", down, nullptr,
         as_widget(&password_input)},
        {typeid(Fl_Output), 240, 180, 145, 25, "Device Type", down, nullptr,
         as_widget(&type_output)},
        {input, 240, 215, 145, 25, "New super user password", down, nullptr,
         as_widget(&new_password_input)},
        {input, 240, 250, 145, 25, "New super user password (confirm)", down,
         nullptr, as_widget(&confirm_password_input)},
        {typeid(Fl_Choice), 240, 285, 145, 25, "IP auto configuration", down,
         nullptr, as_widget(&ipacp_choice)},
        {input, 240, 320, 145, 25, "IP address", down, nullptr,
         as_widget(&ip_input)},
        {input, 240, 355, 145, 25, "Subnet mask", down, nullptr,
         as_widget(&netmask_input)},
        {input, 240, 390, 145, 25, "Gateway", down, nullptr,
         as_widget(&gateway_input)},
        {button, 240, 425, 145, 25, "Setup Device", up, setup_cb, nullptr},
        {typeid(Fl_Output), 0, 470, 480, 25, "output:", down, nullptr,
         as_widget(&status_output)},
        {button, 395, 130, 80, 25, "Help", up, show_info_cb, nullptr},
        {typeid(Fl_Box), 240, 155, 235, 25, nullptr, FL_NO_BOX, nullptr,
         as_widget(&form_device_box)},
    });

    // Masked fields, the two coloured outputs, the hidden status label and
    // the default label placement of every field.
    const struct {
        Fl_Input *field;
        int type;
    } inputs[] = {
        {login_input, FL_NORMAL_INPUT},
        {password_input, FL_SECRET_INPUT},
        {new_password_input, FL_SECRET_INPUT},
        {confirm_password_input, FL_SECRET_INPUT},
        {ip_input, FL_NORMAL_INPUT},
        {netmask_input, FL_NORMAL_INPUT},
        {gateway_input, FL_NORMAL_INPUT},
    };
    for (const auto &i : inputs) {
        SCOPED_TRACE(i.field->label());
        EXPECT_EQ(i.field->type(), i.type);
        EXPECT_EQ(i.field->align(), FL_ALIGN_LEFT);
    }
    for (Fl_Output *out : {type_output, status_output})
        EXPECT_EQ(out->color(), static_cast<Fl_Color>(40));
    EXPECT_EQ(type_output->labeltype(), FL_NORMAL_LABEL);
    EXPECT_EQ(status_output->labeltype(), FL_NO_LABEL);
    for (Fl_Choice *choice : {mac_choice, ipacp_choice}) {
        EXPECT_EQ(choice->down_box(), FL_BORDER_BOX);
        EXPECT_EQ(choice->align(), FL_ALIGN_LEFT);
    }

    // No device until the first scan; the fixed configuration menu.
    EXPECT_EQ(mac_choice->size(), 0);
    ASSERT_EQ(ipacp_choice->size(), 4);     // three entries, terminator
    EXPECT_EQ(ipacp_choice->value(), 0);
    const char *const entries[] = {"None", "DHCP", "BOOTP"};
    for (int i = 0; i < 3; i++) {
        const Fl_Menu_Item &item = ipacp_choice->menu()[i];
        SCOPED_TRACE(entries[i]);
        EXPECT_STREQ(item.label(), entries[i]);
        EXPECT_EQ(item.labelsize(), 14);
        EXPECT_EQ(item.labelcolor(), FL_BLACK);
        EXPECT_EQ(item.shortcut(), 0);
        EXPECT_EQ(item.callback(), nullptr);
        EXPECT_EQ(item.submenu(), 0);
    }
    EXPECT_EQ(ipacp_choice->menu()[3].label(), nullptr);
    delete window;
}

// Each row of the parameter table has its field in the form, made from
// the row: its label, a choice for the mode, a masked input for a secret,
// a confirmation below a row typed twice; the fields a setup sends below
// the device type, the credentials above it, one under the other.
TEST(Windows, EveryParameterRowHasItsField)
{
    Fl_Double_Window *window = make_main_window();
    int last_y[2] = {0, type_output->y()};
    for (const request_param &p : k_request_params) {
        SCOPED_TRACE(p.key);
        Fl_Input *input = form_input(p);
        Fl_Choice *choice = form_choice(p);
        Fl_Widget *field = input ? static_cast<Fl_Widget *>(input) : choice;
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(window->contains(field), 1);
        EXPECT_STREQ(field->label(), p.form);
        EXPECT_EQ(choice != nullptr, p.check == PARAM_MODE);
        if (input) {
            EXPECT_EQ(input->type(), p.secret ? FL_SECRET_INPUT : FL_NORMAL_INPUT);
        }
        Fl_Input *confirm = form_confirm(p);
        EXPECT_EQ(confirm != nullptr, p.confirm);
        int &last = last_y[p.setup];
        EXPECT_GT(field->y(), last);
        last = field->y();
        if (confirm) {
            EXPECT_EQ(confirm->label(), std::string(p.form) + " (confirm)");
            EXPECT_EQ(confirm->type(), FL_SECRET_INPUT);
            EXPECT_EQ(confirm->y(), field->y() + 35);
            last = confirm->y();
        }
        if (!p.setup) {
            EXPECT_LE(field->y() + field->h(), form_device_box->y());
        }
    }
    delete window;
}

TEST(Windows, HelpWindowShowsItsTextAboveBack)
{
    Fl_Double_Window *window = make_help_window();
    EXPECT_EQ(window->w(), 459);
    EXPECT_EQ(window->h(), 338);
    EXPECT_STREQ(window->label(), "Device Setup Info");
    EXPECT_FALSE(window->shown());
    expect_widgets(window, {
        {typeid(Fl_Group), 20, -5, 440, 370, nullptr, FL_NO_BOX, nullptr, nullptr},
        {typeid(Fl_Text_Display), 20, 20, 430, 280, nullptr, FL_FLAT_BOX,
         nullptr, as_widget(&help_display)},
        {typeid(Fl_Return_Button), 375, 305, 75, 25, "Back", FL_PLASTIC_UP_BOX,
         hide_help_cb, nullptr},
    });
    Fl_Widget *group = window->child(0);
    EXPECT_EQ(group->labeltype(), FL_NO_LABEL);
    EXPECT_EQ(group->align(), FL_ALIGN_CENTER);
    EXPECT_EQ(help_display->color(), FL_BACKGROUND_COLOR);
    EXPECT_EQ(help_display->align(), FL_ALIGN_CENTER);

    EXPECT_STREQ(help_text,
        "This setup tool is used to initially configure your\n"
        "remote management device.\n"
        "After startup the application sends a broadcast message\n"
        "to the local subnet and waits 3 seconds for responses\n"
        "from compatible remote management devices. After these\n"
        "3 seconds all devices that have answered the message are\n"
        "shown in the selection box with their MAC addresses. Click\n"
        "the \"Refresh Button\" next to the selection box to repeat\n"
        "the scan process.\n"
        "\n"
        "To configure your device select the appropriate MAC address\n"
        "which is labeled on your device or card. Click on the\n"
        "\"Query\" button to display the current configuration\n"
        "(some firmware versions may require authentication for\n"
        "this step) and then change the configuration according to\n"
        "your needs. To apply the new settings, fill out the\n"
        "\"Super user login\" and the \"Super user password\"\n"
        "field and click on the \"Setup Device\" button.\n");
    delete window;
}

TEST(Windows, InfoWindowListsTheFactoryPasswords)
{
    Fl_Double_Window *window = make_info_window();
    EXPECT_EQ(window->w(), 459);
    EXPECT_EQ(window->h(), 309);
    EXPECT_EQ(window->label(), nullptr);
    EXPECT_FALSE(window->shown());

    const auto &box = typeid(Fl_Box);
    const std::string dashes(79, '-');
    std::vector<Want> wants = {
        {typeid(Fl_Group), 15, 105, 425, 170, nullptr, FL_FLAT_BOX, nullptr,
         nullptr},
        {box, 15, 105, 110, 25, "Device Name", FL_NO_BOX, nullptr, nullptr},
        {box, 160, 105, 110, 25, "Address Range", FL_NO_BOX, nullptr, nullptr},
        {box, 295, 105, 130, 25, "Default Password", FL_NO_BOX, nullptr,
         nullptr},
        {box, 160, 120, 130, 20, dashes.c_str(), FL_NO_BOX, nullptr, nullptr},
    };
    const struct {
        const char *name, *range, *password;
    } rows[] = {
        {"Kestrel", "FE:00:00:42:xx:xx", "tovu"},
        {"Kestrel II", "FE:00:00:47:xx:xx", "mink"},
        {"Merlin", "FE:00:00:43:xx:xx", "dobe"},
        {"Merlin eco", "FE:00:00:46:xx:xx", "mink"},
        {"KX-8", "FE:00:00:45:xx:xx", "7352kz"},
        {"kx-16", "FE:00:00:45:xx:xx", "4938wd"},
    };
    // All names, then all ranges, then all passwords.
    for (int i = 0; i < 6; i++)
        wants.push_back({box, 15, 140 + 20 * i, 110, 20, rows[i].name,
                         FL_NO_BOX, nullptr, nullptr});
    for (int i = 0; i < 6; i++)
        wants.push_back({box, 155, 140 + 20 * i, 120, 20, rows[i].range,
                         FL_NO_BOX, nullptr, nullptr});
    for (int i = 0; i < 6; i++)
        wants.push_back({box, 340, 140 + 20 * i, 50, 20, rows[i].password,
                         FL_NO_BOX, nullptr, nullptr});
    wants.push_back({typeid(Fl_Group), 15, 10, 455, 130, nullptr, FL_NO_BOX,
                     nullptr, nullptr});
    wants.push_back({typeid(Fl_Text_Display), 25, 20, 420, 85, nullptr,
                     FL_FLAT_BOX, nullptr, as_widget(&info_display)});
    wants.push_back({typeid(Fl_Return_Button), 370, 275, 75, 25, "Back",
                     FL_PLASTIC_UP_BOX, hide_info_cb, nullptr});
    expect_widgets(window, wants);

    // Cells: centred, unclipped labels; bold headings only.
    Fl_Group *table = window->child(0)->as_group();
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < table->children(); i++) {
        Fl_Widget *cell = table->child(i);
        SCOPED_TRACE(cell->label());
        EXPECT_EQ(cell->align(), FL_ALIGN_CENTER);
        EXPECT_EQ(cell->labelfont(), i < 3 ? FL_HELVETICA_BOLD : FL_HELVETICA);
    }
    Fl_Widget *text_group = window->child(1);
    EXPECT_EQ(text_group->labeltype(), FL_NO_LABEL);
    EXPECT_EQ(text_group->align(), FL_ALIGN_CENTER);
    EXPECT_EQ(info_display->color(), FL_BACKGROUND_COLOR);
    EXPECT_EQ(info_display->align(), FL_ALIGN_CENTER);

    EXPECT_STREQ(info_text,
        "If the device is used for the first time or in case the\n"
        "super user account has not been changed the super user\n"
        "login is always \"super\" and the super user password\n"
        "depends on the device type and is shown in the table below.\n");
    delete window;
}

namespace {

// The code of the simulated device's answer to a query with these
// credentials, or -1 when it gave none.
int query_code(qd_devsim *sim, const char *login, const char *password)
{
    SetupMessage *m = qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0);
    if (!m)
        return -1;
    memcpy(m->mac, qd_devsim_mac(sim, 0), 6);
    m->code = 0;
    m->seq = 7;
    qd_setup_proto_req_set(m, "su", login);
    qd_setup_proto_req_set(m, "supw", password);
    uint8_t datagram[QD_SETUP_DATAGRAM_MAX];
    int length = qd_setup_proto_encode(m, datagram);
    qd_setup_proto_req_free(m);
    if (length <= 0)
        return -1;
    int code = -1;
    qd_devsim_handle(
        sim, datagram, static_cast<size_t>(length), 0,
        [](void *context, const qd_devsim_answer *answer) {
            *static_cast<int *>(context) = answer->code;
        },
        &code);
    return code;
}

}  // namespace

// device-sim's device as it is made without any values plays a device
// fresh from the factory: the information window's login, and the default
// password that the window's table gives for the simulated type.
TEST(Windows, SimulatedDefaultDeviceHasTheCredentialsTheInfoWindowLists)
{
    const char *intro = strstr(info_text, "login is always \"");
    ASSERT_NE(intro, nullptr) << info_text;
    intro += strlen("login is always \"");
    const std::string login(intro, strcspn(intro, "\""));

    qd_devsim *sim = qd_devsim_create();
    ASSERT_NE(sim, nullptr);
    ASSERT_EQ(qd_devsim_add(sim, "", nullptr, 0), 0);
    const std::string type = qd_devsim_value(sim, 0, "bn");

    // The table's cells: names in the column at x 15, passwords at x 340,
    // a row's cells on one line.
    Fl_Double_Window *window = make_info_window();
    Fl_Group *table = window->child(0)->as_group();
    ASSERT_NE(table, nullptr);
    int row_y = -1;
    for (int i = 0; i < table->children(); i++) {
        const Fl_Widget *cell = table->child(i);
        if (cell->x() == 15 && cell->label() && cell->label() == type)
            row_y = cell->y();
    }
    std::string password;
    for (int i = 0; i < table->children(); i++) {
        const Fl_Widget *cell = table->child(i);
        if (cell->x() == 340 && cell->y() == row_y && cell->label())
            password = cell->label();
    }
    delete window;
    ASSERT_NE(row_y, -1) << "no row for the simulated type " << type;
    ASSERT_FALSE(password.empty()) << type;

    EXPECT_EQ(qd_devsim_value(sim, 0, "su"), login);
    EXPECT_EQ(qd_devsim_value(sim, 0, "supw"), password);
    EXPECT_EQ(query_code(sim, login.c_str(), password.c_str()), 0);
    // The device does check them: a wrong password is refused.
    EXPECT_EQ(query_code(sim, login.c_str(), (password + "x").c_str()), 3);
    qd_devsim_destroy(sim);
}

namespace {

// The information window's table, row by row, as its cells are placed:
// names at x 15, address ranges at x 155, passwords at x 340.
struct family_row {
    std::string name, range, password;
};

std::vector<family_row> info_table_rows()
{
    std::vector<family_row> rows;
    Fl_Double_Window *window = make_info_window();
    Fl_Group *table = window->child(0)->as_group();
    for (int i = 0; table && i < table->children(); i++) {
        const Fl_Widget *name = table->child(i);
        if (name->x() != 15 || name->y() < 140 || !name->label())
            continue;
        family_row row{name->label(), "", ""};
        for (int j = 0; j < table->children(); j++) {
            const Fl_Widget *cell = table->child(j);
            if (cell->y() != name->y() || !cell->label())
                continue;
            if (cell->x() == 155)
                row.range = cell->label();
            else if (cell->x() == 340)
                row.password = cell->label();
        }
        rows.push_back(row);
    }
    delete window;
    return rows;
}

// "FE:00:00:42:xx:xx" takes every MAC whose first four bytes are those.
bool in_range(const std::string &mac, const std::string &range)
{
    if (mac.size() != range.size())
        return false;
    for (size_t i = 0; i < mac.size(); i++)
        if (range[i] != 'x' && tolower(static_cast<unsigned char>(range[i])) !=
                                   tolower(static_cast<unsigned char>(mac[i])))
            return false;
    return true;
}

}  // namespace

// device-sim's default devices (the first, later ones, and those of a
// simulator numbered from elsewhere with --first) have MACs in the range
// the information window gives for their type, whose password they take:
// a reader of the window finds a simulated device's password by its MAC.
TEST(Windows, SimulatedDefaultMacsAreInTheInfoWindowsRanges)
{
    std::vector<family_row> rows = info_table_rows();
    ASSERT_EQ(6u, rows.size());
    for (unsigned first : {1u, 300u, 65535u}) {
        SCOPED_TRACE(first);
        qd_devsim *sim = qd_devsim_create();
        ASSERT_NE(sim, nullptr);
        qd_devsim_set_first(sim, first);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(qd_devsim_add(sim, "", nullptr, 0), i);
        for (int i = 0; i < 3; i++) {
            const std::string mac = qd_devsim_value(sim, i, "mac");
            const std::string type = qd_devsim_value(sim, i, "bn");
            const family_row *found = nullptr;
            for (const family_row &row : rows)
                if (in_range(mac, row.range) && row.name == type)
                    found = &row;
            ASSERT_NE(nullptr, found) << mac << " (" << type << ") is in no range of"
                                      << " the information window for its type";
            EXPECT_EQ(found->password, qd_devsim_value(sim, i, "supw")) << mac;
        }
        qd_devsim_destroy(sim);
    }
}

// The range test itself.
TEST(Windows, InfoRangeTakesItsFamilyOnly)
{
    EXPECT_TRUE(in_range("fe:00:00:42:01:ff", "FE:00:00:42:xx:xx"));
    EXPECT_FALSE(in_range("02:00:00:42:00:01", "FE:00:00:42:xx:xx"));
    EXPECT_FALSE(in_range("fe:00:00:45:00:01", "FE:00:00:42:xx:xx"));
    EXPECT_FALSE(in_range("fe:00:00:42:00:1", "FE:00:00:42:xx:xx"));
}
