// Reads arbitrary bytes as a request received on an interface: the first
// byte picks the interface (loopback, a missing one, or none), the rest is
// the datagram.  An accepted request must pass the addressee rule.
#include "qd_setup_proto.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 2 * QD_SETUP_DATAGRAM_MAX)
        return 0;
    qd_log_set_all_levels(0);
    static const char *const names[] = {"lo", "nosuch0", nullptr};
    const char *ifname = names[data[0] % 3];
    std::vector<uint8_t> bytes(data + 1, data + size);
    bytes.reserve(1);   // a datagram pointer even for 0 bytes
    const uint8_t addr[6] = {127, 0, 0, 1, 0x64, 0xe9};
    SetupMessage *req = qd_setup_proto_req_create(ifname, bytes.data(),
                                                  bytes.size(), addr, 7);
    if (!req)
        return 0;
    static const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const uint8_t lo_mac[6] = {0, 0, 0, 0, 0, 0};
    if (ifname && strcmp(ifname, "lo") == 0 && memcmp(req->mac, lo_mac, 6) != 0 &&
        !(memcmp(req->mac, all, 6) == 0 && req->code == QD_SETUP_REQ_DISCOVER))
        abort();
    if ((ifname && strcmp(ifname, "nosuch0") == 0) || req->caller_tag != 7 ||
        memcmp(req->caller_addr, addr, 6) != 0)
        abort();
    qd_setup_proto_req_free(req);
    return 0;
}
