// alloc_fault_preload.cpp - the allocation fault for a program under test:
// LD_PRELOAD=libqdallocfault.so with
//
//     QD_ALLOC_FAULT="calloc COUNT SIZE"   the first calloc(COUNT, SIZE)
//     QD_ALLOC_FAULT="malloc SIZE"         the first malloc of SIZE bytes
//
// fails with ENOMEM, and the library says so on standard error
// ("calloc(20, 8) fails").  Lets a test reach a program's out-of-memory
// paths by the shape of the one allocation it means.
#include <stdio.h>
#include <stdlib.h>

#include "support/alloc_fault.h"

namespace {

__attribute__((constructor)) void arm_from_environment()
{
    const char *setting = getenv("QD_ALLOC_FAULT");
    if (!setting)
        return;
    AllocFaultPlan plan;
    if (sscanf(setting, "calloc %zu %zu", &plan.calloc_count, &plan.size) ==
            2 &&
        plan.calloc_count != 0)
        alloc_fault_arm_reporting(plan);
    else if (sscanf(setting, "malloc %zu", &plan.size) == 1 && plan.size != 0)
        alloc_fault_arm_reporting(plan);
}

}  // namespace
