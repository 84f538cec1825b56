// ring.h - one card's TPACKET_V3 receive ring and the walk through its
// blocks (ring.cpp), which the wire path (wire.cpp) reads answers with.
// Internal to the library; its tests include it from beside the sources.
//
// The ring is memory shared with the kernel, and with any process that
// gets hold of the socket and maps it too: every offset a block or a
// frame header gives is checked against the block before it is followed,
// as libpcap does, and a block whose chain of frames leaves it is given
// back with the rest of its frames unread.
#ifndef QD_SETUP_PROTO_RING_H
#define QD_SETUP_PROTO_RING_H

#include <linux/if_packet.h>
#include <stddef.h>
#include <stdint.h>

namespace qd_wire {

// Bytes per block: small, since the kernel hands a block over when it is
// full or when its timeout expires, so a block retired early wastes the
// rest of it; at 128 KiB that is little even when answers come slowly.
constexpr size_t k_block_bytes = 128 << 10;

struct Ring {
    int fd = -1;
    unsigned ifindex = 0;
    bool loopback = false;
    uint8_t hwaddr[6] = {};             // the card's own Ethernet address
    uint8_t *map = nullptr;
    unsigned blocks = 0;                // blocks of the mapped ring
    bool bound = false;
    // A packet socket without a ring, bound at once and read one frame per
    // receive: what one device's exchanges need, without the ring's
    // set-up and release (a grace period of the kernel each).
    bool plain = false;
    unsigned block = 0;                 // the block being read
    const tpacket3_hdr *frame = nullptr;
    unsigned left = 0;                  // frames left in that block
    uint64_t bad_blocks = 0;            // given back for an offset outside
};

// The next frame of the ring, or nullptr when the kernel has handed over
// none.  The frame's header and the link address after it lie inside its
// block; where its data is, the caller checks (tp_mac, tp_snaplen).  The
// frame stays valid until advance().
const tpacket3_hdr *peek(Ring &r);
// Moves past the frame peek() returned; the block goes back to the
// kernel after its last frame, or as soon as the next frame would lie
// outside it.
void advance(Ring &r);

} // namespace qd_wire

#endif // QD_SETUP_PROTO_RING_H
