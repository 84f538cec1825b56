// setup.cpp - device-setup's entry: start-up, the command line, and the
// choice between the two front ends.
//
// With no option at all the program runs its window, which lives in the
// module device-setup-gui.so beside the executable and is loaded only
// then: the command line never maps the toolkit or X11.  With any option
// it runs one query or setup of the device named by --mac or --device and
// ends.  With the nine device options alone the exit status is 1 when
// start-up fails or what the program had to say could not be written, 0
// otherwise; the options for scripts (--interface and those after it) add
// a scan, JSON Lines, password files, --verify and exit statuses that
// tell the outcome (docs/scripting.md).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "batch.h"
#include "diagnose.h"
#include "script.h"
#include "setup.h"

int gui_mode = 1;
qd_hash *param_table;

enum {
    PARAM_TABLE_SIZE = 20
};

namespace {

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
    OPT_HELP = 'H', OPT_VERSION = 'W', OPT_DIAGNOSE = 'G'
};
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
    {"d", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

// Indexes of the rows above that return 0.
enum {
    OPT_MAC = 0, OPT_DEVICE = 1, OPT_FIRST_NEW = 9,
    OPT_INTERFACE = 9, OPT_PW_FILE = 10, OPT_PW_NEW_FILE = 11,
    OPT_TIMEOUT = 12, OPT_BATCH = 18, OPT_PARALLEL = 19, OPT_RETRIES = 20,
    OPT_DEVICE_SHORT = 23
};

// Per option, in the order above: its parameter key, whether it makes the
// request a setup, and whether its value is a secret to wipe from argv.
const struct {
    const char *key;
    int setup;
    int secret;
} k_option_params[] = {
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
                  OPT_DEVICE_SHORT + 2,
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

void cleanup(void)
{
    qd_setup_proto_cleanup();
    qd_base_cleanup();
}

}  // namespace

int set_param(const char *key, const char *text)
{
    char *copy = strdup(text);
    if (!copy)
        return -1;
    if (qd_hash_insert(param_table, 1, key, copy, free) != 0) {
        free(copy);
        return -1;
    }
    return 0;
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

// Descriptors 0, 1 and 2 must be taken before the program opens anything:
// otherwise the socket could become "standard output" and the result
// would be written into it.  A missing one reads and writes /dev/null.
void open_standard_descriptors(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // the lowest free number: this one
        int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0)
                close(opened);
            _exit(1);
        }
    }
}

// True when something the program wrote on standard output or error did
// not get there (a full disc, a closed pipe).
bool output_failed(void)
{
    bool failed = fflush(stdout) != 0 || ferror(stdout);
    return failed || fflush(stderr) != 0 || ferror(stderr);
}

} // namespace

namespace {

// The graphical mode: load the window module and run it.  The module sits
// beside the executable in a build folder, and in the package's library
// folder (QD_MODULE_DIR, relative to the executable's directory) once
// installed; when neither has it, the error names the one beside.
// Returns when the module ends the event loop.
void run_window_module(int argc, char **argv)
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0) {
        fprintf(stderr, "Cannot start the graphical mode: readlink(/proc/self/exe): %s\n",
                qd_strerror(errno));
        return;
    }
    self[length] = '\0';
    char *slash = strrchr(self, '/');
    if (slash)
        slash[1] = '\0';
    char *module_path = nullptr;
    if (asprintf(&module_path, "%sdevice-setup-gui.so", self) < 0) {
        fputs("Out of memory.\n", stderr);
        return;
    }
    char *installed_path = nullptr;
    if (access(module_path, F_OK) != 0 &&
        asprintf(&installed_path, "%s" QD_MODULE_DIR "/device-setup-gui.so", self) < 0)
        installed_path = nullptr;
    if (installed_path && access(installed_path, F_OK) == 0) {
        free(module_path);
        module_path = installed_path;
    } else {
        free(installed_path);
    }

    void *module = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
    free(module_path);
    if (!module) {
        fprintf(stderr, "Cannot start the graphical mode: %s\n", dlerror());
        return;
    }
    run_graphical_mode_fn run = reinterpret_cast<run_graphical_mode_fn>(
        dlsym(module, RUN_GRAPHICAL_MODE_SYMBOL));
    if (!run) {
        fprintf(stderr, "Cannot start the graphical mode: %s\n", dlerror());
        return;
    }
    run(argc, argv);
}

