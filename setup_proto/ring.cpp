// ring.cpp - the walk through a TPACKET_V3 ring's blocks (ring.h).
#include "ring.h"

#include <linux/if_packet.h>
#include <net/if.h>

#include "qd_setup_proto.h"

namespace qd_wire {
namespace {

// What peek() promises to lie inside the block: the frame's header and
// the link address the kernel puts after it.
constexpr size_t k_frame_head = TPACKET_ALIGN(sizeof(tpacket3_hdr)) + sizeof(sockaddr_ll);

tpacket_block_desc *block_at(const Ring &r, unsigned block)
{
    return reinterpret_cast<tpacket_block_desc *>(r.map + size_t(block) * k_block_bytes);
}

// Hands the block being read back to the kernel and moves to the next.
void release_block(Ring &r)
{
    tpacket_block_desc *b = block_at(r, r.block);
    __atomic_store_n(&b->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    r.block = (r.block + 1) % r.blocks;
    r.frame = nullptr;
    r.left = 0;
}

// The frame at offset in the current block, or nullptr when its head
// would not lie inside the block, after the block header, aligned.
const tpacket3_hdr *frame_at(const Ring &r, size_t offset)
{
    if (offset < sizeof(tpacket_block_desc) || offset > k_block_bytes - k_frame_head ||
        offset % alignof(tpacket3_hdr) != 0)
        return nullptr;
    return reinterpret_cast<const tpacket3_hdr *>(
        reinterpret_cast<const uint8_t *>(block_at(r, r.block)) + offset);
}

// A block whose offsets lead outside it: the rest of it is given back
// unread, counted and logged with the card.
void give_back_bad(Ring &r)
{
    char name[IF_NAMESIZE] = "?";
    QD_LOG(QD_MOD_SETUP_PROTO, QD_LOG_ERR, 0,
           "%s: ring block %u points outside itself: the rest of it skipped",
           if_indextoname(r.ifindex, name) ? name : "?", r.block);
    r.bad_blocks++;
    release_block(r);
}

} // namespace

const tpacket3_hdr *peek(Ring &r)
{
    while (!r.left) {
        tpacket_block_desc *b = block_at(r, r.block);
        if (!(__atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE) &
              TP_STATUS_USER))
            return nullptr;
        unsigned count = b->hdr.bh1.num_pkts;
        if (!count) {
            release_block(r);
            continue;
        }
        r.frame = frame_at(r, b->hdr.bh1.offset_to_first_pkt);
        if (!r.frame) {
            give_back_bad(r);
            continue;
        }
        r.left = count;
    }
    return r.frame;
}

void advance(Ring &r)
{
    if (--r.left == 0) {
        release_block(r);
        return;
    }
    // Forward only, by at least a frame's head: a chain that stands
    // still or goes back could visit one frame forever.
    const size_t at = size_t(reinterpret_cast<const uint8_t *>(r.frame) -
                             reinterpret_cast<const uint8_t *>(block_at(r, r.block)));
    const size_t step = r.frame->tp_next_offset;
    r.frame = step >= k_frame_head ? frame_at(r, at + step) : nullptr;
    if (!r.frame)
        give_back_bad(r);
}

} // namespace qd_wire
