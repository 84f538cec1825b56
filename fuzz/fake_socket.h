// A scripted network for the fuzz targets of the receive paths.
//
// fake_socket.cpp defines poll(), recv(), recvfrom(), recvmsg(),
// recvmmsg(), sendto(), sendmsg() and setsockopt() for the whole fuzz
// executable, and the interface list calls while fake cards are set.  Calls on descriptor -1 -
// the library's socket while qd_setup_proto_init has not run - follow the
// script; every other descriptor goes to the system.  Each receive takes
// the next scripted event: a datagram, or a failure with an errno value.
// When the script is used up, poll() fails with EBADF, which ends every
// receive loop at once.
#ifndef QD_FUZZ_FAKE_SOCKET_H
#define QD_FUZZ_FAKE_SOCKET_H

#include <fuzzer/FuzzedDataProvider.h>

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

struct FakeEvent {
    int error = 0;                  // 0: a datagram arrives
    bool poll_says_nothing = false; // poll() first returns 0 (a wake-up
                                    // without data), then the event
    bool stamp_seq = false;         // bytes 12..15 become the sequence
                                    // number of the last datagram sent
    bool stamp_mac = false;         // bytes 5..10 become its MAC field
    int pick_mac = -1;              // >= 0: bytes 5..10 become this one of
                                    // fake_socket_set_macs' addresses
    unsigned card = 0;              // > 0: arrives on fake card N (see
                                    // fake_socket_set_cards)
    std::vector<uint8_t> bytes;
};

// Fake network cards "fz1" .. "fzN" (interface indexes 1001 ..), up, with
// broadcast and an IPv4 address, for getifaddrs(), if_nametoindex() and
// if_indextoname(); 0 gives back the system's own.
void fake_socket_set_cards(unsigned count);

// The MAC addresses an event's pick_mac chooses from.
void fake_socket_set_macs(const std::vector<std::array<uint8_t, 6>> &macs);

// Replaces the script with up to max_events events read from data.
void fake_socket_load(FuzzedDataProvider &data, size_t max_events);

// Events not taken yet, and the errno of the last event taken (0 when it
// was a datagram or none was taken).
size_t fake_socket_left();
int fake_socket_last_error();

// The datagrams sendto() and sendmsg() took since the last load, and for
// each the interface its IP_PKTINFO named (0: none, the routing table's
// choice).
const std::vector<std::vector<uint8_t>> &fake_socket_sent();
const std::vector<unsigned> &fake_socket_sent_ifindex();

// True when a datagram with a password went where it must not: to a group
// address, or, on a host with more than one card (cards), out without
// naming its card.
bool fake_socket_password_astray(unsigned cards);

#endif
