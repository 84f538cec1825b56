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
// log lines stay the same whatever the build calls the source.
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

}  // namespace

size_t bSizeClass(size_t size, int *cls)
{
    int c = 0;
    if (size != 0) {
        size_t v = (size - 1) >> 4;
        while (v) {               // at most 60 steps; 28 below 2^31
            c++;
            v >>= 1;
        }
    }
    if (cls)
        *cls = c;
    if (c + 4 >= static_cast<int>(sizeof(size_t) * 8))
        return SIZE_MAX;          // beyond any heap: malloc() fails
    return (static_cast<size_t>(1) << (c + 4)) + 8;
}

// ---------------------------------------------------------------------
// qd_allocator slots
// -------------------------------------------------------------------

namespace {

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
    balloc_heap *h = static_cast<balloc_heap *>(malloc(sizeof *h));
    if (!h)
        return nullptr;
    if (init_record(&h->record, static_cast<char *>(arena), arena_size,
                    options, lock, unlock, lock_init, 0, &h->arena) != 0) {
        free(h);
        return nullptr;
    }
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
    if (!(record->options & BALLOC_ARENA_SUPPLIED))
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
        if (QD_LOG_ON(QD_MOD_BASE, QD_LOG_ERR))
            qd_log(QD_MOD_BASE, QD_LOG_ERR, "balloc", __LINE__, "bAlloc", 1,
                   "malloc() failed");
        abort();
    }
    h[0] = static_cast<uint32_t>(block_size - 8);
    h[1] = BALLOC_MARK_HEAP;
    return h;
}

}  // namespace

void *bAlloc(qd_balloc *b, size_t size)
{
    int c;
    uint32_t *h;

    b->ops.lock(&b->ops);
    size_t block = bSizeClass(size, &c);
    char *base = arena_base(b);

    if (c >= BALLOC_CLASSES) {
        if (!(b->options & BALLOC_HEAP_FALLBACK)) {
            QD_FATAL_SRC(k_log_source, QD_MOD_BASE, 0,
                         "block too big (was 0x%zx, max is 0x%x)\n", size,
                         static_cast<unsigned>(BALLOC_CLASSES));
        }
        h = heap_block(block);
    } else if (b->free_list[c] != 0) {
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
        QD_FATAL_SRC(k_log_source, QD_MOD_BASE, 0, "Out of memory (%d bytes)\n",
                     static_cast<int>(b->size));
    }
    h[1] |= BALLOC_MARK_USED;
    b->ops.unlock(&b->ops);
    return h + 2;
}

void bFree(qd_balloc *b, void *address)
{
    if (!address)
        return;
    b->ops.lock(&b->ops);
    uint32_t *h = header_of(address);
    if (h[1] & BALLOC_MARK_HEAP) {
        free(h);
    } else {
        int c;
        bSizeClass(h[0], &c);
        h[1] = BALLOC_MARK_FREE;
        h[0] = b->free_list[c];
        b->free_list[c] = static_cast<uint32_t>(static_cast<char *>(address) -
                                                arena_base(b));
    }
    b->ops.unlock(&b->ops);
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

void bLockLocal(qd_allocator *self)
{
    int saved = errno;
    if (pthread_mutex_lock(
            &heap_record(reinterpret_cast<qd_balloc *>(self))->mutex) != 0)
        exit(1);
    errno = saved;
}

void bUnlockLocal(qd_allocator *self)
{
    int saved = errno;
    if (pthread_mutex_unlock(
            &heap_record(reinterpret_cast<qd_balloc *>(self))->mutex) != 0)
        exit(1);
    errno = saved;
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
