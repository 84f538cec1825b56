// setup.cpp - device-setup's entry: start-up, the command line, and the
// choice between the two front ends.
//
// With no option at all the program runs its window, which lives in the
// module device-setup-gui.so beside the executable and is loaded only
// then: the command line never maps the toolkit or X11.  With any option
// it runs one query or setup of the device named by --mac or --device and
// ends.  The exit status is 1 when start-up fails or what the program had
// to say could not be written; 0 otherwise.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "batch.h"
#include "setup.h"

int gui_mode = 1;
qd_hash *param_table;

enum {
    PARAM_TABLE_SIZE = 20
};

namespace {

// The options all take an argument and all return 0, so getopt_long never
// calls an abbreviation ambiguous: "--i" is --ipacp and "--p" is --pw, the
// first of the candidates in this order.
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
    {"json", no_argument, nullptr, 0},
    {"timeout", required_argument, nullptr, 0},
    {"batch", required_argument, nullptr, 0},
    {"parallel", required_argument, nullptr, 0},
    {"retries", required_argument, nullptr, 0},
    {"dry-run", no_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

enum { OPT_MAC = 0, OPT_DEVICE = 1, OPT_JSON = 9, OPT_TIMEOUT, OPT_BATCH,
       OPT_PARALLEL, OPT_RETRIES, OPT_DRY_RUN };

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
    {nullptr, 0, 0},           // --json
    {nullptr, 0, 0},           // --timeout
    {nullptr, 0, 0},           // --batch
    {nullptr, 0, 0},           // --parallel
    {nullptr, 0, 0},           // --retries
    {nullptr, 0, 0},           // --dry-run
};

static_assert(sizeof k_option_params / sizeof k_option_params[0] ==
                  sizeof k_long_options / sizeof k_long_options[0] - 1,
              "one parameter row per option");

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
// the end) for: the exact name, else the first whose name begins with it.
// -1 when none, and also when the abbreviation is ambiguous to
// getopt_long (candidates that differ in taking an argument): it then
// refuses the option and the run ends there.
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
        else if (k_long_options[i].has_arg != k_long_options[first_prefix].has_arg)
            return -1;
    }
    return first_prefix;
}

// Copies the values of --pw and --pw-new and wipes them from argv, before
// the program does anything else: every moment they stay there, any user
// can read them in the process list.  Walks argv as getopt_long will: an
// option's value is the text after its '=' or, for an option that takes
// one, the next word.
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
        if (index < 0 || k_long_options[index].has_arg != required_argument)
            continue;
        if (k_long_options[index].has_arg != required_argument)
            continue;   // a switch: the next word is not its value
        char *value = equals ? equals + 1 : i + 1 < argc ? argv[i + 1] : nullptr;
        if (!equals)
            i++;    // the next word is this option's value
        if (value && k_option_params[index].secret) {
            g_secrets.push_back({value, value});
            wipe_argument(value);
        }
    }
}

// Full spellings of abbreviated option names; argv points into them (a
// deque never moves its elements).
std::deque<std::string> g_spelled_out;

// Writes an abbreviation of one of the nine device options out in full
// ("--d" becomes "--device"), so that it keeps selecting the option it
// always selected: getopt_long would call "--d" ambiguous now that a
// switch (--dry-run) shares its first letter.  Walks argv as getopt_long
// will; option values are left alone.
void spell_out_abbreviations(int argc, char **argv)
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
        if (index < OPT_JSON && strlen(k_long_options[index].name) != length) {
            g_spelled_out.push_back(std::string("--") + k_long_options[index].name
                                    + (equals ? equals : ""));
            argv[i] = &g_spelled_out.back()[0];
        }
        if (k_long_options[index].has_arg == required_argument && !equals)
            i++;    // the next word is this option's value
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

}  // namespace

int main(int argc, char **argv)
{
    SetupTarget *target = nullptr;
    int setup = 0;
    int status = 0;
    batch_options batch = {nullptr, BATCH_DEFAULT_PARALLEL, BATCH_DEFAULT_RETRIES,
                           20000, 0, 0, nullptr};

    open_standard_descriptors();
    hide_secrets(argc, argv);
    spell_out_abbreviations(argc, argv);

    if (qd_base_init() != 0) {
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_base_init() failed.\n");
        exit(1);
    }
    if (qd_setup_proto_init() != 0) {
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_setup_proto_init() failed.\n");
        exit(1);
    }
    param_table = qd_hash_create(PARAM_TABLE_SIZE);
    if (!param_table) {
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_hash_create() failed.\n");
        exit(1);
    }

    for (;;) {
        int index = 0;
        int result = getopt_long(argc, argv, "", k_long_options, &index);
        if (result == -1)
            break;
        gui_mode = 0;
        if (result != 0)
            goto out_free_target;   // getopt_long has said what is wrong

        if (index >= OPT_JSON) {
            long value = 0;
            switch (index) {
            case OPT_JSON: batch.json = 1; break;
            case OPT_DRY_RUN: batch.dry_run = 1; break;
            case OPT_BATCH: batch.path = optarg; break;
            case OPT_TIMEOUT:
                value = number_option(optarg, 1, 3600);
                batch.timeout_ms = static_cast<int>(value) * 1000;
                break;
            case OPT_PARALLEL:
                value = number_option(optarg, 1, 4096);
                batch.parallel = static_cast<int>(value);
                break;
            case OPT_RETRIES:
                value = number_option(optarg, 0, 100);
                batch.retries = static_cast<int>(value);
                break;
            }
            if (value < 0) {
                fprintf(stderr, "Invalid value \"%s\" for --%s.\n", optarg,
                        k_long_options[index].name);
                status = 2;
                goto out_free_target;
            }
            continue;
        }

        if (k_option_params[index].key) {
            const char *value = k_option_params[index].secret
                                    ? secret_value(optarg)
                                    : optarg;
            if (set_param(k_option_params[index].key, value) != 0) {
                fputs("Out of memory.\n", stderr);
                goto out_free_target;
            }
            if (k_option_params[index].setup)
                setup = 1;
            continue;
        }

        if (target) {
            fputs("Two or more targets specified.\n", stderr);
            goto out_free_target;
        }
        target = target_new(index == OPT_MAC ? TARGET_NETWORK : TARGET_USB);
        if (!target) {
            fputs("Out of memory.\n", stderr);
            goto out_cleanup;
        }
        if (index == OPT_MAC) {
            if (parse_mac_text(optarg, target->mac) != 0) {
                fputs("Invalid MAC syntax.\n", stderr);
                goto out_free_target;
            }
        } else {
            target->path = strdup(optarg);
            if (!target->path) {
                fputs("Out of memory.\n", stderr);
                goto out_free_target;
            }
        }
    }

    if (gui_mode) {
        run_window_module(argc, argv);
        goto out_cleanup;
    }
    if (batch.path) {
        if (target) {
            fputs("--batch takes its targets from the file.\n", stderr);
            status = 2;
            goto out_free_target;
        }
        batch.defaults = param_table;
        status = run_batch(&batch);
        goto out_cleanup;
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
    if (output_failed())
        return 1;
    return status;
}
