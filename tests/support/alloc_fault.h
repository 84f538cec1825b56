// alloc_fault.h - make a chosen heap allocation fail, for tests.
//
// Linking the test support library with a test that uses AllocFault puts
// malloc, calloc, realloc and free of the whole process (ELF interposition)
// in front of the C library's allocator, which still does the work.  Under
// AddressSanitizer the sanitizer owns the allocator and nothing is
// replaced: QD_ALLOC_FAULT is then 0 and the tests that need it skip.
//
//     long before = alloc_live();
//     {
//         AllocFault fault(2);      // the second allocation from now fails
//         EXPECT_EQ(-1, code_under_test());
//         EXPECT_TRUE(fault.fired());
//     }
//     ...release what the code under test kept...
//     EXPECT_EQ(before, alloc_live());   // nothing leaked
//
// A program under test gets the same through the preload library
// libqdallocfault.so and QD_ALLOC_FAULT (see alloc_fault_preload.cpp).
#ifndef QD_TESTS_SUPPORT_ALLOC_FAULT_H
#define QD_TESTS_SUPPORT_ALLOC_FAULT_H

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

// Which allocation fails.  Only allocations that match count: with size,
// those of exactly size bytes; with calloc_count as well, only
// calloc(calloc_count, size).
struct AllocFaultPlan {
    unsigned nth = 1;           // the n-th matching one from now (1: next)
    size_t size = 0;            // 0: any size
    size_t calloc_count = 0;    // 0: malloc and calloc alike
    bool repeat = false;        // every matching one after it fails too
};

// Arms the hook for its lifetime.
class AllocFault {
public:
    // Allocation number n (from 1) fails, once.
    explicit AllocFault(unsigned n);
    explicit AllocFault(const AllocFaultPlan &plan);
    ~AllocFault();
    AllocFault(const AllocFault &) = delete;
    AllocFault &operator=(const AllocFault &) = delete;
    bool fired() const;
};

// Live heap blocks (handed out minus released) over the whole process;
// compare two readings around code that must not leak.
long alloc_live();

// The same for a preloaded program: arms plan, and writes
// "calloc(COUNT, SIZE) fails" or "malloc(SIZE) fails" to standard error
// when the failure happens.
void alloc_fault_arm_reporting(const AllocFaultPlan &plan);

#define QD_SKIP_WITHOUT_ALLOC_FAULT()                                      \
    do {                                                                   \
        if (!QD_ALLOC_FAULT)                                               \
            GTEST_SKIP() << "allocation hook unavailable under ASan";      \
    } while (0)

#endif  // QD_TESTS_SUPPORT_ALLOC_FAULT_H
