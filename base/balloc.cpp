// balloc.cpp - block allocator: power-of-two size classes over one arena.
//
// A request of s bytes gets a block of (16 << k) + 8 bytes, k the smallest
// class with 16 << k >= s: an 8-byte header and the usable bytes.  Blocks
// are carved from the arena's start upwards and, once freed, wait on their
// class's free list for the next request of the same class.  Nothing is
// split or merged, so allocation and release are a class computation plus
// one list operation or one subtraction; the price is the rounding (less
// than half of a block is ever wasted) and blocks that keep their class for
// the arena's life.
//
// The record keeps offsets instead of pointers (see the header) so that it
// fits the 128 bytes the shared memory pool gives it with 8-byte pointers.
#include "qd_base.h"

#include <assert.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static_assert(sizeof(qd_balloc) <= BALLOC_RECORD_SIZE,
              "the pool keeps the allocator record in 128 bytes");
static_assert(offsetof(qd_balloc, ops) == 0,
              "a qd_balloc is used as its qd_allocator");

// arena field value of a record whose arena lies out of 32-bit reach; only
// records from bCreate, which keep the address in their extension.
#define ARENA_FAR INT32_MIN

namespace {

// Reports carry the facility name, not the compiled file's name, so that
// log lines stay the same whatever the build calls the source; they name
// the public operation (bAlloc) that failed.
constexpr char k_log_source[] = "balloc";

// A record made by bCreate: the 128-byte record, then what only heap
// records need.
typedef struct balloc_heap {
    qd_balloc record;
    pthread_mutex_t mutex;        // error-checking; bLockLocal
    char *arena;                  // the arena's address, always
} balloc_heap;

balloc_heap *heap_record(const qd_balloc *b)
{
    // The record is the first member of its heap record.
    return reinterpret_cast<balloc_heap *>(const_cast<qd_balloc *>(b));
}

char *arena_base(const qd_balloc *b)
{
    if (b->arena == ARENA_FAR)
        return heap_record(b)->arena;
    return const_cast<char *>(reinterpret_cast<const char *>(b)) + b->arena;
}

// Block header: word 0 and word 1 in front of the usable bytes.
uint32_t *header_of(void *address)
{
    return static_cast<uint32_t *>(address) - 2;
}

// The class of a request: 0 up to 16 bytes, else the number of significant
// bits of (size - 1) >> 4.  One leading-zero count and no branch: v << 1 | 1
// has one bit more than v, and is 1 when v is 0.
int class_of(size_t size)
{
    unsigned long long v = (size - (size != 0)) >> 4;
    return 63 - __builtin_clzll(v << 1 | 1);
}

size_t block_of_class(int c)
{
    if (c + 4 >= static_cast<int>(sizeof(size_t) * 8))
        return SIZE_MAX;          // beyond any heap: malloc() fails
    return (static_cast<size_t>(1) << (c + 4)) + 8;
}

}  // namespace

size_t bSizeClass(size_t size, int *cls)
{
    int c = class_of(size);
    if (cls)
        *cls = c;
    return block_of_class(c);
}

