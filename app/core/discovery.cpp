// discovery.cpp - finding the devices: the collecting half of a scan.
//
// The network part broadcasts one scan request (code 2, to every device)
// on every interface in use and collects answers until 3 s pass without an
// answer to it (its sequence number, code 0), or 30 s after sending at the
// latest, each device once, noting where its answer came in.  Other
// datagrams (a late answer to an earlier request, an error answer, a
// station dripping one datagram every few seconds) are counted and do not
// hold the scan open: one such datagram every 2.5 s used to stretch every
// scan to its 30 s; then every USB setup device the transport lists is
// asked with the same request.  The window module publishes the result
// (target_list and the device choice, gui/device_menu.cpp).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <unordered_map>

#include "core/i18n.h"
#include "core/discovery.h"
#include "core/netpath.h"
#include "core/request.h"

enum {
    SCAN_QUIET_US = 3000000,    // the network part ends this long after the
                                // last answer to it
    SCAN_LIMIT_US = 30000000,   // ... or this long after sending
    SCAN_USB_TRIES = 3,
    TARGET_LIST_ROOM = 10
};

namespace {

// Appends target to list; releases it when the list cannot take it.
void append_target(qd_vector *list, SetupTarget *target)
{
    uint32_t before = qd_vector_size(list);
    // The vector adds 32 slots when full, so a /16 answering one scan
    // would copy the list two thousand times; doubling copies it a dozen
    // times.  Should the larger block be refused, the push below still
    // tries the ordinary step.
    if (before == list->capacity && before >= 32)
        qd_vector_reserve(list, before);
    if (qd_vector_push(list, target) == before)
        target_free(target);
}

uint64_t mac_key(const uint8_t mac[6])
{
    uint64_t key = 0;
    for (int i = 0; i < 6; i++)
        key = key << 8 | mac[i];
    return key;
}

// Where a scan reports what it learnt besides the targets.
struct scan_notes {
    scan_note_fn note;
    void *context;
};

// Answers a scan takes from the queue in one go.
constexpr int k_scan_batch = 64;
// MAC addresses a scan has room for before its table first grows.
constexpr size_t k_heard_room = 4096;

// What the network part of a scan knows of one MAC address: every
// interface it answered on, and its entry in the list once an answer with
// code 0 listed it.
struct heard_mac {
    interface_claims claims{};
    SetupTarget *target = nullptr;
};

unsigned long g_unlisted;
// Of the last scan: the datagrams that did not answer it, and whether it
// listened until its limit.
unsigned long g_ignored;
bool g_at_limit;

class network_scan {
public:
    network_scan(qd_vector *list, const SetupMessage *req,
                 const scan_notes &notes, bool list_errors)
        : list_(list), req_(req), notes_(notes), list_errors_(list_errors)
    {
        // A few thousand devices answer at once as easily as ten: the
        // table is not rehashed while the first of them pour in.
        heard_.reserve(k_heard_room);
    }

    // Takes one answer.  Every answer of a MAC counts as a claim of the
    // interface it came in on, an error answer too: a neighbour need not
    // answer well to draw the credentials.  A successful answer from a
    // device not listed yet lists it; a late answer to an earlier request
    // lists nothing, but it keeps the collection going like any other
    // setup datagram.
    // Returns whether it answers the scan: its sequence number and code 0,
    // what restarts the quiet time.
    bool take(const qd_setup_header &answer)
    {
        if (!header_answers_request(answer.mac, answer.seq, req_) ||
            mac_is_group(answer.mac))
            return false;
        uint64_t key = mac_key(answer.mac);
        auto found = heard_.find(key);
        if (found == heard_.end()) {
            if (heard_.size() >= SCAN_MAX_DEVICES) {
                // Memory stays bounded; what is left out is counted
                // (roughly: a MAC that keeps answering counts each time).
                unlisted_++;
                return answer.code == 0;
            }
            found = heard_.emplace(key, heard_mac()).first;
        }
        heard_mac &mac = found->second;
        claims_add(&mac.claims, answer.arrival.ifindex);
        if ((answer.code == 0 || list_errors_) && !mac.target)
            mac.target = list(answer);
        return answer.code == 0;
    }

