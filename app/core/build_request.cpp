// build_request.cpp - build_request: a request message from the parameter
// table.
//
// Used by the query and setup operation and by the discovery.  Every
// request gets a fresh sequence number from the kernel's random source:
// the number is what tells the request's answer from any other datagram,
// so a sender that is not on the path must not be able to guess it (a
// generator seeded from the clock gives it away within seconds).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include "core/request.h"

namespace {

// A non-negative 31-bit number, as devices have always seen; -1 when the
// kernel cannot give one.  The kernel's numbers are drawn in batches: a
// batch of a /16 sends hundreds of thousands of requests, and one system
// call each would be one of the larger costs of an exchange.  Each number
// is handed out once and wiped as it is.
int64_t draw_sequence_number(void)
{
    static uint32_t pool[256];
    static size_t left = 0;
    if (left == 0) {
        ssize_t got;
        do
            got = getrandom(pool, sizeof pool, 0);
        while (got < 0 && errno == EINTR);
        if (got < static_cast<ssize_t>(sizeof pool[0]))
            return -1;
        left = static_cast<size_t>(got) / sizeof pool[0];
    }
    uint32_t number = pool[--left];
    pool[left] = 0;
    return number & 0x7fffffffu;
}

} // namespace

SetupMessage *build_request(qd_hash *params, const uint8_t mac[6],
                            uint8_t code)
{
    SetupMessage *req =
        qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0);
    if (!req)
        goto out_log;

    {
        int64_t seq = draw_sequence_number();
        if (seq < 0)
            goto out_free_request;
        req->seq = static_cast<uint32_t>(seq);
    }
    memcpy(req->mac, mac, 6);
    req->code = code;

    if (params) {
        for (const char *key = qd_hash_first_key(params); key;
             key = qd_hash_next_key(params)) {
            const char *value =
                static_cast<const char *>(qd_hash_get(params, key));
            // A request that lost one of its parameters (no memory for
            // the copy) could do something else than asked: drop it.
            if (value && qd_setup_proto_req_set(req, key, value) != 0)
                goto out_free_request;
        }
    }
    return req;

out_free_request:
    qd_setup_proto_req_free(req);
out_log:
    QD_LOG(QD_MOD_SETUP, QD_LOG_ERR, 0, "Cannot create request.\n");
    return nullptr;
}
