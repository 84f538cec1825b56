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

// A card's link layer.
struct Link {
    unsigned card;              // interface index
    unsigned short type;        // ARPHRD_ETHER, ARPHRD_LOOPBACK ...
    uint8_t mac[6];             // the first six bytes of its address
    bool has_mac;               // its address has exactly six bytes
};

struct Snapshot {
    std::vector<qd_netif> cards;        // the system's order
    std::vector<Address> addresses;
    std::vector<Link> links;
    uint64_t generation = 0;            // a new value for every new read
};

// The snapshot as it stands, read again first when the cards or their
// addresses changed since the last read.  A change is known from a
// routing netlink socket subscribed to link and IPv4 address events:
// looking costs one receive that finds nothing, and when the snapshot
// was looked at less than max_age_us ago not even that.  Without such a
// socket every call reads the system again.  nullptr when the system
// cannot list its cards or memory runs out; the next call reads again.
const Snapshot *current(int64_t max_age_us);

// How old a snapshot callers on the path of every exchange or row take
// as it is: a change of the cards is seen within this time.
constexpr int64_t k_hot_path_age_us = 10000;

// The card with index in s, or nullptr; its link the same way.
const qd_netif *card_of(const Snapshot &s, unsigned index);
const Link *link_of(const Snapshot &s, unsigned index);

// Forgets the snapshot and closes the watch (library cleanup).
void release();

} // namespace qd_cards

#endif // QD_SETUP_PROTO_CARDS_H
