// bench_shm - the block allocator and the SysV locks against their
// baselines, measured in the same run:
//
//   Pair/...  one allocation and its release, 32 bytes
//   Mixed/... a ring of 64 live blocks of 16..4096 bytes, one replaced per
//             iteration (sizes from a fixed pseudo-random sequence)
//   Lock/...  one lock and unlock
//
// malloc/free and a pthread mutex are the baselines.  The pool's
// allocator takes the pool's guard (two semop() calls) around every
// allocation and release; the local allocator an error-checking pthread
// mutex.  The pool lives under a key of this process and is removed at the
// end.
#include "qd_base.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

const size_t k_arena_size = 1 << 20;
qd_balloc *g_local;
qd_allocator *g_pool;

int no_setup(uint32_t *, void *, va_list) { return 0; }

// ---------------------------------------------------------------------
// Allocation and release
// -------------------------------------------------------------------

struct Heap {
    void *alloc(size_t n) { return malloc(n); }
    void release(void *p) { free(p); }
};

struct Local {
    void *alloc(size_t n) { return bAlloc(g_local, n); }
    void release(void *p) { bFree(g_local, p); }
};

struct Pool {
    void *alloc(size_t n) { return g_pool->alloc(g_pool, n); }
    void release(void *p) { g_pool->free(g_pool, p); }
};

template <typename A> void Pair(benchmark::State &state)
{
    A a;
    for (auto _ : state) {
        void *p = a.alloc(32);
        benchmark::DoNotOptimize(p);
        a.release(p);
    }
}

template <typename A> void Mixed(benchmark::State &state)
{
    A a;
    const int ring = 64;
    void *live[ring] = {};
    uint32_t seed = 12345;
    auto next_size = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<size_t>(16) << ((seed >> 16) % 9);   // 16 .. 4096
    };
    for (int i = 0; i < ring; i++)
        live[i] = a.alloc(next_size());
    int i = 0;
    for (auto _ : state) {
        a.release(live[i]);
        live[i] = a.alloc(next_size());
        benchmark::DoNotOptimize(live[i]);
        i = (i + 1) % ring;
    }
    for (void *p : live)
        a.release(p);
}

BENCHMARK_TEMPLATE(Pair, Heap)->Name("Pair/malloc");
BENCHMARK_TEMPLATE(Pair, Local)->Name("Pair/bCreateLocal");
BENCHMARK_TEMPLATE(Pair, Pool)->Name("Pair/pool");
BENCHMARK_TEMPLATE(Mixed, Heap)->Name("Mixed/malloc");
BENCHMARK_TEMPLATE(Mixed, Local)->Name("Mixed/bCreateLocal");
BENCHMARK_TEMPLATE(Mixed, Pool)->Name("Mixed/pool");

// ---------------------------------------------------------------------
// Locks
// -------------------------------------------------------------------

void LockPthread(benchmark::State &state)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
}

void LockKind(benchmark::State &state, int kind)
{
    qd_mutex *m = static_cast<qd_mutex *>(g_pool->alloc(g_pool, sizeof *m));
    g_pool->lock_init(g_pool, m, kind);
    for (auto _ : state) {
        qd_mutex_lock(m);
        qd_mutex_unlock(m);
    }
    qd_mutex_destroy(m);
    g_pool->free(g_pool, m);
}

// The recursive lock taken again by its owner: the guard only.
void LockRecursiveNested(benchmark::State &state)
{
    qd_mutex *m = static_cast<qd_mutex *>(g_pool->alloc(g_pool, sizeof *m));
    g_pool->lock_init(g_pool, m, 1);
    qd_mutex_lock(m);
    for (auto _ : state) {
        qd_mutex_lock(m);
        qd_mutex_unlock(m);
    }
    qd_mutex_unlock(m);
    qd_mutex_destroy(m);
    g_pool->free(g_pool, m);
}

BENCHMARK(LockPthread)->Name("Lock/pthread_mutex");
BENCHMARK_CAPTURE(LockKind, normal, 0)->Name("Lock/sysv_normal");
BENCHMARK_CAPTURE(LockKind, recursive, 1)->Name("Lock/sysv_recursive");
BENCHMARK(LockRecursiveNested)->Name("Lock/sysv_recursive_nested");

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    key_t key = static_cast<key_t>(0x50000000 | (getpid() & 0xfffffff));
    g_local = bCreateLocal(nullptr, k_arena_size, 0);
    qd_shm *shm = qd_shm_init(key, k_arena_size + 4096, 4, no_setup);
    if (!g_local || !shm)
        return 1;
    g_pool = static_cast<qd_allocator *>(shm->segment);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bDestroy(g_local);
    qd_shm_destroy(key);
    int guard = semget(key, 0, 0);
    if (guard >= 0)
        semctl(guard, 0, IPC_RMID);
    return 0;
}
