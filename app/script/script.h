// script.h - the pieces of the tool's output for scripts, shared by the
// single-device command line (cli/) and the batch runner (batch/): JSON
// Lines objects (--verify's among them: the rule and its texts are
// core's, params.h and verify_text.h) and password files.
//
// The field names, error words and exit statuses are fixed in
// docs/scripting.md; scripts and an Ansible module parse them.
#ifndef QD_SETUP_SCRIPT_H
#define QD_SETUP_SCRIPT_H

#include <stdio.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/address_check.h"
#include "core/i18n.h"
#include "core/host_drops.h"
#include "core/params.h"
#include "core/printable.h"
#include "core/request.h"
#include "core/verify_text.h"
#include "core/watch.h"

// Objects keep their keys in the order they were set (target first), as
// the examples in docs/scripting.md show them.
using qd_json = nlohmann::ordered_json;

// "target", "kind" and "mac" or "device" of target.
qd_json target_json(const SetupTarget *target);

// The interface name of index, or "" when unknown.
std::string interface_name(unsigned ifindex);

// The interfaces a request to ifindex went out on (0: every one in use),
// as names.
qd_json listened_names(unsigned ifindex);

// Where the tool listened, for a text: "on eth0, eth1" (names escaped),
// for ifindex 0 every interface in use.
std::string listened_on(unsigned ifindex);

// "config" of an answer: ipacp, ip, netmask, gateway (null when absent).
qd_json config_json(const SetupMessage *rsp);

// One object for a query or setup (operation "query" or "setup"): target,
// interface, ok, and type and config on success, or error and message.
qd_json outcome_json(const SetupTarget *target, const char *operation,
                            const request_outcome &outcome);

// outcome_json for a query or setup of the options for scripts: a network
// device that did not answer also says where and how long (waited_s) the
// tool listened ("listened").
qd_json single_outcome_json(const SetupTarget *target, const char *operation,
                            const request_outcome &outcome, double waited_s);

// The object of a setup refused because another station holds the
// static address it would give: the target, "interface" (the card the
// station answered on), "operation" "setup", "ok" false, "error"
// "address_in_use", "message", "address" and "holder" (the station's MAC).
qd_json address_in_use_json(const SetupTarget *target, const std::string &address,
                            const address_verdict &verdict, const std::string &message);

// The names of the interfaces in claims (null for one without a name).
qd_json claims_json(const interface_claims &claims);

// One object per device of a scan, from what it takes of the answer that
// listed it - the device type (as device_type_name gives it) and the
// answer's code - and where that came from (NULL for USB).  A MAC that
// answered on more than one interface has "interface" null, no
// "address", "interfaces" (every one that claimed it) and "conflict".
qd_json scan_json_of(const SetupTarget *target, const char *type, int code,
                     const qd_setup_arrival *from);

// Appends the line of scan_json_of to *out: the same bytes as dumping that
// object, from the same list of fields, but made straight onto the text
// (a scan of a /16 makes tens of thousands), and a caller hands the lines
// to stdio in large pieces.  Throws std::bad_alloc when memory runs out
// (*out then holds a part of the line).
void append_scan_line(std::string *out, const SetupTarget *target,
                      const char *type, int code, const qd_setup_arrival *from);

// The object of a failure that concerns no device: ok false, error word,
// message.  usage_json is the one with the word "usage".
qd_json error_json(const char *word, const std::string &message);
qd_json usage_json(const std::string &message);

// Reports a usage error: the text on standard error (escaped: it may quote
// an option value, a file or an interface name) and, with json, the
// object of usage_json on standard output.  Returns SETUP_STATUS_USAGE.
int report_usage_error(bool json, const std::string &message,
                       const std::string &shown = std::string());

// Writes object as one line (invalid UTF-8 from a device is replaced, not
// fatal) and flushes.  False when the line could not be written.
bool print_json_line(FILE *to, const qd_json &object);

// --describe --json: what the program holds values to and how it ends,
// for the programs that drive it (the Ansible module) to read instead of
// copying.  One object per parameter row, in the rows' order:
//   {"key":"nm","option":"--netmask","column":"netmask","json":"netmask",
//    "arg":"MASK","check":"netmask","role":"value","address":true,
//    "secret":false,"setup":true,"verified":true,"confirm":false}
// (the mode's row adds "words":["none","dhcp","bootp"]); then one per exit
// status: {"status":3,"error":"no_answer","help":"no answer"}.
std::vector<qd_json> describe_json(void);

