// Failure injection for system calls the library makes, defined for the
// whole test executable (sys_fault.cpp): socket() and setsockopt() fail on
// request and otherwise pass through to the system.  Allocations fail
// through support/alloc_fault.h.
#ifndef QD_TEST_SYS_FAULT_H
#define QD_TEST_SYS_FAULT_H

// The next socket() calls fail with error until cleared (error 0).
void fault_socket(int error);
// setsockopt(level, name) fails with error until cleared (error 0), or
// only the next times such calls when times is 0 or more.
void fault_setsockopt(int level, int name, int error, int times = -1);

#endif
