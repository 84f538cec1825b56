// loops.cpp - the batch's two loops: the network rows over the one socket,
// many in flight at once, and the USB rows one at a time.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include "batch/job.h"
#include "core/app_state.h"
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

} // namespace

void run_network(std::vector<Job *> &jobs, const Settings &options,
                 Report &report)
{
    int64_t timeout_us = options.timeout_us;
    size_t parallel = options.parallel;
    // flight: the one request of each row that is waiting for its
    // answer, by sequence number; asked: every try of each row's current
    // stage, the one in flight and the earlier ones a slow device may
    // still answer.
    std::unordered_map<uint32_t, Job *> flight;
    std::unordered_map<uint32_t, Job *> asked;
    size_t open = jobs.size();
    std::deque<Job *> ready;

    // The row's stage is over: no try of it counts any more.
    auto forget_tries = [&](Job &job) {
        for (const auto &sent : job.sent_us)
            asked.erase(sent.first);
        job.sent_us.clear();
    };
    // The row has its answer: its try in flight waits no more.  Between a
    // timeout and its next try there is none, and the row waits in ready
    // instead - the one case that searches it.
    auto stop_waiting = [&](Job &job) {
        auto current = flight.find(job.seq);
        if (current != flight.end() && current->second == &job) {
            flight.erase(current);
            return;
        }
        auto queued = std::find(ready.begin(), ready.end(), &job);
        if (queued != ready.end())
            ready.erase(queued);
    };

    // Once reported, a row keeps its stage and result alone: a /16 of
    // finished rows would otherwise hold every device's values and its
    // last answer to the end.
    auto finished = [&](Job &job) {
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
    };

    // With more than one interface in use, one discovery sent on all of
    // them (no credentials) finds the interface of every device: each row
    // takes its MAC's answers through its locate step (mac_locate, the
    // single request's too), with the window of the last discovery
    // (claim_wait_now after it, and LOCATE_SETTLE_US after the answer at
    // least).  A row whose claims settle on one interface starts there,
    // and its requests go out there alone; a conflict fails it at once,
    // without a credential sent.  Silent devices get the discovery again,
    // retries times, like any request.
    qd_netif *interfaces = nullptr;
    int interface_count = send_interfaces(&interfaces);
    free(interfaces);
    // With the packet path the same discovery tells who answers in each
    // device's name on the wire, where its password then goes alone
    // (route_decide): on one card as on several the claims stay open a
    // while after the first answer, so that a device slower than a
    // neighbour answering from its own Ethernet address is heard beside
    // it - two sources, and the row gets nothing.
    const bool wire = !broadcast_forced && qd_setup_proto_frame_card(0);
    bool located = interface_count > 1 || wire;
    const int64_t settle_us = located ? LOCATE_SETTLE_US : 0;
    std::map<std::string, Job *> unheard;      // by MAC bytes
    std::map<std::string, Job *> settling;     // heard, claims still open
    std::deque<Job *> settle_order;            // settling, earliest first
    uint32_t discovery_seq = 0;
    int64_t discovery_deadline = 0;
    // Of the last discovery; no row waits past its own settle time.
    locate_window window{0, INT64_MAX, settle_us};
    const int64_t claim_us = interface_count > 1
                                 ? std::min<int64_t>(claim_wait_now(), timeout_us)
                                 : 0;
    int discovery_tries = 0;
    auto mac_of = [](const uint8_t *mac) {
        return std::string(reinterpret_cast<const char *>(mac), 6);
    };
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
    const bool ask_each = interface_count <= 1 &&
                          unheard.size() <= QD_SETUP_RING_SMALL_ANSWERS / 2;
    auto discover = [&]() {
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
        discovery_deadline = qd_setup_proto_deadline(timeout_us);
        window.claims_end_us = qd_setup_proto_deadline(claim_us);
    };
    // The progress line: the rows that wait for an answer, and the one
    // that has waited longest.  Only when it is drawn: the loop comes here
    // for every datagram.
    auto show_waiting = [&](int64_t now) {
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
                            longest ? (now - longest->waiting_since_us) / 1e6
                                    : 0);
    };
    // On the wire the cards of the stations heard in a row's MAC's name
    // claim as well.  An answer's arrival on the socket alone (loopback, a
    // local process, fragments no ring takes) still counts towards a
    // conflict - refusing is safe - but never makes a card the device's:
    // the row's route needs a station heard there on the wire (route_row).
    auto wire_claims = [&](Job &job) {
        qd_setup_source sources[QD_SETUP_SOURCES_KEPT];
        int count = qd_setup_proto_heard(job.row->mac, sources,
                                         QD_SETUP_SOURCES_KEPT, nullptr);
        for (int i = 0; i < std::min<int>(count, QD_SETUP_SOURCES_KEPT); i++)
            claims_add(&job.locate.claims, sources[i].ifindex);
    };
    // The row's route, decided once from what the wire heard: false when
    // it refuses (the row then failed, nothing with the password sent).
    auto route_row = [&](Job &job, bool socket_answered) {
        SetupMessage *probe = make_request(job);
        int credentials = probe && qd_setup_proto_req_has_credentials(probe);
        qd_setup_proto_req_free(probe);
        route_facts facts;
        route_gather(job.row->mac, job.ifindex, credentials,
                     socket_answered, &facts);
        // Its card was claimed, so an answer came: through the socket
        // alone when the wire heard nobody.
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
    };
    // The row's claims are settled: it starts on its device's interface,
    // or fails when its MAC answered on more than one.
    auto conclude = [&](Job &job) {
        settling.erase(mac_of(job.row->mac));
        if (wire)
            wire_claims(job);
        if (locate_found(&job.locate.claims) == LOCATE_ONE) {
            job.ifindex = job.locate.claims.ifindex[0];
            if (wire && !route_row(job, false)) {
                finished(job);
                return;
            }
            next_stage(job, Stage::query);
            ready.push_back(&job);
            return;
        }
        if (wire && locate_found(&job.locate.claims) == LOCATE_NONE) {
            // Its answers came through the socket alone.
            if (route_row(job, true)) {
                next_stage(job, Stage::query);
                ready.push_back(&job);
            } else {
                finished(job);
            }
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
    };
    // A discovery answer claims the interface it came in on for its MAC
    // (on the wire its claims are settled from the wire's sources, in
    // conclude; an answer through the socket alone only starts the wait).
    auto take_claim = [&](const SetupMessage *rsp, unsigned ifindex,
                          int64_t now) {
        std::string mac = mac_of(rsp->mac);
        auto heard = settling.find(mac);
        if (heard != settling.end()) {
            Job &job = *heard->second;
            locate_hear(&job.locate, rsp->mac, ifindex, now, &window);
            if (wire)
                wire_claims(job);
            // A conflict is settled at once; the row stays in
            // settle_order, which passes over it.
            if (locate_settled(&job.locate, now))
                conclude(job);
            return;
        }
        auto it = unheard.find(mac);
        if (it == unheard.end())
            return;
        Job &job = *it->second;
        // The first answer starts the settle time, on the wire too, where
        // its card counts only if the wire heard it there.
        if (!locate_hear(&job.locate, rsp->mac, ifindex, now, &window))
            return;
        if (wire)
            wire_claims(job);
        settling[mac] = &job;
        settle_order.push_back(&job);
        unheard.erase(it);
    };
    // Starts or fails the rows whose claims are settled.
    auto settle = [&](int64_t now) {
        // On one card the device itself, heard from its own address, goes
        // ahead at once (route_settled_early).
        auto early = [&](const Job &job) {
            if (!wire || interface_count > 1)
                return false;
            qd_setup_source sources[QD_SETUP_SOURCES_KEPT];
            int count = qd_setup_proto_heard(job.row->mac, sources,
                                             QD_SETUP_SOURCES_KEPT, nullptr);
            return route_settled_early(job.row->mac, sources, count) != 0;
        };
        while (!settle_order.empty()) {
            Job &job = *settle_order.front();
            if (job.stage == Stage::locate &&
                !locate_settled(&job.locate, now) && !early(job))
                break;
            settle_order.pop_front();
            if (job.stage == Stage::locate)
                conclude(job);
        }
    };
    // Listening stops once every row knows where its device is.
    auto listening = [&](bool on) {
        if (wire)
            qd_setup_proto_listen_heard(on);
    };
    if (!unheard.empty()) {
        listening(true);
        discover();
    }

    // A datagram that answers the discovery or one of the rows' tries.
    auto take_answer = [&](const SetupMessage *rsp, const qd_setup_arrival &from,
                           int64_t now) {
        if (located && rsp->seq == discovery_seq) {
            take_claim(rsp, from.ifindex, now);
            return;
        }
        auto it = asked.find(rsp->seq);
        if (it == asked.end() || memcmp(rsp->mac, it->second->row->mac, 6) != 0)
            return;
        Job &job = *it->second;
        // An answer after its try's deadline: the device is slow, not
        // gone, and the report says how slow.
        int64_t took = qd_setup_proto_deadline(0) - job.sent_us[rsp->seq];
        if (took > timeout_us)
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
    };
    std::vector<qd_setup_outgoing> outgoing;
    const size_t outgoing_max = 64;
    outgoing.reserve(outgoing_max);
    auto send_outgoing = [&]() {
        if (outgoing.empty())
            return;
        send_requests(outgoing.data(), static_cast<int>(outgoing.size()));
        for (qd_setup_outgoing &o : outgoing)
            qd_setup_proto_req_free(o.request);
        outgoing.clear();
    };

    while (open > 0 && !stopped()) {
        // The requests that may leave now go together, in few system
        // calls.  Credentials go only where the device is.
        outgoing.clear();
        while (flight.size() < parallel && !ready.empty() && !stopped()) {
            Job *job = ready.front();
            ready.pop_front();
            SetupMessage *req = start_request(*job, flight, asked, timeout_us);
            if (!req) {
                finished(*job);
                continue;
            }
            // Its password goes where the row's route says, every try
            // the same way: what an unanswered row then says.
            job->unicast = job->routed && job->route.way == ROUTE_UNICAST &&
                           qd_setup_proto_req_has_credentials(req);
            outgoing.push_back({req, located ? job->ifindex : 0, -1,
                                job->unicast ? job->route.eth : nullptr,
                                QD_SETUP_SENT_NOTHING});
            if (outgoing.size() == outgoing_max)
                send_outgoing();
        }
        send_outgoing();
        if (flight.empty() && unheard.empty() && settle_order.empty())
            continue;

        int64_t earliest = unheard.empty() ? INT64_MAX : discovery_deadline;
        if (!settle_order.empty())
            earliest = std::min(earliest,
                                locate_wait_until(&settle_order.front()->locate,
                                                  &window));
        for (const auto &entry : flight)
            earliest = std::min(earliest, entry.second->deadline_us);
        // a slice at a time: an interruption is noticed within it
        earliest = std::min(earliest, qd_setup_proto_deadline(k_wait_slice_us));
        // Foreign, late and broken datagrams are dropped inside; the wait
        // ends with the first valid one or at the earliest deadline.
        SetupMessage *answers[k_answers_at_once];
        qd_setup_arrival arrivals[k_answers_at_once];
        int count = qd_setup_proto_rsp_recv_many_until(
            earliest, answers, arrivals, k_answers_at_once, nullptr);
        const int64_t received = count > 0 ? qd_setup_proto_deadline(0) : 0;
        for (int a = 0; a < count; a++) {
            take_answer(answers[a], arrivals[a], received);
            qd_setup_proto_rsp_free(answers[a]);
        }

        int64_t now = qd_setup_proto_deadline(0);
        settle(now);
        if (unheard.empty() && settle_order.empty())
            listening(false);
        if (!unheard.empty() && discovery_deadline <= now) {
            if (++discovery_tries > options.retries) {
                for (auto &entry : unheard) {
                    no_answer(*entry.second, discovery_tries);
                    finished(*entry.second);
                }
                unheard.clear();
            } else {
                discover();
            }
        }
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
        show_waiting(now);
    }
    listening(false);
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
        int fd = open(job.row->node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            char *why = nullptr;
            int refused = usb_open_refused(job.row->node.c_str(), errno, &why);
            qd_setup_proto_req_free(req);
            if (refused)
                fail(job, setup_status_word(SETUP_STATUS_NODE_PERMISSION),
                     why ? why : "Permission denied.");
            else
                fail(job, setup_status_word(SETUP_STATUS_NOT_SETUP_DEVICE),
                     "Failed to open " + job.row->node + ".");
            free(why);
            break;
        }
        // The vendor write command means something else to another
        // device - a disc, say: ask the node what it is before writing,
        // as a single --device does.
        if (!usb_is_setup_device(fd)) {
            close(fd);
            qd_setup_proto_req_free(req);
            fail(job, setup_status_word(SETUP_STATUS_NOT_SETUP_DEVICE),
                 job.row->node + " is not a remote management device.");
            break;
        }
        job.contacted = true;
        if (job.stage == Stage::setup)
            job.setup_sent = true;
        SetupMessage *rsp = usb_exchange(fd, req, usb_read_tries(options.timeout_us));
        close(fd);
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