// "mismatches" array of the differences the verify rule found
// (verify_after_setup, core/params.h); a secret is named, never shown.
qd_json mismatches_json(const std::vector<param_difference> &found);

// The object of a --verify after the setup it checks: the setup "verified"
// (status SETUP_STATUS_OK), a "mismatch" with the differences found
// (SETUP_STATUS_MISMATCH), or the verify query's own failure.  Addresses
// the device keeps but does not use (unused, not empty) make a setup that
// is otherwise as sent "verified" false with "not_in_effect" listing them.
qd_json verify_json(const SetupTarget *target, const request_outcome &setup,
                    const request_outcome &check, int status,
                    const std::vector<param_difference> &found,
                    const std::vector<param_difference> &unused);

// The object of a setup refused because it sends addresses without a mode
// to a device on dhcp or bootp: the query's object (target, interface,
// type, config) with "operation" "setup", "ok" false, "error"
// "not_in_effect", "message" and "fields" (the options).
qd_json not_in_effect_json(const SetupTarget *target, const request_outcome &query,
                           const std::vector<const request_param *> &fields,
                           const std::string &message);

// Where a script's user finds the factory passwords, told with a refused
// password: the "hint" of its JSON object, the line after its text.
constexpr const char k_factory_passwords_hint[] =
    N_("A device whose password was never changed takes its family's default"
       " password: see the device information window (Help beside the password"
       " in the window) or FACTORY PASSWORDS in device-setup(1).");

// ---- --batch ------------------------------------------------------------

// "changes" of a batch row: per field what the setup would change, from
// (null: the device reports nothing) and to; "pw-new" is an empty object,
// for the password itself is never shown.
qd_json changes_json(const std::vector<param_difference> &changes);

// What the line of a batch row tells, as the batch runner fills it in.
struct batch_row_facts {
    int row = 0;
    std::string target;         // the row's MAC or USB device, as written
    bool usb = false;
    std::string node;           // usb: the SCSI generic node ("": target)
    std::string usb_mac;        // usb: the MAC the row named it by, or ""
    std::string name;           // the row's name column, or ""
    unsigned ifindex = 0;       // where the device answers; 0: not known
    bool setup_sent = false;
    const char *result = "";    // set, unchanged, would_change, failed...
    bool failed = false, interrupted = false, verified = false;
    std::string type;
    // As the device last reported it, by request key (nullopt: it reports
    // none); empty when it never answered.
    std::map<std::string, std::optional<std::string>> config;
    std::vector<param_difference> changes, mismatches;
    // stored: the addresses the device keeps but does not use
    bool stored = false;
    std::vector<param_difference> unused;
    const char *password_accepted = nullptr;    // "pw", "pw-new"
    bool late = false;          // an answer came after its try's deadline
    double late_after_s = 0;    // how long after the try it came
    double timeout_s = 0;       // of each try
    std::string error, message;
    const char *progress = nullptr;     // interrupted: how far it got
    int device_code = 0;
    std::string address, holder;        // address_in_use: who holds it
    interface_claims claims{};
    int listened_tries = 0;     // no_answer: tries that went unanswered
};

// The object of a batch row.
qd_json batch_row_json(const batch_row_facts &facts);

// The last line of a batch: "summary" with the counts; with signal (the
// name of the one that ended the batch early) the interrupted rows too.
struct batch_counts {
    size_t rows, set, unchanged, would_change, failed, interrupted;
    const char *signal;         // nullptr: the batch ran its course
    size_t stored;              // shown only when not 0
};
qd_json batch_summary_json(const batch_counts &counts);

// ---- --diagnose and the losses of a scan ----------------------------------

// One cause on the way in: the cause word, how many answers it took (known
// false when nothing counts them), why, and the command that removes it.
// estimate: the count is the namespace's, over every datagram of the
// scan's time, not only answers.
struct cause_step {
    const char *word;
    uint64_t count;
    bool known;
    std::string why;
    std::string fix;
    bool estimate = false;
};

// After a scan that lost lost answers to steps: "dropped" with the count,
// the first cause, fix (the one that removes them all) and every cause.
qd_json dropped_json(uint64_t lost, const std::vector<cause_step> &steps,
                     const std::string &fix);
// The cause objects of "dropped" and of --diagnose's "causes".
qd_json causes_json(const std::vector<cause_step> &steps);

