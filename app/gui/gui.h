// gui.h - the window module's own declarations (device-setup-gui.so).
//
// The windows are built in gui_windows.cpp; gui.cpp runs the graphical
// mode, holds the callbacks (one line each) and the actions they call, the
// publishing half of the discovery and the window presenter that
// perform_request shows its outcome through.  Nothing here is exported:
// the module is built with hidden visibility and offers the executable
// only run_graphical_mode.
#ifndef QD_SETUP_GUI_H
#define QD_SETUP_GUI_H

#include <string>

#include "core/params.h"

class Fl_Widget;
class Fl_Box;
class Fl_Double_Window;
class Fl_Choice;
class Fl_Menu_;
class Fl_Input;
class Fl_Output;
class Fl_Text_Display;
class Fl_Text_Buffer;
struct SetupTarget;
struct qd_vector;

// The windows; built once by run_graphical_mode.
extern Fl_Double_Window *main_window;
extern Fl_Double_Window *help_window;
extern Fl_Double_Window *info_window;

// Widgets of the main window that the actions read and write.
extern Fl_Choice *mac_choice;
extern Fl_Output *type_output;
extern Fl_Output *status_output;
// The form's field of each request parameter, by the row's place in
// k_request_params: an Fl_Input labelled with the row's form text, masked
// for a secret, or for the mode an Fl_Choice.  A row typed twice has a
// second input, its confirmation (else nullptr).
extern Fl_Widget *param_fields[k_param_count];
extern Fl_Input *param_confirm_fields[k_param_count];
// The fields of p, a row of k_request_params: form_input is nullptr for
// the mode's choice, form_choice for every other row.
Fl_Input *form_input(const request_param &p);
Fl_Choice *form_choice(const request_param &p);
Fl_Input *form_confirm(const request_param &p);
// The same fields under the names the window's description gives them,
// set where the fields are made.
extern Fl_Input *login_input;
extern Fl_Input *password_input;
extern Fl_Input *new_password_input;
extern Fl_Input *confirm_password_input;
extern Fl_Choice *ipacp_choice;
extern Fl_Input *ip_input;
extern Fl_Input *netmask_input;
extern Fl_Input *gateway_input;
// Names the device the form's values were read from or typed for.
extern Fl_Box *form_device_box;

// The two text displays and the static buffers behind them.
extern Fl_Text_Display *help_display;
extern Fl_Text_Display *info_display;
extern Fl_Text_Buffer help_buffer;
extern Fl_Text_Buffer info_buffer;
extern const char help_text[];
extern const char info_text[];

// The status line after a scan whose answers the host dropped: their
// number, or (0) for a scan that found nothing without the wire receive
// path, that the host may drop them; both name device-setup --diagnose.
std::string scan_status_hint_text(unsigned long long dropped);

// The text of form_device_box: "Form: read from DEVICE" after an answer
// filled the form, "Form: typed for DEVICE" once the user changed a value
// while DEVICE was selected.
std::string form_device_text(bool typed, const std::string &device);

// Points the toolkit's Helvetica faces, which every widget uses, at the
// fonts the windows were laid out for, and, for a language whose script
// Helvetica lacks (Japanese, Chinese), finds a face that has it; before
// the first window is shown.
void setup_window_fonts();

// The words the toolkit's dialogs put on their buttons (fl_close, ...)
// in the user's language.
void setup_toolkit_texts();

// Gives each label under widget (itself included) whose text needs it
// the language's face (bold stays bold); a label in Latin script keeps
// Helvetica.  A window built later (or a label set later) calls it too.
void use_language_font(Fl_Widget *widget);

// Window builders: each returns its new, not yet shown window and sets the
// widget globals it creates.
Fl_Double_Window *make_main_window();
Fl_Double_Window *make_help_window();
Fl_Double_Window *make_info_window();

// Callbacks (FLTK's callback type); only close_cb reads its user data,
// the main window.
void refresh_cb(Fl_Widget *, void *);
void query_cb(Fl_Widget *, void *);
void setup_cb(Fl_Widget *, void *);
void show_help_cb(Fl_Widget *, void *);
void show_info_cb(Fl_Widget *, void *);
void hide_help_cb(Fl_Widget *, void *);
void hide_info_cb(Fl_Widget *, void *);
void close_cb(Fl_Widget *, void *);
// Set by run_graphical_mode on the fields a setup sends (not the login and
// password): a change by the user makes the form's values typed for the
// device selected.
void form_changed_cb(Fl_Widget *, void *);

// Runs one discovery (collect_targets), replaces target_list with its
// result and the entries of mac_choice with the targets' labels, and
// selects the first entry.
void scan_devices();

// The list of the last scan (NULL before the first), and the first target
// whose menu_index is index, or NULL.
extern struct qd_vector *target_list;
SetupTarget *find_target(int index);

// The entry label of target for the device choice: a heap text, caller
// frees; NULL when memory runs out.
char *target_label(const SetupTarget *target);

// Replaces the entries of menu with the labels of targets (a qd_vector of
// SetupTarget pointers, or nullptr for none) in list order and sets each
// target's menu_index to its entry: targets with the same label share the
// entry of the first, a target without a label gets -1.  The entries stay
// valid until the next call; there is one device choice, and only it is
// filled this way.
void fill_device_menu(Fl_Menu_ *menu, struct qd_vector *targets);

// The actions behind the buttons.
void refresh_devices();
void query_selected_device();
void setup_selected_device();
void close_main_window(Fl_Double_Window *window);

#endif // QD_SETUP_GUI_H
