// script.h - the pieces of the tool's output for scripts, shared by the
// single-device command line (cli/) and the batch runner (batch/): JSON
// Lines objects, the comparison behind --verify, and password files.
//
// The field names, error words and exit statuses are fixed in
// docs/scripting.md; scripts and an Ansible module parse them.
#ifndef QD_SETUP_SCRIPT_H
#define QD_SETUP_SCRIPT_H

#include <stdio.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/address_check.h"

#include "core/params.h"
#include "core/printable.h"
#include "core/request.h"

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
// answer's code - and where that came from (NULL for USB).
qd_json scan_json_of(const SetupTarget *target, const char *type, int code,
                     const qd_setup_arrival *from);

// Appends the line of scan_json_of, marked as mark_conflict does for a
// MAC that answered on more than one interface, to *out: the same bytes
// as dumping that object, but a network device's line is made straight
// from its fields (a scan of a /16 makes tens of thousands), and a caller
// hands the lines to stdio in large pieces.  Throws std::bad_alloc when
// memory runs out (*out then holds a part of the line).
void append_scan_line(std::string *out, const SetupTarget *target,
                      const char *type, int code, const qd_setup_arrival *from);

// Rewrites a scan object of a target whose MAC answered on more than one
// interface: "interface" null, no "address", "interfaces" and "conflict".
void mark_conflict(qd_json &object, const SetupTarget *target);

// The object of a failure that concerns no device: ok false, error word,
// message.  usage_json is the one with the word "usage".
qd_json error_json(const char *word, const std::string &message);
qd_json usage_json(const std::string &message);

// Reports a usage error: the text on standard error (escaped: it may quote
// an option value, a file or an interface name) and, with json, the
// object of usage_json on standard output.  Returns SETUP_STATUS_USAGE.
int report_usage_error(bool json, const std::string &message);

// Writes object as one line (invalid UTF-8 from a device is replaced, not
// fatal) and flushes.  False when the line could not be written.
bool print_json_line(FILE *to, const qd_json &object);

// "mismatches" array of the differences the verify rule found
// (verify_after_setup, core/params.h); a secret is named, never shown.
qd_json mismatches_json(const std::vector<param_difference> &found);

// The object of a --verify after the setup it checks: the setup "verified"
// (status SETUP_STATUS_OK), a "mismatch" with the differences found
// (SETUP_STATUS_MISMATCH), or the verify query's own failure.
qd_json verify_json(const SetupTarget *target, const request_outcome &setup,
                    const request_outcome &check, int status,
                    const std::vector<param_difference> &found);

// Reads the password of a --pw-file or --pw-new-file value.  "-" is
// standard input: on a terminal the prompt is written to the terminal
// (/dev/tty) and typing is not echoed; confirm asks a second time and
// the two must agree.  Otherwise the first line of the file (without its
// line feed, or CR LF).  Returns true with *password, or false with
// *error (the text of a usage error).
bool read_password(const char *file, const char *prompt, bool confirm,
                   std::string *password, std::string *error);

#endif // QD_SETUP_SCRIPT_H