// ---- options for scripts ------------------------------------------------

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
    std::vector<const char *> interfaces;
    const char *pw_file = nullptr;
    const char *pw_new_file = nullptr;
    const char *timeout = nullptr;
    const char *batch = nullptr;
    const char *parallel = nullptr;
    const char *retries = nullptr;
};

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
    "  --batch FILE         many devices from a CSV or JSON Lines file\n"
    "  --parallel N         batch: requests in flight at once\n"
    "  --retries N          batch: how often a silent device is asked again\n"
    "  --dry-run            batch: query only and show what would change\n"
    "  --help               this text\n"
    "  --version            the program's name and version\n"
    "\n"
    "Exit status (with any option from --interface on): 0 success, 1 internal\n"
    "error, 2 usage, 3 no answer, 4 authentication failed, 5 permission denied,\n"
    "6 parameter error, 7 other device error, 8 not a setup device, 9 --verify\n"
    "mismatch, 10 a batch row failed, 11 a --dry-run row would change,\n"
    "130/143/141 a batch interrupted.  See device-setup(1).\n";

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

// Reports a usage error for scripts: the text on standard error and, with
// --json, the object on standard output.
int usage_error(const script_options &opts, const std::string &message)
{
    return report_usage_error(opts.json, message);
}

// The interfaces a request to ifindex went out on (0: every one in use).
qd_json listened_names(unsigned ifindex)
{
    qd_json names = qd_json::array();
    if (ifindex != 0) {
        names.push_back(interface_name(ifindex));
        return names;
    }
    qd_netif *cards = nullptr;
    int count = send_interfaces(&cards);
    for (int i = 0; i < count; i++)
        names.push_back(cards[i].name);
    free(cards);
    return names;
}

// Where the tool listened: "on eth0, eth1", for ifindex 0 every
// interface in use.  Names as the system gives them, escaped.
std::string listened_on(unsigned ifindex)
{
    std::string text;
    for (const qd_json &name : listened_names(ifindex)) {
        if (!name.is_string() || name.get<std::string>().empty())
            continue;
        text += text.empty() ? "on " : ", ";
        text += printable_text(name.get<std::string>());
    }
    return text.empty() ? "on the interface the routing table chooses" : text;
}

// What --scan shows of each device, in list order: what its line needs
// of the answer that listed it.  The line itself is made when it is
// written, so that tens of thousands of answers do not each hold an
// object (and its allocations) until the scan ends.
struct scanned {
    const SetupTarget *target;
    std::string type;
    int code;
    bool network;
    qd_setup_arrival from;

    qd_json object() const
    {
        return scan_json_of(target, type.c_str(), code, network ? &from : nullptr);
    }
};

// --scan's note: the device's part of its line.
void note_scanned(void *context, const SetupTarget *target,
                  const SetupMessage *rsp, const qd_setup_arrival *from)
{
    auto *found = static_cast<std::deque<scanned> *>(context);
    try {
        found->push_back({target, device_type_name(rsp, target), rsp->code,
                          from != nullptr, from ? *from : qd_setup_arrival{}});
    } catch (...) {
        // out of memory: the device is missing from the output
    }
}

// One field of a --scan text line: the object's text, or "-".
std::string scan_field(const qd_json &o, const char *key)
{
    auto it = o.find(key);
    if (it == o.end() || !it->is_string())
        return "-";
    return printable_text(it->get<std::string>());
}

// The interfaces of a conflict, for the text line: "a0,b0".
std::string claimed_field(const qd_json &o)
{
    std::string names;
    for (const qd_json &name : o["interfaces"]) {
        if (!names.empty())
            names += ',';
        names += name.is_string() ? printable_text(name.get<std::string>())
                                  : std::string("?");
    }
    return names;
}

