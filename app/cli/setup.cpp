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
//
// Start-up is here: the standard descriptors, the libraries, and giving up
// CAP_NET_RAW once every socket that needs it is open.  The option table
// and the passwords taken out of argv are in
// options.cpp, what the options for scripts do in run_for_scripts.cpp, the
// loading of the window in window_launcher.cpp.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qd_addr_probe.h"

#include "cli/diagnose.h"
#include "cli/options.h"
#include "cli/presenter.h"
#include "cli/run_for_scripts.h"
#include "cli/window_launcher.h"
#include "core/app_state.h"
#include "core/mac_forms.h"
#include "core/request.h"
#include "script/script.h"

using namespace cli;

namespace {

// The window runs when no option was given: 1 until getopt_long reports
// one.
int gui_mode = 1;

void cleanup(void)
{
    qd_addr_probe_close();
    qd_setup_proto_cleanup();
    qd_base_cleanup();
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

// Drops CAP_NET_RAW from the effective, permitted, inheritable and
// ambient sets: the packet sockets are open, nothing later needs it, and
// whatever else the process does (a window toolkit, device text) runs
// without it.  Nothing happens when the process does not have it.
void drop_raw_capability(void)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    const uint32_t bit = 1u << (CAP_NET_RAW % 32);
    const int word = CAP_NET_RAW / 32;
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_NET_RAW, 0, 0);
    if (!((data[word].effective | data[word].permitted |
           data[word].inheritable) & bit))
        return;
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    syscall(SYS_capset, &header, data);
}

} // namespace

int main(int argc, char **argv)
{
    SetupTarget *target = nullptr;
    int setup = 0;
    int status = SETUP_STATUS_OK;
    script_options opts;

    // Not dumpable, before anything privileged is opened, for the whole
    // run: once CAP_NET_RAW is dropped, a process of the same user would
    // otherwise pass the ptrace check and could take the packet sockets
    // out of this one (pidfd_getfd), or read the passwords from its
    // memory.  The kernel does this itself only when the user changes at
    // exec, not for a file or ambient capability.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    open_standard_descriptors();
    hide_secrets(argc, argv);
    set_presenter(&cli_presenter);

    if (qd_base_init() != 0) {
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_base_init() failed.\n");
        exit(1);
    }
    find_script_options(argc, argv, opts);
    // Its value is needed before the port is: checked before start-up.
    if (opts.port_wait && parse_timeout(opts.port_wait) < 0)
        exit(report_usage_error(opts.json, invalid_value(opts.port_wait, "port-wait")));
    if (int why = start_network(opts)) {
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_setup_proto_init() failed.\n");
        // --diagnose still says who holds the port, without the
        // capability: it reads other processes' names and the cards'.
        drop_raw_capability();
        if (opts.diagnose)
            exit(run_diagnose(opts.json, false));
        explain_start_failure(opts, why);
        exit(1);
    }
    // The address probe's packet socket, while the capability is there;
    // without it the probe reads the neighbour table instead.
    qd_addr_probe_open();
    // Every socket is open: the capability behind the wire path goes.
    drop_raw_capability();
    param_table = qd_hash_create(PARAM_TABLE_SIZE);
    if (!param_table) {
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_hash_create() failed.\n");
        exit(1);
    }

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
            result == OPT_DRY_RUN || result == OPT_DIAGNOSE ||
            result == OPT_NO_ADDRESS_CHECK || result == OPT_BROADCAST) {
            opts.diagnose |= result == OPT_DIAGNOSE;
            opts.broadcast |= result == OPT_BROADCAST;
            opts.no_address_check |= result == OPT_NO_ADDRESS_CHECK;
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
            case OPT_CLAIM_WAIT: opts.claim_wait = optarg; break;
            case OPT_PORT_WAIT: break;   // read before start-up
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
                status = report_usage_error(opts.json, "Two or more targets specified.");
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
            // For scripts, also the forms that labels and switches print
            // (020000420001, 0200.0042.0001), which the lenient reading
            // of the nine options refuses.
            if (parse_mac_text(optarg, target->mac) != 0
                && !(opts.used && parse_mac_forms(optarg, target->mac))) {
                if (opts.used)
                    status = report_usage_error(
                        opts.json, std::string("Invalid MAC syntax: \"") + optarg
                                       + "\" (write it " + MAC_FORMS_EXAMPLES
                                       + ").");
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
