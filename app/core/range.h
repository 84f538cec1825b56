// range.h - addresses from a range: which free address each device of a
// plan gets.
//
// The range is FIRST-LAST (10.20.1.50-10.20.1.99) or a network with its
// first address (10.20.1.50/24: from .50 to the last address before the
// network's broadcast, .254).  The devices come in a stable order (the
// plan's, or by MAC: the caller's choice) and each gets the next address
// of the range that is
//   - not given in the plan already (to a device the range does not
//     cover, or kept by one below), and
//   - not held by a station the address check hears (check_addresses,
//     address_check.h: all candidates in one probe wait), unless the
//     station is the device itself.
// A device whose current address lies in the range, is free by those
// rules and is no other device's keeps it: a second run over the same
// devices gives none of them a new address.
//
//     range_spec range;
//     std::string why;
//     if (!parse_range("10.20.1.50/24", &range, &why)) ... why ...
//     range_plan plan = allocate_range(range, devices, planned);
//     if (!plan.enough) ... plan.free_count, devices.size() ...
//     plan.given[i] is devices[i]'s address; plan.skipped says why others
//     were passed over.
#ifndef QD_APP_RANGE_H
#define QD_APP_RANGE_H

#include <stdint.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/address_check.h"
#include "core/target.h"

// A range of IPv4 addresses, host order, first <= last.
struct range_spec {
    uint32_t first = 0;
    uint32_t last = 0;
    // the prefix length given with a network (24 for /24); -1 for FIRST-LAST
    int prefix = -1;
};

// Reads "A-B" (A <= B) or "A/N" (N 8 to 30: from A to the last host
// address of A's network; A must not be the network's own address nor
// its broadcast).  True with *range filled; false with why ("the range
// 10.0.0.9-10.0.0.1 ends before it begins").
bool parse_range(const std::string &text, range_spec *range, std::string *why);

// The netmask of a range given as a network ("255.255.255.0" for /24), ""
// for FIRST-LAST.
std::string range_netmask(const range_spec &range);

// One device the range is to give an address to.
struct range_device {
    const SetupTarget *target = nullptr;    // its card for the probe
    std::string current;    // the address it has now ("" unknown)
};

// An address of the range that no device got, and why.
struct range_skip {
    std::string address;
    std::string why;        // "in_use" (a station holds it) or "planned"
    std::string holder;     // in_use: the station's MAC
    std::string card;       // in_use: the card it answered on
};

struct range_plan {
    bool enough = false;    // every device got an address
    size_t free_count = 0;  // !enough: how many free addresses the range has
    std::vector<std::string> given;     // by device; "" when !enough
    std::vector<bool> kept;             // by device: its current address
    std::vector<range_skip> skipped;    // in range order
    int check_way = -1;     // address_check_way() after the probes
};

// The probe: check_addresses by default; a test gives its own.
using range_check_fn =
    std::function<std::vector<address_verdict>(const std::vector<address_claim> &)>;

// Gives each device its address, as the header says.  planned holds the
// addresses (host order) the plan gives to devices outside devices.  The
// probe asks each candidate address once on every card the devices are
// on (each card once), in rounds of as many candidates as there are
// devices still without one plus a margin: one wait when few addresses
// are taken.  Never throws but std::bad_alloc.
range_plan allocate_range(const range_spec &range,
                          const std::vector<range_device> &devices,
                          const std::set<uint32_t> &planned,
                          const range_check_fn &check = check_addresses);

// "10.20.1.50" for 0x0a140132; and the other way (false when text is no
// dotted quad as inet_pton reads it).
std::string ipv4_text(uint32_t address);
bool ipv4_value(const std::string &text, uint32_t *address);

#endif // QD_APP_RANGE_H
