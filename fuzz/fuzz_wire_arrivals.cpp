// The wire path's duplicate check: arrivals on several cards, from the
// rings and from the socket, in any order, with the same or other bytes
// and senders.  Per arrival (card, sender, port, bytes), as many are let
// through as the larger of its ring and socket copies; a socket copy is
// only ever matched with a ring arrival of the same card, sender and
// bytes; a table at its limit lets the rest through and counts them.
#include "arrivals.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct Count {
    uint64_t ring = 0, socket = 0, delivered = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    qd_wire::Arrivals table;
    bool limited = input.ConsumeBool();
    if (limited)
        table.set_limit(input.ConsumeIntegralInRange<size_t>(0, 8));
    // A few byte strings, so that copies meet.
    std::vector<std::string> texts;
    for (int i = 0; i < 4; i++)
        texts.push_back(input.ConsumeRandomLengthString(24));
    std::map<std::string, Count> counts;
    std::vector<std::string> ring_delivered;
    for (int event = 0; event < 256 && input.remaining_bytes() > 0; event++) {
        bool ring = input.ConsumeBool();
        qd_setup_arrival from;
        memset(&from, 0, sizeof from);
        from.ifindex = input.ConsumeIntegralInRange<unsigned>(0, 3);
        from.sender.s_addr = input.ConsumeIntegralInRange<uint32_t>(0, 1);
        from.sender_port = input.ConsumeIntegralInRange<uint16_t>(25832, 25833);
        const std::string &text = texts[input.ConsumeIntegralInRange<size_t>(0, 3)];
        std::string identity = std::to_string(from.ifindex) + "/" +
                               std::to_string(from.sender.s_addr) + "/" +
                               std::to_string(from.sender_port) + "/" + text;
        qd_wire::Key key = table.key_of(
            from, reinterpret_cast<const uint8_t *>(text.data()), text.size());
        Count &c = counts[identity];
        if (ring) {
            c.ring++;
            if (table.from_ring(key, uint32_t(ring_delivered.size()))) {
                c.delivered++;
                ring_delivered.push_back(identity);
            }
        } else {
            c.socket++;
            uint32_t matched = UINT32_MAX;
            if (table.from_socket(key, &matched)) {
                c.delivered++;
            } else if (matched >= ring_delivered.size() ||
                       ring_delivered[matched] != identity) {
                abort();    // a copy of another card's or sender's arrival
            }
        }
        if (table.size() > table.limit())
            abort();
    }
    for (const auto &entry : counts) {
        const Count &c = entry.second;
        uint64_t most = c.ring > c.socket ? c.ring : c.socket;
        if (table.overflowed() == 0 ? c.delivered != most
                                    : c.delivered < most || c.delivered > c.ring + c.socket)
            abort();
    }
    return 0;
}