// --scan: one line (or object) per device.  A MAC that answered on more
// than one interface is listed once with all of them, and a warning on
// standard error says why no interface is its own.
int run_scan(const script_options &opts)
{
    // A deque: tens of thousands of devices are noted while answers pour
    // in, and none of them moves when it grows.
    std::deque<scanned> found;
    scan_watch before = watch_scan();
    qd_vector *list = collect_targets_all(note_scanned, &found);
    if (!list) {
        fputs("Out of memory.\n", stderr);
        return SETUP_STATUS_INTERNAL;
    }
    bool written = true;
    std::string json_line;
    for (const scanned &s : found) {
        bool conflict = s.target->kind == TARGET_NETWORK && s.target->claims.count > 1;
        if (conflict) {
            char *text = conflict_text(s.target->mac, &s.target->claims,
                                       "Choose its interface with"
                                       " --interface.");
            // The lines before it first, so that a terminal or a file
            // showing both streams keeps their order.
            written = fflush(stdout) == 0 && written;
            if (text)
                fprintf(stderr, "Warning: %s\n",
                        printable_text(std::string(text)).c_str());
            free(text);
        }
        // The list is complete before its first line: one write per
        // buffer, not per device (tens of thousands on a /16).
        if (opts.json) {
            try {
                written = write_scan_line(stdout, s.target, s.type.c_str(), s.code,
                                          s.network ? &s.from : nullptr,
                                          &json_line) &&
                          written;
            } catch (...) {
                // out of memory: the device is missing from the output
            }
            continue;
        }
        qd_json o;
        try {
            o = s.object();
        } catch (...) {
            continue;   // out of memory: the device is missing from the output
        }
        if (conflict)
            mark_conflict(o, s.target);
        std::string line = scan_field(o, "target") + '\t' +
                           (o.contains("conflict") ? claimed_field(o)
                                                   : scan_field(o, "interface")) +
                           '\t' + scan_field(o, "address") + '\t' +
                           scan_field(o, "type");
        if (o.contains("code"))
            line += "\tcode " + std::to_string(o["code"].get<int>());
        line += '\n';
        written = fputs(line.c_str(), stdout) >= 0 && written;
    }
    size_t network = 0;
    for (const scanned &s : found)
        network += s.target->kind == TARGET_NETWORK;
    // The targets are the notes' subjects: released after the last use.
    qd_vector_delete(list);
    written = fflush(stdout) == 0 && written;
    if (unsigned long unlisted = scan_unlisted_count())
        fprintf(stderr,
                "The scan stopped listing at %d devices: %lu more MAC"
                " addresses answered.\n",
                SCAN_MAX_DEVICES, unlisted);
    bool said = false;
    qd_json dropped = report_scan_losses(before, network, &said);
    if (opts.json && !dropped.is_null())
        written = print_json_line(stdout, dropped) && written;
    if (fflush(stdout) != 0 || !written)
        return SETUP_STATUS_INTERNAL;
    if (found.empty()) {
        if (said)
            return SETUP_STATUS_NO_ANSWER;  // the line above says why
        fprintf(stderr,
                "No device answered the scan (%s; the scan ends 3 s after the"
                " last answer).  Check that the devices are on and connected"
                " to these networks.\n",
                listened_on(0).c_str());
        return SETUP_STATUS_NO_ANSWER;
    }
    return SETUP_STATUS_OK;
}

// The query of --verify: by MAC on the interface the setup went out on,
// with the new password when one was set.  Returns the final status and
// shows the outcome.
int verify_setup(const script_options &opts, const SetupTarget *target,
                 const request_outcome &setup)
{
    SetupTarget again = *target;
    if (target->kind == TARGET_NETWORK && setup.ifindex != 0)
        again.ifindex = setup.ifindex;
    const char *login = static_cast<const char *>(qd_hash_get(param_table, "su"));
    const char *pw = static_cast<const char *>(qd_hash_get(param_table, "supw"));
    const char *pw_new =
        static_cast<const char *>(qd_hash_get(param_table, "supwnew"));
    bool new_password = pw_new && *pw_new;
    qd_hash *params = qd_hash_create(PARAM_TABLE_SIZE);
    if (!params) {
        fputs("Out of memory.\n", stderr);
        return SETUP_STATUS_INTERNAL;
    }
    const char *pairs[2][2] = {{"su", login}, {"supw", new_password ? pw_new : pw}};
    for (auto &pair : pairs) {
        if (pair[1])
            qd_hash_insert(params, 1, pair[0], strdup(pair[1]), free);
    }
    request_outcome check;
    run_request(params, &again, QD_SETUP_REQ_QUERY, &check);
    qd_hash_destroy(params);

    std::vector<verify_difference> found;
    int status = check.status;
    if (check.status == SETUP_STATUS_AUTH_FAILED && new_password) {
        found.push_back({"pw-new", "", "", false});
        status = SETUP_STATUS_MISMATCH;
    } else if (check.status == SETUP_STATUS_OK) {
        found = compare_sent(param_table, check.rsp);
        if (!found.empty())
            status = SETUP_STATUS_MISMATCH;
    }

    bool written = true;
    if (opts.json) {
        qd_json o;
        if (status == SETUP_STATUS_OK) {
            o = outcome_json(target, "setup", check);
            o["verified"] = true;
        } else if (status == SETUP_STATUS_MISMATCH) {
            o = outcome_json(target, "setup",
                             check.status == SETUP_STATUS_OK ? check : setup);
            o["ok"] = false;
            o["error"] = "mismatch";
            o["message"] = "The device reports other values than were sent.";
            o["mismatches"] = mismatches_json(found);
        } else {
            o = outcome_json(target, "setup", check);   // the query failed
        }
        written = print_json_line(stdout, o);
    } else if (status == SETUP_STATUS_OK) {
        fputs("Verified: the device reports the values sent.\n", stderr);
    } else if (status == SETUP_STATUS_MISMATCH) {
        for (const verify_difference &d : found) {
            if (d.field == "pw-new")
                fputs("Mismatch: pw-new: the new password does not work.\n",
                      stderr);
            else
                fprintf(stderr, "Mismatch: %s: sent %s, the device reports %s.\n",
                        d.field.c_str(), printable_text(d.sent).c_str(),
                        d.reported_set ? printable_text(d.reported).c_str()
                                       : "<not set>");
        }
    } else {
        present_outcome(target, QD_SETUP_REQ_QUERY, &check);
    }
    request_outcome_release(&check);
    return written ? status : SETUP_STATUS_INTERNAL;
}

