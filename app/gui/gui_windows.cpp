// gui_windows.cpp - the three windows of the graphical mode: the main
// window with the device choice and the form, the help window and the
// window with the devices' factory logins.
//
// The builders only create widgets; run_graphical_mode attaches the text
// buffers and the main window's close callback.  Widgets are created in
// keyboard focus order.
#include <stdio.h>

#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include "core/families.h"
#include "gui/gui.h"

Fl_Double_Window *main_window;
Fl_Double_Window *help_window;
Fl_Double_Window *info_window;

Fl_Choice *mac_choice;
Fl_Output *type_output;
Fl_Output *status_output;
Fl_Widget *param_fields[k_param_count];
Fl_Input *param_confirm_fields[k_param_count];
Fl_Input *login_input;
Fl_Input *password_input;
Fl_Input *new_password_input;
Fl_Input *confirm_password_input;
Fl_Choice *ipacp_choice;
Fl_Input *ip_input;
Fl_Input *netmask_input;
Fl_Input *gateway_input;
Fl_Box *form_device_box;

Fl_Text_Display *help_display;
Fl_Text_Display *info_display;
Fl_Text_Buffer help_buffer(0);
Fl_Text_Buffer info_buffer(0);

const char help_text[] =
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
    "field and click on the \"Setup Device\" button.\n";

const char info_text[] =
    "If the device is used for the first time or in case the\n"
    "super user account has not been changed the super user\n"
    "login is always \"super\" and the super user password\n"
    "depends on the device type and is shown in the table below.\n";

void setup_window_fonts()
{
    // The windows were laid out for Helvetica.  The toolkit's own choice,
    // fontconfig's "sans", is DejaVu Sans on a Debian desktop: a tenth
    // wider, enough to push "New super user password (confirm)" off the
    // window and to cut a MAC address in its choice.  Asked for Helvetica
    // by name, fontconfig answers with a face of the same metrics
    // (Liberation Sans, from fonts-liberation, which the package depends
    // on).  The first character is the toolkit's style code.
    Fl::set_font(FL_HELVETICA, " Helvetica");
    Fl::set_font(FL_HELVETICA_BOLD, "BHelvetica");
    Fl::set_font(FL_HELVETICA_ITALIC, "IHelvetica");
    Fl::set_font(FL_HELVETICA_BOLD_ITALIC, "PHelvetica");
}

namespace {

// Each entry's user data is the word a request carries for it.
Fl_Menu_Item g_ipacp_menu[] = {
    {"None", 0, 0, const_cast<char *>(k_mode_words[0]), 0, FL_NORMAL_LABEL,
     0, 14, FL_BLACK},
    {"DHCP", 0, 0, const_cast<char *>(k_mode_words[1]), 0, FL_NORMAL_LABEL,
     0, 14, FL_BLACK},
    {"BOOTP", 0, 0, const_cast<char *>(k_mode_words[2]), 0, FL_NORMAL_LABEL,
     0, 14, FL_BLACK},
    {},
};

Fl_Button *make_button(int x, int y, int w, int h, const char *label,
                       Fl_Callback *callback)
{
    Fl_Button *button = new Fl_Button(x, y, w, h, label);
    button->box(FL_PLASTIC_UP_BOX);
    button->callback(callback);
    return button;
}

Fl_Input *make_input(int y, const char *label, int type)
{
    Fl_Input *input = new Fl_Input(240, y, 145, 25, label);
    input->box(FL_PLASTIC_DOWN_BOX);
    input->type(type);
    return input;
}

Fl_Output *make_output(int x, int y, int w, const char *label)
{
    Fl_Output *output = new Fl_Output(x, y, w, 25, label);
    output->box(FL_PLASTIC_DOWN_BOX);
    output->color(static_cast<Fl_Color>(40));
    return output;
}

Fl_Choice *make_choice(int y, const char *label)
{
    Fl_Choice *choice = new Fl_Choice(240, y, 145, 25, label);
    choice->box(FL_PLASTIC_DOWN_BOX);
    choice->down_box(FL_BORDER_BOX);
    return choice;
}

// The form is a column of fields 35 pixels apart: the credentials at the
// top, beside the Help on the factory logins, then the device's label and
// type, then what a setup sends, typed-twice rows with their confirmation
// below them, and the Setup Device button under the last.
const int k_field_pitch = 35;
const int k_credentials_y = 95;
const int k_setup_fields_y = 215;

size_t row_of(const request_param &p)
{
    return static_cast<size_t>(&p - k_request_params);
}

// The field of row p at y; the next free y.
int make_param_field(const request_param &p, int y)
{
    Fl_Widget *&field = param_fields[row_of(p)];
    if (p.check == PARAM_MODE) {
        Fl_Choice *choice = make_choice(y, p.form);
        choice->menu(g_ipacp_menu);
        field = choice;
    } else {
        field = make_input(y, p.form,
                           p.secret ? FL_SECRET_INPUT : FL_NORMAL_INPUT);
    }
    y += k_field_pitch;
    if (p.confirm) {
        Fl_Input *confirm = make_input(y, nullptr, FL_SECRET_INPUT);
        confirm->copy_label((std::string(p.form) + " (confirm)").c_str());
        param_confirm_fields[row_of(p)] = confirm;
        y += k_field_pitch;
    }
    return y;
}

}  // namespace

