// loops.cpp - the batch's two loops: the network rows over the one socket,
// many in flight at once, and the USB rows one at a time.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch/job.h"
#include "core/app_state.h"
#include "core/i18n.h"
#include "core/netpath.h"
#include "core/status.h"

namespace qd_batch {

namespace {

// Makes the job's next request and records it as sent: nullptr when it
// cannot be built (the job has then failed).  A request the socket
// refuses goes unanswered and is retried like one that was lost.
SetupMessage *start_request(Job &job,
                            std::unordered_map<uint32_t, Job *> &flight,
                            std::unordered_map<uint32_t, Job *> &asked,
                            int64_t timeout_us)
{
    SetupMessage *req = nullptr;
    // Two requests whose answers are awaited never share a sequence
    // number, or one's answer could be taken for the other's.
    for (int attempt = 0; attempt < 8; attempt++) {
        qd_setup_proto_req_free(req);
        req = make_request(job);
        if (!req || !asked.count(req->seq))
            break;
    }
    if (!req) {
        fail(job, setup_status_word(SETUP_STATUS_INTERNAL), "Out of memory.");
        return nullptr;
    }
    job.seq = req->seq;
    job.contacted = true;
    if (job.stage == Stage::setup)
        job.setup_sent = true;
    job.sent_us[job.seq] = qd_setup_proto_deadline(0);
    if (job.waiting_since_us == 0)
        job.waiting_since_us = job.sent_us[job.seq];
    job.deadline_us = qd_setup_proto_deadline(timeout_us);
    flight[job.seq] = &job;
    asked[job.seq] = &job;
    return req;
}

// Answers taken from the socket in one receive.
constexpr int k_answers_at_once = 64;
// Requests handed to the library in one send.
constexpr size_t k_outgoing_max = 64;

std::string mac_of(const uint8_t *mac)
{
    return std::string(reinterpret_cast<const char *>(mac), 6);
}

// One run of the network rows: the state every stage works on.  A row
// goes locate (a discovery finds its card, where its claims settle),
// route (where its password may go), send, take answers (query, compare,
// setup and verify in handle_answer), expire (a try that went unanswered)
// and is finished once reported.
struct NetworkRun {
    std::vector<Job *> &jobs;
    const Settings &options;
    Report &report;
    size_t open;

    // flight: the one request of each row that is waiting for its
    // answer, by sequence number; asked: every try of each row's current
    // stage, the one in flight and the earlier ones a slow device may
    // still answer.
    std::unordered_map<uint32_t, Job *> flight;
    std::unordered_map<uint32_t, Job *> asked;
    std::deque<Job *> ready;
    std::vector<qd_setup_outgoing> outgoing;

    // The locate step.  With more than one interface in use, one
    // discovery sent on all of them (no credentials) finds the interface
    // of every device: each row takes its MAC's answers through its locate
    // step (mac_locate, the single request's too), with the window of the
    // last discovery (locate_window_open, the single request's rule).  A
    // row whose claims settle on one interface starts there, and its
    // requests go out there alone; a conflict fails it at once, without a
    // credential sent.  Silent devices get the discovery again, retries
    // times, like any request.  With the packet path (wire) the same
    // discovery tells who answers in each device's name on the wire, where
    // its password then goes alone (route_decide): on one card as on
    // several the claims stay open a while after the first answer, so
    // that a device slower than a neighbour answering from its own
    // Ethernet address is heard beside it - two sources, and the row gets
    // nothing.
    int interface_count = 0;
    bool wire = false;
    bool located = false;
    bool ask_each = false;
    std::map<std::string, Job *> unheard;      // by MAC bytes
    std::map<std::string, Job *> settling;     // heard, claims still open
    std::deque<Job *> settle_order;            // settling, earliest first
    uint32_t discovery_seq = 0;
    int64_t discovery_deadline = 0;
    int discovery_tries = 0;
    int64_t claim_us = 0;
    // Of the last discovery; no row waits past its own settle time.
    locate_window window{};

    NetworkRun(std::vector<Job *> &all, const Settings &settings, Report &out)
        : jobs(all), options(settings), report(out), open(all.size())
    {
        outgoing.reserve(k_outgoing_max);
    }

