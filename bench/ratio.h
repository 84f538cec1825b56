// ratio.h - a Google Benchmark main that ends with ratios between two
// benchmarks of the same run.
//
// A figure from this machine means little on its own (the cores are
// shared, the clock moves), so each benchmark is compared with a baseline
// that does the smallest reasonable version of the same work, measured in
// the same run.  The program prints the usual table, then one line per
// ratio:
//
//     ratio decode_64_pairs / splitter_64_pairs = 3.91 (goal <= 5)
//
// The time compared is the CPU time per iteration, or the real time for
// benchmarks registered with UseRealTime().  With
// --benchmark_repetitions=N the median of the N runs is used.
//
//     int main(int argc, char **argv)
//     {
//         return bench_ratio_main(argc, argv, {
//             {"decode_64_pairs", "splitter_64_pairs", 5.0},
//         });
//     }
#ifndef QD_BENCH_RATIO_H
#define QD_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

struct BenchRatio {
    const char *measured;
    const char *baseline;
    double goal;  // the ratio aimed at; 0 for none
};

namespace bench_ratio_detail {

// Keeps the real time per iteration of every run besides printing it; a
// median, when there is one, replaces the single runs of its benchmark.
class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
    {
    }

    std::map<std::string, double> time_ns;
    std::map<std::string, bool> from_median;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            // "name" or "name/arguments", without the run's settings.
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name += "/" + run.run_name.args;
            // CPU time unless the benchmark asked for real time: the cores
            // are shared, and the wall clock also counts others' work.
            bool real = !run.run_name.time_type.empty();
            double ns = (real ? run.GetAdjustedRealTime()
                              : run.GetAdjustedCPUTime()) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    time_ns[name] = ns;
                    from_median[name] = true;
                }
            } else if (!from_median[name]) {
                time_ns[name] = ns;
            }
        }
    }
};

}  // namespace bench_ratio_detail

// Runs the benchmarks selected on the command line, then prints the ratios
// whose two sides both ran.  Returns 1 when a measured side ran without
// its baseline, so that a typo in a name does not pass unnoticed.
inline int bench_ratio_main(int argc, char **argv,
                            const std::vector<BenchRatio> &ratios)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench_ratio_detail::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    int status = 0;
    for (const BenchRatio &r : ratios) {
        auto m = recorder.time_ns.find(r.measured);
        if (m == recorder.time_ns.end())
            continue;
        auto b = recorder.time_ns.find(r.baseline);
        if (b == recorder.time_ns.end() || b->second <= 0) {
            fprintf(stderr, "ratio %s: baseline %s did not run\n", r.measured,
                    r.baseline);
            status = 1;
            continue;
        }
        printf("ratio %s / %s = %.2f", r.measured, r.baseline,
               m->second / b->second);
        if (r.goal > 0)
            printf(" (goal <= %g)", r.goal);
        printf("\n");
    }
    fflush(stdout);
    return status;
}

#endif