    // Marks the targets whose MAC answered on more than one interface:
    // no winner is picked.
    void finish()
    {
        for (auto &entry : heard_) {
            heard_mac &mac = entry.second;
            if (mac.target &&
                locate_found(&mac.claims) == LOCATE_CONFLICT) {
                mac.target->claims = mac.claims;
                mac.target->ifindex = 0;
            }
        }
        g_unlisted = unlisted_;
    }

private:
    // Appends a target for answer; nullptr when it could not be listed.
    SetupTarget *list(const qd_setup_header &answer)
    {
        // The notes get the whole answer.  The header check took it, so
        // only running out of memory fails the parse: the device then
        // stays unlisted, and a later answer of its own may still list it.
        SetupMessage *rsp = nullptr;
        if (notes_.note) {
            uint8_t bytes[QD_SETUP_DATAGRAM_MAX];
            size_t length = answer.length < sizeof bytes ? answer.length
                                                         : sizeof bytes;
            memcpy(bytes, answer.datagram, length);
            rsp = qd_setup_proto_rsp_parse(bytes, length);
            if (!rsp)
                return nullptr;
        }
        SetupTarget *target = target_new(TARGET_NETWORK);
        SetupTarget *listed = nullptr;
        if (target) {
            memcpy(target->mac, answer.mac, 6);
            target->ifindex =
                answer.arrival.ifindex <= UINT16_MAX
                    ? static_cast<uint16_t>(answer.arrival.ifindex)
                    : 0;
            uint32_t before = qd_vector_size(list_);
            append_target(list_, target);
            if (qd_vector_size(list_) > before) {
                listed = target;
                if (rsp)
                    notes_.note(notes_.context, target, rsp,
                                &answer.arrival);
            }
        }
        qd_setup_proto_rsp_free(rsp);
        return listed;
    }

