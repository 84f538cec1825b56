// qd_hash against std::unordered_map<std::string, std::string> on the
// application's workload: the seven parameters in a 19-bucket table,
// inserted as heap copies, read back, iterated; and the parameter text
// written and read for the same seven parameters.  Each qd_ benchmark has a
// std_ twin doing the same work; compare the two in one run.
#include "qd_base.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

const char *const keys[] = {"su", "supw", "supwnew", "ipacp", "ip", "nm", "gw"};
const char *const values[] = {"admin", "secret", "n3w-secret", "none",
                              "192.168.100.20", "255.255.255.0",
                              "192.168.100.1"};
constexpr int k_params = 7;

using StdMap = std::unordered_map<std::string, std::string>;

qd_hash *filled_qd()
{
    qd_hash *t = qd_hash_create(20);
    for (int i = 0; i < k_params; i++)
        qd_hash_insert(t, 1, keys[i], strdup(values[i]), free);
    return t;
}

StdMap filled_std()
{
    StdMap m;
    for (int i = 0; i < k_params; i++)
        m[keys[i]] = values[i];
    return m;
}

// ---------------------------------------------- insert, get, iterate

void qd_insert(benchmark::State &state)
{
    for (auto _ : state) {
        qd_hash *t = filled_qd();
        benchmark::DoNotOptimize(t);
        qd_hash_destroy(t);
    }
}
BENCHMARK(qd_insert);

void std_insert(benchmark::State &state)
{
    for (auto _ : state) {
        StdMap m = filled_std();
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(std_insert);

void qd_get(benchmark::State &state)
{
    qd_hash *t = filled_qd();
    for (auto _ : state)
        for (int i = 0; i < k_params; i++)
            benchmark::DoNotOptimize(qd_hash_get(t, keys[i]));
    qd_hash_destroy(t);
}
BENCHMARK(qd_get);

// The application looks keys up by C string, so the lookup pays for the
// std::string key it needs.
void std_get(benchmark::State &state)
{
    StdMap m = filled_std();
    for (auto _ : state)
        for (int i = 0; i < k_params; i++)
            benchmark::DoNotOptimize(m.find(keys[i]));
}
BENCHMARK(std_get);

void qd_iterate(benchmark::State &state)
{
    qd_hash *t = filled_qd();
    for (auto _ : state) {
        const char *k;
        void *v;
        unsigned sum = 0;  // touch every key and value
        for (qd_hash_first_pair(t, &k, &v); k; qd_hash_next_pair(t, &k, &v))
            sum += static_cast<unsigned char>(k[0]) +
                   *static_cast<const unsigned char *>(v);
        benchmark::DoNotOptimize(sum);
    }
    qd_hash_destroy(t);
}
BENCHMARK(qd_iterate);

void std_iterate(benchmark::State &state)
{
    StdMap m = filled_std();
    for (auto _ : state) {
        unsigned sum = 0;
        for (const auto &kv : m)
            sum += static_cast<unsigned char>(kv.first[0]) +
                   static_cast<unsigned char>(kv.second[0]);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(std_iterate);

// ---------------------------------------------- parameter text

void qd_serialize(benchmark::State &state)
{
    qd_hash *t = filled_qd();
    char buf[1432];
    for (auto _ : state)
        benchmark::DoNotOptimize(qd_hash_serialize(t, buf, sizeof buf));
    qd_hash_destroy(t);
}
BENCHMARK(qd_serialize);

// The same lines, formatted the same way, from the standard map.
void std_serialize(benchmark::State &state)
{
    StdMap m = filled_std();
    char buf[1432];
    for (auto _ : state) {
        size_t used = 0;
        for (const auto &kv : m)
            used += snprintf(buf + used, sizeof buf - used, "%s=%s\n",
                             kv.first.c_str(), kv.second.c_str());
        benchmark::DoNotOptimize(used);
    }
}
BENCHMARK(std_serialize);

std::string parameter_text()
{
    qd_hash *t = filled_qd();
    char buf[1432];
    ssize_t n = qd_hash_serialize(t, buf, sizeof buf);
    qd_hash_destroy(t);
    return std::string(buf, static_cast<size_t>(n));  // zero byte included
}

// Reads into a fresh table each time, as a received datagram does.
void qd_deserialize(benchmark::State &state)
{
    const std::string text = parameter_text();
    std::vector<char> work(text.size());
    for (auto _ : state) {
        memcpy(work.data(), text.data(), text.size());
        qd_hash *t = qd_hash_create(20);
        benchmark::DoNotOptimize(qd_hash_deserialize(t, work.data(), work.size()));
        qd_hash_destroy(t);
    }
}
BENCHMARK(qd_deserialize);

// A hand-written line splitter into the standard map (no scanf).
void std_deserialize(benchmark::State &state)
{
    const std::string text = parameter_text();
    for (auto _ : state) {
        StdMap m;
        const char *p = text.c_str();
        while (*p) {
            const char *end = strchr(p, '\n');
            if (!end)
                end = p + strlen(p);
            const char *eq = static_cast<const char *>(
                memchr(p, '=', static_cast<size_t>(end - p)));
            if (eq)
                m[std::string(p, eq)] = std::string(eq + 1, end);
            p = *end ? end + 1 : end;
        }
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(std_deserialize);

}  // namespace

BENCHMARK_MAIN();
