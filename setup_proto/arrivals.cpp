// arrivals.cpp - the duplicate check of the wire path (arrivals.h).
#include "arrivals.h"

#include <sodium.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>

namespace qd_wire {

Arrivals::Arrivals()
{
    if (getrandom(secret_, sizeof secret_, GRND_NONBLOCK) != sizeof secret_) {
        // Too early in boot for the pool: the clock and where this table
        // lives, which a sender elsewhere cannot read either.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        secret_[0] = uint64_t(now.tv_nsec) << 32 ^ uint64_t(now.tv_sec) ^
                     uint64_t(reinterpret_cast<uintptr_t>(this));
        clock_gettime(CLOCK_REALTIME, &now);
        secret_[1] = uint64_t(now.tv_nsec) * 0x9e3779b97f4a7c15ull ^
                     uint64_t(now.tv_sec);
    }
}

Arrivals::Arrivals(const uint8_t (&secret)[16])
{
    memcpy(secret_, secret, sizeof secret_);
}

static_assert(sizeof(uint64_t[2]) == crypto_shorthash_siphash24_KEYBYTES,
              "the table's secret is a whole SipHash key");

// SipHash-2-4 (libsodium's crypto_shorthash) over the card, the sender,
// the port and the bytes, in that order and fixed widths, so that no two
// arrivals read as the same message; the length is SipHash's own last
// byte.  A keyed multiply/rotate was cheaper but has known ways to make
// two inputs collide whatever the key; SipHash is what hash tables fed
// from the network use (the kernel's, Python's, Rust's) for that reason.
// No sodium_init(): SipHash is plain C code in libsodium that needs
// nothing set up, and the library's random source stays unopened.
Key Arrivals::key_of(const qd_setup_arrival &from, const uint8_t *bytes,
                     size_t length) const
{
    uint8_t message[k_key_head + QD_SETUP_DATAGRAM_MAX];
    const uint32_t card = from.ifindex;
    const uint16_t port = from.sender_port;
    memcpy(message, &card, 4);
    memcpy(message + 4, &from.sender.s_addr, 4);
    memcpy(message + 8, &port, 2);
    length = std::min(length, size_t(QD_SETUP_DATAGRAM_MAX));
    if (length)
        memcpy(message + k_key_head, bytes, length);
    uint8_t out[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(out, message, k_key_head + length,
                               reinterpret_cast<const unsigned char *>(secret_));
    Key h = 0;
    for (int i = 7; i >= 0; i--)
        h = h << 8 | out[i];
    return h ? h : 1;     // 0 marks a free slot
}

bool Arrivals::from_ring(Key key, uint32_t order)
{
    Seen *seen = add(key);
    if (seen && seen->due < 0) {
        seen->due++;
        return false;
    }
    if (seen && seen->due++ == 0)
        seen->order = order;
    return true;
}

bool Arrivals::from_socket(Key key, uint32_t *matched)
{
    Seen *seen = add(key);
    if (seen && seen->due > 0) {
        *matched = seen->order;
        seen->due--;
        return false;
    }
    if (seen)
        seen->due--;
    return true;
}

bool Arrivals::reserve(size_t n)
{
    n = std::min(n, limit_);
    size_t slots = 16;
    while (slots / 2 < n)
        slots *= 2;
    return slots <= slots_.size() || rehash(slots);
}

// The entry of key, a new one with nothing due when it had none; nullptr
// when the table holds its limit (counted) or is full and memory for a
// larger one runs out: the caller then lets the arrival through
// unmatched.
Seen *Arrivals::add(Key key)
{
    if (!slots_.empty()) {
        size_t i = key & mask();
        while (slots_[i].key != 0) {
            if (slots_[i].key == key)
                return &slots_[i];
            i = (i + 1) & mask();
        }
    }
    if (used_ >= limit_) {
        overflowed_++;
        return nullptr;
    }
    if ((used_ + 1) * 2 > slots_.size() &&
        !rehash(slots_.empty() ? 16 : slots_.size() * 2) &&
        used_ + 1 >= slots_.size()) {
        overflowed_++;
        return nullptr;
    }
    size_t i = key & mask();
    while (slots_[i].key != 0)
        i = (i + 1) & mask();
    slots_[i] = Seen{key, 0, 0};
    used_++;
    return &slots_[i];
}

void Arrivals::clear()
{
    if (used_)
        std::fill(slots_.begin(), slots_.end(), Seen{});
    used_ = 0;
    overflowed_ = 0;
}

void Arrivals::release()
{
    std::vector<Seen>().swap(slots_);
    used_ = 0;
    overflowed_ = 0;
}

bool Arrivals::rehash(size_t slots)
{
    std::vector<Seen> bigger;
    try {
        bigger.assign(slots, Seen{});
    } catch (...) {
        return false;
    }
    for (const Seen &s : slots_) {
        if (s.key == 0)
            continue;
        size_t i = s.key & (slots - 1);
        while (bigger[i].key != 0)
            i = (i + 1) & (slots - 1);
        bigger[i] = s;
    }
    slots_.swap(bigger);
    return true;
}

} // namespace qd_wire