    qd_vector *list_;
    const SetupMessage *req_;
    const scan_notes &notes_;
    bool list_errors_;
    std::unordered_map<uint64_t, heard_mac> heard_;
    unsigned long unlisted_ = 0;
};

// One copy of req leaves on every interface in use; each device is listed
// once, with the interface and address its first answer came from.
//
// Answers are taken from the queue in batches and read by their headers
// alone: with thousands of devices answering at once a full parse of each
// would let the queue overflow.  Only an answer that lists a device, and
// only when someone takes notes, is parsed in full.
void collect_network(qd_vector *list, SetupMessage *req,
                     const scan_notes &notes, bool list_errors)
{
    g_unlisted = 0;
    g_ignored = 0;
    g_at_limit = false;
    if (send_everywhere(req) < 0)
        return;
    const int64_t limit = qd_setup_proto_deadline(SCAN_LIMIT_US);
    network_scan scan(list, req, notes, list_errors);
    qd_setup_header got[k_scan_batch];
    int64_t quiet_end = qd_setup_proto_deadline(SCAN_QUIET_US);
    for (;;) {
        int count = qd_setup_proto_hdr_recv_until(
            quiet_end < limit ? quiet_end : limit, got, k_scan_batch, nullptr);
        if (count <= 0)
            break;
        bool answered = false;
        for (int i = 0; i < count; i++) {
            if (scan.take(got[i]))
                answered = true;
            else
                g_ignored++;
        }
        if (answered)
            quiet_end = qd_setup_proto_deadline(SCAN_QUIET_US);
    }
    g_at_limit = qd_setup_proto_deadline(0) >= limit;
    scan.finish();
}

// Asks every node of paths with req and lists the setup devices that
// answer well, each with the MAC address its answer carries.  A node that
// cannot be opened gets the permission alert when alert is true, and is
// passed over in silence otherwise.
void collect_usb(qd_vector *list, SetupMessage *req, const qd_vector *paths,
                 const scan_notes &notes, bool alert)
{
    uint32_t count = qd_vector_size(paths);
    for (uint32_t i = 0; i < count; i++) {
        const char *path = static_cast<const char *>(qd_vector_get(paths, i));
        int fd = open(path, O_RDWR);
        if (fd < 0) {
            if (alert)
                setup_alert(_("The SCSI device %s seems to be a remote\n"
                              "management device, but you don't have the required\n"
                              "permissions to access it."),
                            path);
            continue;
        }
        SetupMessage *rsp = usb_exchange(fd, req, SCAN_USB_TRIES);
        close(fd);
        if (rsp && rsp->code == 0) {
            SetupTarget *target = target_new(TARGET_USB);
            if (target) {
                target->path = strdup(path);
                // The unit's label shows this MAC, not the node: what a
                // plan names it by.
                memcpy(target->usb_mac, rsp->mac, 6);
                target->usb_mac_known = true;
                uint32_t before = qd_vector_size(list);
                if (target->path)
                    append_target(list, target);
                else
                    target_free(target);
                if (notes.note && qd_vector_size(list) > before)
                    notes.note(notes.context, target, rsp, nullptr);
            }
        }
        qd_setup_proto_rsp_free(rsp);
    }
}

// The scan behind the entry points below.
qd_vector *collect(scan_note_fn note, void *context, bool list_errors)
{
    const scan_notes notes = {note, context};
    qd_vector *list = qd_vector_create_ptr(nullptr, TARGET_LIST_ROOM, target_free);
    if (!list)
        return nullptr;

    SetupMessage *req = build_request(nullptr, broadcast_mac,
                                      QD_SETUP_REQ_DISCOVER);
    if (!req)
        return list;

    collect_network(list, req, notes, list_errors);

    qd_vector *paths = scan_usb_devices();
    if (paths) {
        collect_usb(list, req, paths, notes, true);
        qd_vector_delete(paths);
    }
    qd_setup_proto_req_free(req);
    return list;
}

}  // namespace

qd_vector *collect_targets(void)
{
    return collect_targets_noted(nullptr, nullptr);
}

qd_vector *collect_targets_noted(scan_note_fn note, void *context)
{
    return collect(note, context, false);
}

qd_vector *collect_targets_all(scan_note_fn note, void *context)
{
    return collect(note, context, true);
}

qd_vector *collect_usb_targets(void)
{
    qd_vector *list = qd_vector_create_ptr(nullptr, TARGET_LIST_ROOM, target_free);
    if (!list)
        return nullptr;
    qd_vector *paths = scan_usb_devices();
    if (!paths)
        return list;
    SetupMessage *req = build_request(nullptr, broadcast_mac,
                                      QD_SETUP_REQ_DISCOVER);
    if (req) {
        collect_usb(list, req, paths, scan_notes{nullptr, nullptr}, false);
        qd_setup_proto_req_free(req);
    }
    qd_vector_delete(paths);
    return list;
}

const SetupTarget *usb_target_of_mac(const qd_vector *list, const uint8_t mac[6])
{
    uint32_t count = list ? qd_vector_size(list) : 0;
    for (uint32_t i = 0; i < count; i++) {
        const SetupTarget *target =
            static_cast<const SetupTarget *>(qd_vector_get(list, i));
        if (target->kind == TARGET_USB && target->usb_mac_known &&
            memcmp(target->usb_mac, mac, 6) == 0)
            return target;
    }
    return nullptr;
}

unsigned long scan_unlisted_count(void)
{
    return g_unlisted;
}

unsigned long scan_ignored_count(void)
{
    return g_ignored;
}

int scan_reached_limit(void)
{
    return g_at_limit ? 1 : 0;
}
