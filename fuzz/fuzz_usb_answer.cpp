// The USB answer handling: every read of an exchange, and the INQUIRY that
// asks a node what it is, answered by the fuzzer through the test SG fake
// (bytes, residual count, SCSI, host and driver status, a failing ioctl).
// What must hold: an exchange gives a response only from a good read that
// transferred at least a header, a response encodes and parses back to
// the same header, and no byte beyond the transferred ones is read.
#include "qd_setup_proto.h"

#include "setup_proto/sg_fake.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

int g_node = -1;

SgAnswer next_answer(FuzzedDataProvider &input)
{
    SgAnswer answer;
    uint8_t shape = input.ConsumeIntegral<uint8_t>();
    if (shape < 8) {
        answer.result = -1;
        answer.error = EIO;
    }
    answer.scribble = shape & 0x08;
    answer.status = shape & 0x10 ? input.ConsumeIntegral<uint8_t>() : 0;
    answer.host_status = shape & 0x20 ? input.ConsumeIntegral<uint8_t>() : 0;
    answer.driver_status = shape & 0x40 ? input.ConsumeIntegral<uint8_t>() : 0;
    answer.data = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 1500));
    if (shape & 0x80)
        answer.resid = input.ConsumeIntegralInRange<int>(-8, QD_SETUP_DATAGRAM_MAX + 8);
    else
        answer.resid = QD_SETUP_DATAGRAM_MAX - int(answer.data.size() < QD_SETUP_DATAGRAM_MAX
                                                       ? answer.data.size()
                                                       : QD_SETUP_DATAGRAM_MAX);
    return answer;
}

bool good_with_header(const SgAnswer &a, unsigned length)
{
    return a.result == 0 && a.status == 0 && a.host_status == 0 && a.driver_status == 0 &&
           a.resid >= 0 && unsigned(a.resid) <= length &&
           length - unsigned(a.resid) >= QD_SETUP_HEADER_LEN;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_node = open("/dev/null", O_RDWR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qd_log_set_all_levels(0);
    FuzzedDataProvider input(data, size);
    int tries = input.ConsumeIntegralInRange<int>(0, 4);
    std::vector<SgAnswer> reads;
    for (int i = 0; i < tries; i++)
        reads.push_back(next_answer(input));
    SgAnswer inquiry = next_answer(input);

    // the INQUIRY: a yes only for a good, complete answer
    sg_fake_set([&inquiry](const SgCall &) { return inquiry; });
    if (usb_is_setup_device(g_node) &&
        !(inquiry.result == 0 && inquiry.status == 0 && inquiry.host_status == 0 &&
          inquiry.driver_status == 0 && inquiry.resid == 0))
        abort();
    sg_fake_set(nullptr);

    SetupMessage *req = qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0);
    if (!req)
        return 0;
    req->seq = 4711;
    size_t answered = 0;
    sg_fake_set([&reads, &answered](const SgCall &call) {
        if (call.cdb[0] != 0xc1 || answered >= reads.size())
            return SgAnswer();
        return reads[answered++];
    });
    SetupMessage *rsp = usb_exchange(g_node, req, tries);
    if (rsp) {
        // the read that ended the exchange was good and brought a header
        if (answered == 0 || !good_with_header(reads[answered - 1], QD_SETUP_DATAGRAM_MAX))
            abort();
        uint8_t out[QD_SETUP_DATAGRAM_MAX];
        int n = qd_setup_proto_rsp_encode(rsp, out);
        if (n >= 0) {
            SetupMessage *back = qd_setup_proto_rsp_parse(out, size_t(n));
            if (!back || back->seq != rsp->seq || memcmp(back->mac, rsp->mac, 6) != 0)
                abort();
            qd_setup_proto_rsp_free(back);
        }
        qd_setup_proto_rsp_free(rsp);
    }
    qd_setup_proto_req_free(req);
    sg_fake_set(nullptr);
    return 0;
}
