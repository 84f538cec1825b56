// setup.cpp - device-setup's entry: start-up, the command line, and the
// choice between the two front ends.
//
// With no option at all the program runs its window, which lives in the
// module device-setup-gui.so beside the executable and is loaded only
// then: the command line never maps the toolkit or X11.  With any option
// it runs one query or setup of the device named by --mac or --device and
// ends.  The exit status is 1 only when start-up fails.
#include <dlfcn.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
    {nullptr, 0, nullptr, 0},
};

enum { OPT_MAC = 0, OPT_DEVICE = 1 };

// Per option, in the order above: its parameter key, whether it makes the
// request a setup, and whether its value is a secret to wipe from argv.
const struct {
    const char *key;
    int setup;
    int secret;
} k_option_params[] = {
    {nullptr, 0, 0},        // --mac
    {nullptr, 0, 0},        // --device
    {"su", 0, 0},           // --login
    {"supw", 0, 1},         // --pw
    {"supwnew", 1, 1},      // --pw-new
    {"ipacp", 1, 0},        // --ipacp
    {"ip", 1, 0},           // --ip
    {"nm", 1, 0},           // --netmask
    {"gw", 1, 0},           // --gateway
};

static_assert(sizeof k_option_params / sizeof k_option_params[0] ==
                  sizeof k_long_options / sizeof k_long_options[0] - 1,
              "one parameter row per option");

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

// Overwrites the characters of an argument in place so that it no longer
// shows in the process list (/proc/PID/cmdline).
void wipe_argument(char *text)
{
    size_t length = strlen(text);
    memset(text, 'x', length);
    // Keep the compiler from dropping a store to memory it thinks dead.
    __asm__ __volatile__("" : : "r"(text) : "memory");
}

// The graphical mode: load the window module from the executable's
// directory and run it.  Returns when the module ends the event loop.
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

        if (k_option_params[index].key) {
            if (set_param(k_option_params[index].key, optarg) != 0) {
                fputs("Out of memory.\n", stderr);
                goto out_free_target;
            }
            if (k_option_params[index].secret)
                wipe_argument(optarg);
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
    if (!target) {
        fputs("No target specified.\n", stderr);
        goto out_cleanup;
    }
    perform_request(param_table, target, setup);

out_free_target:
    target_free(target);
out_cleanup:
    cleanup();
    return 0;
}
