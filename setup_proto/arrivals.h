// arrivals.h - the duplicate check of the wire path (wire.cpp): which
// arrivals are copies of one another.  Internal to the library; its tests
// and fuzz targets include it from beside the sources.
//
// An answer read from a card's ring usually reaches the UDP socket too.
// Two arrivals are the same answer when they came in on the same card,
// from the same sender and port, with the same bytes: a datagram with the
// same bytes on another card is another claim (a neighbour replaying a
// device's answer on its own network), never a copy to drop.
#ifndef QD_SETUP_PROTO_ARRIVALS_H
#define QD_SETUP_PROTO_ARRIVALS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "qd_setup_proto.h"

namespace qd_wire {

// One arrival as the duplicate check knows it: a 64-bit keyed hash of its
// card, sender, port and bytes, never 0.
using Key = uint64_t;

// What the check knows of one key during an exchange: the arrivals still
// waiting for their other copy.  Only one side can be waiting at a time
// (a copy from the other side is matched first), so one signed count says
// which: above 0, ring arrivals whose socket copy is due; below 0, socket
// arrivals whose ring copy is due.  16 bytes: a scan's table of a /16 is
// 2 MiB.
struct Seen {
    Key key;                    // 0: the slot is free
    int32_t due;
    uint32_t order;             // the caller's index of the first ring
                                // arrival still due
};

// The duplicate check of one exchange.  The keys sit in one flat array,
// open addressing with linear probing, at most half full (it doubles
// before): a table of nodes would cost an allocation, a free and a walk
// through scattered memory per answer, and a scan brings tens of
// thousands.  A key stays until the exchange ends (clear()).
//
// The hash is keyed with a secret drawn per table, so a sender
// cannot choose datagrams whose keys pile up in one run of the probe.
// The table holds at most max_keys keys (set_limit): past that an
// arrival is let through unmatched and counted in overflowed(), so a
// flood costs no more memory than the limit, whatever it sends.
class Arrivals {
public:
    Arrivals();
    // A table with a given secret, for checking the hash against known
    // values; the wire path always draws one.
    explicit Arrivals(const uint8_t (&secret)[16]);

    // The key of one arrival: SipHash-2-4 with the table's secret over
    // the card (4 bytes), the sender's address (4, as on the wire), the
    // port (2) and the bytes, the numbers in the host's order.  Bytes
    // past QD_SETUP_DATAGRAM_MAX are not looked at (no caller keeps more).
    Key key_of(const qd_setup_arrival &from, const uint8_t *bytes,
               size_t length) const;

    // A copy read from a ring.  True when it is new: the caller delivers
    // it and records it at index order.  False when it is the ring copy
    // of a socket arrival already delivered.
    bool from_ring(Key key, uint32_t order);
    // A copy read from the UDP socket.  True when it is new: the caller
    // delivers it.  False when it completes a ring arrival; *matched then
    // holds that arrival's index (as given to from_ring).
    bool from_socket(Key key, uint32_t *matched);

    // Room for n keys without growing (never past the limit); false when
    // memory runs out.
    bool reserve(size_t n);
    // Keys kept per exchange at most.
    void set_limit(size_t max_keys) { limit_ = max_keys; }
    size_t limit() const { return limit_; }
    // Arrivals let through unmatched because the table was full, since
    // the last clear().
    uint64_t overflowed() const { return overflowed_; }
    size_t size() const { return used_; }
    // A new exchange: every key forgotten, the room kept.
    void clear();
    // The memory released too.
    void release();

private:
    Seen *add(Key key);
    bool rehash(size_t slots);
    size_t mask() const { return slots_.size() - 1; }

    std::vector<Seen> slots_;   // a power of two, or empty
    size_t used_ = 0;
    size_t limit_ = SIZE_MAX;
    uint64_t overflowed_ = 0;
    static constexpr size_t k_key_head = 10;   // card, sender, port
    uint64_t secret_[2];
};

} // namespace qd_wire

#endif // QD_SETUP_PROTO_ARRIVALS_H
