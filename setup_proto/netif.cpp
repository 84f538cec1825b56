// netif.cpp - the network interfaces a setup broadcast can leave by.
//
// A datagram to 255.255.255.255 leaves by one interface only, the one the
// routing table picks (and none at all without a default route).  To reach
// the devices behind every network card, the tool sends one copy per
// interface; this file finds the interfaces.

#include "qd_setup_proto.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

namespace {

// The entry of list with name, or nullptr.
qd_netif *entry_named(std::vector<qd_netif> &list, const char *name)
{
    for (qd_netif &entry : list) {
        if (strcmp(entry.name, name) == 0)
            return &entry;
    }
    return nullptr;
}

// Every interface the system lists, in the system's order, with its flags
// and its first IPv4 address.  False when the system cannot list them.
bool all_interfaces(std::vector<qd_netif> &list)
{
    struct ifaddrs *first = nullptr;
    if (getifaddrs(&first) != 0)
        return false;
    for (struct ifaddrs *a = first; a; a = a->ifa_next) {
        if (!a->ifa_name || strlen(a->ifa_name) >= sizeof list[0].name)
            continue;
        qd_netif *entry = entry_named(list, a->ifa_name);
        if (!entry) {
            unsigned index = if_nametoindex(a->ifa_name);
            if (index == 0)
                continue;   // gone since getifaddrs looked
            qd_netif fresh;
            memset(&fresh, 0, sizeof fresh);
            fresh.index = index;
            strcpy(fresh.name, a->ifa_name);
            fresh.flags = a->ifa_flags;
            list.push_back(fresh);
            entry = &list.back();
        }
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
            entry->address.s_addr == 0) {
            struct sockaddr_in in;
            memcpy(&in, a->ifa_addr, sizeof in);
            entry->address = in.sin_addr;
        }
    }
    freeifaddrs(first);
    return true;
}

bool is_up(const qd_netif &entry)
{
    return (entry.flags & IFF_UP) != 0;
}

bool qualifies(const qd_netif &entry)
{
    return is_up(entry) && (entry.flags & IFF_BROADCAST) != 0 &&
           (entry.flags & IFF_LOOPBACK) == 0;
}

// A heap copy of list for the caller (at least one element, so that an
// empty result is still a valid pointer to free).
int hand_out(const std::vector<qd_netif> &list, qd_netif **out)
{
    size_t count = list.size();
    qd_netif *copy = static_cast<qd_netif *>(
        malloc((count ? count : 1) * sizeof(qd_netif)));
    if (!copy)
        return -1;
    if (count)
        memcpy(copy, list.data(), count * sizeof(qd_netif));
    *out = copy;
    return static_cast<int>(count);
}

} // namespace

extern "C" {

int qd_setup_proto_netifs(const char *const *names, int name_count,
                          qd_netif **out, const char **unknown)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (unknown)
        *unknown = nullptr;
    std::vector<qd_netif> system;
    std::vector<qd_netif> chosen;
    try {
        if (!all_interfaces(system))
            return -1;
        if (names && name_count > 0) {
            for (int i = 0; i < name_count; i++) {
                qd_netif *entry = entry_named(system, names[i]);
                if (!entry) {
                    if (unknown)
                        *unknown = names[i];
                    return -1;
                }
                // Named but down: kept with its flags, so that the
                // caller can name the problem instead of sending into a
                // card that carries nothing.
                if (!entry_named(chosen, entry->name))
                    chosen.push_back(*entry);
            }
        } else {
            for (const qd_netif &entry : system) {
                if (qualifies(entry))
                    chosen.push_back(entry);
            }
            // A host with nothing but loopback still reaches the devices
            // that live on it (simulators, tests).
            if (chosen.empty()) {
                for (const qd_netif &entry : system) {
                    if (is_up(entry) && (entry.flags & IFF_LOOPBACK))
                        chosen.push_back(entry);
                }
            }
        }
    } catch (...) {
        return -1;   // out of memory
    }
    return hand_out(chosen, out);
}

const char *qd_setup_proto_netif_name(unsigned index, char *buffer)
{
    // if_indextoname opens a socket for one ioctl each time, and a scan
    // asks once per answer, tens of thousands of times for the same few
    // cards: the last answer is kept for a second (a card renamed in that
    // second shows its old name once more).
    static unsigned cached_index;
    static char cached_name[IF_NAMESIZE];
    static int64_t cached_until;
    if (index == 0)
        return nullptr;
    int64_t now = qd_setup_proto_deadline(0);
    if (index == cached_index && now < cached_until) {
        memcpy(buffer, cached_name, sizeof cached_name);
        return buffer;
    }
    if (!if_indextoname(index, buffer))
        return nullptr;
    cached_index = index;
    memcpy(cached_name, buffer, sizeof cached_name);
    cached_until = now + 1000000;
    return buffer;
}

} // extern "C"
