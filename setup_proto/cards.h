// cards.h - the host's network cards and IPv4 addresses as one snapshot
// (netif.cpp), read from the system once and again only when the kernel
// says they changed.  Internal to the library.
#ifndef QD_SETUP_PROTO_CARDS_H
#define QD_SETUP_PROTO_CARDS_H

#include <netinet/in.h>
#include <stdint.h>

#include <vector>

#include "qd_setup_proto.h"

namespace qd_cards {

// One IPv4 address of a card.
struct Address {
    unsigned card;              // interface index
    unsigned flags;             // the card's IFF_ flags
    in_addr_t address;          // network order, as every address here
    in_addr_t mask;             // 0 when the system gave none
    in_addr_t broadcast;        // 0 when none
};

struct Snapshot {
    std::vector<qd_netif> cards;        // the system's order
    std::vector<Address> addresses;
    uint64_t generation = 0;            // a new value for every new read
};

// The snapshot as it stands, read again first when the cards or their
// addresses changed since the last read.  A change is known from a
// routing netlink socket subscribed to link and IPv4 address events:
// looking costs one receive that finds nothing, and when the snapshot
// was looked at less than max_age_us ago not even that.  Without such a
// socket every call reads the system again.  nullptr when the system
// cannot list its cards (or memory runs out) and nothing was read before.
const Snapshot *current(int64_t max_age_us);

// Forgets the snapshot and closes the watch (library cleanup).
void release();

} // namespace qd_cards

#endif // QD_SETUP_PROTO_CARDS_H
