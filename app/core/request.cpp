// request.cpp - one query or setup exchange with one device, and the
// outcome handed to the front end's presenter.
//
// A network device gets the request on its card: by broadcast, or, when it
// carries the password and the packet path is open, as one frame to the
// one station heard in its name (route_decide, core/route.h), or not at
// all; the answer is the first setup datagram that carries the request's
// sequence number and the device's MAC address, within 20 s of sending.  A USB device gets it
// through its /dev/sg node, once the node has shown itself a setup device,
// with one read attempt per 2 s of that wait (usb_request, a batch row's
// exchange too).  Whatever
// comes of it goes to the presenter the front end installed: the command
// line's or the window's.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/app_state.h"
#include "core/i18n.h"
#include "core/netpath.h"
#include "core/request.h"
#include "core/route.h"

namespace {

// The front end's presenter; none until one is installed.
const setup_presenter *g_presenter = nullptr;

}  // namespace

void set_presenter(const setup_presenter *new_presenter)
{
    g_presenter = new_presenter;
}

void setup_alert(const char *format, ...)
{
    if (!g_presenter)
        return;
    char *text = nullptr;
    va_list args;
    va_start(args, format);
    int length = vasprintf(&text, format, args);
    va_end(args);
    if (length < 0)
        text = nullptr;
    g_presenter->alert(text ? text : format);
    free(text);
}

// ---- device types -------------------------------------------------------

const char *device_type_name(const SetupMessage *rsp,
                             const SetupTarget *target)
{
    const char *name = qd_setup_proto_rsp_get(rsp, "bn");
    if (name)
        return name;
    if (!target || target->kind != TARGET_NETWORK)
        return N_("Unknown");   // the window shows it translated
    // The fourth byte of the MAC address tells the product line.
    switch (target->mac[3]) {
    case 0x42: return "Kestrel";
    case 0x43: return "Merlin";
    case 0x44: return "Norvik RC";
    case 0x45: return "KX-8/KX-16";
    case 0x46: return "Merlin eco";
    case 0x47: return "Kestrel II";
    default: return N_("Unknown");
    }
}

// ---- outcomes -----------------------------------------------------------

void request_outcome_release(request_outcome *out)
{
    if (!out)
        return;
    free(out->message);
    free(out->shown);
    qd_setup_proto_rsp_free(out->rsp);
    memset(out, 0, sizeof *out);
}

namespace {

// The text of format and args without a final line feed (the dialog
// texts keep one of their own); nullptr without memory.
char *outcome_text(const char *format, va_list args)
{
    char *text = nullptr;
    if (vasprintf(&text, format, args) < 0)
        return nullptr;
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n')
        text[length - 1] = '\0';
    return text;
}

// Records a failure: its text in English for scripts, and in the user's
// language (format is marked with N_ and translated here) for people.
int fail(request_outcome *out, int status, const char *format, ...)
    QD_PRINTF(3, 4);
int fail(request_outcome *out, int status, const char *format, ...)
{
    out->status = status;
    va_list args;
    va_start(args, format);
    out->message = outcome_text(format, args);
    va_end(args);
    va_start(args, format);
    out->shown = outcome_text(_(format), args);
    va_end(args);
    return status;
}

}  // namespace

// ---- the exchange -------------------------------------------------------

bool header_answers_request(const uint8_t mac[6], uint32_t seq,
                            const SetupMessage *req)
{
    if (seq != req->seq)
        return false;
    // A device answers with its own address in the header; anyone else
    // on the network can send a datagram, so an answer in the name of
    // another device is none.
    return memcmp(req->mac, broadcast_mac, 6) == 0 ||
           memcmp(mac, req->mac, 6) == 0;
}

bool answers_request(const SetupMessage *rsp, const SetupMessage *req)
{
    return header_answers_request(rsp->mac, rsp->seq, req);
}

