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
#include <sys/prctl.h>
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
#include "core/i18n.h"
#include "core/mac_forms.h"
#include "core/params.h"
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

// The arguments the window hands the toolkit, ended by a null pointer:
// the toolkit's own options (-display, -geometry, ...) follow a "--",
// which it would take for the end of its arguments.
std::vector<char *> window_args(int argc, char **argv)
{
    std::vector<char *> toolkit_args(argv, argv + argc);
    if (optind > 1 && strcmp(argv[optind - 1], "--") == 0)
        toolkit_args.erase(toolkit_args.begin() + (optind - 1));
    toolkit_args.push_back(nullptr);
    return toolkit_args;
}

// What this run asks of the packet sockets, known from the command line
// before they are opened (the capability goes right after): a request to
// one device needs no ring, and only a setup can need the address
// check's ARP socket.  Everything else - a scan, a batch, --diagnose,
// the window - opens what it always did.
struct run_needs {
    bool one_device = false;
    bool address_check = true;
};

run_needs needs_of(const command_line &line)
{
    run_needs needs;
    const script_options &opts = line.opts;
    if (!line.any || opts.scan || opts.batch || opts.diagnose ||
        opts.describe || opts.help || opts.version)
        return needs;
    bool to_mac = false;
    bool setup = false;
    for (const device_option &o : line.device) {
        to_mac = to_mac || o.row->id == opt::mac;
        setup = setup || (o.row->id == opt::param && o.row->param->setup);
    }
    needs.one_device = to_mac;
    needs.address_check = !to_mac || setup;
    return needs;
}

// Start-up: the libraries and the parameter table; ends the process when
// one of them fails.
void start_up(const command_line &line, int argc, char **argv)
{
    if (qd_base_init() != 0) {
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_base_init() failed.\n");
        exit(1);
    }
    const script_options &opts = line.opts;
    // --port-wait counts before the port is opened: a bad value is said
    // before anything starts.
    if (opts.port_wait && parse_timeout(opts.port_wait) < 0)
        exit(report_usage_error(opts.json, invalid_value(opts.port_wait, "port-wait"),
                                invalid_value(opts.port_wait, "port-wait", true)));
    const run_needs needs = needs_of(line);
    qd_setup_proto_need(needs.one_device ? QD_SETUP_NEED_ONE_DEVICE
                                         : QD_SETUP_NEED_SCANS);
    if (int why = start_network(opts)) {
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_setup_proto_init() failed.\n");
        // --diagnose still says who holds the port, without the
        // capability: it reads other processes' names and the cards'.
        drop_raw_capability();
        if (opts.diagnose)
            exit(run_diagnose(opts.json, false, opts.verbose));
        explain_start_failure(opts, why);
        if (!line.any) {
            // The window, started from a desktop entry, has no standard
            // error anyone reads: the line goes into a dialog as well.
            std::string text = start_failure_text(opts, why, true);
            fprintf(stderr, "%s\n", text.c_str());
            fflush(stderr);
            std::vector<char *> toolkit_args = window_args(argc, argv);
            show_window_start_failure(static_cast<int>(toolkit_args.size() - 1),
                                      toolkit_args.data(), text.c_str());
        }
        exit(1);
    }
    // The address probe's packet socket, while the capability is there;
    // without it the probe reads the neighbour table instead.
    if (needs.address_check)
        qd_addr_probe_open();
    // Every socket is open: the capability behind the wire path goes.
    drop_raw_capability();
    param_table = qd_hash_create(PARAM_TABLE_SIZE);
    if (!param_table) {
        QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "qd_hash_create() failed.\n");
        exit(1);
    }
}

// Reports an error of the command line: for scripts their way, otherwise
// the plain line (shown: for_scripts in the user's language, where it
// was built with values; a fixed one is translated from its catalog).
// Returns the status.
int command_line_error(const script_options &opts, const std::string &plain,
                       const std::string &for_scripts,
                       const std::string &shown = std::string())
{
    if (opts.used)
        return report_usage_error(opts.json, for_scripts, shown);
    fprintf(stderr, "%s\n", plain.c_str());
    return SETUP_STATUS_OK;
}

// The target an option names: a network device by MAC, a USB one by
// path.  Returns the status and leaves *target null after an error.
int take_target(const script_options &opts, const device_option &o,
                SetupTarget **target)
{
    if (*target) {
        target_free(*target);
        *target = nullptr;
        return command_line_error(opts, _("Two or more targets specified."),
                                  N_("Two or more targets specified."));
    }
    bool network = o.row->id == opt::mac;
    *target = target_new(network ? TARGET_NETWORK : TARGET_USB);
    if (!*target) {
        fputs(_("Out of memory.\n"), stderr);
        return SETUP_STATUS_INTERNAL;
    }
    // For scripts, the strict reading of batch rows: the whole text in one
    // of the forms the tool, labels and switches print (020000420001,
    // 0200.0042.0001), and a node as the scan lists it ("USB: /dev/sg2").
    // The nine options alone keep their lenient reading (a sign, "0x",
    // text after the sixth number, mixed separators).
    bool taken = !network ? ((*target)->path = strdup(opts.used ? usb_node_path(o.value)
                                                                : o.value)) != nullptr
                 : opts.used ? parse_mac_forms(o.value, (*target)->mac)
                             : parse_mac_text(o.value, (*target)->mac) == 0;
    if (taken)
        return SETUP_STATUS_OK;
    target_free(*target);
    *target = nullptr;
    if (!network) {
        fputs(_("Out of memory.\n"), stderr);
        return SETUP_STATUS_INTERNAL;
    }
    const char *format = N_("Invalid MAC syntax: \"%s\" (write it %s).");
    return command_line_error(opts, _("Invalid MAC syntax."),
                              format_text(format, o.value, MAC_FORMS_EXAMPLES),
                              format_text(_(format), o.value, MAC_FORMS_EXAMPLES));
}

