// address_check.h - before a device gets a static IP address: does
// another station on its network hold that address already?
//
// A setup that gives a device a static address (mode "none", or no mode,
// with an ip) first asks the device's card whether a station answers for
// that address (qd_addr_probe.h: a full ARP probe with the packet socket
// opened at start-up, or a partial look at the kernel's neighbour table).
// A station other than the device (an answer from a MAC that is not the
// device's) is a conflict, whatever the device itself reports: the setup
// is not sent.  The check sends nothing to the device, so it comes before
// anything with the password.  A station seen once, or only in the
// kernel's table from before the check, is told (seen_text) but holds
// nothing.
//
//     std::vector<address_claim> claims = {{"10.20.1.31", target}};
//     address_verdict v = check_addresses(claims)[0];
//     if (v.in_use) ... address_in_use_text(address, v) ...
//     else if (!v.seen.empty()) ... seen_text(address, v) ...
#ifndef QD_APP_ADDRESS_CHECK_H
#define QD_APP_ADDRESS_CHECK_H

#include <string>
#include <vector>

#include "qd_base.h"
#include "core/params.h"
#include "core/target.h"

// The address a setup with these parameters gives the device for good:
// its "ip" when not empty and its "ipacp" is not dhcp or bootp; "" when
// it gives none.  get(key) returns the value or nullptr.
template <typename Get>
std::string static_address_of(Get get)
{
    const char *ip = get("ip");
    const char *mode = get("ipacp");
    if (!ip || !*ip)
        return std::string();
    if (mode && mode_is_automatic(mode))
        return std::string();
    return ip;
}

// The same for a parameter table.
std::string static_address_in(qd_hash *params);

// One address a device (a network target) is to get.
struct address_claim {
    std::string address;
    const SetupTarget *target;
};

// What the probe found for one claim.
struct address_verdict {
    bool in_use = false;        // a station other than the device holds it
    bool checked = false;       // some card could be asked
    // in_use: the station answered both probes (or is the host's card);
    // false when one answer to the kernel's request is all there is
    bool confirmed = false;
    std::string holder;         // in_use: the station's MAC, aa:bb:..
    std::string card;           // in_use: the card it answered on
    // Not in use, but a station was seen: its MAC, its card and how
    // (QD_ADDR_ANSWERED_ONCE, QD_ADDR_CACHED); empty when none was.
    std::string seen, seen_card;
    int seen_how = 0;
    // in_use: how many other addresses of the same check the holder
    // answered for (a station that answers every probe looks like this)
    size_t also_claimed = 0;
    // in_use: the host's own address on that card, when the holder
    // claimed that too (which no other station can hold); empty if not
    std::string also_host;
};

// How the last check_addresses looked: 1 full (ARP probe), 0 partial
// (neighbour table), -1 not at all.
int address_check_way();

// Probes every claim at once (one wait for all) on its target's card: the
// card a scan heard it on, otherwise every card in use.  USB targets and
// claims without an address come back unchecked.
std::vector<address_verdict> check_addresses(const std::vector<address_claim> &claims);

// "IP address A is in use by station M on card C." for a verdict in use,
// followed by why the claim could not be confirmed when it could not.
std::string address_in_use_text(const std::string &address,
                                const address_verdict &verdict);

// What was seen of a station that does not hold the address ("Note:
// ..."), or "" when none was seen.
std::string seen_text(const std::string &address, const address_verdict &verdict);

// The one line that says the check was partial (without CAP_NET_RAW),
// or "" when the last check was full.
std::string partial_check_text();

#endif // QD_APP_ADDRESS_CHECK_H