Fl_Input *form_input(const request_param &p)
{
    return dynamic_cast<Fl_Input *>(param_fields[row_of(p)]);
}

Fl_Choice *form_choice(const request_param &p)
{
    return dynamic_cast<Fl_Choice *>(param_fields[row_of(p)]);
}

Fl_Input *form_confirm(const request_param &p)
{
    return param_confirm_fields[row_of(p)];
}

Fl_Double_Window *make_main_window()
{
    // The Setup Device button's place decides the window's height.
    int setup_y = k_setup_fields_y;
    for (const request_param &p : k_request_params)
        if (p.setup)
            setup_y += k_field_pitch * (p.confirm ? 2 : 1);
    const int status_y = setup_y + 45;
    Fl_Double_Window *window = new Fl_Double_Window(480, status_y + 26,
                                                    "Device Setup 1.2.3");

    Fl_Group *top = new Fl_Group(15, 15, 460, 60);
    mac_choice = make_choice(15, "MAC address");
    make_button(395, 15, 80, 25, "Refresh", refresh_cb);
    make_button(240, 50, 145, 25, "Query Device", query_cb);
    make_button(395, 50, 80, 25, "Help", show_help_cb);
    top->end();

    Fl_Group *form = new Fl_Group(0, k_credentials_y, 480,
                                  status_y + 25 - k_credentials_y);
    int y = k_credentials_y;
    for (const request_param &p : k_request_params)
        if (!p.setup)
            y = make_param_field(p, y);
    type_output = make_output(240, 180, 145, "Device Type");
    y = k_setup_fields_y;
    for (const request_param &p : k_request_params)
        if (p.setup)
            y = make_param_field(p, y);
    login_input = form_input(param_login());
    password_input = form_input(param_password());
    new_password_input = form_input(param_new_password());
    confirm_password_input = form_confirm(param_new_password());
    ipacp_choice = form_choice(param_mode());
    ip_input = form_input(*param_of_key("ip"));
    netmask_input = form_input(*param_of_key("nm"));
    gateway_input = form_input(*param_of_key("gw"));
    make_button(240, setup_y, 145, 25, "Setup Device", setup_cb);
    status_output = make_output(0, status_y, 480, "output:");
    status_output->labeltype(FL_NO_LABEL);
    make_button(395, password_input->y(), 80, 25, "Help",
                show_info_cb);
    // Which device the form's values belong to: in the gap above the
    // device type, beside the fields it speaks for.  Empty until a query
    // fills the form or the user types into it.
    form_device_box = new Fl_Box(240, 155, 235, 25);
    form_device_box->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
    form_device_box->labelsize(12);
    form->end();

    window->resizable(window);
    window->end();
    return window;
}