// Whether value may go into the request as p's.  With the nine device
// options alone the values go to the device as given, but for a line
// break: the request's text has no escaping, so what follows it would
// reach the device as a parameter of its own.  For scripts, every row's
// check (core/params.h).  False after the error is said, with *status.
bool value_taken(const script_options &opts, const request_param &p,
                 const char *value, int *status)
{
    std::string why;
    if (opts.used ? check_param_value(p, value, &why) : value_is_one_line(value))
        return true;
    *status = command_line_error(opts, format_text(_("Line break in --%s."), p.option),
                                 "--" + why + ".");
    return false;
}

// The device options in command-line order, an error ending them where
// it occurs: the target, the request's parameters and whether it is a
// setup.  False after an error, with *status.
bool take_device_options(const command_line &line, SetupTarget **target,
                         int *setup, int *status)
{
    for (const device_option &o : line.device) {
        if (o.row->id == opt::param) {
            if (!value_taken(line.opts, *o.row->param, o.value, status))
                return false;
            if (set_param(o.row->param->key, o.value) != 0) {
                fputs(_("Out of memory.\n"), stderr);
                *status = SETUP_STATUS_INTERNAL;
                return false;
            }
            *setup |= o.row->param->setup;
            continue;
        }
        *status = take_target(line.opts, o, target);
        if (!*target)
            return false;
    }
    if (!line.refused)
        return true;
    say_refused(line);
    if (line.opts.used) {
        *status = SETUP_STATUS_USAGE;
        if (line.opts.json)
            print_json_line(stdout, usage_json(std::string("Invalid option: ") +
                                               line.refused_word));
    }
    return false;
}

// The window, when the command line holds no option.
void run_window(int argc, char **argv)
{
    std::vector<char *> toolkit_args = window_args(argc, argv);
    run_window_module(static_cast<int>(toolkit_args.size() - 1),
                      toolkit_args.data());
}

// One query or setup, for scripts or as the nine device options alone
// do it.  Returns the status.
int run_command_line(const command_line &line)
{
    SetupTarget *target = nullptr;
    int setup = 0;
    int status = SETUP_STATUS_OK;
    script_options opts = line.opts;
    if (take_device_options(line, &target, &setup, &status)) {
        if (opts.used)
            status = run_for_scripts(opts, target, setup);
        else if (!target)
            fputs(_("No target specified.\n"), stderr);
        else if (!plain_address_refused(target, setup))
            perform_request(param_table, target, setup);
    }
    target_free(target);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // Not dumpable, before anything privileged is opened, for the whole
    // run: once CAP_NET_RAW is dropped, a process of the same user would
    // otherwise pass the ptrace check and could take the packet sockets
    // out of this one (pidfd_getfd), or read the passwords from its
    // memory.  The kernel does this itself only when the user changes at
    // exec, not for a file or ambient capability.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    open_standard_descriptors();
    hide_secrets(argc, argv);
    // The user's language for what people read, before anything is
    // said; what scripts read stays as it is in every language.
    qd_intl_program_init(QD_TEXT_DOMAIN, QD_LOCALE_DIR);
    set_presenter(&cli_presenter);
    // Read before start-up, which takes some of it (--diagnose, --json);
    // silently: getopt_long's diagnostic is written in its turn.
    command_line line;
    read_command_line(argc, argv, &line);
    start_up(line, argc, argv);

    const script_options &opts = line.opts;
    int status = SETUP_STATUS_OK;
    if (opts.describe) {
        bool written = true;
        if (opts.json) {
            for (const qd_json &row : describe_json())
                written = print_json_line(stdout, row) && written;
        } else {
            fputs(describe_text().c_str(), stdout);
        }
        status = written && fflush(stdout) == 0 ? SETUP_STATUS_OK : SETUP_STATUS_INTERNAL;
    } else if (opts.help || opts.version) {
        fputs(opts.help ? help_text().c_str() : k_version_text, stdout);
        status = fflush(stdout) == 0 ? SETUP_STATUS_OK : SETUP_STATUS_INTERNAL;
    } else if ((gui_mode = !line.any)) {
        run_window(argc, argv);
    } else {
        status = run_command_line(line);
    }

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