    void run();
    void start_locating();
    void discover();
    void take_claim(const SetupMessage *rsp, unsigned ifindex, int64_t now);
    bool settled_early(Job &job, int64_t now);
    void settle(int64_t now);
    void conclude(Job &job);
    void wire_claims(Job &job);
    bool route_row(Job &job, bool socket_answered);
    void send_ready();
    void send_outgoing();
    void take_answers();
    void take_answer(const SetupMessage *rsp, const qd_setup_arrival &from,
                     int64_t now);
    void expire_discovery(int64_t now);
    void expire_tries(int64_t now);
    void forget_tries(Job &job);
    void stop_waiting(Job &job);
    void finished(Job &job);
    void show_waiting(int64_t now);
    // Listening stops once every row knows where its device is.
    void listening(bool on)
    {
        if (wire)
            qd_setup_proto_listen_heard(on);
    }
};

// ---- locate -------------------------------------------------------------

void NetworkRun::start_locating()
{
    qd_netif *interfaces = nullptr;
    interface_count = send_interfaces(&interfaces);
    free(interfaces);
    wire = !broadcast_forced && qd_setup_proto_frame_card(0);
    located = interface_count > 1 || wire;
    claim_us = std::min<int64_t>(claim_wait_now(), options.timeout_us);
    window = locate_window_open(interface_count, wire, claim_us, INT64_MAX);
    for (Job *job : jobs) {
        if (located) {
            job->stage = Stage::locate;
            locate_start(&job->locate, job->row->mac);
            unheard[mac_of(job->row->mac)] = job;
        } else {
            ready.push_back(job);
        }
    }
    // On one card, where each device is comes from a discovery to its own
    // MAC, all under one sequence number: only the rows' devices answer,
    // and an exchange with single devices takes a small ring, while a
    // discovery to everyone takes a scan's, whose mapping costs about as
    // much as the whole exchange.  The library listens for the answers
    // meanwhile, since a small ring's blocks fill slowly.  A batch with
    // more rows than the small ring holds answers asks everyone once, as
    // a scan does, and its answers fill the blocks fast.
    ask_each = interface_count <= 1 &&
               unheard.size() <= QD_SETUP_RING_SMALL_ANSWERS / 2;
    if (!unheard.empty()) {
        listening(true);
        discover();
    }
}

void NetworkRun::discover()
{
    SetupMessage *req = build_request(nullptr, broadcast_mac,
                                      QD_SETUP_REQ_DISCOVER);
    if (req) {
        discovery_seq = req->seq;
        if (!ask_each) {
            send_everywhere(req);
        } else {
            std::vector<qd_setup_outgoing> each;
            for (auto &entry : unheard) {
                SetupMessage *one = build_request(
                    nullptr, entry.second->row->mac, QD_SETUP_REQ_DISCOVER);
                if (!one)
                    continue;
                one->seq = discovery_seq;
                each.push_back({one, 0, -1, nullptr, QD_SETUP_SENT_NOTHING});
            }
            send_requests(each.data(), static_cast<int>(each.size()));
            for (qd_setup_outgoing &o : each)
                qd_setup_proto_req_free(o.request);
        }
        qd_setup_proto_req_free(req);
    }
    int64_t now = qd_setup_proto_deadline(0);
    for (auto &entry : unheard) {
        entry.second->discovered = true;
        if (entry.second->waiting_since_us == 0)
            entry.second->waiting_since_us = now;
    }
    discovery_deadline = qd_setup_proto_deadline(options.timeout_us);
    window = locate_window_open(interface_count, wire, claim_us, INT64_MAX);
}

// On the wire the cards of the stations heard in a row's MAC's name
// claim as well.  An answer's arrival on the socket alone (loopback, a
// local process, fragments no ring takes) still counts towards a
// conflict - refusing is safe - but never makes a card the device's:
// the row's route needs a station heard there on the wire (route_row).
void NetworkRun::wire_claims(Job &job)
{
    locate_hear_wire(&job.locate, qd_setup_proto_deadline(0), &window,
                     nullptr);
}

// A discovery answer claims the interface it came in on for its MAC
// (on the wire its claims are settled from the wire's sources, in
// conclude; an answer through the socket alone only starts the wait).
void NetworkRun::take_claim(const SetupMessage *rsp, unsigned ifindex,
                            int64_t now)
{
    std::string mac = mac_of(rsp->mac);
    auto heard = settling.find(mac);
    if (heard != settling.end()) {
        Job &job = *heard->second;
        locate_hear(&job.locate, rsp->mac, ifindex, now, &window);
        if (wire)
            wire_claims(job);
        // A conflict is settled at once; the row stays in settle_order,
        // which passes over it.
        if (locate_settled(&job.locate, now))
            conclude(job);
        return;
    }
    auto it = unheard.find(mac);
    if (it == unheard.end())
        return;
    Job &job = *it->second;
    // The first answer starts the settle time, on the wire too, where its
    // card counts only if the wire heard it there.
    if (!locate_hear(&job.locate, rsp->mac, ifindex, now, &window))
        return;
    if (wire)
        wire_claims(job);
    settling[mac] = &job;
    settle_order.push_back(&job);
    unheard.erase(it);
}

// On one card the device itself, heard from its own address, goes ahead
// at once (route_settled_early).
bool NetworkRun::settled_early(Job &job, int64_t now)
{
    int early = 0;
    if (wire && interface_count <= 1)
        locate_hear_wire(&job.locate, now, &window, &early);
    return early != 0;
}

// Starts or fails the rows whose claims are settled.
void NetworkRun::settle(int64_t now)
{
    while (!settle_order.empty()) {
        Job &job = *settle_order.front();
        if (job.stage == Stage::locate && !locate_settled(&job.locate, now) &&
            !settled_early(job, now))
            break;
        settle_order.pop_front();
        if (job.stage == Stage::locate)
            conclude(job);
    }
}

// The row's claims are settled: it starts on its device's interface, or
// fails when its MAC answered on more than one.
void NetworkRun::conclude(Job &job)
{
    settling.erase(mac_of(job.row->mac));
    if (wire)
        wire_claims(job);
    int found = locate_found(&job.locate.claims);
    if (found == LOCATE_ONE)
        job.ifindex = job.locate.claims.ifindex[0];
    // With no card claimed on the wire, its answers came through the
    // socket alone.
    if (found == LOCATE_ONE || (wire && found == LOCATE_NONE)) {
        if (wire && !route_row(job, found == LOCATE_NONE)) {
            finished(job);
            return;
        }
        next_stage(job, Stage::query);
        ready.push_back(&job);
        return;
    }
    char *text = conflict_text(job.row->mac, &job.locate.claims,
                               CONFLICT_BATCH_ROW, 0);
    char *shown = conflict_text(job.row->mac, &job.locate.claims,
                                CONFLICT_BATCH_ROW, 1);
    fail(job, CONFLICT_WORD, text ? text : CONFLICT_TEXT_SHORT, shown ? shown : "");
    free(text);
    free(shown);
    finished(job);
}

// ---- route --------------------------------------------------------------

// The row's route, decided once from what the wire heard: false when it
// refuses (the row then failed, nothing with the password sent).
bool NetworkRun::route_row(Job &job, bool socket_answered)
{
    SetupMessage *probe = make_request(job);
    int credentials = probe && qd_setup_proto_req_has_credentials(probe);
    qd_setup_proto_req_free(probe);
    route_facts facts;
    route_gather(job.row->mac, job.ifindex, credentials, socket_answered,
                 &facts);
    // Its card was claimed, so an answer came: through the socket alone
    // when the wire heard nobody.
    if (facts.source_count == 0)
        facts.socket_answered = 1;
    job.route = route_decide(&facts);
    job.routed = true;
    if (job.route.way == ROUTE_BROADCAST || job.route.way == ROUTE_UNICAST)
        return true;
    char *text = route_refusal_text(job.row->mac, &facts, job.route.way, 0);
    char *shown = route_refusal_text(job.row->mac, &facts, job.route.way, 1);
    fail(job, route_refusal_word(job.route.way),
         text ? text : "Nothing was sent with the password.", shown ? shown : "");
    free(text);
    free(shown);
    return false;
}

// ---- send ---------------------------------------------------------------

// The requests that may leave now go together, in few system calls.
// Credentials go only where the device is.
void NetworkRun::send_ready()
{
    outgoing.clear();
    while (flight.size() < options.parallel && !ready.empty() && !stopped()) {
        Job *job = ready.front();
        ready.pop_front();
        SetupMessage *req = start_request(*job, flight, asked,
                                          options.timeout_us);
        if (!req) {
            finished(*job);
            continue;
        }
        // Its password goes where the row's route says, every try the same
        // way: what an unanswered row then says.
        job->unicast = job->routed && job->route.way == ROUTE_UNICAST &&
                       qd_setup_proto_req_has_credentials(req);
        outgoing.push_back({req, located ? job->ifindex : 0, -1,
                            job->unicast ? job->route.eth : nullptr,
                            QD_SETUP_SENT_NOTHING});
        if (outgoing.size() == k_outgoing_max)
            send_outgoing();
    }
    send_outgoing();
}

void NetworkRun::send_outgoing()
{
    if (outgoing.empty())
        return;
    send_requests(outgoing.data(), static_cast<int>(outgoing.size()));
    for (qd_setup_outgoing &o : outgoing)
        qd_setup_proto_req_free(o.request);
    outgoing.clear();
}

// ---- take answers ---------------------------------------------------------

// Waits for answers until the earliest deadline of the discovery, a
// settling row or a try in flight, and takes what came.
void NetworkRun::take_answers()
{
    int64_t earliest = unheard.empty() ? INT64_MAX : discovery_deadline;
    if (!settle_order.empty())
        earliest = std::min(earliest,
                            locate_wait_until(&settle_order.front()->locate,
                                              &window));
    for (const auto &entry : flight)
        earliest = std::min(earliest, entry.second->deadline_us);
    // a slice at a time: an interruption is noticed within it
    earliest = std::min(earliest, qd_setup_proto_deadline(k_wait_slice_us));
    // Foreign, late and broken datagrams are dropped inside; the wait ends
    // with the first valid one or at the earliest deadline.
    SetupMessage *answers[k_answers_at_once];
    qd_setup_arrival arrivals[k_answers_at_once];
    int count = qd_setup_proto_rsp_recv_many_until(
        earliest, answers, arrivals, k_answers_at_once, nullptr);
    const int64_t received = count > 0 ? qd_setup_proto_deadline(0) : 0;
    for (int a = 0; a < count; a++) {
        take_answer(answers[a], arrivals[a], received);
        qd_setup_proto_rsp_free(answers[a]);
    }
}

// A datagram that answers the discovery or one of the rows' tries.
void NetworkRun::take_answer(const SetupMessage *rsp,
                             const qd_setup_arrival &from, int64_t now)
{
    if (located && rsp->seq == discovery_seq) {
        take_claim(rsp, from.ifindex, now);
        return;
    }
    auto it = asked.find(rsp->seq);
    if (it == asked.end() || memcmp(rsp->mac, it->second->row->mac, 6) != 0)
        return;
    Job &job = *it->second;
    // An answer after its try's deadline: the device is slow, not gone,
    // and the report says how slow.
    int64_t took = qd_setup_proto_deadline(0) - job.sent_us[rsp->seq];
    if (took > options.timeout_us)
        job.late_s = std::max(job.late_s, took / 1e6);
    stop_waiting(job);
    forget_tries(job);
    if (!located)
        job.ifindex = from.ifindex;
    handle_answer(job, rsp, options.dry_run);
    if (job.stage == Stage::done)
        finished(job);
    else
        ready.push_front(&job);     // keep it moving
}

// ---- expire ---------------------------------------------------------------

// The discovery's deadline: the rows still unheard get it again, or have
// had their tries.
void NetworkRun::expire_discovery(int64_t now)
{
    if (unheard.empty() || discovery_deadline > now)
        return;
    if (++discovery_tries <= options.retries) {
        discover();
        return;
    }
    for (auto &entry : unheard) {
        no_answer(*entry.second, discovery_tries);
        finished(*entry.second);
    }
    unheard.clear();
}

// The tries in flight past their deadline go again, or the row has had
// its tries.
void NetworkRun::expire_tries(int64_t now)
{
    for (auto it = flight.begin(); it != flight.end();) {
        Job &job = *it->second;
        if (job.deadline_us > now) {
            ++it;
            continue;
        }
        it = flight.erase(it);
        if (++job.tries > options.retries) {
            no_answer(job, job.tries);
            forget_tries(job);
            finished(job);
        } else {
            ready.push_back(&job);
        }
    }
}

// ---- the rows' bookkeeping ------------------------------------------------

// The row's stage is over: no try of it counts any more.
void NetworkRun::forget_tries(Job &job)
{
    for (const auto &sent : job.sent_us)
        asked.erase(sent.first);
    job.sent_us.clear();
}

// The row has its answer: its try in flight waits no more.  Between a
// timeout and its next try there is none, and the row waits in ready
// instead - the one case that searches it.
void NetworkRun::stop_waiting(Job &job)
{
    auto current = flight.find(job.seq);
    if (current != flight.end() && current->second == &job) {
        flight.erase(current);
        return;
    }
    auto queued = std::find(ready.begin(), ready.end(), &job);
    if (queued != ready.end())
        ready.erase(queued);
}

// Once reported, a row keeps its stage and result alone: a /16 of
// finished rows would otherwise hold every device's values and its last
// answer to the end.
void NetworkRun::finished(Job &job)
{
    open--;
    report.row(job);
    Values().swap(job.params);
    Config().swap(job.config);
    std::vector<param_difference>().swap(job.changes);
    std::vector<param_difference>().swap(job.mismatches);
    std::vector<param_difference>().swap(job.unused);
    std::string().swap(job.type);
    std::string().swap(job.error);
    std::string().swap(job.message);
    std::string().swap(job.shown);
    std::string().swap(job.address);
    std::string().swap(job.holder);
    std::string().swap(job.holder_text);
}

// The progress line: the rows that wait for an answer, and the one that
// has waited longest.  Only when it is drawn: the loop comes here for
// every datagram.
void NetworkRun::show_waiting(int64_t now)
{
    if (!report.progress_due())
        return;
    size_t waiting = 0;
    const Job *longest = nullptr;
    for (const Job *job : jobs) {
        if (job->stage == Stage::done || job->waiting_since_us == 0)
            continue;
        waiting++;
        if (!longest || job->waiting_since_us < longest->waiting_since_us)
            longest = job;
    }
    report.show_waiting(waiting, longest ? longest->row->number : 0,
                        longest ? (now - longest->waiting_since_us) / 1e6 : 0);
}

void NetworkRun::run()
{
    start_locating();
    while (open > 0 && !stopped()) {
        send_ready();
        if (flight.empty() && unheard.empty() && settle_order.empty())
            continue;
        take_answers();
        int64_t now = qd_setup_proto_deadline(0);
        settle(now);
        if (unheard.empty() && settle_order.empty())
            listening(false);
        expire_discovery(now);
        expire_tries(now);
        show_waiting(now);
    }
    listening(false);
}

} // namespace

void run_network(std::vector<Job *> &jobs, const Settings &options,
                 Report &report)
{
    NetworkRun(jobs, options, report).run();
}

void run_usb(Job &job, const Settings &options, Report &report)
{
    while (job.stage != Stage::done) {
        if (stopped()) {
            interrupt(job);
            break;
        }
        SetupMessage *req = make_request(job);
        if (!req) {
            fail(job, setup_status_word(SETUP_STATUS_INTERNAL), "Out of memory.");
            break;
        }
        SetupMessage *rsp = nullptr;
        char *refused = nullptr;
        const char *format = nullptr;
        int status = usb_request(job.row->node.c_str(), req, options.timeout_us,
                                 &rsp, &refused, &format);
        if (status != SETUP_STATUS_OK) {
            qd_setup_proto_req_free(req);
            std::string text = refused ? refused : "Permission denied.";
            if (format) {
                // a batch row's message is English, on one line
                text = format_text(format, job.row->node.c_str());
                text.pop_back();
            }
            fail(job, setup_status_word(status), text);
            free(refused);
            break;
        }
        job.contacted = true;
        if (job.stage == Stage::setup)
            job.setup_sent = true;
        qd_setup_proto_req_free(req);
        if (rsp) {
            handle_answer(job, rsp, options.dry_run);
            qd_setup_proto_rsp_free(rsp);
        } else if (++job.tries > options.retries) {
            no_answer(job, 0);      // USB: no interface listened on
        }
    }
    report.row(job);
    // one row at a time: none waits once it has ended
    report.show_waiting(0, 0, 0);
}

} // namespace qd_batch
