// Failure injection for system calls the library makes, defined for the
// whole test executable (sys_fault.cpp): socket(), setsockopt() and malloc()
// fail on request and otherwise pass through to the system.
#ifndef QD_TEST_SYS_FAULT_H
#define QD_TEST_SYS_FAULT_H

#include <stddef.h>

// The next socket() calls fail with error until cleared (error 0).
void fault_socket(int error);
// setsockopt(level, name) fails with error until cleared (error 0).
void fault_setsockopt(int level, int name, int error);
// malloc(size) fails with ENOMEM after skip successful calls of that size,
// until cleared (size 0).  Returns false where malloc cannot be replaced
// (AddressSanitizer builds own it).
bool fault_malloc(size_t size, int skip);

#endif
