// alloc_fault.cpp - see alloc_fault.h.  The replacements forward to glibc's
// own entry points (__libc_malloc and friends), so that free() of any
// block, whoever allocated it, stays the library's.
#include "support/alloc_fault.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

AllocFaultPlan g_plan;
// Matching allocations left before the failing one; 0 when disarmed.
unsigned g_countdown;
bool g_fired;
bool g_report;
long g_live;

void arm(const AllocFaultPlan &plan)
{
    g_plan = plan;
    g_fired = false;
    g_countdown = plan.nth;
}

#if QD_ALLOC_FAULT

// Whether this allocation is the one to fail (count 0: malloc).
bool take(size_t count, size_t size)
{
    if (g_countdown == 0)
        return false;
    size_t bytes = count ? count * size : size;
    if (g_plan.calloc_count
            ? count != g_plan.calloc_count || size != g_plan.size
            : g_plan.size && bytes != g_plan.size)
        return false;
    if (--g_countdown != 0)
        return false;
    if (g_plan.repeat)
        g_countdown = 1;
    g_fired = true;
    if (g_report) {
        // No stdio here: it may allocate.
        char note[80];
        int n = count ? snprintf(note, sizeof note, "calloc(%zu, %zu) fails\n",
                                 count, size)
                      : snprintf(note, sizeof note, "malloc(%zu) fails\n",
                                 size);
        if (n > 0 && write(2, note, static_cast<size_t>(n)) < 0)
            n = 0;
    }
    errno = ENOMEM;
    return true;
}

void *counted(void *block)
{
    if (block)
        g_live++;
    return block;
}

#endif

}  // namespace

#if QD_ALLOC_FAULT
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void __libc_free(void *block);

extern "C" void *malloc(size_t size) noexcept
{
    return take(0, size) ? nullptr : counted(__libc_malloc(size));
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    return take(count, size) ? nullptr : counted(__libc_calloc(count, size));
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
        g_live--;
    __libc_free(block);
}
#endif

AllocFault::AllocFault(unsigned n)
{
    AllocFaultPlan plan;
    plan.nth = n;
    arm(plan);
}

AllocFault::AllocFault(const AllocFaultPlan &plan)
{
    arm(plan);
}

AllocFault::~AllocFault()
{
    g_countdown = 0;
}

bool AllocFault::fired() const
{
    return g_fired;
}

long alloc_live()
{
    return g_live;
}

void alloc_fault_arm_reporting(const AllocFaultPlan &plan)
{
    g_report = true;
    arm(plan);
}
