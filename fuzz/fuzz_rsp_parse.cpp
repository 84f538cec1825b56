// Reads arbitrary bytes as a response datagram; a datagram that parses must
// encode again and parse back to the same header fields.
#include "qd_setup_proto.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2 * QD_SETUP_DATAGRAM_MAX)
        return 0;
    qd_log_set_all_levels(0);
    std::vector<uint8_t> bytes(data, data + size);
    SetupMessage *rsp = qd_setup_proto_rsp_parse(bytes.data(), bytes.size());
    if (!rsp)
        return 0;
    uint8_t out[QD_SETUP_DATAGRAM_MAX];
    int n = qd_setup_proto_rsp_encode(rsp, out);
    if (n >= 0) {
        SetupMessage *back =
            qd_setup_proto_rsp_parse(out, static_cast<size_t>(n));
        if (!back || back->seq != rsp->seq || back->code != rsp->code ||
            memcmp(back->mac, rsp->mac, 6) != 0 ||
            qd_hash_count(back->params.table) != qd_hash_count(rsp->params.table))
            abort();
        qd_setup_proto_rsp_free(back);
    }
    qd_setup_proto_rsp_free(rsp);
    return 0;
}