namespace {

// The answer to req on the network, or nullptr when none came within the
// wait.  Answers to other requests or from other devices, datagrams that
// are no setup datagrams and signals are passed over: the wait ends at its
// deadline, however busy the network.  ifindex 0 leaves the way out to the
// routing table; eth, when given, is the one station the request goes to
// as a frame on ifindex.  *left_as tells how it left.
SetupMessage *network_exchange(SetupMessage *req, unsigned ifindex,
                               const uint8_t *eth, int *left_as)
{
    // A request that never left (parameters too long for one datagram,
    // sendto failed) cannot be answered: no point waiting for it.
    qd_setup_outgoing one = {req, ifindex, -1, eth, QD_SETUP_SENT_NOTHING};
    qd_setup_proto_req_send_many(&one, 1);
    *left_as = one.left_as;
    if (one.sent != 0)
        return nullptr;
    const int64_t deadline = qd_setup_proto_deadline(answer_wait_us);
    SetupMessage *rsp;
    while ((rsp = qd_setup_proto_rsp_recv_until(deadline, nullptr)) &&
           !answers_request(rsp, req))
        qd_setup_proto_rsp_free(rsp);
    return rsp;
}

// The interface a request to target goes out on: the scanned one, else
// the only one in use, else the one a discovery finds.  What the claims
// came to (locate_found): LOCATE_ONE with *ifindex (0: the routing
// table's choice); LOCATE_NONE when the device did not answer the
// discovery; LOCATE_CONFLICT when its MAC answered on more than one
// interface (*claims names them).  A request that carries parameters (a
// password, settings) waits for claims as long as claim_wait_now says: a
// slow device must not lose to a neighbour that answers in its name at
// once.  wire: the request's password goes where route_decide says, from
// who answered on the wire: unless the device has been heard already (a
// scan in this process, the request before a --verify), a discovery asks
// for it first, and the claims are the wire's (*socket_answered: an
// answer came that the wire did not show).
int way_to(const SetupTarget *target, bool carries_params, bool wire,
           unsigned *ifindex, interface_claims *claims, int *socket_answered)
{
    *ifindex = target->ifindex;
    *socket_answered = 0;
    if (locate_found(&target->claims) == LOCATE_CONFLICT) {
        *claims = target->claims;
        return LOCATE_CONFLICT;
    }
    bool heard = wire && qd_setup_proto_heard(target->mac, nullptr, 0,
                                              nullptr) > 0;
    if (target->ifindex != 0 && (!wire || heard))
        return LOCATE_ONE;
    qd_netif *cards = nullptr;
    int count = send_interfaces(&cards);
    if (count == 1 && target->ifindex == 0)
        *ifindex = cards[0].index;
    free(cards);
    if (count <= 1 && (!wire || heard))
        return LOCATE_ONE;
    qd_setup_proto_listen_heard(wire);
    int found = locate_device(target->mac, answer_wait_us,
                              carries_params ? claim_wait_now() : 0, wire,
                              claims, socket_answered);
    if (found == LOCATE_ONE)
        *ifindex = claims->ifindex[0];
    qd_setup_proto_listen_heard(0);
    return found;
}

// Gives out the text for people that a failure's English text was built
// beside (shown, heap; nothing without memory: the English one stays).
void shown_as(request_outcome *out, char *shown)
{
    if (!shown)
        return;
    free(out->shown);
    out->shown = shown;
}

// Fails out with the refusal of a route that sends nothing.
int refuse(request_outcome *out, const uint8_t mac[6],
           const route_facts *facts, int way)
{
    char *text = route_refusal_text(mac, facts, way, 0);
    fail(out, route_refusal_status(way), "%s",
         text ? text : "Nothing was sent with the password.");
    free(text);
    shown_as(out, route_refusal_text(mac, facts, way, 1));
    return out->status;
}

// The network part of run_request: the route, then the exchange.  Returns
// SETUP_STATUS_OK with *rsp the answer (NULL: none came), else the failure
// (out filled).
int network_request(qd_hash *params, const SetupTarget *target, int code,
                    request_outcome *out, SetupMessage **rsp)
{
    SetupMessage *req = nullptr;
    const uint8_t *m = target->mac;
    if (mac_is_group(m))
        return fail(out, SETUP_STATUS_USAGE,
                    N_("%s is a group address (broadcast or multicast),"
                       " not one device."),
                    mac_text(m).c_str());
    unsigned ifindex = 0;
    bool carries_params = params && qd_hash_count(params) > 0;
    bool credentials = carries_credentials(params) != 0;
    bool wire = credentials && !broadcast_forced &&
                qd_setup_proto_frame_card(target->ifindex) != 0;
    int socket_answered = 0;
    int way = way_to(target, carries_params, wire, &ifindex,
                     &out->claims, &socket_answered);
    if (way == LOCATE_NONE && !(wire && socket_answered))
        return fail(out, SETUP_STATUS_NO_ANSWER,
                    N_("Device did not respond."));
    if (way == LOCATE_CONFLICT) {
        char *text = conflict_text(m, &out->claims, CONFLICT_REQUEST, 0);
        fail(out, SETUP_STATUS_USAGE, "%s",
             text ? text : CONFLICT_TEXT_SHORT);
        free(text);
        shown_as(out, conflict_text(m, &out->claims, CONFLICT_REQUEST, 1));
        return SETUP_STATUS_USAGE;
    }
    // A ring hands a frame over up to 64 ms late: the device that
    // answered may still be telling where it is.
    if (wire && way == LOCATE_ONE)
        qd_setup_proto_wait_heard(m, ifindex,
                                  qd_setup_proto_deadline(WIRE_HEAR_US));
    route_facts facts;
    route_gather(m, ifindex, credentials, socket_answered, &facts);
    route_decision route = route_decide(&facts);
    if (route.way != ROUTE_BROADCAST && route.way != ROUTE_UNICAST)
        return refuse(out, m, &facts, route.way);
    if (route.way == ROUTE_UNICAST)
        ifindex = route.ifindex;
    out->ifindex = ifindex;
    req = build_request(params, target->mac, (uint8_t)code);
    if (!req)
        return fail(out, SETUP_STATUS_INTERNAL, N_("Cannot create request."));
    *rsp = network_exchange(req, ifindex,
                            route.way == ROUTE_UNICAST ? route.eth : nullptr,
                            &out->sent);
    if (!*rsp && out->sent == QD_SETUP_SENT_UNICAST) {
        qd_setup_proto_req_free(req);
        char *text = unicast_silence_text(route.eth, ifindex, 0);
        fail(out, SETUP_STATUS_NO_ANSWER_UNICAST, "%s",
             text ? text : "Device did not respond.");
        free(text);
        shown_as(out, unicast_silence_text(route.eth, ifindex, 1));
        return SETUP_STATUS_NO_ANSWER_UNICAST;
    }
    qd_setup_proto_req_free(req);
    return SETUP_STATUS_OK;
}

}  // namespace

