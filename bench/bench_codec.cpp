// The parameter text codec (qd_hash_serialize, qd_hash_deserialize) on the
// two loads that matter:
//
// - round_trip_7_keys: what one exchange does with the application's seven
//   parameters: write the table into a datagram buffer, read the text into a
//   fresh table, look up all seven keys, free the table.  Reported in round
//   trips per second; the baseline does the same with std::unordered_map, a
//   memchr line splitter and appends.
// - decode_64_pairs: reading a full answer payload of 64 pairs (1425 bytes
//   with its zero byte) into a fresh table, against a memchr key=value
//   splitter that only records where each key and value stand (no copies,
//   no table): the floor of looking at every byte once.
#include "qd_base.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "ratio.h"

namespace {

const char *const k_keys[] = {"su", "supw", "supwnew", "ipacp",
                              "ip", "nm",   "gw"};
const char *const k_values[] = {"admin",         "secret",
                                "n3w-secret",    "none",
                                "192.168.100.20", "255.255.255.0",
                                "192.168.100.1"};
constexpr int k_params = 7;
constexpr size_t k_payload_room = 1432;  // a datagram's payload

qd_hash *seven_keys()
{
    qd_hash *t = qd_hash_create(20);
    if (!t)
        abort();
    for (int i = 0; i < k_params; i++)
        qd_hash_insert(t, 1, k_keys[i], strdup(k_values[i]), free);
    return t;
}

void round_trip_7_keys(benchmark::State &state)
{
    qd_hash *source = seven_keys();
    char buffer[k_payload_room];
    for (auto _ : state) {
        ssize_t n = qd_hash_serialize(source, buffer, sizeof buffer);
        qd_hash *t = qd_hash_create(20);
        if (n < 1 || !t || qd_hash_deserialize(t, buffer, static_cast<size_t>(n)))
            abort();
        for (int i = 0; i < k_params; i++)
            benchmark::DoNotOptimize(qd_hash_get(t, k_keys[i]));
        qd_hash_destroy(t);
    }
    qd_hash_destroy(source);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(round_trip_7_keys);

using StdMap = std::unordered_map<std::string, std::string>;

// Splits zero-terminated text into lines and each line at its first '='.
template <typename Fn>
void split_lines(const char *text, size_t length, Fn &&pair)
{
    const char *p = text;
    const char *end = text + length;
    while (p < end && *p) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', end - p));
        if (!eol)
            eol = p + strnlen(p, end - p);
        const char *eq = static_cast<const char *>(memchr(p, '=', eol - p));
        if (eq)
            pair(p, eq - p, eq + 1, eol - eq - 1);
        p = eol < end && *eol == '\n' ? eol + 1 : end;
    }
}

void std_round_trip_7_keys(benchmark::State &state)
{
    StdMap source;
    for (int i = 0; i < k_params; i++)
        source[k_keys[i]] = k_values[i];
    char buffer[k_payload_room];
    for (auto _ : state) {
        size_t used = 0;
        for (const auto &kv : source) {
            size_t need = kv.first.size() + kv.second.size() + 2;
            if (used + need >= sizeof buffer)
                abort();
            memcpy(buffer + used, kv.first.data(), kv.first.size());
            used += kv.first.size();
            buffer[used++] = '=';
            memcpy(buffer + used, kv.second.data(), kv.second.size());
            used += kv.second.size();
            buffer[used++] = '\n';
        }
        buffer[used++] = '\0';
        StdMap back;
        split_lines(buffer, used,
                    [&](const char *k, size_t kn, const char *v, size_t vn) {
                        back[std::string(k, kn)] = std::string(v, vn);
                    });
        for (int i = 0; i < k_params; i++)
            benchmark::DoNotOptimize(back.find(k_keys[i]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(std_round_trip_7_keys);

// 64 lines "keyNN=value...\n", values of 15 and 16 bytes, 1424 bytes of
// text and the zero byte.
std::string payload_64_pairs()
{
    std::string text;
    for (int i = 0; i < 64; i++) {
        char line[40];
        int value_length = i < 16 ? 16 : 15;
        snprintf(line, sizeof line, "key%02d=", i);
        text += line;
        for (int j = 0; j < value_length; j++)
            text += static_cast<char>('a' + (i + j) % 26);
        text += '\n';
    }
    text += '\0';
    if (text.size() != 1425)
        abort();
    return text;
}

void decode_64_pairs(benchmark::State &state)
{
    const std::string text = payload_64_pairs();
    std::vector<char> work(text.size());
    for (auto _ : state) {
        memcpy(work.data(), text.data(), text.size());
        qd_hash *t = qd_hash_create(20);
        if (!t || qd_hash_deserialize(t, work.data(), work.size()))
            abort();
        benchmark::DoNotOptimize(t);
        qd_hash_destroy(t);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(decode_64_pairs);

struct Span {
    const char *key;
    size_t key_length;
    const char *value;
    size_t value_length;
};

void splitter_64_pairs(benchmark::State &state)
{
    const std::string text = payload_64_pairs();
    std::vector<char> work(text.size());
    Span pairs[64];
    for (auto _ : state) {
        memcpy(work.data(), text.data(), text.size());
        size_t count = 0;
        split_lines(work.data(), work.size(),
                    [&](const char *k, size_t kn, const char *v, size_t vn) {
                        if (count < 64)
                            pairs[count++] = Span{k, kn, v, vn};
                    });
        if (count != 64)
            abort();
        benchmark::DoNotOptimize(pairs);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(splitter_64_pairs);

// The heap work any table of this design does for the payload, and nothing
// else: the bucket array, and per pair a value copy, an entry and its key
// copy, allocated and released in the table's order.  The part of
// decode_64_pairs that no scanner can take away.
void heap_floor_64_pairs(benchmark::State &state)
{
    void *blocks[3 * 64];
    for (auto _ : state) {
        void *buckets = calloc(20, sizeof(void *));
        for (int i = 0; i < 64; i++) {
            blocks[3 * i] = malloc(i < 16 ? 17 : 16);
            blocks[3 * i + 1] = malloc(sizeof(qd_hash_entry));
            blocks[3 * i + 2] = malloc(6);
        }
        benchmark::DoNotOptimize(blocks);
        for (int i = 0; i < 64; i++) {
            free(blocks[3 * i + 2]);
            free(blocks[3 * i]);
            free(blocks[3 * i + 1]);
        }
        free(buckets);
    }
}
BENCHMARK(heap_floor_64_pairs);

}  // namespace

int main(int argc, char **argv)
{
    // A failing call logs; nothing here should fail, and a log line per
    // iteration would be measured instead.
    qd_log_set_level(QD_MOD_BASE, 0);
    return bench_ratio_main(argc, argv,
                            {
                                {"round_trip_7_keys", "std_round_trip_7_keys", 0},
                                {"decode_64_pairs", "splitter_64_pairs", 5.0},
                                {"heap_floor_64_pairs", "splitter_64_pairs", 0},
                            });
}
