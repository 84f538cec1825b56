// qd_vector against std::vector on the application's use: pointer lists
// created with a small capacity and filled one push at a time, and small
// records stored inline.  Each qd_ benchmark has a std_ twin doing the same
// work; compare the two in one run.
#include "qd_base.h"

#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

namespace {

struct Rec {
    uint32_t id;
    uint32_t flags;
    uint64_t stamp;
};

void *fake(int64_t i)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(0x1000 + 16 * i));
}

void qd_push_ptr(benchmark::State &state)
{
    const int64_t n = state.range(0);
    for (auto _ : state) {
        qd_vector *v = qd_vector_create_ptr(nullptr, 10, nullptr);
        for (int64_t i = 0; i < n; i++)
            qd_vector_push(v, fake(i));
        benchmark::DoNotOptimize(qd_vector_get(v, 0));
        qd_vector_delete(v);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(qd_push_ptr)->Arg(10)->Arg(1000);

void std_push_ptr(benchmark::State &state)
{
    const int64_t n = state.range(0);
    for (auto _ : state) {
        std::vector<void *> v;
        v.reserve(10);
        for (int64_t i = 0; i < n; i++)
            v.push_back(fake(i));
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(std_push_ptr)->Arg(10)->Arg(1000);

void qd_push_copy(benchmark::State &state)
{
    const int64_t n = state.range(0);
    for (auto _ : state) {
        qd_vector *v = qd_vector_create(nullptr, 10, sizeof(Rec), nullptr);
        for (int64_t i = 0; i < n; i++) {
            Rec r = {uint32_t(i), 0, uint64_t(i)};
            qd_vector_push_copy(v, &r);
        }
        benchmark::DoNotOptimize(qd_vector_at(v, 0));
        qd_vector_delete(v);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(qd_push_copy)->Arg(10)->Arg(1000);

void std_push_copy(benchmark::State &state)
{
    const int64_t n = state.range(0);
    for (auto _ : state) {
        std::vector<Rec> v;
        v.reserve(10);
        for (int64_t i = 0; i < n; i++)
            v.push_back({uint32_t(i), 0, uint64_t(i)});
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(std_push_copy)->Arg(10)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