// One query or setup for scripts: the outcome as text or JSON, and its
// status.
int run_single(const script_options &opts, const SetupTarget *target, int setup)
{
    request_outcome outcome;
    run_request(param_table, target, setup, &outcome);
    int status = outcome.status;
    if (status == SETUP_STATUS_OK && setup && opts.verify) {
        if (!opts.json)
            present_outcome(target, setup, &outcome);
        status = verify_setup(opts, target, outcome);
    } else if (opts.json) {
        qd_json o = outcome_json(target, setup ? "setup" : "query", outcome);
        if (status == SETUP_STATUS_NO_ANSWER && target->kind == TARGET_NETWORK) {
            o["listened"] = {{"seconds", answer_wait_us / 1e6},
                             {"interfaces", listened_names(outcome.ifindex)}};
        }
        if (!print_json_line(stdout, o))
            status = SETUP_STATUS_INTERNAL;
    } else if (outcome.code != 0) {
        // The device's own number, for its manual or its maker.
        fprintf(stderr, "%s (device code %d)\n",
                outcome.message ? outcome.message : "", outcome.code);
    } else {
        present_outcome(target, setup, &outcome);
        if (status == SETUP_STATUS_NO_ANSWER && target->kind == TARGET_NETWORK)
            fprintf(stderr,
                    "Listened %g s %s.  Check that the device is on and"
                    " connected to one of these networks and that its MAC"
                    " address is right (--scan lists what answers).\n",
                    answer_wait_us / 1e6, listened_on(outcome.ifindex).c_str());
    }
    request_outcome_release(&outcome);
    return status;
}

// Reads --pw-file and --pw-new-file into the parameter table.  0, or the
// usage status after reporting.
int read_password_files(const script_options &opts, int *setup)
{
    const struct {
        const char *file;
        const char *key;
        const char *prompt;
        bool confirm;
    } files[] = {
        {opts.pw_file, "supw", "Password", false},
        {opts.pw_new_file, "supwnew", "New password", true},
    };
    for (const auto &f : files) {
        if (!f.file)
            continue;
        std::string password, error;
        if (!read_password(f.file, f.prompt, f.confirm, &password, &error))
            return usage_error(opts, error);
        int stored = set_param(f.key, password.c_str());
        std::fill(password.begin(), password.end(), '\0');
        if (stored != 0) {
            fputs("Out of memory.\n", stderr);
            return SETUP_STATUS_INTERNAL;
        }
        if (f.key[4] == 'n')    // supwnew
            *setup = 1;
    }
    return 0;
}