int usb_read_tries(int64_t wait_us)
{
    int64_t tries = wait_us / 2000000;
    return tries > 0 ? static_cast<int>(tries) : 1;
}

int usb_request(const char *node, SetupMessage *req, int64_t wait_us,
                SetupMessage **rsp, char **refused, const char **format)
{
    *rsp = nullptr;
    *refused = nullptr;
    *format = nullptr;
    int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (usb_open_refused(node, errno, refused))
            return SETUP_STATUS_NODE_PERMISSION;
        *format = N_("Failed to open %s.\n");
        return SETUP_STATUS_NOT_SETUP_DEVICE;
    }
    if (!usb_is_setup_device(fd)) {
        close(fd);
        *format = N_("%s is not a remote management device.\n");
        return SETUP_STATUS_NOT_SETUP_DEVICE;
    }
    *rsp = usb_exchange(fd, req, usb_read_tries(wait_us));
    close(fd);
    return SETUP_STATUS_OK;
}

namespace {

// The USB part of run_request, as network_request.
int usb_target_request(qd_hash *params, const SetupTarget *target, int code,
                       request_outcome *out, SetupMessage **rsp)
{
    SetupMessage *req = build_request(params, broadcast_mac,
                                      static_cast<uint8_t>(code));
    if (!req)
        return fail(out, SETUP_STATUS_INTERNAL, N_("Cannot create request."));
    char *refused = nullptr;
    const char *format = nullptr;
    int status = usb_request(target->path, req, answer_wait_us, rsp, &refused,
                             &format);
    qd_setup_proto_req_free(req);
    if (status == SETUP_STATUS_NODE_PERMISSION)
        fail(out, status, "%s", refused ? refused : "Permission denied.");
    else if (status != SETUP_STATUS_OK)
        fail(out, status, format, target->path);
    free(refused);
    return status;
}

}  // namespace

