// gui_windows.cpp - the three windows of the graphical mode: the main
// window with the device choice and the form, the help window and the
// window with the devices' factory logins.
//
// The builders only create widgets; run_graphical_mode attaches the text
// buffers and the main window's close callback.  Widgets are created in
// keyboard focus order.
#include <stdio.h>
#include <string.h>

#include <fontconfig/fontconfig.h>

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
#include <FL/fl_ask.H>

#include "core/families.h"
#include "core/i18n.h"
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
    N_("This setup tool is used to initially configure your\n"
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

const char info_text[] =
    N_("If the device is used for the first time or in case the\n"
    "super user account has not been changed the super user\n"
    "login is always \"super\" and the super user password\n"
    "depends on the device type and is shown in the table below.\n");

namespace {

// The fontconfig language tag of the catalog in use, for the languages
// whose script Liberation Sans lacks; nullptr for the others.
const char *cjk_language_tag()
{
    const char *language = qd_intl_program_language();
    if (strncmp(language, "ja", 2) == 0)
        return "ja";
    if (strncmp(language, "zh", 2) == 0)
        return strstr(language, "TW") || strstr(language, "HK") ? "zh-tw" : "zh-cn";
    return nullptr;
}

// The family fontconfig offers for the font name in the language tag, or
// "" when no installed face covers that language (for sans-serif in
// Japanese, say: the window then keeps Helvetica and the texts show as
// boxes; the package recommends fonts-noto-cjk for that reason), or when
// the face fontconfig picks also covers the language refused.
std::string family_for_language(const char *font, const char *tag,
                                const char *refused = nullptr)
{
    std::string family;
    if (!FcInit())
        return family;
    FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>(font));
    if (!pattern)
        return family;
    FcLangSet *wanted = FcLangSetCreate();
    FcLangSetAdd(wanted, reinterpret_cast<const FcChar8 *>(tag));
    FcPatternAddLangSet(pattern, FC_LANG, wanted);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern *match = FcFontMatch(nullptr, pattern, &result);
    FcLangSet *has = nullptr;
    FcChar8 *name = nullptr;
    if (match && FcPatternGetLangSet(match, FC_LANG, 0, &has) == FcResultMatch &&
        FcLangSetHasLang(has, reinterpret_cast<const FcChar8 *>(tag)) != FcLangDifferentLang &&
        (!refused ||
         FcLangSetHasLang(has, reinterpret_cast<const FcChar8 *>(refused)) == FcLangDifferentLang) &&
        FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch)
        family = reinterpret_cast<const char *>(name);
    if (match)
        FcPatternDestroy(match);
    FcLangSetDestroy(wanted);
    FcPatternDestroy(pattern);
    return family;
}

// The faces for the texts of a language Helvetica cannot draw: the free
// font slots the toolkit leaves to programs.  They stay Helvetica for
// every other language.
const Fl_Font k_language_font = FL_FREE_FONT;
const Fl_Font k_language_bold = FL_FREE_FONT + 1;
bool g_language_face;

// True when text holds a character of the scripts past Latin, Greek and
// Cyrillic that Helvetica has no glyph for: from U+2E80 on (CJK radicals,
// kana, ideographs, full-width forms).
bool needs_language_font(const char *text)
{
    if (!g_language_face || !text)
        return false;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++) {
        // A three- or four-byte UTF-8 sequence from U+2E80 (E2 BA 80) on.
        if (*c >= 0xE3 || (*c == 0xE2 && c[1] >= 0xBA))
            return true;
    }
    return false;
}

// The message boxes of fl_alert, fl_message and fl_choice: the toolkit
// builds them once, and their buttons draw in the default face; the icon
// box is reachable, and its window holds the rest.
void use_language_font_in_dialogs()
{
    fl_message_font(k_language_font, FL_NORMAL_SIZE);
    Fl_Group *form = fl_message_icon()->parent();
    for (int i = 0; form && i < form->children(); i++)
        if (dynamic_cast<Fl_Button *>(form->child(i)))
            form->child(i)->labelfont(k_language_font);
}

}  // namespace

