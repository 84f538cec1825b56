// vector.cpp - qd_vector, the growable array, and the default allocator.
//
// Growth adds max(n, 32) slots to the old capacity whenever count + n
// would exceed it, so appends cost one comparison and, every 32 or more
// appends, one realloc.  When the allocator cannot resize, the vector is
// left exactly as it was and the append does not happen: push returns the
// unchanged count and the pointer stays with the caller.
#include "qd_base.h"

#include <stdlib.h>
#include <string.h>

// ---- default allocator: the process heap ----

namespace {

void *heap_alloc(qd_allocator *, size_t size)
{
    return malloc(size);
}

// The heap functions ignore the allocator argument, which is there only to fit the signature. A
// null block makes realloc act as malloc, so a vector without an array can grow through the same
// call; on failure the old block stays valid.
void *heap_realloc(qd_allocator *, void *block, size_t size)
{
    return realloc(block, size);
}

void heap_free(qd_allocator *, void *block)
{
    free(block);
}

// Kind 1: a recursive lock; any other kind: an error-checking one.
int heap_lock_init(qd_allocator *, qd_mutex *lock, int kind)
{
    return mutex_init_local(lock, kind);
}

// Filled by position, so the order must follow the fields of qd_allocator. Vectors keep the
// address of this one shared object.
qd_allocator g_default_allocator = {
    heap_alloc, heap_realloc, heap_free, nullptr, nullptr, nullptr,
    heap_lock_init, 0,
};

}  // namespace

qd_allocator *qd_default_allocator(void)
{
    return &g_default_allocator;
}

