// Setup datagram encode and decode throughput, in messages per second,
// against the floor of copying the same bytes with memcpy.  The message is
// a typical query answer (five parameters, 99-byte datagram).  Decoding
// works in place, so each decode round first copies the datagram into a
// scratch buffer: compare bm_decode with bm_memcpy_floor for its cost
// above the copy.  bm_decode_usb parses the full 1432-byte answer buffer
// as the USB transport does.
#include "qd_setup_proto.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

namespace {

const char *const keys[] = {"ipacp", "ip", "nm", "gw", "bn"};
const char *const values[] = {"dhcp", "192.168.100.20", "255.255.255.0",
                              "192.168.100.1", "Kestrel"};

SetupMessage *answer()
{
    SetupMessage *m = qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0);
    if (!m)
        abort();
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x42, 0x00, 0x01};
    memcpy(m->mac, mac, 6);
    m->seq = 0x12345678;
    for (int i = 0; i < 5; i++)
        qd_setup_proto_req_set(m, keys[i], values[i]);
    return m;
}

struct Datagram {
    uint8_t bytes[QD_SETUP_DATAGRAM_MAX] = {};
    int length = 0;
    Datagram()
    {
        SetupMessage *m = answer();
        length = qd_setup_proto_encode(m, bytes);
        qd_setup_proto_req_free(m);
        if (length <= 0)
            abort();
    }
};

void bm_memcpy_floor(benchmark::State &state)
{
    Datagram d;
    uint8_t scratch[QD_SETUP_DATAGRAM_MAX];
    for (auto _ : state) {
        memcpy(scratch, d.bytes, d.length);
        benchmark::DoNotOptimize(scratch);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * d.length);
}
BENCHMARK(bm_memcpy_floor);

void bm_encode(benchmark::State &state)
{
    SetupMessage *m = answer();
    uint8_t buffer[QD_SETUP_DATAGRAM_MAX];
    int length = 0;
    for (auto _ : state) {
        length = qd_setup_proto_encode(m, buffer);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    qd_setup_proto_req_free(m);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(bm_encode);

void bm_decode(benchmark::State &state)
{
    Datagram d;
    uint8_t scratch[QD_SETUP_DATAGRAM_MAX];
    for (auto _ : state) {
        memcpy(scratch, d.bytes, d.length);
        SetupMessage *r = qd_setup_proto_rsp_parse(scratch, d.length);
        if (!r)
            abort();
        benchmark::DoNotOptimize(r);
        qd_setup_proto_rsp_free(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * d.length);
}
BENCHMARK(bm_decode);

void bm_decode_usb(benchmark::State &state)
{
    Datagram d;
    uint8_t scratch[QD_SETUP_DATAGRAM_MAX];
    for (auto _ : state) {
        memcpy(scratch, d.bytes, sizeof scratch);
        SetupMessage *r = qd_setup_proto_rsp_parse(scratch, sizeof scratch);
        if (!r)
            abort();
        benchmark::DoNotOptimize(r);
        qd_setup_proto_rsp_free(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bm_decode_usb);

} // namespace

BENCHMARK_MAIN();
