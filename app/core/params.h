// params.h - the request parameters: one row each, and the rule that
// tells whether a device reports what a setup sent.
//
// Every front end reads its names from these rows: the command line's
// option, the batch file's column, the name in JSON (config, changes,
// mismatches), the window's form field, whether the value is an address
// and whether it is a secret.  Adding a parameter is adding a row (and
// its lines in the manual page, the completion and docs/scripting.md).
// The few rows a front end needs by what they are (the credentials) it
// finds by their role, never by their key.
//
//     const request_param *p = param_of_option("netmask");  // p->key "nm"
//     for (const request_param &p : k_request_params) ...
//     param_new_password().key                              // "supwnew"
#ifndef QD_APP_PARAMS_H
#define QD_APP_PARAMS_H

#include <string.h>

#include <string>
#include <vector>

// How a value of a parameter is checked where it is checked (the batch
// file, the options beside --batch, the window's form).
enum param_check {
    PARAM_TEXT,         // any text (login, passwords)
    PARAM_MODE,         // none, dhcp or bootp
    PARAM_ADDRESS,      // an IPv4 address
    PARAM_NETMASK       // an IPv4 address whose ones come first
};

// What a row is to the front ends that treat it on its own.
enum param_role {
    PARAM_VALUE,        // a value like any other
    PARAM_LOGIN,        // the super user's login
    PARAM_PASSWORD,     // the password a request is made with
    PARAM_NEW_PASSWORD  // the password a setup gives the device
};

struct request_param {
    const char *key;        // in the request and the answer: "nm"
    const char *option;     // --netmask; also the batch column and the
                            // name in JSON
    const char *arg;        // the option's argument in --help: "MASK"
    const char *help;       // the option's line in --help
    const char *form;       // the label of the window's field, and the
                            // value's name in the window's question
    const char *prompt;     // a secret's name in the terminal's prompt
                            // ("Password: "), else nullptr
    param_check check;
    param_role role;
    bool address;           // compared as an address by the verify rule
    bool secret;            // never shown; wiped from argv
    bool setup;             // giving it makes the request a setup
    bool verified;          // the device reports it back: compared after
                            // a setup and by a batch's dry run
    bool confirm;           // typed twice: the window's second field, the
                            // prompt's "Retype"
};

// In the order a request carries them: su, supw, supwnew, ipacp, ip, nm,
// gw.
// (One row more than k_param_count does not compile; one less leaves an
// empty row, which params_test finds.)
constexpr size_t k_param_count = 7;
extern const request_param k_request_params[k_param_count];

// The row of a request key or of an option name (= column), or nullptr.
const request_param *param_of_key(const char *key);
const request_param *param_of_option(const char *option);

// The rows of the credentials, by their role.
const request_param &param_login(void);
const request_param &param_password(void);
const request_param &param_new_password(void);
// The row of the address mode (none, dhcp, bootp).
const request_param &param_mode(void);

// The words of the mode, in the order the window offers them: none, dhcp,
// bootp.
extern const char *const k_mode_words[3];
// One of those words.
bool mode_is_known(const char *mode);
// A mode under which the device takes its address from a server (dhcp,
// bootp): the addresses sent are not the ones it reports, nor its own.
bool mode_is_automatic(const char *mode);

// The names of the columns of a batch file, for an error message:
// "mac, device, login, pw, ...".
std::string param_column_list(void);

// The one value check of the rows, for every front end (the options for
// scripts, the batch's cells and defaults, the window's form, and through
// --describe the Ansible module).
//
// Every value of every row goes into the datagram's text, which has no
// escaping: a line feed or carriage return would end its line there and
// start a parameter of the sender's choice, and a NUL would end the text.
bool value_is_one_line(const std::string &value);
// The dotted IPv4 address as inet_pton reads it: four decimal numbers 0 to
// 255 without leading zeros, nothing before or after ("10.1.0.9").
bool ipv4_text_valid(const char *text);
// Such an address whose ones all come before its zeros.
bool netmask_text_valid(const char *text);
// Why value is no value of p, as the end of a sentence ("is not an IPv4
// address (four numbers 0 to 255, such as 10.1.0.9)"), or nullptr when it
// is one: the row's check (param_check) after value_is_one_line.  An empty
// value is not sent and passes.
const char *param_value_problem(const request_param &p, const std::string &value);
// The same as a sentence's start: true when value may be sent as p's
// value, else false with *why naming the option and the value ("ip
// \"10.1.0.300\" is not an IPv4 address ...") - a secret's value, or one
// broken over lines, not shown ("pw holds a line break").
bool check_param_value(const request_param &p, const std::string &value,
                       std::string *why);
// The name of a check in --describe: "text", "mode", "address", "netmask".
const char *param_check_name(param_check check);

// Two values of an address parameter are the same address: each read as
// four decimal numbers 0 to 255 (a device that pads its numbers with
// zeros, 010.001.000.009, means 10.1.0.9, not octal), else the same
// text.
bool same_address(const char *a, const char *b);

// One value a device does not report as it was sent, or does not use.
struct param_difference {
    const request_param *param;
    std::string sent;
    bool reported_set;      // false: the device reports nothing for it
    std::string reported;
    // An address under a mode that takes the address from a server (the
    // mode sent, or with none sent the device's): whatever the device
    // stores, it does not use it.  stored: it reports the value sent.
    bool not_in_effect = false;
    bool stored = false;
};

