// closer.h - closing packet sockets without waiting for the kernel
// (closer.cpp).  Internal to the library.
//
// Releasing a packet socket waits for the kernel's readers of its hook to
// be done (synchronize_net: a grace period, 10 to 100 ms on a busy host),
// one socket after another.  A run that has printed its answer would
// spend most of its time there.  The last reference to each socket goes
// to a detached process instead, which waits the grace periods out after
// this one has gone on.
#ifndef QD_SETUP_PROTO_CLOSER_H
#define QD_SETUP_PROTO_CLOSER_H

#include <stddef.h>

namespace qd_closer {

// Closes count descriptors (those below 0 are skipped) in this process at
// once; their release runs in a process of its own that holds nothing
// else (no standard output, no port).  Where no such process can be made,
// they are closed here, waiting as before.  Async-signal-unsafe: call it
// from the library's cleanup, never from a signal handler.
void close_detached(const int *fds, size_t count);

} // namespace qd_closer

#endif // QD_SETUP_PROTO_CLOSER_H
