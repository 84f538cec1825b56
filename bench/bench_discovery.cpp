// bench_discovery - one discovery as the window runs it (collect_targets:
// a scan broadcast, answers until 3 s pass without a datagram, then the
// USB devices), against whatever devices answer in this network
// namespace.  bench/discovery_bench.sh starts device-sim with N devices
// and runs this program once per N.
//
// Counters: listed (targets found), expected (QD_BENCH_DEVICES, the
// number of simulated devices), and beyond_quiet_s, the time the scan took
// on top of its fixed 3-second quiet period - the cost of receiving and
// parsing the answers.
//
// Broadcasts: run it only inside a private network namespace
// (scripts/netns-run), as the script does.
#include <stdlib.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "core/discovery.h"

namespace {

void BM_CollectTargets(benchmark::State &state)
{
    double listed = 0, beyond = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        qd_vector *list = collect_targets();
        std::chrono::duration<double> took =
            std::chrono::steady_clock::now() - start;
        listed = list ? qd_vector_size(list) : 0;
        beyond = took.count() - 3.0;
        qd_vector_delete(list);
    }
    const char *expected = getenv("QD_BENCH_DEVICES");
    state.counters["expected"] = expected ? atof(expected) : 0;
    state.counters["listed"] = listed;
    state.counters["beyond_quiet_s"] = beyond;
}

}  // namespace
BENCHMARK(BM_CollectTargets)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (qd_base_init() != 0 || qd_setup_proto_init() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qd_setup_proto_cleanup();
    qd_base_cleanup();
    return 0;
}
