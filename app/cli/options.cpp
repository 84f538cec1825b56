// options.cpp - the option table and the passwords taken out of argv
// (options.h).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <iterator>

#include "cli/options.h"
#include "core/i18n.h"
#include "core/params.h"
#include "core/status.h"
#include "core/target.h"

namespace cli {

namespace {

// An option for scripts: without an argument it sets a flag, with one it
// keeps its value.
option_row script_row(const char *name, const char *arg, const char *help,
                      bool script_options::*flag,
                      const char *script_options::*value)
{
    option_row row = {name, opt::script, arg, help};
    row.flag = flag;
    row.value = value;
    return row;
}

option_row flag_row(const char *name, const char *help,
                    bool script_options::*flag)
{
    return script_row(name, nullptr, help, flag, nullptr);
}

option_row value_row(const char *name, const char *arg, const char *help,
                     const char *script_options::*value)
{
    return script_row(name, arg, help, nullptr, value);
}

std::vector<option_row> make_rows()
{
    using so = script_options;
    std::vector<option_row> rows = {
        {TARGET_MAC_NAME, opt::mac, "MAC", N_("the network device with this MAC address")},
        {TARGET_USB_NAME, opt::device, "PATH",
         N_("the USB device behind this SCSI generic node")},
    };
    for (const request_param &p : k_request_params)
        rows.push_back({p.option, opt::param, p.arg, p.help, &p});
    option_row interface = {"interface", opt::script, "NAME",
                            N_("scan and send only on this interface; repeatable")};
    interface.list = &so::interfaces;
    rows.push_back(interface);
    // The options for scripts, in the order of --help.  A new one is a
    // row here and its field in script_options.
    const option_row scripts[] = {
        flag_row("scan", N_("list the devices (network and USB), no credentials"),
                 &so::scan),
        flag_row("json", N_("results as JSON Lines on standard output"), &so::json),
        flag_row("diagnose",
                 N_("why devices may stay unseen: cards, filters, port, one scan"),
                 &so::diagnose),
        flag_row("verbose", "with --diagnose: each device under its cause",
                 &so::verbose),
        value_row("pw-file", "FILE",
                  N_("the password from the first line of FILE (- : standard input)"),
                  &so::pw_file),
        value_row("pw-new-file", "FILE",
                  N_("the new password likewise (makes it a setup)"), &so::pw_new_file),
        flag_row("verify", N_("after a setup, query again and compare"), &so::verify),
        value_row("timeout", "SECONDS", N_("wait for an answer this long (default 20)"),
                  &so::timeout),
        value_row("claim-wait", "SECONDS",
                  N_("several cards: hear other claims this long first (3)"),
                  &so::claim_wait),
        value_row("port-wait", "SECONDS",
                  N_("UDP port 25832 taken: wait this long for it first"),
                  &so::port_wait),
        value_row("batch", "FILE", N_("many devices from a CSV or JSON Lines file"),
                  &so::batch),
        value_row("parallel", "N", N_("batch: requests in flight at once"),
                  &so::parallel),
        value_row("retries", "N", N_("batch: how often a silent device is asked again"),
                  &so::retries),
        flag_row("dry-run", N_("batch: query only and show what would change"),
                 &so::dry_run),
        flag_row("no-address-check",
                 N_("set a static IP address even if a station holds it"),
                 &so::no_address_check),
        flag_row("help", N_("this text"), &so::help),
        flag_row("version", N_("the program's name and version"), &so::version),
        flag_row("broadcast",
                 N_("send the password by broadcast, never to the device alone"),
                 &so::broadcast),
        flag_row("describe", "the values each option takes, and the exit statuses",
                 &so::describe),
        // The site's options: a scan watched, read as a plan, and
        // addresses from a range.  Their names begin with letters no
        // option before them uses, so no abbreviation changes its
        // meaning.
        flag_row("watch", "with --scan: go on, print devices as they come and go",
                 &so::watch),
        value_row("watch-interval", "SECONDS",
                  "watch: ask every card this often (default 2)",
                  &so::watch_interval),
        flag_row("with-settings",
                 "with --scan: read each device's settings, as a plan",
                 &so::with_settings),
        flag_row("factory-pw",
                 "log in with each device's factory login and password",
                 &so::factory_pw),
        value_row("format", "FORMAT",
                  "settings and plans as text, csv or json", &so::format),
        value_row("assign-range", "RANGE",
                  "addresses from FIRST-LAST or FIRST/PREFIX, in order",
                  &so::assign_range),
        value_row("only-type", "TYPE", "range over a scan: devices of this type",
                  &so::only_type),
        value_row("only-address", "ADDRESS",
                  "range over a scan: devices that have this address now",
                  &so::only_address),
        value_row("write-plan", "FILE",
                  "range with --dry-run: write the plan as a batch file",
                  &so::write_plan),
    };
    rows.insert(rows.end(), std::begin(scripts), std::end(scripts));
    // "--d" and "--de" stay --device, as with the nine options alone.
    rows.push_back({"d", opt::device, "PATH", nullptr});
    rows.push_back({"de", opt::device, "PATH", nullptr});
    return rows;
}

// getopt_long's table of the rows: an option with an argument returns 0,
// one without returns a value of its own, so that getopt_long tells
// "--v" (--verify or --version) ambiguous.
const struct option *long_options()
{
    static const std::vector<struct option> table = [] {
        std::vector<struct option> list;
        int own = 256;
        for (const option_row &row : option_rows())
            list.push_back({row.name, row.arg ? required_argument : no_argument,
                            nullptr, row.arg ? 0 : own++});
        list.push_back({nullptr, 0, nullptr, 0});
        return list;
    }();
    return table.data();
}

} // namespace

const std::vector<option_row> &option_rows(void)
{
    static const std::vector<option_row> rows = make_rows();
    return rows;
}

// A whole number from min to max, or -1: decimal digits only (strtol
// would take blanks and a sign before them).
long number_option(const char *text, long min, long max)
{
    if (*text < '0' || *text > '9')
        return -1;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || *end || value < min || value > max)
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
    const std::vector<option_row> &rows = option_rows();
    int first_prefix = -1;
    for (size_t i = 0; i < rows.size(); i++) {
        if (strncmp(rows[i].name, name, length) != 0)
            continue;
        if (strlen(rows[i].name) == length)
            return static_cast<int>(i);
        if (first_prefix < 0)
            first_prefix = static_cast<int>(i);
    }
    return first_prefix;
}


