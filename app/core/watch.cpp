// watch.cpp - the watch (watch.h): a table of the devices heard, rounds of
// one discovery per card, and the events of what changed.
//
// The table is a hash map keyed by the device's name (its six MAC bytes
// or its node path, with a kind byte in front so that the two can never
// meet), with a count per card beside it for the bound per card.  Events
// wait in a queue until a step hands them out; the queue holds at most
// one event per device heard in the step plus one per device gone, so it
// is bounded by the table's bound too.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <new>
#include <string>
#include <unordered_map>

#include "core/discovery.h"
#include "core/netpath.h"
#include "core/request.h"
#include "core/target.h"
#include "core/watch.h"

namespace {

// Answers taken from the queue in one go, as a scan does.
constexpr int k_watch_batch = 64;
// The longest watch_run waits before it looks at *stop again.
constexpr int64_t k_stop_check_us = 100000;
constexpr int64_t k_min_interval_us = 100000;

std::string key_of(int kind, const uint8_t mac[6], const char *node)
{
    if (kind == WATCH_KIND_NETWORK)
        return std::string(1, 'm') + std::string(reinterpret_cast<const char *>(mac), 6);
    return std::string(1, 'u') + (node ? node : "");
}

void copy_text(char *to, size_t room, const char *from)
{
    size_t n = from ? strnlen(from, room - 1) : 0;
    if (n)
        memcpy(to, from, n);
    to[n] = '\0';
}

}  // namespace

struct qd_watch {
    watch_settings settings;
    std::unordered_map<std::string, watch_device> table;
    std::unordered_map<unsigned, size_t> per_card;
    std::deque<watch_event> pending;
    watch_stats stats{};
    uint64_t round = 0;
    int64_t next_round_us = 0;      // 0: the first round is due at once
    uint32_t seq_now = 0, seq_before = 0;
    bool seq_valid_now = false, seq_valid_before = false;
};

extern "C" {

watch_settings watch_default_settings(void)
{
    watch_settings s;
    s.interval_us = WATCH_DEFAULT_INTERVAL_US;
    s.gone_rounds = WATCH_DEFAULT_GONE_ROUNDS;
    s.max_devices = SCAN_MAX_DEVICES;
    s.max_per_card = WATCH_DEFAULT_MAX_PER_CARD;
    s.usb = 1;
    return s;
}

qd_watch *watch_new(const watch_settings *settings)
{
    qd_watch *watch = new (std::nothrow) qd_watch;
    if (!watch)
        return nullptr;
    watch->settings = settings ? *settings : watch_default_settings();
    watch_settings &s = watch->settings;
    s.interval_us = std::max(s.interval_us, k_min_interval_us);
    s.gone_rounds = std::max(s.gone_rounds, 1);
    s.max_devices = std::max<size_t>(s.max_devices, 1);
    s.max_per_card = std::max<size_t>(s.max_per_card, 1);
    return watch;
}

void watch_free(qd_watch *watch)
{
    delete watch;
}

uint64_t watch_round(const qd_watch *watch)
{
    return watch->round;
}

watch_stats watch_get_stats(const qd_watch *watch)
{
    watch_stats s = watch->stats;
    s.devices = watch->table.size();
    return s;
}

void watch_each(const qd_watch *watch, watch_device_fn fn, void *context)
{
    for (const auto &entry : watch->table)
        fn(context, &entry.second);
}

int watch_hear(qd_watch *watch, int kind, const uint8_t mac[6],
               const char *node, unsigned ifindex,
               const struct in_addr *source, const char *type, uint8_t code,
               watch_event *event)
{
    try {
        watch_device now{};
        now.kind = kind == WATCH_KIND_NETWORK ? WATCH_KIND_NETWORK : WATCH_KIND_USB;
        if (now.kind == WATCH_KIND_NETWORK) {
            memcpy(now.mac, mac, 6);
            now.ifindex = ifindex;
            if (source)
                now.source = *source;
        } else {
            copy_text(now.node, sizeof now.node, node);
        }
        copy_text(now.type, sizeof now.type, type && *type ? type : "Unknown");
        now.code = code;
        now.first_round = now.last_round = watch->round;
        watch->stats.answers++;

        std::string key = key_of(now.kind, now.mac, now.node);
        auto found = watch->table.find(key);
        if (found == watch->table.end()) {
            size_t &on_card = watch->per_card[now.ifindex];
            if (watch->table.size() >= watch->settings.max_devices ||
                on_card >= watch->settings.max_per_card) {
                watch->stats.unlisted++;
                return 0;
            }
            watch->table.emplace(std::move(key), now);
            on_card++;
            watch->stats.peak_devices =
                std::max(watch->stats.peak_devices, watch->table.size());
            *event = watch_event{};
            event->kind = WATCH_APPEARED;
            event->device = now;
            return 1;
        }
        watch_device &was = found->second;
        unsigned changed = 0;
        if (now.kind == WATCH_KIND_NETWORK) {
            if (now.source.s_addr != was.source.s_addr)
                changed |= WATCH_CHANGED_ADDRESS;
            if (now.ifindex != was.ifindex)
                changed |= WATCH_CHANGED_CARD;
        }
        if (strcmp(now.type, was.type) != 0)
            changed |= WATCH_CHANGED_TYPE;
        now.first_round = was.first_round;
        if (!changed) {
            was.last_round = now.last_round;
            was.code = now.code;
            return 0;
        }
        if (changed & WATCH_CHANGED_CARD) {
            watch->per_card[was.ifindex]--;
            watch->per_card[now.ifindex]++;
        }
        *event = watch_event{};
        event->kind = WATCH_CHANGED;
        event->changed = changed;
        event->before = was;
        event->device = now;
        was = now;
        return 1;
    } catch (const std::bad_alloc &) {
        watch->stats.unlisted++;
        return 0;
    }
}

}  // extern "C"