void use_language_font(Fl_Widget *widget)
{
    if (!g_language_face)
        return;
    if (needs_language_font(widget->label()))
        widget->labelfont(widget->labelfont() == FL_HELVETICA_BOLD ? k_language_bold
                                                                   : k_language_font);
    if (Fl_Menu_ *menu = dynamic_cast<Fl_Menu_ *>(widget)) {
        for (int i = 0; i < menu->size(); i++) {
            const Fl_Menu_Item *item = &menu->menu()[i];
            if (needs_language_font(item->label()))
                const_cast<Fl_Menu_Item *>(item)->labelfont(k_language_font);
        }
    }
    if (Fl_Text_Display *display = dynamic_cast<Fl_Text_Display *>(widget)) {
        display->textfont(k_language_font);
        return;   // its scrollbars have no labels
    }
    if (Fl_Group *group = widget->as_group())
        for (int i = 0; i < group->children(); i++)
            use_language_font(group->child(i));
}

void setup_toolkit_texts()
{
    // fl_alert and fl_message close with the toolkit's own button; the
    // questions the program asks name their buttons themselves.
    fl_close = _("Close");
    fl_ok = _("OK");
    fl_cancel = _("Cancel");
    fl_yes = _("Yes");
    fl_no = _("No");
}

void setup_window_fonts()
{
    // The windows were laid out for Helvetica.  The toolkit's own choice,
    // fontconfig's "sans", is DejaVu Sans on a Debian desktop: a tenth
    // wider, enough to push "New super user password (confirm)" off the
    // window and to cut a MAC address in its choice.  Asked for Helvetica
    // by name, fontconfig answers with a face of the same metrics
    // (Liberation Sans, from fonts-liberation, which the package depends
    // on).  The first character is the toolkit's style code.
    //
    //
    // In Japanese or Chinese the name fontconfig gives Helvetica is asked
    // for in English: with the user's language in the pattern (fontconfig
    // takes it from the locale) it would answer with a face of that
    // script, whose Latin letters are wider.  That alone is not enough:
    // Helvetica's stand-ins are weak aliases, and a Chinese locale's rules
    // put a Chinese face before them all the same; then the stand-in is
    // asked for by its own name.
    static std::string latin[4];
    const char *tag = cjk_language_tag();
    std::string helvetica = "Helvetica";
    if (tag) {
        helvetica = family_for_language("Helvetica", "en", tag);
        if (helvetica.empty())
            helvetica = family_for_language("Liberation Sans", "en", tag);
        if (helvetica.empty())
            helvetica = "Helvetica";
    }
    const char styles[] = " BIP";
    const Fl_Font slots[] = {FL_HELVETICA, FL_HELVETICA_BOLD, FL_HELVETICA_ITALIC,
                             FL_HELVETICA_BOLD_ITALIC};
    for (int i = 0; i < 4; i++) {
        latin[i] = styles[i] + helvetica;
        Fl::set_font(slots[i], latin[i].c_str());
    }

    // Japanese and Chinese need a face with their glyphs.  The toolkit
    // draws each text with one face (Xft, no fallback per glyph), and the
    // Latin letters of such a face are wider than Helvetica's: so only
    // the texts in that script take it (use_language_font), while MAC
    // addresses, numbers and names stay in the face they were measured
    // in.  fontconfig names the face for the language: Noto Sans CJK JP
    // or SC from fonts-noto-cjk, which the package recommends.
    static std::string faces[2];
    std::string family = tag ? family_for_language("sans-serif", tag) : "";
    g_language_face = !family.empty();
    if (family.empty())
        family = "Helvetica";
    faces[0] = " " + family;
    faces[1] = "B" + family;
    Fl::set_font(k_language_font, faces[0].c_str());
    Fl::set_font(k_language_bold, faces[1].c_str());
    if (g_language_face)
        use_language_font_in_dialogs();
}