int run_request(qd_hash *params, const SetupTarget *target, int code,
                request_outcome *out)
{
    memset(out, 0, sizeof *out);
    SetupMessage *rsp = nullptr;
    int status;
    if (target && target->kind == TARGET_NETWORK)
        status = network_request(params, target, code, out, &rsp);
    else if (target && target->kind == TARGET_USB)
        status = usb_target_request(params, target, code, out, &rsp);
    else
        return fail(out, SETUP_STATUS_USAGE, N_("No target specified."));
    if (status != SETUP_STATUS_OK)
        return status;
    if (!rsp)
        return fail(out, SETUP_STATUS_NO_ANSWER, N_("Device did not respond."));
    if (rsp->code != 0) {
        status = setup_status_of_code(rsp->code);
        out->code = rsp->code;
        fail(out, status, "%s",
             qd_strerror(qd_setup_proto_errno_base + rsp->code - 1));
        qd_setup_proto_rsp_free(rsp);
        return status;
    }
    out->rsp = rsp;
    out->status = SETUP_STATUS_OK;
    return SETUP_STATUS_OK;
}

void present_outcome(const SetupTarget *target, int code,
                     const request_outcome *outcome)
{
    if (!g_presenter)
        return;
    if (outcome->status == SETUP_STATUS_OK) {
        g_presenter->show_answer(outcome->rsp, target, code);
    } else if (outcome->status == SETUP_STATUS_NOT_SETUP_DEVICE) {
        // These dialog texts keep their line feed, as they always had.
        setup_alert("%s\n", outcome->shown ? outcome->shown
                                           : _("Out of memory."));
    } else if (outcome->status == SETUP_STATUS_NODE_PERMISSION) {
        // The window and the original options keep their one text; the
        // options for scripts print the message that names the group.
        setup_alert(_("Failed to open %s.\n"), target->path);
    } else if (outcome->status == SETUP_STATUS_NO_ANSWER_UNICAST) {
        // The window and the original options keep their one text: neither
        // can pass --broadcast, which the longer text offers to scripts.
        g_presenter->alert(_("Device did not respond."));
    } else if (outcome->status != SETUP_STATUS_INTERNAL) {
        // A request that cannot be built has been logged; nothing shows.
        g_presenter->alert(outcome->shown ? outcome->shown
                                          : _("Device did not respond."));
    }
}

int usb_open_refused(const char *path, int error, char **text)
{
    *text = nullptr;
    if (error != EACCES && error != EPERM)
        return 0;
    std::string group;
    struct stat st;
    if (stat(path, &st) == 0) {
        struct group *entry = getgrgid(st.st_gid);
        group = entry ? entry->gr_name : std::to_string(st.st_gid);
    }
    std::string message = std::string("Permission denied: this user may not open ") +
                          path + " for reading and writing.";
    if (!group.empty())
        message += "  The node belongs to group " + group +
                   ": add the user to it (sudo usermod -aG " + group +
                   " \"$USER\", then log in again),";
    else
        message += "  ls -l " + std::string(path) +
                   " shows its group: add the user to it,";
    message += " or give the device's node alone to a group with a udev rule"
               " (README, \"The window\").";
    *text = strdup(message.c_str());
    return 1;
}

void perform_request(qd_hash *params, SetupTarget *target, int code)
{
    if (!target)
        return;
    if (target->kind != TARGET_NETWORK && target->kind != TARGET_USB)
        return;
    request_outcome outcome;
    run_request(params, target, code, &outcome);
    present_outcome(target, code, &outcome);
    request_outcome_release(&outcome);
}
