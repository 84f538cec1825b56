// request.cpp - one query or setup exchange with one device, and the
// presenter that shows its outcome.
//
// A network device gets the request by broadcast; the answer is the first
// setup datagram that carries the request's sequence number and the
// device's MAC address, within 20 s of sending.  A USB device gets it
// through its /dev/sg node, once the node has shown itself a setup device,
// with up to 10 read attempts.  Whatever comes of it goes through the
// presenter: the command-line one below unless the window module
// installed its own.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "setup.h"

enum {
    ANSWER_WAIT_US = 20000000,  // from sending, whatever arrives meanwhile
    USB_READ_TRIES = 10
};

namespace {

// ---- the command-line presenter -----------------------------------------

// Errors go to standard error.  The texts are worded for a dialog, so a
// line feed is added where the text has none of its own.
void cli_alert(const char *text)
{
    size_t length = strlen(text);
    fputs(text, stderr);
    if (length == 0 || text[length - 1] != '\n')
        fputc('\n', stderr);
}

const char *value_or_unset(const SetupMessage *rsp, const char *key)
{
    const char *value = qd_setup_proto_rsp_get(rsp, key);
    return value ? value : "<not set>";
}

// One result line; the device's value goes out with control characters
// made visible (the device chooses those bytes, not the terminal's
// owner).
void print_value_line(const char *format, const SetupMessage *rsp,
                      const char *key)
{
    char *value = printable_text(value_or_unset(rsp, key));
    printf(format, value ? value : "<out of memory>");
    free(value);
}

// A query prints the configuration on standard output; a setup only says
// that it worked, on standard error.
void cli_show_answer(const SetupMessage *rsp, const SetupTarget *,
                     int code)
{
    if (code == 1) {
        fputs("Device configured successfully.\n", stderr);
        return;
    }
    print_value_line("IP auto configuration: %s\n", rsp, "ipacp");
    print_value_line("IP address: %s\n", rsp, "ip");
    print_value_line("Subnet mask: %s\n", rsp, "nm");
    print_value_line("Gateway: %s\n", rsp, "gw");
    fflush(stdout);
}

const setup_presenter k_cli_presenter = {cli_alert, cli_show_answer};
const setup_presenter *g_presenter = &k_cli_presenter;

}  // namespace

void set_presenter(const setup_presenter *new_presenter)
{
    g_presenter = new_presenter ? new_presenter : &k_cli_presenter;
}

void setup_alert(const char *format, ...)
{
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
        return "Unknown";
    // The fourth byte of the MAC address tells the product line.
    switch (target->mac[3]) {
    case 0x42: return "Kestrel";
    case 0x43: return "Merlin";
    case 0x44: return "Norvik RC";
    case 0x45: return "KX-8/KX-16";
    case 0x46: return "Merlin eco";
    case 0x47: return "Kestrel II";
    default: return "Unknown";
    }
}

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
// deadline, however busy the network.
SetupMessage *network_exchange(SetupMessage *req)
{
    // A request that never left (parameters too long for one datagram,
    // sendto failed) cannot be answered: no point waiting for it.
    if (qd_setup_proto_req_send(req) != 0)
        return nullptr;
    const int64_t deadline = qd_setup_proto_deadline(ANSWER_WAIT_US);
    SetupMessage *rsp;
    while ((rsp = qd_setup_proto_rsp_recv_until(deadline, nullptr)) &&
           !answers_request(rsp, req))
        qd_setup_proto_rsp_free(rsp);
    return rsp;
}

}  // namespace

void perform_request(qd_hash *params, SetupTarget *target, int code)
{
    SetupMessage *req = nullptr;
    SetupMessage *rsp = nullptr;

    if (!target)
        return;

    if (target->kind == TARGET_NETWORK) {
        req = build_request(params, target->mac, static_cast<uint8_t>(code));
        if (!req)
            return;
        rsp = network_exchange(req);
    } else if (target->kind == TARGET_USB) {
        req = build_request(params, broadcast_mac, static_cast<uint8_t>(code));
        if (!req)
            return;
        int fd = open(target->path, O_RDWR);
        if (fd < 0) {
            setup_alert("Failed to open %s.\n", target->path);
            goto out_free_request;
        }
        // The vendor write command means something else to another
        // device - a disc, say: ask the node what it is before writing.
        if (!usb_is_setup_device(fd)) {
            close(fd);
            setup_alert("%s is not a remote management device.\n",
                        target->path);
            goto out_free_request;
        }
        rsp = usb_exchange(fd, req, USB_READ_TRIES);
        close(fd);
    } else {
        return;
    }

    if (!rsp) {
        g_presenter->alert("Device did not respond.");
        goto out_free_request;
    }
    if (rsp->code != 0) {
        g_presenter->alert(qd_strerror(qd_setup_proto_errno_base +
                                           rsp->code - 1));
        goto out_free_response;
    }
    g_presenter->show_answer(rsp, target, code);

out_free_response:
    qd_setup_proto_rsp_free(rsp);
out_free_request:
    qd_setup_proto_req_free(req);
}