// A card as --diagnose finds it.
struct diagnose_card {
    std::string name;
    bool up = false, carrier = false, broadcast = false;
    std::vector<std::string> addresses;         // IPv4
    int rp_filter = -1, rp_filter_all = -1, rp_filter_effective = -1;
    bool rp_filter_hid_devices = false;         // in the scan of --diagnose
};

// One device the wire path heard and the socket never got, and why: from
// what the frame shows, not from a counter.
struct hidden_device {
    std::string mac, card, address;
    const char *word;
    std::string why;
    std::string fix;    // the setting that admits it; empty for none
    std::string destination;    // the address the answer was sent to
    std::string verdict;        // the kernel's route lookup: "local",
                                // "broadcast", or its error's text
};

// The devices under one cause, for the one line a cause gets: indexes
// into diagnose_facts::hidden, the cards they came in on, and the setting
// that admits them (empty for none).
struct hidden_cause {
    const char *word;
    std::vector<size_t> devices;
    std::vector<std::string> cards;
    std::string why;
    std::string fix;
};

// A process that holds the port, as far as this user may know.
struct port_holder {
    long pid;
    std::string command;
    std::string user;
};

// What --diagnose found.
struct diagnose_facts {
    std::vector<diagnose_card> cards;
    int wire_cards = 0;         // cards the wire path reads
    std::string wire_fix;       // the command that gives it the wire path
    bool unicast = false;       // the password goes to each device alone
    bool bound = false;         // this run has the port or goes on without
    bool held_here = false;     // this process holds the port
    bool portless = false;      // the port is another run's; this one goes on
    std::vector<port_holder> holders;
    // The scan, when bound: what answered, what the host dropped, the
    // devices only the wire heard, and without the wire path the causes
    // the counters show with the fix for all of them.
    size_t found = 0;
    scan_drops drops{};
    std::vector<hidden_device> hidden;
    std::vector<hidden_cause> hidden_causes;    // hidden, by cause
    std::vector<cause_step> causes;
    std::string fix;
    // Without the wire path: what the tool could not check.
    std::vector<std::string> unchecked;
    bool verbose = false;       // --verbose: every device under its cause
};

// The one object of --diagnose --json.
qd_json diagnose_json(const diagnose_facts &facts);

// Reads the password of a --pw-file or --pw-new-file value.  "-" is
// standard input: on a terminal the prompt is written to the terminal
// (/dev/tty) and typing is not echoed; confirm asks a second time and
// the two must agree.  Otherwise the first line of the file (without its
// line feed, or CR LF).  Returns true with *password, or false with
// *error (the text of a usage error).
bool read_password(const char *file, const char *prompt, bool confirm,
                   std::string *password, std::string *error);


// ---- the watch, the scan with settings, addresses from a range ---------

// "appeared", "changed", "gone" (watch.h's kinds).
const char *watch_event_word(int kind);

// One event of --scan --watch: "event", "time", the fields of a scan's
// object for the device as it is now (target the device as a target) and,
// for "changed", "changed" (which of address, interface, type) and
// "before" (those fields as they were; before the device as it was).
qd_json watch_event_json(const watch_event &event, const std::string &time,
                         const SetupTarget *target, const SetupTarget *before);

// The last line of a watch.
struct watch_summary {
    double seconds;
    uint64_t rounds, appeared, changed, gone, devices, sent, unlisted;
    const char *signal;     // "SIGINT", "SIGTERM"; nullptr for none
};
qd_json watch_summary_json(const watch_summary &summary);

// One row of a plan: a device, where it answered, its type and its
// values (by request key: ipacp, ip, nm, gw; nullopt: not reported), or
// why it could not be read.
struct plan_row {
    std::string mac, device;    // one of them
    std::string interface, type;
    std::map<std::string, std::optional<std::string>> values;
    std::string error, message;
};

// The row as a batch file's JSON line, CSV record (after the header
// plan_csv_header gives), and as a text line for people (tab-separated,
// escaped).  --batch reads the first two back as they are.
qd_json plan_row_json(const plan_row &row);
std::string plan_csv_header(void);
std::string plan_csv_line(const plan_row &row);
std::string plan_text_line(const plan_row &row);

// The error of a range with too few free addresses ("range_exhausted"),
// with "free" and "devices"; and the line of an address passed over.
qd_json range_exhausted_json(const std::string &message, size_t free_count,
                             size_t devices);
qd_json range_skip_json(const std::string &address, const std::string &why,
                        const std::string &holder, const std::string &card);

#endif // QD_SETUP_SCRIPT_H