namespace {

// Hands out up to max waiting events.
int drain(qd_watch *watch, watch_event *events, int max)
{
    int n = 0;
    while (n < max && !watch->pending.empty()) {
        events[n++] = watch->pending.front();
        watch->pending.pop_front();
    }
    return n;
}

// Moves the devices that have missed their rounds to the queue.
void collect_gone(qd_watch *watch)
{
    const uint64_t round = watch->round;
    const uint64_t rounds = static_cast<uint64_t>(watch->settings.gone_rounds);
    for (auto it = watch->table.begin(); it != watch->table.end();) {
        if (round - it->second.last_round < rounds) {
            ++it;
            continue;
        }
        watch_event event{};
        event.kind = WATCH_GONE;
        event.device = it->second;
        watch->pending.push_back(event);
        auto card = watch->per_card.find(it->second.ifindex);
        if (card != watch->per_card.end() && --card->second == 0)
            watch->per_card.erase(card);
        it = watch->table.erase(it);
    }
}

// Queues what one answer changed.
void take_event(qd_watch *watch, int kind, const uint8_t mac[6],
                const char *node, unsigned ifindex,
                const struct in_addr *source, const char *type, uint8_t code)
{
    watch_event event;
    if (watch_hear(watch, kind, mac, node, ifindex, source, type, code, &event))
        watch->pending.push_back(event);
}

// One answer off the network, read by its header; the payload is parsed
// only for its type (bn).
void take_answer(qd_watch *watch, const qd_setup_header &answer)
{
    bool ours = (watch->seq_valid_now && answer.seq == watch->seq_now) ||
                (watch->seq_valid_before && answer.seq == watch->seq_before);
    if (!ours || mac_is_group(answer.mac))
        return;
    SetupTarget target{};
    target.kind = TARGET_NETWORK;
    memcpy(target.mac, answer.mac, 6);
    uint8_t bytes[QD_SETUP_DATAGRAM_MAX];
    size_t length = std::min(answer.length, sizeof bytes);
    memcpy(bytes, answer.datagram, length);
    SetupMessage *rsp = qd_setup_proto_rsp_parse(bytes, length);
    const char *type = device_type_name(rsp, &target);
    take_event(watch, WATCH_KIND_NETWORK, answer.mac, nullptr,
               answer.arrival.ifindex, &answer.arrival.sender, type,
               answer.code);
    qd_setup_proto_rsp_free(rsp);
}

// Every USB setup device the transport lists, asked once.
void ask_usb(qd_watch *watch, SetupMessage *req)
{
    qd_vector *paths = scan_usb_devices();
    if (!paths)
        return;
    uint32_t count = qd_vector_size(paths);
    for (uint32_t i = 0; i < count; i++) {
        const char *path = static_cast<const char *>(qd_vector_get(paths, i));
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;   // a node it may not open is no device it can watch
        SetupMessage *rsp = usb_exchange(fd, req, 1);
        close(fd);
        if (rsp) {
            SetupTarget target{};
            target.kind = TARGET_USB;
            take_event(watch, WATCH_KIND_USB, nullptr, path, 0, nullptr,
                       device_type_name(rsp, &target), rsp->code);
        }
        qd_setup_proto_rsp_free(rsp);
    }
    qd_vector_delete(paths);
}

// Ends the round (gone devices) and begins the next: one discovery per
// card, then the USB devices.
void begin_round(qd_watch *watch, int64_t now_us)
{
    if (watch->round > 0)
        collect_gone(watch);
    watch->round++;
    watch->stats.rounds++;
    watch->next_round_us = now_us + watch->settings.interval_us;
    SetupMessage *req = build_request(nullptr, broadcast_mac, QD_SETUP_REQ_DISCOVER);
    if (!req)
        return;
    watch->seq_before = watch->seq_now;
    watch->seq_valid_before = watch->seq_valid_now;
    watch->seq_now = req->seq;
    watch->seq_valid_now = true;
    int sent = send_everywhere(req);
    if (sent > 0)
        watch->stats.sent += static_cast<uint64_t>(sent);
    if (watch->settings.usb)
        ask_usb(watch, req);
    qd_setup_proto_req_free(req);
}

}  // namespace