// Null text gives null, as does a failed allocation; a null allocator means the default one. The
// copy must be released through the same allocator.
char *qd_allocator_strdup(qd_allocator *allocator, const char *text)
{
    if (!text)
        return nullptr;
    if (!allocator)
        allocator = &g_default_allocator;
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(allocator->alloc(allocator, size));
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

// ---- internal helpers ----

namespace {

// Both factors are widened before the multiplication, so a large index does not overflow 32 bits.
// The index is not checked.
char *slot(const qd_vector *v, uint32_t index)
{
    return static_cast<char *>(v->items) +
           static_cast<size_t>(index) * static_cast<size_t>(v->element_size);
}

// What a destructor receives: the stored pointer in a pointer vector, the address of the slot
// itself in an element vector.
void *element_of(const qd_vector *v, uint32_t index)
{
    if (v->flags & QD_VECTOR_PTR)
        return *reinterpret_cast<void **>(slot(v, index));
    return slot(v, index);
}

// Runs the element destructor in the form the creator chose.
void destroy_element(qd_vector *v, uint32_t index)
{
    if (!v->destructor)
        return;
    void *element = element_of(v, index);
    if (v->flags & QD_VECTOR_PLAIN_FREE) {
        v->destructor(element);
    } else {
        // The flag is the only record of the destructor's real signature. Without it the function
        // must take the allocator and the element, and has to be called through that type.
        auto with = reinterpret_cast<qd_vector_free_with_fn>(
            reinterpret_cast<void (*)(void)>(v->destructor));
        with(v->allocator, element);
    }
}

}  // namespace

// ---- creation and deletion ----

qd_vector *qd_vector_create_with(qd_vector *vector, uint32_t capacity,
                                 int32_t element_size,
                                 qd_vector_free_fn destructor,
                                 qd_allocator *allocator)
{
    if (!allocator)
        allocator = &g_default_allocator;
    int32_t flags = 0;
    // A null record is allocated here and marked as owned, which later tells qd_vector_delete to
    // free the record too.
    if (!vector) {
        vector = static_cast<qd_vector *>(
            allocator->alloc(allocator, sizeof *vector));
        if (!vector)
            return nullptr;
        flags = QD_VECTOR_OWNED;
    }
    // Wipes the caller's record without reading it, so an array it still holds must be deleted
    // first. The flags are kept in a local until this is done.
    memset(vector, 0, sizeof *vector);
    vector->flags = flags;
    vector->allocator = allocator;
    vector->element_size = element_size;
    if (capacity != 0 && element_size > 0) {
        vector->items =
            allocator->alloc(allocator, static_cast<size_t>(capacity) *
                                            static_cast<size_t>(element_size));
        // Without an array the vector starts empty; the first push
        // tries again.
        if (!vector->items)
            capacity = 0;
    } else {
        capacity = 0;
    }
    vector->capacity = capacity;
    vector->destructor = destructor;
    return vector;
}

// The pointer flag is added after creation because qd_vector_create_with resets the flags. The
// destructor here takes the allocator and the stored pointer.
qd_vector *qd_vector_create_ptr_with(qd_vector *vector, uint32_t capacity,
                                     qd_vector_free_fn destructor,
                                     qd_allocator *allocator)
{
    vector = qd_vector_create_with(vector, capacity, sizeof(void *),
                                   destructor, allocator);
    if (vector)
        vector->flags |= QD_VECTOR_PTR;
    return vector;
}

// Unlike qd_vector_create_with, this takes a destructor with the element as its one argument, such
// as free, and uses the default allocator.
qd_vector *qd_vector_create(qd_vector *vector, uint32_t capacity,
                            int32_t element_size, qd_vector_free_fn destructor)
{
    vector = qd_vector_create_with(vector, capacity, element_size, destructor,
                                   &g_default_allocator);
    if (vector)
        vector->flags |= QD_VECTOR_PLAIN_FREE;
    return vector;
}

qd_vector *qd_vector_create_ptr(qd_vector *vector, uint32_t capacity,
                                qd_vector_free_fn destructor)
{
    vector = qd_vector_create_with(vector, capacity, sizeof(void *),
                                   destructor, &g_default_allocator);
    if (vector)
        vector->flags |= QD_VECTOR_PTR | QD_VECTOR_PLAIN_FREE;
    return vector;
}

void qd_vector_delete(qd_vector *vector)
{
    if (!vector)
        return;
    for (uint32_t i = 0; i < vector->count; i++)
        destroy_element(vector, i);
    // Read before anything is freed, since an owned record goes back to this same allocator.
    qd_allocator *allocator = vector->allocator;
    if (vector->items)
        allocator->free(allocator, vector->items);
    if (vector->flags & QD_VECTOR_OWNED) {
        allocator->free(allocator, vector);
        return;
    }
    // The caller's record stays behind empty, ready to be created again.
    vector->items = nullptr;
    vector->count = 0;
    vector->capacity = 0;
}

// ---- growth ----

int qd_vector_reserve(qd_vector *vector, uint32_t n)
{
    // Summed in 64 bits: a count of 4294967295 plus 1 would wrap to 0 in 32 bits and seem to fit.
    uint64_t needed = static_cast<uint64_t>(vector->count) + n;
    if (needed <= vector->capacity)
        return 0;
    // With count and capacity both 10, one push gives 10 + 32 = 42 slots, while an append of 50
    // gives 60. As count never exceeds capacity, the result covers count + n.
    uint64_t capacity =
        static_cast<uint64_t>(vector->capacity) + (n > 32 ? n : 32);
    // Capacity is stored in 32 bits, so a larger one is refused before the cast. An element size
    // of zero or less passes creation but can never grow.
    if (capacity > UINT32_MAX || vector->element_size <= 0)
        return -1;
    qd_allocator *allocator = vector->allocator;
    void *items =
        allocator->realloc(allocator, vector->items,
                           static_cast<size_t>(capacity) *
                               static_cast<size_t>(vector->element_size));
    if (!items)
        return -1;
    // The record changes only after realloc has succeeded. The array may have moved, so earlier
    // slot addresses are no longer valid.
    vector->items = items;
    vector->capacity = static_cast<uint32_t>(capacity);
    return 0;
}

// ---- pointer vectors ----

uint32_t qd_vector_push(qd_vector *vector, void *pointer)
{
    if (qd_vector_reserve(vector, 1) != 0)
        return vector->count;
    static_cast<void **>(vector->items)[vector->count] = pointer;
    return ++vector->count;
}

// The vector still owns the pointer returned. The index must be below the count.
void *qd_vector_get(const qd_vector *vector, uint32_t index)
{
    return static_cast<void **>(vector->items)[index];
}

// The old element is destroyed before the new pointer is stored, so with a destructor the new
// pointer must not be the one already there.
void *qd_vector_set(qd_vector *vector, uint32_t index, void *pointer)
{
    destroy_element(vector, index);
    static_cast<void **>(vector->items)[index] = pointer;
    return pointer;
}

// Hands the last pointer to the caller without running the destructor. The vector must not be
// empty: the unsigned count would wrap.
void *qd_vector_pop(qd_vector *vector)
{
    vector->count--;
    return static_cast<void **>(vector->items)[vector->count];
}

void qd_vector_swap(qd_vector *vector, uint32_t index_a, uint32_t index_b)
{
    if (index_a == index_b)
        return;
    char *a = slot(vector, index_a);
    char *b = slot(vector, index_b);
    // Swapped byte by byte, so it works for any element size without a temporary buffer.
    for (int32_t i = 0; i < vector->element_size; i++) {
        char t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

void qd_vector_append_ptrs(qd_vector *destination, qd_vector *source,
                           void *(*clone)(void *element))
{
    // Moving a vector's pointers into itself changes nothing.
    if (destination == source && !clone)
        return;
    uint32_t n = source->count;
    // A failed reserve leaves both vectors untouched; a caller that moves pointers can tell by the
    // source's count, which is not zeroed.
    if (n == 0 || qd_vector_reserve(destination, n) != 0)
        return;
    void **to = static_cast<void **>(destination->items) + destination->count;
    // Fetched after the reserve, because a vector cloned into itself may just have had its array
    // moved. With n fixed beforehand, slots 0 to n - 1 are cloned into n to 2n - 1.
    void **from = static_cast<void **>(source->items);
    for (uint32_t i = 0; i < n; i++)
        to[i] = clone ? clone(from[i]) : from[i];
    destination->count += n;
    // The destination owns the moved pointers now; emptying the source keeps its deletion from
    // destroying them again. Its array stays for reuse.
    if (!clone)
        source->count = 0;
}

// ---- element vectors ----

void qd_vector_push_copy(qd_vector *vector, const void *element)
{
    // The reserve may move the array, so element must not point into this vector. On failure
    // nothing is reported; only the count shows it.
    if (qd_vector_reserve(vector, 1) != 0)
        return;
    memcpy(slot(vector, vector->count), element,
           static_cast<size_t>(vector->element_size));
    vector->count++;
}

// Returns the address inside the array, not a stored pointer; it holds only until the array grows
// or elements shift.
void *qd_vector_at(const qd_vector *vector, uint32_t index)
{
    return slot(vector, index);
}

void qd_vector_set_copy(qd_vector *vector, uint32_t index, const void *element)
{
    destroy_element(vector, index);
    memcpy(slot(vector, index), element,
           static_cast<size_t>(vector->element_size));
}

void qd_vector_append_copy(qd_vector *destination, const qd_vector *source,
                           void (*copy)(void *to, const void *from,
                                        size_t size))
{
    uint32_t n = source->count;
    if (n == 0 || qd_vector_reserve(destination, n) != 0)
        return;
    size_t size = static_cast<size_t>(destination->element_size);
    for (uint32_t i = 0; i < n; i++) {
        // Read the source after the reserve: it may be the destination.
        char *to = slot(destination, destination->count + i);
        const char *from = slot(source, i);
        if (copy)
            copy(to, from, size);
        else
            memcpy(to, from, size);
    }
    // Raised only after the loop, since each target slot is computed from the old count.
    destination->count += n;
}

// ---- both kinds ----

uint32_t qd_vector_size(const qd_vector *vector)
{
    return vector->count;
}

// Takes an element out without destroying it, keeping the order of the rest. The index must be
// below the count.
void qd_vector_detach(qd_vector *vector, uint32_t index)
{
    // Lowered first, so count - index is the length of the tail: removing index 1 of 5 leaves
    // count 4 and moves 3 elements down.
    vector->count--;
    if (index < vector->count)
        memmove(slot(vector, index), slot(vector, index + 1),
                static_cast<size_t>(vector->count - index) *
                    static_cast<size_t>(vector->element_size));
}

void qd_vector_remove(qd_vector *vector, uint32_t index)
{
    // Must come before the detach, which overwrites the slot with its successor.
    destroy_element(vector, index);
    qd_vector_detach(vector, index);
}

void qd_vector_sort(qd_vector *vector,
                    int (*compare)(const void *slot_a, const void *slot_b))
{
    // Also keeps a null array away from qsort. In a pointer vector compare gets addresses of the
    // stored pointers, so it must dereference once more; equal elements may change order.
    if (vector->count > 1)
        qsort(vector->items, vector->count,
              static_cast<size_t>(vector->element_size), compare);
}
