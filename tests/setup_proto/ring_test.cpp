// The walk through a ring's blocks (ring.h) over blocks written by hand:
// offsets the kernel (or whoever else maps the ring) reports are followed
// only inside their block, a block whose chain leaves it is given back
// with the rest unread, and the walk goes on with the next block.
#include "ring.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using qd_wire::k_block_bytes;

constexpr uint32_t k_first = 48;     // where the kernel puts the first frame
constexpr uint32_t k_step = 128;

// One hand-written block: its header's frame count and first offset, and
// each frame's tp_next_offset, the frames laid out k_step apart from the
// first offset on (only those inside the block are written).
struct Block {
    uint32_t num_pkts;
    uint32_t first;
    std::vector<uint32_t> next;
};

class RingWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        map_ = static_cast<uint8_t *>(aligned_alloc(4096, 2 * k_block_bytes));
        ASSERT_NE(map_, nullptr);
        memset(map_, 0, 2 * k_block_bytes);
        ring_.map = map_;
        ring_.blocks = 2;
    }
    void TearDown() override { free(map_); }

    tpacket_block_desc *desc(unsigned block)
    {
        return reinterpret_cast<tpacket_block_desc *>(map_ + block * k_block_bytes);
    }

    void write(unsigned block, const Block &b)
    {
        tpacket_block_desc *d = desc(block);
        d->hdr.bh1.block_status = TP_STATUS_USER;
        d->hdr.bh1.num_pkts = b.num_pkts;
        d->hdr.bh1.offset_to_first_pkt = b.first;
        for (size_t i = 0; i < b.next.size(); i++) {
            size_t at = size_t(b.first) + i * k_step;
            if (at + sizeof(tpacket3_hdr) > k_block_bytes)
                break;
            // Copied in: a misaligned frame is one of the cases.
            memcpy(map_ + block * k_block_bytes + at + offsetof(tpacket3_hdr, tp_next_offset),
                   &b.next[i], sizeof b.next[i]);
        }
    }

    // Every frame the walk yields, as "block@offset", until it yields
    // none (at most 40, so that a walk in circles ends too).
    std::string walk()
    {
        std::string out;
        for (int i = 0; i < 40; i++) {
            const tpacket3_hdr *f = qd_wire::peek(ring_);
            if (!f)
                break;
            size_t at = size_t(reinterpret_cast<const uint8_t *>(f) - map_);
            out += std::to_string(at / k_block_bytes) + "@" +
                   std::to_string(at % k_block_bytes) + " ";
            qd_wire::advance(ring_);
        }
        return out;
    }

    uint8_t *map_ = nullptr;
    qd_wire::Ring ring_;
};

TEST_F(RingWalkTest, OffsetsAreFollowedOnlyInsideTheirBlock)
{
    const uint32_t end = uint32_t(k_block_bytes);
    const struct {
        const char *what;
        Block first;
        const char *frames;     // block 1 always holds one good frame
        uint64_t bad;
    } cases[] = {
        {"a good chain", {3, k_first, {k_step, k_step, 0}}, "0@48 0@176 0@304 1@48 ", 0},
        {"an empty block", {0, k_first, {}}, "1@48 ", 0},
        {"first frame past the block", {2, end - 16, {k_step}}, "1@48 ", 1},
        {"first frame far past the block", {2, 0x7fffffffu, {k_step}}, "1@48 ", 1},
        {"first frame in the block's header", {1, 0, {0}}, "1@48 ", 1},
        {"first frame not aligned", {1, k_first + 1, {0}}, "1@48 ", 1},
        {"first frame's head across the end", {1, end - 40, {0}}, "1@48 ", 1},
        {"a chain standing still", {3, k_first, {0, 0, 0}}, "0@48 1@48 ", 1},
        {"a chain going back", {3, k_first, {k_step, uint32_t(-int32_t(k_step)), 0}},
         "0@48 0@176 1@48 ", 1},
        {"a chain leaving the block", {3, k_first, {k_step, end, 0}},
         "0@48 0@176 1@48 ", 1},
        {"more frames counted than chained", {1000000, k_first, {k_step, k_step, 0}},
         "0@48 0@176 0@304 1@48 ", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memset(map_, 0, 2 * k_block_bytes);
        ring_.block = 0;
        ring_.frame = nullptr;
        ring_.left = 0;
        ring_.bad_blocks = 0;
        write(0, c.first);
        write(1, {1, k_first, {0}});
        EXPECT_EQ(walk(), c.frames);
        EXPECT_EQ(ring_.bad_blocks, c.bad);
        // Both blocks back with the kernel, the walk waiting at the first.
        EXPECT_EQ(desc(0)->hdr.bh1.block_status, unsigned(TP_STATUS_KERNEL));
        EXPECT_EQ(desc(1)->hdr.bh1.block_status, unsigned(TP_STATUS_KERNEL));
        EXPECT_EQ(ring_.block, 0u);
    }
}

} // namespace