namespace {

// Each entry's user data is the word a request carries for it.
Fl_Menu_Item g_ipacp_menu[] = {
    {N_("None"), 0, 0, const_cast<char *>(k_mode_words[0]), 0, FL_NORMAL_LABEL,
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
        Fl_Choice *choice = make_choice(y, _(p.form));
        // The words DHCP and BOOTP are the same in every language.
        g_ipacp_menu[0].label(_(g_ipacp_menu[0].label()));
        choice->menu(g_ipacp_menu);
        field = choice;
    } else {
        field = make_input(y, _(p.form),
                           p.secret ? FL_SECRET_INPUT : FL_NORMAL_INPUT);
    }
    y += k_field_pitch;
    if (p.confirm) {
        Fl_Input *confirm = make_input(y, nullptr, FL_SECRET_INPUT);
        // TRANSLATORS: the label of the field a new password is typed again
        // in; %s is that password's own label.
        confirm->copy_label(format_text(_("%s (confirm)"), _(p.form)).c_str());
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
    mac_choice = make_choice(15, _("MAC address"));
    make_button(395, 15, 80, 25, _("Refresh"), refresh_cb);
    make_button(240, 50, 145, 25, _("Query Device"), query_cb);
    make_button(395, 50, 80, 25, _("Help"), show_help_cb);
    top->end();

    Fl_Group *form = new Fl_Group(0, k_credentials_y, 480,
                                  status_y + 25 - k_credentials_y);
    int y = k_credentials_y;
    for (const request_param &p : k_request_params)
        if (!p.setup)
            y = make_param_field(p, y);
    type_output = make_output(240, 180, 145, _("Device Type"));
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
    make_button(240, setup_y, 145, 25, _("Setup Device"), setup_cb);
    status_output = make_output(0, status_y, 480, "output:");
    status_output->labeltype(FL_NO_LABEL);
    make_button(395, password_input->y(), 80, 25, _("Help"),
                show_info_cb);
    // Which device the form's values belong to: in the gap above the
    // device type, beside the fields it speaks for.  Empty until a query
    // fills the form or the user types into it.
    form_device_box = new Fl_Box(240, 155, 235, 25);
    form_device_box->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
    form_device_box->labelsize(12);
    form->end();

    if (g_language_face)
        status_output->textfont(k_language_font);
    window->resizable(window);
    window->end();
    use_language_font(window);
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
    Fl_Return_Button *back = new Fl_Return_Button(x, y, 75, 25, _("Back"));
    back->box(FL_PLASTIC_UP_BOX);
    back->callback(callback);
}

}  // namespace

Fl_Double_Window *make_help_window()
{
    Fl_Double_Window *window = new Fl_Double_Window(459, 338,
                                                    _("Device Setup Info"));
    Fl_Group *group = make_text_group(20, -5, 440, 370);
    help_display = make_display(20, 20, 430, 280);
    group->end();
    make_back_button(375, 305, hide_help_cb);
    window->end();
    use_language_font(window);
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
    make_cell(15, 105, 110, 25, _("Device Name"), FL_HELVETICA_BOLD);
    make_cell(160, 105, 110, 25, _("Address Range"), FL_HELVETICA_BOLD);
    make_cell(295, 105, 130, 25, _("Default Password"), FL_HELVETICA_BOLD);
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
    use_language_font(window);
    return window;
}

std::string form_device_text(bool typed, const std::string &device)
{
    return format_text(typed ? _("Form: typed for %s") : _("Form: read from %s"),
                       device.c_str());
}

std::string scan_status_hint_text(unsigned long long dropped)
{
    if (dropped == 0)
        return _(" Status: Ready - the host may drop answers"
                 " (device-setup --diagnose)");
    return format_text(P_(" Status: Ready - host dropped %llu answer"
                          " (device-setup --diagnose)",
                          " Status: Ready - host dropped %llu answers"
                          " (device-setup --diagnose)",
                          dropped),
                       dropped);
}