// What main does after the options when one for scripts was given.
// Returns the exit status.
int run_for_scripts(script_options &opts, SetupTarget *target, int setup)
{
    if (!opts.interfaces.empty()) {
        const char *unknown = nullptr;
        int limited = limit_interfaces(opts.interfaces.data(),
                                       static_cast<int>(opts.interfaces.size()),
                                       &unknown);
        if (limited == -2 && unknown)
            return usage_error(opts, std::string("Interface ") + unknown +
                                         " is down.");
        if (limited != 0) {
            if (unknown)
                return usage_error(opts, std::string("Unknown interface: ") +
                                             unknown);
            fputs("Cannot list the network interfaces.\n", stderr);
            return SETUP_STATUS_INTERNAL;
        }
    }
    if (opts.timeout) {
        int32_t us = parse_timeout(opts.timeout);
        if (us < 0)
            return usage_error(opts, invalid_value(opts.timeout, "timeout"));
        answer_wait_us = us;
    }
    if (opts.diagnose)
        return target ? usage_error(opts, "--diagnose looks at the host: no --mac or --device.")
                      : run_diagnose(opts.json, true);
    if (opts.batch) {
        if (target)
            return usage_error(opts, "--batch takes its targets from the file.");
        batch_options batch = {opts.batch, BATCH_DEFAULT_PARALLEL,
                               BATCH_DEFAULT_RETRIES,
                               std::max(1, static_cast<int>(answer_wait_us / 1000)),
                               opts.dry_run, opts.json, param_table};
        if (opts.parallel) {
            long value = number_option(opts.parallel, 1, 4096);
            if (value < 0)
                return usage_error(opts, invalid_value(opts.parallel, "parallel"));
            batch.parallel = static_cast<int>(value);
        }
        if (opts.retries) {
            long value = number_option(opts.retries, 0, 100);
            if (value < 0)
                return usage_error(opts, invalid_value(opts.retries, "retries"));
            batch.retries = static_cast<int>(value);
        }
        // Standard input can be read only once: as the rows or as a
        // password, not both.
        if (strcmp(opts.batch, "-") == 0) {
            for (const char *file : {opts.pw_file, opts.pw_new_file})
                if (file && strcmp(file, "-") == 0)
                    return usage_error(opts, "--batch - and --pw-file - or"
                                             " --pw-new-file - both want"
                                             " standard input: give one of"
                                             " them a file.");
        }
        // Passwords from files are the defaults of rows without them.
        int unused_setup = 0;
        int status = read_password_files(opts, &unused_setup);
        if (status != 0)
            return status;
        return run_batch(&batch);
    }
    if (opts.parallel || opts.retries || opts.dry_run)
        return usage_error(opts, "--parallel, --retries and --dry-run go with --batch.");
    if (opts.scan) {
        if (target)
            return usage_error(opts, "--scan lists every device: no --mac or --device.");
        return run_scan(opts);
    }
    if (!target)
        return usage_error(opts, "No target specified.");
    int status = read_password_files(opts, &setup);
    if (status != 0)
        return status;
    if (opts.verify && !setup)
        return usage_error(opts, "--verify checks a setup: give a value to set.");
    return run_single(opts, target, setup);
}

// After the log lines of a failed start: one plain line that says what
// happened and what to do, and with --json the error object.
void explain_start_failure(const script_options &opts, int why)
{
    std::string message;
    if (why == EADDRINUSE)
        message = "UDP port 25832 is taken: another device-setup (a command"
                  " or the window) is running.  Let it end, or close its"
                  " window, and try again.";
    else
        message = std::string("Cannot open the tool's network socket: ") +
                  strerror(why) + ".";
    fprintf(stderr, "%s\n", message.c_str());
    if (opts.json)
        print_json_line(stdout, qd_json{{"ok", false},
                                        {"error", "internal"},
                                        {"message", message}});
}

} // namespace

