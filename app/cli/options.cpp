// options.cpp - the option table and the passwords taken out of argv
// (options.h).
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cli/options.h"

namespace cli {

const struct option k_long_options[] = {
    {"mac", required_argument, nullptr, 0},
    {"device", required_argument, nullptr, 0},
    {"login", required_argument, nullptr, 0},
    {"pw", required_argument, nullptr, 0},
    {"pw-new", required_argument, nullptr, 0},
    {"ipacp", required_argument, nullptr, 0},
    {"ip", required_argument, nullptr, 0},
    {"netmask", required_argument, nullptr, 0},
    {"gateway", required_argument, nullptr, 0},
    {"interface", required_argument, nullptr, 0},
    {"pw-file", required_argument, nullptr, 0},
    {"pw-new-file", required_argument, nullptr, 0},
    {"timeout", required_argument, nullptr, 0},
    {"scan", no_argument, nullptr, OPT_SCAN},
    {"json", no_argument, nullptr, OPT_JSON},
    {"verify", no_argument, nullptr, OPT_VERIFY},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"batch", required_argument, nullptr, 0},
    {"parallel", required_argument, nullptr, 0},
    {"retries", required_argument, nullptr, 0},
    {"dry-run", no_argument, nullptr, OPT_DRY_RUN},
    {"diagnose", no_argument, nullptr, OPT_DIAGNOSE},
    {"no-address-check", no_argument, nullptr, OPT_NO_ADDRESS_CHECK},
    {"d", required_argument, nullptr, 0},
    {"claim-wait", required_argument, nullptr, 0},
    {"port-wait", required_argument, nullptr, 0},
    {"broadcast", no_argument, nullptr, OPT_BROADCAST},
    {nullptr, 0, nullptr, 0},
};

// Per option, in the order above: its parameter key, whether it makes the
// request a setup, and whether its value is a secret to wipe from argv.
const option_param k_option_params[] = {
    {nullptr, 0, 0},           // --mac
    {nullptr, 0, 0},           // --device
    {"su", 0, 0},           // --login
    {"supw", 0, 1},         // --pw
    {"supwnew", 1, 1},      // --pw-new
    {"ipacp", 1, 0},        // --ipacp
    {"ip", 1, 0},           // --ip
    {"nm", 1, 0},           // --netmask
    {"gw", 1, 0},           // --gateway
};

static_assert(sizeof k_option_params / sizeof k_option_params[0] == OPT_FIRST_NEW,
              "one parameter row per device option");
static_assert(sizeof k_long_options / sizeof k_long_options[0] ==
                  OPT_PORT_WAIT + 3,
              "the row indexes above match the table");

// A whole number from min to max, or -1.
long number_option(const char *text, long min, long max)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || end == text || *end || value < min || value > max)
        return -1;
    return value;
}

namespace {

// A password taken out of argv: where its text began, and a copy.
struct SavedSecret {
    const char *where;
    std::string copy;
};
std::vector<SavedSecret> g_secrets;

// Overwrites the characters of an argument in place so that it no longer
// shows in the process list (/proc/PID/cmdline).
void wipe_argument(char *text)
{
    size_t length = strlen(text);
    memset(text, 'x', length);
    // Keep the compiler from dropping a store to memory it thinks dead.
    __asm__ __volatile__("" : : "r"(text) : "memory");
}

// The option that getopt_long takes "--name" (the text up to an '=' or
// the end) for: the exact name, else the first whose name begins with it
// (the nine device options are alike, so getopt_long calls no prefix of
// theirs ambiguous; a prefix it does call ambiguous ends the program
// before anything is sent).  -1 when none.
int option_named(const char *name, size_t length)
{
    int first_prefix = -1;
    for (int i = 0; k_long_options[i].name; i++) {
        if (strncmp(k_long_options[i].name, name, length) != 0)
            continue;
        if (strlen(k_long_options[i].name) == length)
            return i;
        if (first_prefix < 0)
            first_prefix = i;
    }
    return first_prefix;
}

} // namespace

// Copies the values of --pw and --pw-new and wipes them from argv, before
// the program does anything else: every moment they stay there, any user
// can read them in the process list.  Walks argv as getopt_long will: an
// option's value is the text after its '=' or the next word.
void hide_secrets(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        if (strcmp(arg, "--") == 0)
            return;
        if (strncmp(arg, "--", 2) != 0)
            continue;
        char *name = arg + 2;
        char *equals = strchr(name, '=');
        size_t length = equals ? size_t(equals - name) : strlen(name);
        int index = option_named(name, length);
        if (index < 0)
            continue;
        // The options for scripts without a value take no word.
        if (k_long_options[index].has_arg == no_argument)
            continue;
        char *value = equals ? equals + 1 : i + 1 < argc ? argv[i + 1] : nullptr;
        if (!equals)
            i++;    // the next word is this option's value
        if (value && index < OPT_FIRST_NEW && k_option_params[index].secret) {
            g_secrets.push_back({value, value});
            wipe_argument(value);
        }
    }
}