extern "C" {

int watch_end_round(qd_watch *watch, watch_event *events, int max)
{
    if (max < 1)
        return 0;
    // Gone events from an earlier call still waiting: hand those out
    // first and begin no round, as the header says.
    if (watch->pending.empty()) {
        if (watch->round > 0)
            collect_gone(watch);
        watch->round++;
        watch->stats.rounds++;
    }
    return drain(watch, events, max);
}

int watch_step(qd_watch *watch, int64_t deadline_us, watch_event *events,
               int max)
{
    if (max < 1)
        return -1;
    qd_setup_header got[k_watch_batch];
    for (;;) {
        if (!watch->pending.empty())
            return drain(watch, events, max);
        int64_t now = qd_setup_proto_deadline(0);
        if (watch->next_round_us == 0 || now >= watch->next_round_us) {
            try {
                begin_round(watch, now);
            } catch (const std::bad_alloc &) {
                // the events of this round are lost; the next one tries again
            }
            continue;
        }
        if (now >= deadline_us)
            return 0;
        int64_t until = std::min(deadline_us, watch->next_round_us);
        int timed_out = 0;
        int count = qd_setup_proto_hdr_recv_until(until, got, k_watch_batch,
                                                  &timed_out);
        if (count < 0)
            return -1;
        for (int i = 0; i < count; i++)
            take_answer(watch, got[i]);
    }
}

int watch_run(qd_watch *watch, watch_event_fn on_event, void *context,
              volatile const int *stop)
{
    watch_event events[k_watch_batch];
    while (!*stop) {
        int n = watch_step(watch, qd_setup_proto_deadline(k_stop_check_us),
                           events, k_watch_batch);
        if (n < 0)
            return -1;
        for (int i = 0; i < n; i++)
            on_event(context, &events[i]);
        on_event(context, nullptr);
    }
    return 0;
}

}  // extern "C"
