// common.cpp - build_request: a request message from the parameter table.
//
// Used by the query and setup operation and by the discovery.  Every
// request gets a fresh sequence number from random(); the generator is
// seeded once, on the first draw, from the clock's microseconds.
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "setup.h"

namespace {

// The last number drawn; 0 means the generator is not seeded yet.
uint32_t g_last_seq;

}  // namespace

SetupMessage *build_request(qd_hash *params, const uint8_t mac[6],
                            uint8_t code)
{
    SetupMessage *req =
        qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0);
    if (!req)
        goto out_log;

    if (g_last_seq == 0) {
        struct timeval now;
        if (gettimeofday(&now, nullptr) == 0)
            srandom(static_cast<unsigned>(now.tv_usec));
        else
            srandom(static_cast<unsigned>(time(nullptr)));
    }
    g_last_seq = static_cast<uint32_t>(random());

    memcpy(req->mac, mac, 6);
    req->code = code;
    req->seq = g_last_seq;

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