namespace {

// The record's lock and unlock, and its arena.  A bCreateLocal record's
// own mutex is taken here directly and its arena read from beside the
// record: the allocation pair costs little more than the mutex itself,
// and an indirect call through the record on each side would show.  Other
// records call what their creator installed.
template <bool Local> struct record_access {
    static void lock(qd_balloc *b)
    {
        if (Local) {
            if (pthread_mutex_lock(&heap_record(b)->mutex) != 0)
                exit(1);
        } else {
            b->ops.lock(&b->ops);
        }
    }
    static void unlock(qd_balloc *b)
    {
        if (Local) {
            if (pthread_mutex_unlock(&heap_record(b)->mutex) != 0)
                exit(1);
        } else {
            b->ops.unlock(&b->ops);
        }
    }
    static char *base(const qd_balloc *b)
    {
        return Local ? heap_record(b)->arena : arena_base(b);
    }
};

bool is_local(const qd_balloc *b)
{
    return b->ops.lock == bLockLocal && b->ops.unlock == bUnlockLocal;
}

// ---------------------------------------------------------------------
// qd_allocator slots
// -------------------------------------------------------------------

void *slot_alloc(qd_allocator *self, size_t size)
{
    return bAlloc(reinterpret_cast<qd_balloc *>(self), size);
}

void *slot_realloc(qd_allocator *self, void *block, size_t size)
{
    return bRealloc(reinterpret_cast<qd_balloc *>(self), block, size);
}

void slot_free(qd_allocator *self, void *block)
{
    bFree(reinterpret_cast<qd_balloc *>(self), block);
}

void slot_destroy(qd_allocator *self)
{
    bDestroy(reinterpret_cast<qd_balloc *>(self));
}

int local_lock_init(qd_allocator *, qd_mutex *lock, int kind)
{
    return mutex_init_local(lock, kind);
}

// ---------------------------------------------------------------------
// Creation
// -------------------------------------------------------------------

// bInit, with far set for heap records that can keep a far arena's
// address in their extension.
int init_record(qd_balloc *b, char *arena, size_t arena_size,
                int options, qd_balloc_lock_fn lock,
                qd_balloc_lock_fn unlock,
                qd_balloc_lock_init_fn lock_init, uint32_t flags,
                char **far)
{
    char *own = nullptr;
    if (arena_size > BALLOC_MAX_ARENA) {
        errno = EINVAL;
        return -1;
    }
    if (arena) {
        options |= BALLOC_ARENA_SUPPLIED;
    } else {
        if (arena_size == 0)
            arena_size = BALLOC_DEFAULT_ARENA;
        own = arena = static_cast<char *>(malloc(arena_size));
        if (!arena) {
            errno = ENOMEM;
            return -1;
        }
    }

    intptr_t distance =
        reinterpret_cast<intptr_t>(arena) - reinterpret_cast<intptr_t>(b);
    int32_t offset;
    if (distance > INT32_MIN && distance <= INT32_MAX) {
        offset = static_cast<int32_t>(distance);
    } else if (far) {
        offset = ARENA_FAR;
    } else {
        free(own);
        errno = ERANGE;
        return -1;
    }
    if (far)
        *far = arena;

    memset(b, 0, sizeof *b);
    b->ops.alloc = slot_alloc;
    b->ops.realloc = slot_realloc;
    b->ops.free = slot_free;
    b->ops.lock = lock;
    b->ops.unlock = unlock;
    b->ops.destroy = slot_destroy;
    b->ops.lock_init = lock_init;
    b->ops.flags = flags;
    b->arena = offset;
    b->size = static_cast<uint32_t>(arena_size);
    b->options = static_cast<uint32_t>(options) & 3u;
    // Carving starts at the first 8-byte boundary; block sizes are
    // multiples of 8, so every block after it stays aligned.
    size_t skip = static_cast<size_t>(-reinterpret_cast<uintptr_t>(arena) & 7u);
    b->remaining =
        arena_size > skip ? static_cast<int32_t>(arena_size - skip) : 0;
    return 0;
}

}  // namespace

int bInit(qd_balloc *record, void *arena, size_t arena_size, int options,
          qd_balloc_lock_fn lock, qd_balloc_lock_fn unlock,
          qd_balloc_lock_init_fn lock_init, uint32_t flags)
{
    return init_record(record, static_cast<char *>(arena), arena_size, options,
                       lock, unlock, lock_init, flags, nullptr);
}

qd_balloc *bCreate(void *arena, size_t arena_size, int options,
                   qd_balloc_lock_fn lock, qd_balloc_lock_fn unlock,
                   qd_balloc_lock_init_fn lock_init)
{
    // An arena of the allocator's own follows the record in the same heap
    // block: one allocation, and an arena within the offset's reach, so
    // that bAlloc finds it without a further load.
    size_t own = 0;
    if (!arena) {
        own = arena_size ? arena_size
                         : static_cast<size_t>(BALLOC_DEFAULT_ARENA);
        if (own > BALLOC_MAX_ARENA) {
            errno = EINVAL;
            return nullptr;
        }
    }
    balloc_heap *h = static_cast<balloc_heap *>(malloc(sizeof *h + own));
    if (!h)
        return nullptr;
    if (own)
        arena = h + 1;
    if (init_record(&h->record, static_cast<char *>(arena),
                    own ? own : arena_size, options, lock, unlock, lock_init,
                    0, &h->arena) != 0) {
        free(h);
        return nullptr;
    }
    if (own)
        h->record.options &= ~static_cast<uint32_t>(BALLOC_ARENA_SUPPLIED);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&h->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return &h->record;
}

qd_balloc *bCreateLocal(void *arena, size_t arena_size, int options)
{
    return bCreate(arena, arena_size, options, bLockLocal, bUnlockLocal,
                   local_lock_init);
}

void bDestroy(qd_balloc *record)
{
    balloc_heap *h = heap_record(record);
    // An arena in the record's own block goes with it.
    if (!(record->options & BALLOC_ARENA_SUPPLIED) &&
        h->arena != reinterpret_cast<char *>(h + 1))
        free(h->arena);
    pthread_mutex_destroy(&h->mutex);
    free(h);
}

// ---------------------------------------------------------------------
// Allocation and release
// -------------------------------------------------------------------

