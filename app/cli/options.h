// options.h - the command line's options: the table getopt_long reads,
// what each device option puts into the request, what the options for
// scripts asked for, and the passwords taken out of argv.
#ifndef QD_CLI_OPTIONS_H
#define QD_CLI_OPTIONS_H

#include <getopt.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace cli {

// The nine device options all take an argument and all return 0, so
// getopt_long never calls an abbreviation of them ambiguous: "--i" is
// --ipacp and "--p" is --pw, the first of the candidates in this order.
// The options for scripts come after them: those with an argument also
// return 0, so every abbreviation that names one of the nine still does;
// those without one return their own OPT_ value.  "--d" would be
// ambiguous between --device and --dry-run, so it has a row of its own
// that means --device.
enum {
    OPT_SCAN = 'S', OPT_JSON = 'J', OPT_VERIFY = 'V', OPT_DRY_RUN = 'D',
    OPT_HELP = 'H', OPT_VERSION = 'W', OPT_DIAGNOSE = 'G',
    OPT_NO_ADDRESS_CHECK = 'A', OPT_BROADCAST = 'B'
};
extern const struct option k_long_options[];

// Indexes of the rows of k_long_options that return 0.
enum {
    OPT_MAC = 0, OPT_DEVICE = 1, OPT_FIRST_NEW = 9,
    OPT_INTERFACE = 9, OPT_PW_FILE = 10, OPT_PW_NEW_FILE = 11,
    OPT_TIMEOUT = 12, OPT_BATCH = 18, OPT_PARALLEL = 19, OPT_RETRIES = 20,
    OPT_DEVICE_SHORT = 24, OPT_CLAIM_WAIT = 25, OPT_PORT_WAIT = 26
};

// Per option, in the order above: its parameter key, whether it makes the
// request a setup, and whether its value is a secret to wipe from argv.
struct option_param {
    const char *key;
    int setup;
    int secret;
};
extern const option_param k_option_params[];

// What the options for scripts asked for.
struct script_options {
    bool used = false;          // any of them: statuses and the new
                                // behaviour apply
    bool scan = false;
    bool json = false;
    bool verify = false;
    bool help = false;
    bool version = false;
    bool dry_run = false;
    bool diagnose = false;
    bool no_address_check = false;  // a static address in use is set anyway
    bool broadcast = false;     // credentials by broadcast, never unicast
    std::vector<const char *> interfaces;
    const char *pw_file = nullptr;
    const char *pw_new_file = nullptr;
    const char *timeout = nullptr;
    const char *claim_wait = nullptr;
    const char *port_wait = nullptr;    // read before start-up
    const char *batch = nullptr;
    const char *parallel = nullptr;
    const char *retries = nullptr;
};

// --help and --version.
extern const char *const k_help_text;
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

// Looks through the whole command line, silently, for the options for
// scripts, so that even an error before them is reported their way.
void find_script_options(int argc, char **argv, script_options &found);

// --timeout's value in microseconds: a positive number of seconds
// (fractions allowed) up to 2147; -1 for anything else.
int32_t parse_timeout(const char *text);

// The text of a bad option value: Invalid value "0" for --parallel.
std::string invalid_value(const char *value, const char *option);

} // namespace cli

#endif // QD_CLI_OPTIONS_H
