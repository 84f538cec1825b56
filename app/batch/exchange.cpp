// exchange.cpp - a batch row's exchanges: the request of its stage, and
// what each answer does to it.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "batch/job.h"
#include "core/netpath.h"
#include "core/status.h"
#include "core/verify_text.h"

namespace qd_batch {

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

bool has(const Values &values, const char *key)
{
    return values.count(key) != 0;
}

// ---- requests ----------------------------------------------------------

namespace {

// The password the device takes now.
const std::string *current_password(const Job &job)
{
    const char *key = (job.new_password_works ? param_new_password()
                                              : param_password()).key;
    auto it = job.params.find(key);
    return it == job.params.end() ? nullptr : &it->second;
}

} // namespace

SetupMessage *make_request(const Job &job)
{
    const uint8_t *mac = job.row->usb ? broadcast_mac : job.row->mac;
    uint8_t code = job.stage == Stage::setup ? QD_SETUP_REQ_SETUP
                                             : QD_SETUP_REQ_QUERY;
    SetupMessage *req = build_request(nullptr, mac, code);
    if (!req)
        return nullptr;
    // The credentials go with every request, the values to set only with
    // the setup; the password is the one the device takes now, and the
    // new one is sent until the device has it.
    for (const request_param &p : k_request_params) {
        const std::string *value = nullptr;
        if (p.role == PARAM_PASSWORD) {
            value = current_password(job);
        } else if (!p.setup || (job.stage == Stage::setup &&
                                !(p.secret && job.new_password_works))) {
            auto it = job.params.find(p.key);
            if (it != job.params.end())
                value = &it->second;
        }
        if (value && qd_setup_proto_req_set(req, p.key, value->c_str()) != 0) {
            qd_setup_proto_req_free(req);
            return nullptr;
        }
    }
    return req;
}

// ---- answers -----------------------------------------------------------

void fail(Job &job, const std::string &error, const std::string &message,
          const std::string &shown)
{
    job.result = Result::failed;
    job.error = error;
    job.message = message;
    job.shown = shown;
    job.stage = Stage::done;
}

void next_stage(Job &job, Stage stage)
{
    job.stage = stage;
    job.tries = 0;
    job.waiting_since_us = 0;
    job.sent_us.clear();
}

namespace {

void take_config(Job &job, const SetupMessage *rsp)
{
    job.config.clear();
    for (const request_param &p : k_request_params) {
        if (!p.verified)
            continue;
        const char *value = qd_setup_proto_rsp_get(rsp, p.key);
        job.config[p.key] = value ? std::optional<std::string>(value)
                                  : std::nullopt;
    }
    SetupTarget target{};
    target.kind = job.row->usb ? TARGET_USB : TARGET_NETWORK;
    if (!job.row->usb)
        memcpy(target.mac, job.row->mac, 6);
    job.type = device_type_name(rsp, &target);
}

// The verify rule's view of a row: what it sends under a key, and what
// the device last reported, or nullptr.
auto row_getter(const Job &job)
{
    return [&job](const char *key) -> const char * {
        auto it = job.params.find(key);
        return it == job.params.end() ? nullptr : it->second.c_str();
    };
}

auto config_getter(const Job &job)
{
    return [&job](const char *key) -> const char * {
        auto it = job.config.find(key);
        return it == job.config.end() || !it->second ? nullptr
                                                     : it->second->c_str();
    };
}

// Every configuration value the row wants that the device does not
// report as it is, by the verify rule (param_differences).
std::vector<param_difference> differences(const Job &job)
{
    return param_differences(row_getter(job), config_getter(job));
}

// What the setup would change, from the query's answer, and the
// addresses the device keeps as the row gives them but does not use.
void find_changes(Job &job)
{
    job.changes.clear();
    job.unused.clear();
    for (const param_difference &d : differences(job))
        (difference_needs_setup(d) ? job.changes : job.unused).push_back(d);
    // The password itself is never shown; only that it changes.
    if (has(job.params, param_new_password().key) && !job.new_password_works)
        job.changes.push_back({&param_new_password(), "", false, ""});
}

// The verify's verdict on the answer code (and, answered, the
// configuration taken from it) by the one rule (verify_after_setup):
// true with job.mismatches filled, false when the query's own failure
// is the outcome.
bool find_mismatches(Job &job, uint8_t code)
{
    verify_answer answer = verify_answer_of(
        code == QD_SETUP_RSP_OK ? SETUP_STATUS_OK : setup_status_of_code(code));
    job.mismatches.clear();
    return verify_after_setup(row_getter(job), answer, config_getter(job),
                              &job.mismatches, &job.unused);
}

// The row's addresses kept but not in effect: "stored", with the text
// that says so.
void finish_stored(Job &job)
{
    auto mode = job.config.find(param_mode().key);
    job.result = Result::stored;
    job.message = stored_text(job.unused, mode != job.config.end() && mode->second
                                              ? mode->second->c_str()
                                              : nullptr);
    next_stage(job, Stage::done);
}

// The row's verify done: set (stored when its addresses are not in
// effect), or failed for what the device does not report as sent.
void finish_verify(Job &job)
{
    if (job.mismatches.empty() && !job.unused.empty()) {
        finish_stored(job);
        return;
    }
    if (job.mismatches.empty()) {
        job.result = Result::set;
        next_stage(job, Stage::done);
        return;
    }
    fail(job, setup_status_word(SETUP_STATUS_MISMATCH),
         mismatch_sentence(job.mismatches));
}

} // namespace

void handle_answer(Job &job, const SetupMessage *rsp, bool dry_run)
{
    bool new_password = new_password_sent(row_getter(job)) != nullptr;
    if (rsp->code != QD_SETUP_RSP_OK && job.stage == Stage::verify &&
        find_mismatches(job, rsp->code)) {
        finish_verify(job);
        return;
    }
    if (rsp->code != QD_SETUP_RSP_OK) {
        if (rsp->code == QD_SETUP_RSP_AUTH && new_password
            && !job.new_password_works) {
            // An earlier run may have set the new password already: ask
            // with that one.  A setup sent again after its answer was lost
            // lands here too, and the verify tells how it went.
            if (job.stage == Stage::query) {
                job.new_password_works = true;
                next_stage(job, Stage::query);
                return;
            }
            if (job.stage == Stage::setup && job.tries > 0) {
                job.new_password_works = true;
                next_stage(job, Stage::verify);
                return;
            }
        }
        fail(job, setup_status_word(setup_status_of_code(rsp->code)),
             qd_strerror(qd_setup_proto_errno_base + rsp->code - 1));
        // "Unknown Error" alone does not say which: the device's number
        // does, for its manual or its vendor.
        job.device_code = rsp->code;
        return;
    }
    take_config(job, rsp);
    switch (job.stage) {
    case Stage::query:
        // The first query answered: the device took this password.
        if (new_password && !job.password_accepted)
            job.password_accepted = (job.new_password_works
                                         ? param_new_password()
                                         : param_password()).option;
        find_changes(job);
        if (std::vector<const request_param *> fields =
                addresses_without_mode(row_getter(job), config_getter(job));
            !fields.empty()) {
            // The device would keep them and go on with its server's
            // address: a "set" would be false.
            fail(job, setup_status_word(SETUP_STATUS_NOT_IN_EFFECT),
                 not_in_effect_text(config_getter(job)(param_mode().key), fields,
                                    false));
        } else if (job.changes.empty() && !job.unused.empty()) {
            finish_stored(job);
        } else if (job.changes.empty()) {
            job.result = Result::unchanged;
            next_stage(job, Stage::done);
        } else if (dry_run) {
            job.result = Result::would_change;
            next_stage(job, Stage::done);
        } else {
            next_stage(job, Stage::setup);
        }
        break;
    case Stage::setup:
        if (new_password)
            job.new_password_works = true;
        next_stage(job, Stage::verify);
        break;
    case Stage::verify:
        find_mismatches(job, rsp->code);
        finish_verify(job);
        break;
    case Stage::locate:
    case Stage::done:
        break;
    }
}

void no_answer(Job &job, int tries)
{
    job.listened_tries = tries;
    if (job.unicast && job.routed && job.route.way == ROUTE_UNICAST) {
        char *text = unicast_silence_text(job.route.eth, job.route.ifindex, 0);
        char *shown = unicast_silence_text(job.route.eth, job.route.ifindex, 1);
        fail(job, setup_status_word(SETUP_STATUS_NO_ANSWER_UNICAST),
             text ? text : "Device did not respond.", shown ? shown : "");
        free(text);
        free(shown);
        return;
    }
    fail(job, setup_status_word(SETUP_STATUS_NO_ANSWER), "Device did not respond.");
}

namespace {

// How far an interrupted row got, as a word and a sentence.
const char *progress_word(const Job &job)
{
    if (job.stage == Stage::verify)
        return "verifying";
    if (job.setup_sent)
        return "setup_sent";
    return job.contacted ? "queried" : "not_tried";
}

} // namespace

void interrupt(Job &job)
{
    job.progress = progress_word(job);
    const std::string word = job.progress;
    const char *text =
        word == "verifying"
            ? "Interrupted after the device answered the setup, before the"
              " check of its values ended."
        : word == "setup_sent"
            ? "Interrupted after the setup was sent, before the device"
              " confirmed it."
        : word == "queried"
            ? "Interrupted before the setup was sent: nothing was changed."
        // With several interfaces the discovery that finds the device's
        // one has gone out, to every device: it carries no credentials.
        : job.discovered
            ? "Interrupted after the discovery without credentials went"
              " out: nothing with the password was sent to the device."
            : "Interrupted before anything was sent to the device.";
    job.result = Result::interrupted;
    job.error = "interrupted";
    job.message = text;
    job.shown.clear();
    job.stage = Stage::done;
}

} // namespace qd_batch