int main(int argc, char **argv)
{
    SetupTarget *target = nullptr;
    int setup = 0;
    int status = SETUP_STATUS_OK;
    script_options opts;

    open_standard_descriptors();
    hide_secrets(argc, argv);

    if (qd_base_init() != 0) {
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_base_init() failed.\n");
        exit(1);
    }
    if (qd_setup_proto_init() != 0) {
        int why = errno;
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_setup_proto_init() failed.\n");
        // --diagnose still says who holds the port.
        find_script_options(argc, argv, opts);
        if (opts.diagnose)
            exit(run_diagnose(opts.json, false));
        explain_start_failure(opts, why);
        exit(1);
    }
    // Every socket is open: the capability behind the wire path goes.
    drop_raw_capability();
    param_table = qd_hash_create(PARAM_TABLE_SIZE);
    if (!param_table) {
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_hash_create() failed.\n");
        exit(1);
    }

    find_script_options(argc, argv, opts);
    if (opts.help || opts.version) {
        fputs(opts.help ? k_help_text : k_version_text, stdout);
        status = fflush(stdout) == 0 ? SETUP_STATUS_OK : SETUP_STATUS_INTERNAL;
        goto out_cleanup;
    }

    for (;;) {
        int index = 0;
        int result = getopt_long(argc, argv, "", k_long_options, &index);
        if (result == -1)
            break;
        gui_mode = 0;
        if (result == OPT_SCAN || result == OPT_JSON || result == OPT_VERIFY ||
            result == OPT_DRY_RUN || result == OPT_DIAGNOSE) {
            opts.diagnose |= result == OPT_DIAGNOSE;
            opts.scan |= result == OPT_SCAN;
            opts.verify |= result == OPT_VERIFY;
            opts.dry_run |= result == OPT_DRY_RUN;
            continue;
        }
        if (result != 0) {
            // getopt_long has said what is wrong
            if (opts.used) {
                status = SETUP_STATUS_USAGE;
                if (opts.json)
                    print_json_line(stdout, usage_json(
                        std::string("Invalid option: ") + argv[optind - 1]));
            }
            goto out_free_target;
        }
        if (index == OPT_DEVICE_SHORT)
            index = OPT_DEVICE;

        if (index >= OPT_FIRST_NEW) {
            switch (index) {
            case OPT_INTERFACE: opts.interfaces.push_back(optarg); break;
            case OPT_PW_FILE: opts.pw_file = optarg; break;
            case OPT_PW_NEW_FILE: opts.pw_new_file = optarg; break;
            case OPT_TIMEOUT: opts.timeout = optarg; break;
            case OPT_BATCH: opts.batch = optarg; break;
            case OPT_PARALLEL: opts.parallel = optarg; break;
            case OPT_RETRIES: opts.retries = optarg; break;
            default: break;
            }
            continue;
        }

        if (k_option_params[index].key) {
            const char *value = k_option_params[index].secret
                                    ? secret_value(optarg)
                                    : optarg;
            if (set_param(k_option_params[index].key, value) != 0) {
                fputs("Out of memory.\n", stderr);
                status = SETUP_STATUS_INTERNAL;
                goto out_free_target;
            }
            if (k_option_params[index].setup)
                setup = 1;
            continue;
        }

        if (target) {
            if (opts.used)
                status = usage_error(opts, "Two or more targets specified.");
            else
                fputs("Two or more targets specified.\n", stderr);
            goto out_free_target;
        }
        target = target_new(index == OPT_MAC ? TARGET_NETWORK : TARGET_USB);
        if (!target) {
            fputs("Out of memory.\n", stderr);
            status = SETUP_STATUS_INTERNAL;
            goto out_cleanup;
        }
        if (index == OPT_MAC) {
            if (parse_mac_text(optarg, target->mac) != 0) {
                if (opts.used)
                    status = usage_error(opts, "Invalid MAC syntax.");
                else
                    fputs("Invalid MAC syntax.\n", stderr);
                goto out_free_target;
            }
        } else {
            target->path = strdup(optarg);
            if (!target->path) {
                fputs("Out of memory.\n", stderr);
                status = SETUP_STATUS_INTERNAL;
                goto out_free_target;
            }
        }
    }

    if (gui_mode) {
        // The toolkit's own options (-display, -geometry, ...) follow a
        // "--", which it would take for the end of its arguments.
        std::vector<char *> toolkit_args(argv, argv + argc);
        if (optind > 1 && strcmp(argv[optind - 1], "--") == 0)
            toolkit_args.erase(toolkit_args.begin() + (optind - 1));
        toolkit_args.push_back(nullptr);
        run_window_module(static_cast<int>(toolkit_args.size() - 1),
                          toolkit_args.data());
        goto out_cleanup;
    }
    if (opts.used) {
        status = run_for_scripts(opts, target, setup);
        goto out_free_target;
    }
    if (!target) {
        fputs("No target specified.\n", stderr);
        goto out_cleanup;
    }
    perform_request(param_table, target, setup);

out_free_target:
    target_free(target);
out_cleanup:
    cleanup();
    forget_secrets();
    // A batch that a signal ended keeps its 128 + signal status: a closed
    // standard output is what SIGPIPE there stands for.
    if (output_failed() && !(opts.used && status > 128))
        return 1;
    // With the nine device options alone the status is 0 whatever
    // happened, as it always was.
    return opts.used ? status : 0;
}
