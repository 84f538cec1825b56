// bench_balloc - one 64-byte bAlloc and its bFree on a bCreateLocal
// allocator, against two baselines measured in the same run:
//
//   floor   what the design cannot do without: an error-checking pthread
//           mutex locked and unlocked around a free-list pop, and again
//           around the push, with the blocks' 8-byte header in front
//   malloc  glibc's malloc(64) and free()
//
// The three run in turns, in many short rounds, so that a busy machine
// slows all of them alike; the ratios are taken within each round (the
// three ran back to back) and their median printed, beside the median
// times in ns per pair.
//
// Where the stack lies against the allocator's record and blocks changes
// the result by 2x and more (stores and loads 4 KiB apart are taken for
// the same address for a while): a longer environment or program path
// alone did it.  So each round runs at another stack depth (a step of 16
// bytes, over 4 KiB), and the medians cover them all.
//
//   bench_balloc [rounds [pairs-per-round]]
#include "qd_base.h"

#include <alloca.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

constexpr size_t k_request = 64;

// The floor's free list: blocks with the allocator's two header words,
// linked through word 0 as the allocator links them.
struct Block {
    uint32_t words[2];
    Block *next;
    unsigned char usable[k_request];
};

pthread_mutex_t g_floor_mutex;
Block *g_floor_head;

void floor_init()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&g_floor_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    g_floor_head = static_cast<Block *>(calloc(1, sizeof(Block)));
}

inline void *floor_pop()
{
    pthread_mutex_lock(&g_floor_mutex);
    Block *b = g_floor_head;
    g_floor_head = b->next;
    b->words[1] = 0;
    pthread_mutex_unlock(&g_floor_mutex);
    return b->usable;
}

inline void floor_push(void *usable)
{
    pthread_mutex_lock(&g_floor_mutex);
    Block *b = reinterpret_cast<Block *>(static_cast<char *>(usable) -
                                         offsetof(Block, usable));
    b->next = g_floor_head;
    g_floor_head = b;
    pthread_mutex_unlock(&g_floor_mutex);
}

// Keeps the compiler from dropping or merging the work on p.
inline void keep(void *p)
{
    asm volatile("" : : "r"(p) : "memory");
}

template <typename Pair>
__attribute__((noinline)) double ns_per_pair(long pairs, Pair pair)
{
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < pairs; i++)
        pair();
    std::chrono::duration<double, std::nano> took =
        std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(pairs);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 101;
    long pairs = argc > 2 ? atol(argv[2]) : 200000;
    if (rounds < 1 || pairs < 1) {
        fprintf(stderr, "usage: bench_balloc [rounds [pairs-per-round]]\n");
        return 2;
    }

    floor_init();
    qd_balloc *local = bCreateLocal(nullptr, 1 << 20, 0);
    if (!local || !g_floor_head) {
        fprintf(stderr, "bench_balloc: out of memory\n");
        return 1;
    }

    auto floor_pair = [] {
        void *p = floor_pop();
        keep(p);
        floor_push(p);
    };
    auto malloc_pair = [] {
        void *p = malloc(k_request);
        keep(p);
        free(p);
    };
    auto balloc_pair = [local] {
        void *p = bAlloc(local, k_request);
        keep(p);
        bFree(local, p);
    };

    // One untimed round first: page faults and the first carve.
    ns_per_pair(pairs / 10 + 1, floor_pair);
    ns_per_pair(pairs / 10 + 1, malloc_pair);
    ns_per_pair(pairs / 10 + 1, balloc_pair);

    std::vector<double> floor_ns, malloc_ns, balloc_ns, vs_floor, vs_malloc;
    for (int r = 0; r < rounds; r++) {
        void *depth = alloca(16 + 16 * (static_cast<size_t>(r) * 37 % 256));
        keep(depth);
        floor_ns.push_back(ns_per_pair(pairs, floor_pair));
        malloc_ns.push_back(ns_per_pair(pairs, malloc_pair));
        balloc_ns.push_back(ns_per_pair(pairs, balloc_pair));
        vs_floor.push_back(balloc_ns.back() / floor_ns.back());
        vs_malloc.push_back(balloc_ns.back() / malloc_ns.back());
    }

    double f = median(floor_ns), m = median(malloc_ns),
           b = median(balloc_ns);
    printf("64-byte alloc+free, median of %d rounds of %ld pairs\n", rounds,
           pairs);
    printf("  floor (2 x errorcheck lock/unlock, pop, push) %8.2f ns\n", f);
    printf("  glibc malloc+free                              %8.2f ns\n", m);
    printf("  bAlloc+bFree (bCreateLocal)                    %8.2f ns\n", b);
    printf("  fastest rounds: floor %.2f, glibc %.2f, bAlloc+bFree %.2f ns\n",
           *std::min_element(floor_ns.begin(), floor_ns.end()),
           *std::min_element(malloc_ns.begin(), malloc_ns.end()),
           *std::min_element(balloc_ns.begin(), balloc_ns.end()));
    printf("  ratio bAlloc+bFree / floor  %.2f\n", median(vs_floor));
    printf("  ratio bAlloc+bFree / glibc  %.2f\n", median(vs_malloc));

    bDestroy(local);
    pthread_mutex_destroy(&g_floor_mutex);
    free(g_floor_head);
    return 0;
}
