// arrivals.cpp - the duplicate check of the wire path (arrivals.h).
#include "arrivals.h"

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

// The sender, the card, the length and the bytes, eight at a time, each
// word multiplied in and rotated from a secret start, then the 64-bit
// finaliser of MurmurHash3 over the result and the second secret, so that
// every bit of the input reaches the low bits the table indexes with.  A
// byte at a time (FNV-1a) cost a multiplication per byte, twice per
// answer.
Key Arrivals::key_of(const qd_setup_arrival &from, const uint8_t *bytes,
                     size_t length) const
{
    constexpr uint64_t k = 0x9e3779b97f4a7c15ull;
    auto take = [](uint64_t h, uint64_t word) {
        h = (h ^ word) * k;
        return h << 29 | h >> 35;
    };
    uint64_t h = take(secret_[0], uint64_t(from.sender.s_addr) << 16 |
                                      from.sender_port);
    h = take(h, uint64_t(from.ifindex) << 32 | uint32_t(length));
    for (; length >= 8; bytes += 8, length -= 8) {
        uint64_t word;
        memcpy(&word, bytes, 8);
        h = take(h, word);
    }
    if (length) {
        uint64_t word = 0;
        memcpy(&word, bytes, length);
        h = take(h, word);
    }
    h ^= secret_[1];
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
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
