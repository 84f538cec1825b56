// The cost of a log call site.  A suppressed message (DBG with the initial
// threshold INF) against an empty loop: it should cost one comparison.  An
// emitted line (formatted, handed to an output function that drops it)
// against snprintf of the same text into a 1024-byte buffer.
#include "qd_base.h"

#include <benchmark/benchmark.h>

#include <stdio.h>

namespace {

void drop_line(int colour, const char *line)
{
    benchmark::DoNotOptimize(colour);
    benchmark::DoNotOptimize(line);
}

void qd_log_suppressed(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        QD_LOG(QD_MOD_SETUP_PROTO, QD_LOG_DBG, 0, "sent %d bytes", n);
        benchmark::DoNotOptimize(++n);
    }
}
BENCHMARK(qd_log_suppressed);

void baseline_empty_loop(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(++n);
}
BENCHMARK(baseline_empty_loop);

void qd_log_emitted(benchmark::State &state)
{
    qd_log_set_output(drop_line);
    int n = 0;
    for (auto _ : state) {
        QD_LOG(QD_MOD_SETUP_PROTO, QD_LOG_ERR, 0, "sent %d bytes", n);
        benchmark::DoNotOptimize(++n);
    }
    qd_log_clear_output();
}
BENCHMARK(qd_log_emitted);

void baseline_snprintf(benchmark::State &state)
{
    char line[1024];
    int n = 0;
    for (auto _ : state) {
        snprintf(line, sizeof line, "[ERR]:[%.*s]:[%s:%d]:sent %d bytes", 17,
                 "libqd_setup_proto", "bench_log.cpp", __LINE__, n);
        drop_line(1, line);
        benchmark::DoNotOptimize(++n);
    }
}
BENCHMARK(baseline_snprintf);

} // namespace

BENCHMARK_MAIN();
