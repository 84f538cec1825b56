// alloc_fault.h - make the N-th heap allocation fail, for tests.
//
// Include in exactly one source file of a test executable.  It replaces
// malloc and calloc for the whole process (ELF interposition) and forwards
// to the C library's own allocator, so free() stays the library's.  Under
// AddressSanitizer the sanitizer owns the allocator and the hook is left
// out: QD_ALLOC_FAULT is then 0 and the tests that need it skip.
//
//     long before = alloc_live();
//     {
//         AllocFault fault(2);      // the second allocation from now fails
//         EXPECT_EQ(-1, code_under_test());
//         EXPECT_TRUE(fault.fired());
//     }
//     ...release what the code under test kept...
//     EXPECT_EQ(before, alloc_live());   // nothing leaked
#ifndef QD_TESTS_ALLOC_FAULT_H
#define QD_TESTS_ALLOC_FAULT_H

#include <errno.h>
#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__)
#define QD_ALLOC_FAULT 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QD_ALLOC_FAULT 0
#endif
#endif
#ifndef QD_ALLOC_FAULT
#define QD_ALLOC_FAULT 1
#endif

// Allocations left before the failing one; 0 when disarmed.
static unsigned alloc_fault_countdown;
static bool alloc_fault_fired;
// Blocks handed out minus blocks released, over the whole process.
static long alloc_fault_live;

#if QD_ALLOC_FAULT
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void __libc_free(void *block);

static bool alloc_fault_take()
{
    if (alloc_fault_countdown == 0 || --alloc_fault_countdown != 0)
        return false;
    alloc_fault_fired = true;
    errno = ENOMEM;
    return true;
}

static void *alloc_fault_count(void *block)
{
    if (block)
        alloc_fault_live++;
    return block;
}

extern "C" void *malloc(size_t size) noexcept
{
    return alloc_fault_take() ? nullptr
                              : alloc_fault_count(__libc_malloc(size));
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    return alloc_fault_take() ? nullptr
                              : alloc_fault_count(__libc_calloc(count, size));
}

extern "C" void *realloc(void *block, size_t size) noexcept
{
    if (!block)
        return malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    return __libc_realloc(block, size);
}

extern "C" void free(void *block) noexcept
{
    if (block)
        alloc_fault_live--;
    __libc_free(block);
}
#endif

// Live heap blocks; compare two readings around code that must not leak.
static inline long alloc_live() { return alloc_fault_live; }

// Arms the hook for its lifetime: allocation number n (from 1) fails.
class AllocFault {
public:
    explicit AllocFault(unsigned n)
    {
        alloc_fault_fired = false;
        alloc_fault_countdown = n;
    }
    ~AllocFault() { alloc_fault_countdown = 0; }
    AllocFault(const AllocFault &) = delete;
    AllocFault &operator=(const AllocFault &) = delete;
    bool fired() const { return alloc_fault_fired; }
};

#define QD_SKIP_WITHOUT_ALLOC_FAULT()                                      \
    do {                                                                   \
        if (!QD_ALLOC_FAULT)                                               \
            GTEST_SKIP() << "allocation hook unavailable under ASan";      \
    } while (0)

#endif // QD_TESTS_ALLOC_FAULT_H