// The characters of text on a terminal: its bytes but the continuation
// bytes of UTF-8.
// The columns text takes on a terminal: each character's width as the
// locale's wcwidth gives it (two for a Japanese or Chinese one), one for
// a character it does not know.
size_t columns(const std::string &text)
{
    size_t n = 0;
    mbstate_t state{};
    const char *at = text.c_str();
    const char *end = at + text.size();
    while (at < end) {
        wchar_t c;
        size_t used = mbrtowc(&c, at, size_t(end - at), &state);
        if (used == size_t(-1) || used == size_t(-2) || used == 0) {
            // Not a character of the locale's set: a byte that starts one
            // counts as one column, as before.
            n += (static_cast<unsigned char>(*at) & 0xc0) != 0x80;
            state = mbstate_t{};
            at++;
            continue;
        }
        int w = wcwidth(c);
        n += w < 0 ? 1 : size_t(w);
        at += used;
    }
    return n;
}

// text filled into lines of at most width columns, breaking at spaces
// only; a no-break space holds two words together and is shown as a
// space.
std::string filled(const std::string &text, size_t width)
{
    static const std::string no_break = "\302\240";
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        std::string word = text.substr(start, end - start);
        for (size_t at; (at = word.find(no_break)) != std::string::npos;)
            word.replace(at, no_break.size(), " ");
        if (!line.empty() && columns(line) + 1 + columns(word) > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return out + line + "\n";
}

// --help's list of exit statuses, one phrase per row of the status table
// (a number is held to its phrase's first word).
std::string exit_status_text(void)
{
    // The phrases of the table are collected for the catalogs from
    // core/status.h (scripts/update-po.sh).
    std::string list = _("Exit status (with any option from --interface on):");
    size_t count = 0;
    const setup_status_row *rows = setup_status_rows(&count);
    for (size_t i = 0; i < count; i++)
        list += std::string(i ? ", " : " ") + std::to_string(rows[i].number) +
                "\302\240" + _(rows[i].help);
    return filled(list + _(", 130/143/141 a batch or watch interrupted."), 74);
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
        const option_row &row = option_rows()[index];
        // The options for scripts without a value take no word.
        if (!row.arg)
            continue;
        char *value = equals ? equals + 1 : i + 1 < argc ? argv[i + 1] : nullptr;
        if (!equals)
            i++;    // the next word is this option's value
        if (value && row.param && row.param->secret) {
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

std::string help_text(void)
{
    std::string text =
        _("Usage: device-setup [OPTION]...\n"
          "Without options: the window.  With options: one query or setup, or a scan.\n");
    text += "\n";
    for (const option_row &row : option_rows()) {
        if (!row.help)
            continue;
        std::string line = std::string("  --") + row.name;
        if (row.arg)
            line += std::string(" ") + row.arg;
        // the help lines start in one column, one blank after the widest
        line.resize(std::max<size_t>(line.size(), 22), ' ');
        text += line + " " + _(row.help) + "\n";
    }
    return text + "\n" + exit_status_text() + _("See device-setup(1).\n");
}

std::string describe_text(void)
{
    std::string text = "option      column   key      check    secret  setup\n";
    for (const request_param &p : k_request_params) {
        char line[128];
        snprintf(line, sizeof line, "--%-9s %-8s %-8s %-8s %-7s %s\n", p.option,
                 p.option, p.key, param_check_name(p.check), p.secret ? "yes" : "no",
                 p.setup ? "yes" : "no");
        text += line;
    }
    return text + "\n" + exit_status_text();
}

const char *const k_version_text = "Device Setup 1.2.3\n";

void read_command_line(int argc, char **argv, command_line *line)
{
    const std::vector<option_row> &rows = option_rows();
    line->words.assign(argv, argv + argc);
    line->words.push_back(nullptr);
    int saved_opterr = opterr;
    opterr = 0;
    optind = 0;
    for (;;) {
        int index = -1;
        int result = getopt_long(argc, argv, "", long_options(), &index);
        if (result == -1)
            break;
        line->any = true;
        if (result == '?' || result == ':') {
            if (!line->refused) {
                line->refused = true;
                line->refused_word = argv[optind - 1];
            }
            continue;
        }
        const option_row &row = rows[index];
        script_options &opts = line->opts;
        if (row.id == opt::script)
            opts.used = true;
        if (row.flag)
            opts.*row.flag = true;
        else if (row.value)
            opts.*row.value = optarg;
        else if (row.list)
            (opts.*row.list).push_back(optarg);
        else if (!line->refused)
            line->device.push_back(
                {&row, row.param && row.param->secret ? secret_value(optarg)
                                                      : optarg});
    }
    opterr = saved_opterr;
}

void say_refused(const command_line &line)
{
    if (!line.refused)
        return;
    // The pass was silent; the same walk again over argv as it was, with
    // getopt_long's diagnostics on, says it in getopt_long's words and
    // stops there.
    std::vector<char *> words = line.words;
    int argc = static_cast<int>(words.size()) - 1;
    int saved_optind = optind;
    optind = 0;
    for (;;) {
        int index = -1;
        int result = getopt_long(argc, words.data(), "", long_options(), &index);
        if (result == -1 || result == '?' || result == ':')
            break;
    }
    optind = saved_optind;
}

int32_t parse_seconds(const char *text)
{
    // Digits, and at most six after a dot: a whole number of microseconds,
    // counted without rounding.  strtod would take blanks, a sign, hex,
    // exponents and "inf", none of which anyone means for a wait.
    const int64_t max_us = int64_t(k_seconds_max) * 1000000;
    int64_t us = 0;
    int whole = 0, fraction = -1;
    const char *c = text;
    for (; *c >= '0' && *c <= '9'; c++, whole++) {
        us = us * 10 + (*c - '0');
        if (us > max_us)
            return -1;
    }
    us *= 1000000;
    if (*c == '.') {
        fraction = 0;
        int64_t scale = 100000;
        for (c++; *c >= '0' && *c <= '9'; c++, fraction++) {
            if (fraction == 6)
                return -1;      // finer than a microsecond
            us += (*c - '0') * scale;
            scale /= 10;
        }
    }
    if (*c || (whole == 0 && fraction <= 0) || us > max_us)
        return -1;
    return static_cast<int32_t>(us);
}

int32_t parse_timeout(const char *text)
{
    int32_t us = parse_seconds(text);
    return us > 0 ? us : -1;
}

// The text of a bad option value: Invalid value "0" for --parallel.  A
// decimal comma gets a hint at the dot.
std::string invalid_value(const char *value, const char *option, bool people)
{
    auto say = [people](const char *english) { return people ? _(english) : english; };
    std::string dotted = value;
    size_t comma = dotted.find(',');
    if (comma != std::string::npos) {
        dotted[comma] = '.';
        if (parse_seconds(dotted.c_str()) >= 0)
            return format_text(say(N_("Invalid value \"%s\" for --%s (write a dot: %s).")),
                               value, option, dotted.c_str());
    }
    return format_text(say(N_("Invalid value \"%s\" for --%s.")), value, option);
}

} // namespace cli