namespace {

uint32_t *heap_block(size_t block_size)
{
    uint32_t *h = static_cast<uint32_t *>(malloc(block_size));
    if (!h) {
        QD_FATAL_SRC(k_log_source, "bAlloc", QD_MOD_BASE, 1,
                     "malloc() failed");
    }
    h[0] = static_cast<uint32_t>(block_size - 8);
    h[1] = BALLOC_MARK_HEAP;
    return h;
}

template <bool Local> inline void *alloc_in(qd_balloc *b, size_t size)
{
    using R = record_access<Local>;
    uint32_t *h;

    R::lock(b);
    int c = class_of(size);

    if (__builtin_expect(c >= BALLOC_CLASSES, 0)) {
        if (!(b->options & BALLOC_HEAP_FALLBACK)) {
            QD_FATAL_SRC(k_log_source, "bAlloc", QD_MOD_BASE, 0,
                         "block too big (was 0x%zx, max is 0x%x)\n", size,
                         static_cast<unsigned>(BALLOC_CLASSES));
        }
        h = heap_block(block_of_class(c));
        h[1] |= BALLOC_MARK_USED;
        R::unlock(b);
        return h + 2;
    }

    size_t block = (static_cast<size_t>(16) << c) + 8;
    char *base = R::base(b);
    if (b->free_list[c] != 0) {
        h = header_of(base + b->free_list[c]);
        b->free_list[c] = h[0];
        h[1] = 0;
        h[0] = static_cast<uint32_t>(block - 8);
    } else if (static_cast<int64_t>(block) <
               static_cast<int64_t>(b->remaining)) {
        h = reinterpret_cast<uint32_t *>(
            base + (b->size - static_cast<uint32_t>(b->remaining)));
        b->remaining -= static_cast<int32_t>(block);
        h[0] = static_cast<uint32_t>(block - 8);
        h[1] = 0;
    } else if (b->options & BALLOC_HEAP_FALLBACK) {
        h = heap_block(block);
    } else {
        QD_FATAL_SRC(k_log_source, "bAlloc", QD_MOD_BASE, 0,
                     "Out of memory (%d bytes)\n", static_cast<int>(b->size));
    }
    h[1] |= BALLOC_MARK_USED;
    R::unlock(b);
    return h + 2;
}

template <bool Local> inline void free_in(qd_balloc *b, void *address)
{
    using R = record_access<Local>;
    R::lock(b);
    uint32_t *h = header_of(address);
    // Every block bAlloc hands out carries BALLOC_MARK_USED (with
    // BALLOC_MARK_HEAP for a heap block); a released arena block carries
    // BALLOC_MARK_FREE.  A second release, or an address bAlloc never
    // returned, stops here instead of linking a block into a free list
    // twice.
    assert((h[1] & ~BALLOC_MARK_HEAP) == BALLOC_MARK_USED &&
           "bFree: the block is not in use");
    if (__builtin_expect(h[1] & BALLOC_MARK_HEAP, 0)) {
        free(h);
    } else {
        // An allocated block's word 0 is its usable size, 16 << class.
        int c = __builtin_ctz(h[0] | 0x80000000u) - 4;
        h[1] = BALLOC_MARK_FREE;
        h[0] = b->free_list[c];
        b->free_list[c] =
            static_cast<uint32_t>(static_cast<char *>(address) - R::base(b));
    }
    R::unlock(b);
}

}  // namespace

void *bAlloc(qd_balloc *b, size_t size)
{
    return is_local(b) ? alloc_in<true>(b, size) : alloc_in<false>(b, size);
}

void bFree(qd_balloc *b, void *address)
{
    if (!address)
        return;
    if (is_local(b))
        free_in<true>(b, address);
    else
        free_in<false>(b, address);
}

void *bRealloc(qd_balloc *b, void *address, size_t size)
{
    if (!address)
        return bAlloc(b, size);
    uint32_t usable = header_of(address)[0];
    if (usable >= size)
        return address;
    void *moved = bAlloc(b, size);
    memcpy(moved, address, usable);
    bFree(b, address);
    return moved;
}

// ---------------------------------------------------------------------
// The lock of bCreateLocal records
// -------------------------------------------------------------------

// pthread_mutex_lock and pthread_mutex_unlock report through their result
// and leave errno alone, so the caller's errno survives without being
// saved; a failure of an error-checking mutex (relock, foreign unlock) is a
// programming error and ends the process.
void bLockLocal(qd_allocator *self)
{
    if (pthread_mutex_lock(
            &heap_record(reinterpret_cast<qd_balloc *>(self))->mutex) != 0)
        exit(1);
}

void bUnlockLocal(qd_allocator *self)
{
    if (pthread_mutex_unlock(
            &heap_record(reinterpret_cast<qd_balloc *>(self))->mutex) != 0)
        exit(1);
}

char *bArenaBase(const qd_balloc *record)
{
    return arena_base(record);
}

char *bArenaNext(const qd_balloc *record)
{
    return arena_base(record) +
           (record->size - static_cast<uint32_t>(record->remaining));
}