namespace {

// The read-only text area of both secondary windows.
Fl_Text_Display *make_display(int x, int y, int w, int h)
{
    Fl_Text_Display *display = new Fl_Text_Display(x, y, w, h);
    display->color(FL_BACKGROUND_COLOR);
    display->box(FL_FLAT_BOX);
    display->align(FL_ALIGN_CENTER);
    // The texts' own line breaks were made for a narrower font; breaking
    // at the display's edge keeps every line readable without scrolling
    // sideways.
    display->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
    return display;
}

Fl_Group *make_text_group(int x, int y, int w, int h)
{
    Fl_Group *group = new Fl_Group(x, y, w, h);
    group->labeltype(FL_NO_LABEL);
    group->align(FL_ALIGN_CENTER);
    return group;
}

void make_back_button(int x, int y, Fl_Callback *callback)
{
    Fl_Return_Button *back = new Fl_Return_Button(x, y, 75, 25, "Back");
    back->box(FL_PLASTIC_UP_BOX);
    back->callback(callback);
}

}  // namespace

Fl_Double_Window *make_help_window()
{
    Fl_Double_Window *window = new Fl_Double_Window(459, 338,
                                                    "Device Setup Info");
    Fl_Group *group = make_text_group(20, -5, 440, 370);
    help_display = make_display(20, 20, 430, 280);
    group->end();
    make_back_button(375, 305, hide_help_cb);
    window->end();
    return window;
}

namespace {

// One cell of the factory-login table: a box-less label, centred.
void make_cell(int x, int y, int w, int h, const char *label,
               Fl_Font font)
{
    Fl_Box *cell = new Fl_Box(x, y, w, h, label);
    cell->labelfont(font);
}

// 79 dashes: wider than its cell on purpose, labels are not clipped.
const char k_separator_label[] =
    "-------------------------------------------------------------------"
    "------------";

}  // namespace

Fl_Double_Window *make_info_window()
{
    Fl_Double_Window *window = new Fl_Double_Window(459, 309);

    Fl_Group *table = new Fl_Group(15, 105, 425, 170);
    table->box(FL_FLAT_BOX);
    make_cell(15, 105, 110, 25, "Device Name", FL_HELVETICA_BOLD);
    make_cell(160, 105, 110, 25, "Address Range", FL_HELVETICA_BOLD);
    make_cell(295, 105, 130, 25, "Default Password", FL_HELVETICA_BOLD);
    make_cell(160, 120, 130, 20, k_separator_label, FL_HELVETICA);
    const int rows = static_cast<int>(device_family_count);
    for (int i = 0; i < rows; i++)
        make_cell(15, 140 + 20 * i, 110, 20, device_families[i].name,
                  FL_HELVETICA);
    for (int i = 0; i < rows; i++)
        make_cell(155, 140 + 20 * i, 120, 20, device_families[i].range,
                  FL_HELVETICA);
    for (int i = 0; i < rows; i++)
        make_cell(340, 140 + 20 * i, 50, 20, device_families[i].password,
                  FL_HELVETICA);
    table->end();

    Fl_Group *text = make_text_group(15, 10, 455, 130);
    info_display = make_display(25, 20, 420, 85);
    text->end();

    make_back_button(370, 275, hide_info_cb);
    window->end();
    return window;
}

std::string form_device_text(bool typed, const std::string &device)
{
    return std::string(typed ? "Form: typed for " : "Form: read from ") + device;
}

std::string scan_status_hint_text(unsigned long long dropped)
{
    if (dropped == 0)
        return " Status: Ready - the host may drop answers"
               " (device-setup --diagnose)";
    char text[96];
    snprintf(text, sizeof text,
             " Status: Ready - host dropped %llu answer%s"
             " (device-setup --diagnose)",
             dropped, dropped == 1 ? "" : "s");
    return text;
}
