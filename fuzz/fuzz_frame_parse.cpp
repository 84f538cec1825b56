// Reads arbitrary bytes as a frame from the wire path's ring: Ethernet,
// IPv4 and UDP headers around a setup datagram.  The first byte picks the
// flags (whether the UDP checksum is left to the card).  A frame that
// parses must be built again into the same payload and headers, and its
// payload goes on to the datagram parser, as the wire path does.
#include "qd_setup_proto.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 9000)
        return 0;
    qd_log_set_all_levels(0);
    unsigned flags = data[0] & 1 ? QD_SETUP_FRAME_SUM_PENDING : 0;
    // An exact-size copy, so that a read past the frame is caught.
    std::vector<uint8_t> frame(data + 1, data + size);
    qd_setup_frame got;
    if (qd_setup_proto_frame_parse(frame.data(), frame.size(), flags, &got) != 0)
        return 0;
    if (got.payload < frame.data() ||
        got.payload + got.length > frame.data() + frame.size())
        abort();

    std::vector<uint8_t> again(14 + 20 + 8 + got.length);
    size_t n = qd_setup_proto_frame_build(again.data(), again.size(), &got);
    qd_setup_frame back;
    if (n != again.size() ||
        qd_setup_proto_frame_parse(again.data(), n, 0, &back) != 0 ||
        back.length != got.length || back.src.s_addr != got.src.s_addr ||
        back.dst.s_addr != got.dst.s_addr || back.src_port != got.src_port ||
        back.dst_port != got.dst_port ||
        memcmp(back.src_mac, got.src_mac, 6) != 0 ||
        memcmp(back.payload, got.payload, got.length) != 0)
        abort();

    size_t length = got.length < QD_SETUP_DATAGRAM_MAX ? got.length
                                                       : size_t(QD_SETUP_DATAGRAM_MAX);
    std::vector<uint8_t> datagram(got.payload, got.payload + length);
    qd_setup_header header;
    int taken = qd_setup_proto_rsp_header(datagram.data(), datagram.size(), &header);
    SetupMessage *rsp = qd_setup_proto_rsp_parse(datagram.data(), datagram.size());
    // The header check promises what the full parse does.
    if (taken && !rsp)
        abort();
    qd_setup_proto_rsp_free(rsp);
    return 0;
}
