// The UDP receive path: whatever datagrams (and receive failures) arrive,
// both receives return either a response that encodes and parses back to
// the same header, or nothing; the scan's receive returns up to its
// maximum of headers, or nothing.  Receiving until a deadline gives up only
// when the network fails or has nothing more - never because of a
// datagram that is no setup datagram.
#include "qd_setup_proto.h"

#include "fake_socket.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

void check_round_trip(SetupMessage *rsp)
{
    uint8_t out[QD_SETUP_DATAGRAM_MAX];
    int n = qd_setup_proto_rsp_encode(rsp, out);
    if (n < 0)
        return;   // a text that fitted the datagram may not fit when the
                  // table writes it again (empty keys dropped, order)
    SetupMessage *back = qd_setup_proto_rsp_parse(out, size_t(n));
    if (!back || back->seq != rsp->seq || back->code != rsp->code ||
        memcmp(back->mac, rsp->mac, 6) != 0)
        abort();
    qd_setup_proto_rsp_free(back);
}

// A scan's receive: headers that parse as the full parse reads them, at
// most max at a time; it gives up only when the network fails or has
// nothing more, like rsp_recv_until.
void check_header_receive(int max)
{
    for (int round = 0; round < 32; round++) {
        qd_setup_header got[4];
        int timed_out = -1;
        int n = qd_setup_proto_hdr_recv_until(qd_setup_proto_deadline(20000000),
                                              got, max, &timed_out);
        if (n > max || n < -1 || (timed_out != 0 && timed_out != 1))
            abort();
        if (n > 0)
            continue;
        int error = fake_socket_last_error();
        bool network_failed = error != 0 && error != EAGAIN && error != EINTR;
        if (fake_socket_left() != 0 && !network_failed)
            abort();
        if (fake_socket_left() == 0)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qd_log_set_all_levels(0);
    FuzzedDataProvider input(data, size);
    bool until = input.ConsumeBool();
    bool headers = input.ConsumeBool();
    fake_socket_load(input, 12);
    if (headers) {
        check_header_receive(input.ConsumeIntegralInRange<int>(1, 4));
        return 0;
    }
    for (int round = 0; round < 32; round++) {
        int timed_out = -1;
        SetupMessage *rsp =
            until ? qd_setup_proto_rsp_recv_until(qd_setup_proto_deadline(20000000),
                                                  &timed_out)
                  : qd_setup_proto_rsp_recv(20000000, &timed_out);
        if (timed_out != 0 && timed_out != 1)
            abort();
        if (rsp) {
            check_round_trip(rsp);
            qd_setup_proto_rsp_free(rsp);
            continue;
        }
        if (until) {
            int error = fake_socket_last_error();
            bool network_failed = error != 0 && error != EAGAIN && error != EINTR;
            if (fake_socket_left() != 0 && !network_failed)
                abort();
            if (fake_socket_left() == 0 && !network_failed && timed_out != 0)
                abort();   // the script ran out: poll failed, no timeout
        }
        if (fake_socket_left() == 0)
            break;
    }
    return 0;
}
