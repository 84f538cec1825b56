// options.h - the command line's options: one row each, with its name,
// what it is, its argument and its line in --help; the one pass over the
// command line that reads them; and the passwords taken out of argv.
//
// Adding an option for scripts is adding its row to the table in
// options.cpp and its field to script_options below (a request
// parameter's row comes from core/params.h instead), and its lines in the
// manual page, the bash completion and docs/scripting.md; a test checks
// that the manual page and the completion name every option of --help.
#ifndef QD_CLI_OPTIONS_H
#define QD_CLI_OPTIONS_H

#include <getopt.h>
#include <stdint.h>

#include <string>
#include <vector>

struct request_param;

namespace cli {

// What an option is: one of the nine device options, a target (mac,
// device) or a request parameter (param, the row names which); or an
// option for scripts, which leaves what it says in script_options (the
// row names where).
enum class opt { mac, device, param, script };

struct script_options;

struct option_row {
    const char *name;
    opt id;
    const char *arg;        // the argument's name in --help; nullptr: none
    const char *help;       // the line in --help; nullptr: not listed
    const request_param *param = nullptr;   // opt::param: which parameter
    // Where an option for scripts leaves what it says: a flag set, a
    // value kept (the last one wins), or a value added to a list.
    bool script_options::*flag = nullptr;
    const char *script_options::*value = nullptr;
    std::vector<const char *> script_options::*list = nullptr;
};

// Every option, in the order of --help, which is also the order in which
// getopt_long looks at them: the nine device options first, all with an
// argument and all returning 0, so that getopt_long never calls an
// abbreviation of them ambiguous ("--i" is --ipacp and "--p" is --pw, the
// first candidate).  The options for scripts with an argument also return
// 0, so an abbreviation that names one of the nine still does; those
// without one return their own value.  Last "d", which means --device:
// "--d" would be ambiguous between --device, --diagnose and --dry-run.
const std::vector<option_row> &option_rows(void);

// What the options for scripts asked for.
struct script_options {
    bool used = false;          // any of them: statuses and the new
                                // behaviour apply
    bool scan = false;
    bool json = false;
    bool verify = false;
    bool help = false;
    bool version = false;
    bool describe = false;      // the parameter rows and the statuses
    bool dry_run = false;
    bool diagnose = false;
    bool verbose = false;       // --diagnose: every device under its cause
    bool no_address_check = false;  // a static address in use is set anyway
    bool broadcast = false;     // credentials by broadcast, never unicast
    bool watch = false;         // --scan goes on: devices come and go
    bool with_settings = false; // --scan reads each device's settings
    bool factory_pw = false;    // each device's factory credentials
    std::vector<const char *> interfaces;
    const char *pw_file = nullptr;
    const char *pw_new_file = nullptr;
    const char *timeout = nullptr;
    const char *claim_wait = nullptr;
    const char *port_wait = nullptr;    // read before start-up
    const char *batch = nullptr;
    const char *parallel = nullptr;
    const char *retries = nullptr;
    const char *watch_interval = nullptr;
    const char *format = nullptr;       // text, csv, json
    const char *assign_range = nullptr;
    const char *only_type = nullptr;
    const char *only_address = nullptr;
    const char *write_plan = nullptr;
};

// A device option's value, in command-line order.
struct device_option {
    const option_row *row;      // opt::mac, opt::device or opt::param
    const char *value;          // a secret's saved text (secret_value)
};

// The command line, read in one pass.
struct command_line {
    bool any = false;           // getopt_long reported an option
    script_options opts;        // from the whole command line, so that
                                // even an error before them is reported
                                // their way
    // The device options before the first option getopt_long refused.
    std::vector<device_option> device;
    bool refused = false;       // getopt_long refused one: after device
    const char *refused_word = nullptr;     // the word it was in
    std::vector<char *> words;  // argv as it was, for say_refused
};

// Reads argv in one pass of getopt_long, silently; say_refused then
// writes getopt_long's own diagnostic of the option it refused, when the
// options before it have been taken without an error of their own.
void read_command_line(int argc, char **argv, command_line *line);
void say_refused(const command_line &line);

// --help and --version.
std::string help_text(void);
// --describe without --json: the rows of the options' values (their
// column, key, check, whether secret, whether a setup) and the exit
// statuses.  With --json: describe_json (script/script.h).
std::string describe_text(void);
extern const char *const k_version_text;

// A whole number from min to max, or -1.
long number_option(const char *text, long min, long max);

// Copies the values of --pw and --pw-new and wipes them from argv, before
// the program does anything else: every moment they stay there, any user
// can read them in the process list.  Walks argv as getopt_long will: an
// option's value is the text after its '=' or the next word.
void hide_secrets(int argc, char **argv);

// The saved text of a secret option whose (wiped) value getopt_long gave
// as text.
const char *secret_value(const char *text);

// Wipes the saved copies of the secrets.
void forget_secrets(void);

// The most seconds a wait may be: its microseconds fit an int32_t.
constexpr int k_seconds_max = 2147;

// A wait's value in microseconds: decimal digits with at most six after a
// dot ("20", "0.5", ".25", "3."), 0 to k_seconds_max seconds; -1 for
// anything else (blanks, a sign, "0x10", "1e3", "1,5", "inf", finer than a
// microsecond).
int32_t parse_seconds(const char *text);
// The same above 0 (--timeout, --port-wait).
int32_t parse_timeout(const char *text);

// The text of a bad option value: Invalid value "0" for --parallel.  For
// a decimal comma: Invalid value "1,5" for --timeout (write a dot: 1.5).
// people: in the user's language (standard error), else in English (JSON).
std::string invalid_value(const char *value, const char *option, bool people = false);

} // namespace cli

#endif // QD_CLI_OPTIONS_H