// The saved text of a secret option whose (wiped) value getopt_long gave
// as text.
const char *secret_value(const char *text)
{
    for (const SavedSecret &secret : g_secrets)
        if (secret.where == text)
            return secret.copy.c_str();
    return text;
}

void forget_secrets(void)
{
    for (SavedSecret &secret : g_secrets) {
        volatile char *bytes = &secret.copy[0];
        for (size_t i = 0; i < secret.copy.size(); i++)
            bytes[i] = 0;
    }
    g_secrets.clear();
}

const char *const k_help_text =
    "Usage: device-setup [OPTION]...\n"
    "Without options: the window.  With options: one query or setup, or a scan.\n"
    "\n"
    "  --mac MAC            the network device with this MAC address\n"
    "  --device PATH        the USB device behind this SCSI generic node\n"
    "  --login NAME         super user login\n"
    "  --pw PASSWORD        super user password (visible to other users: see --pw-file)\n"
    "  --pw-new PASSWORD    new super user password (makes it a setup)\n"
    "  --ipacp MODE         IP auto configuration: none, dhcp or bootp (setup)\n"
    "  --ip ADDRESS         IP address (setup)\n"
    "  --netmask MASK       subnet mask (setup)\n"
    "  --gateway ADDRESS    default gateway (setup)\n"
    "  --interface NAME     scan and send only on this interface; repeatable\n"
    "  --scan               list the devices (network and USB), no credentials\n"
    "  --json               results as JSON Lines on standard output\n"
    "  --diagnose           why devices may stay unseen: cards, filters, port, one scan\n"
    "  --pw-file FILE       the password from the first line of FILE (- : standard input)\n"
    "  --pw-new-file FILE   the new password likewise (makes it a setup)\n"
    "  --verify             after a setup, query again and compare\n"
    "  --timeout SECONDS    wait for an answer this long (default 20)\n"
    "  --claim-wait SECONDS several cards: hear other claims this long first (3)\n"
    "  --port-wait SECONDS  UDP port 25832 taken: wait this long for it first\n"
    "  --batch FILE         many devices from a CSV or JSON Lines file\n"
    "  --parallel N         batch: requests in flight at once\n"
    "  --retries N          batch: how often a silent device is asked again\n"
    "  --dry-run            batch: query only and show what would change\n"
    "  --no-address-check   set a static IP address even if a station holds it\n"
    "  --broadcast          send the password by broadcast, never to the device alone\n"
    "  --help               this text\n"
    "  --version            the program's name and version\n"
    "\n"
    "Exit status (with any option from --interface on): 0 success, 1 internal\n"
    "error, 2 usage, 3 no answer, 4 authentication failed, 5 permission denied,\n"
    "6 parameter error, 7 other device error, 8 not a setup device, 9 --verify\n"
    "mismatch, 10 a batch row failed, 11 a --dry-run row would change,\n"
    "12 the IP address is in use, 13 no answer to the password sent to the\n"
    "device alone (see --broadcast), 130/143/141 a batch interrupted.\n"
    "See device-setup(1).\n";

const char *const k_version_text = "Device Setup 1.2.3\n";

// Looks through the whole command line, silently, for the options for
// scripts, so that even an error before them is reported their way.
void find_script_options(int argc, char **argv, script_options &found)
{
    std::vector<char *> copy(argv, argv + argc);
    copy.push_back(nullptr);
    int saved_opterr = opterr;
    opterr = 0;
    optind = 0;
    for (;;) {
        int index = -1;
        int result = getopt_long(argc, copy.data(), "", k_long_options, &index);
        if (result == -1)
            break;
        if (result == '?' || result == ':')
            continue;
        if (result != 0 || index >= OPT_FIRST_NEW) {
            if (index != OPT_DEVICE_SHORT)
                found.used = true;
        }
        if (result == OPT_JSON)
            found.json = true;
        else if (result == OPT_HELP)
            found.help = true;
        else if (result == OPT_VERSION)
            found.version = true;
        else if (result == OPT_DIAGNOSE)
            found.diagnose = true;
        else if (result == 0 && index == OPT_PORT_WAIT)
            found.port_wait = optarg;
    }
    opterr = saved_opterr;
    optind = 0;     // the real pass starts afresh
}

// --timeout's value in microseconds: a positive number of seconds
// (fractions allowed) up to 2147; -1 for anything else.
int32_t parse_timeout(const char *text)
{
    char *end = nullptr;
    errno = 0;
    double seconds = strtod(text, &end);
    if (errno || end == text || *end || !(seconds > 0) || seconds > 2147)
        return -1;
    int32_t us = static_cast<int32_t>(seconds * 1000000);
    return us > 0 ? us : 1;
}

// The text of a bad option value: Invalid value "0" for --parallel.
std::string invalid_value(const char *value, const char *option)
{
    return std::string("Invalid value \"") + value + "\" for --" + option + ".";
}

} // namespace cli