// A difference a setup is sent for: a value the device does not report
// as sent (an address stored already but not in effect needs none).
inline bool difference_needs_setup(const param_difference &d)
{
    return !d.not_in_effect || !d.stored;
}

// The mode that decides whether the addresses sent are in effect: the
// one sent, or with none sent (or an empty one) the one reported;
// nullptr when neither is known.
template <typename Sent, typename Reported>
const char *mode_in_effect(Sent sent, Reported reported)
{
    const char *mode = sent(param_mode().key);
    return mode && *mode ? mode : reported(param_mode().key);
}

// The verify rule, for a single setup, a batch and its dry run alike:
// every verified parameter sent with a value that is not empty, compared
// with what the device reports - addresses as addresses (same_address).
// An address is verified only when the device reports it and a mode that
// uses it: under dhcp or bootp (sent, or with no mode sent reported) a
// device keeps the address it is sent but does not use it, so each
// address sent is a difference marked not_in_effect (stored when the
// device reports it as sent; a device told to take its address from a
// server may report the one it got, which is then no mismatch either).
// An address that differs while no mode was sent and the device reports
// dhcp is a plain difference.  sent(key) and reported(key) give the value
// or nullptr.
template <typename Sent, typename Reported>
std::vector<param_difference> param_differences(Sent sent, Reported reported)
{
    const char *mode_sent = sent(param_mode().key);
    bool sent_automatic = mode_sent && mode_is_automatic(mode_sent);
    const char *mode = mode_in_effect(sent, reported);
    bool automatic = mode && mode_is_automatic(mode);
    std::vector<param_difference> found;
    for (const request_param &p : k_request_params) {
        if (!p.verified)
            continue;
        const char *wanted = sent(p.key);
        if (!wanted || !*wanted)
            continue;
        const char *now = reported(p.key);
        bool same = now && (p.address ? same_address(wanted, now)
                                      : strcmp(wanted, now) == 0);
        param_difference d = {&p, wanted, now != nullptr, now ? now : ""};
        if (p.address && automatic && (same || sent_automatic)) {
            d.not_in_effect = true;
            d.stored = same;
            found.push_back(d);
        } else if (!same) {
            found.push_back(d);
        }
    }
    return found;
}

// A setup that sent a new password (not empty) has made it the device's:
// the password the query after it asks with, and what a refusal of that
// query means.  sent(key) gives the value the setup sent or nullptr.
template <typename Sent>
const char *new_password_sent(Sent sent)
{
    const char *fresh = sent(param_new_password().key);
    return fresh && *fresh ? fresh : nullptr;
}

// The password of the query that checks a setup: the new one when the
// setup sent one, else the one the setup was made with.
template <typename Sent>
const char *password_after_setup(Sent sent)
{
    const char *fresh = new_password_sent(sent);
    return fresh ? fresh : sent(param_password().key);
}

// How the device answered the query that checks a setup.
enum verify_answer {
    VERIFY_ANSWERED,    // with its configuration
    VERIFY_REFUSED,     // refused the login or password
    VERIFY_FAILED       // anything else, or nothing
};

// The verdict on a setup from the query after it, for the single command
// and the batch alike.  True when the answer shows what the device has:
// *found gets what differs (empty: verified), the new password among it
// when the device refused the query made with it - the setup was taken
// with the credentials given, so the refusal says the device kept its old
// password, a value not taken like any other and not a login gone wrong -
// and *not_in_effect (when given) the addresses the device keeps but does
// not use, which are not verified and not mismatches either: the setup
// is "stored", never "verified".  False when the query failed otherwise
// (or was refused without a new password sent): its own error is the
// outcome.  reported(key) gives what the answer holds or nullptr.
template <typename Sent, typename Reported>
bool verify_after_setup(Sent sent, verify_answer answer, Reported reported,
                        std::vector<param_difference> *found,
                        std::vector<param_difference> *not_in_effect = nullptr)
{
    found->clear();
    if (not_in_effect)
        not_in_effect->clear();
    if (answer == VERIFY_ANSWERED) {
        for (param_difference &d : param_differences(sent, reported)) {
            if (!d.not_in_effect)
                found->push_back(d);
            else if (not_in_effect)
                not_in_effect->push_back(d);
        }
        return true;
    }
    if (answer == VERIFY_REFUSED && new_password_sent(sent)) {
        found->push_back({&param_new_password(), "", false, ""});
        return true;
    }
    return false;
}

// The addresses, netmask and gateway a setup sends without a mode, to a
// device that reports a mode taking its address from a server: the
// request the batch and the single command for scripts refuse
// (not_in_effect) before it is sent.  The fields' option names, or empty
// when the setup sends a mode, no address, or the device uses them.
template <typename Sent, typename Reported>
std::vector<const request_param *> addresses_without_mode(Sent sent, Reported reported)
{
    std::vector<const request_param *> fields;
    const char *mode = sent(param_mode().key);
    const char *now = reported(param_mode().key);
    if ((mode && *mode) || !now || !mode_is_automatic(now))
        return fields;
    for (const request_param &p : k_request_params) {
        const char *value = sent(p.key);
        if (p.address && p.setup && value && *value)
            fields.push_back(&p);
    }
    return fields;
}

// The message of that refusal: the device's mode, the fields, and both
// ways out (ipacp none to use them, ipacp dhcp to keep the mode and only
// store them); with_dash: options ("--ipacp") rather than columns.
std::string not_in_effect_text(const char *mode,
                               const std::vector<const request_param *> &fields,
                               bool with_dash);

#endif // QD_APP_PARAMS_H
