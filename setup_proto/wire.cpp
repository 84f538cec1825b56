// wire.cpp - answers read below the host's filters: one packet socket per
// card with a TPACKET_V3 ring, beside the UDP socket, each answer counted
// once.
//
// Why: rp_filter, the martian-source check and a stateful firewall all sit
// between the card and port 25832, and each of them drops answers that a
// device sends in good faith (from a foreign subnet, from 0.0.0.0 before it
// has an address, from its own address while the request went to the
// broadcast address).  A packet socket sees the frame before any of them,
// as a DHCP client's does.  The ring is mapped memory the kernel fills
// without a system call per frame and is not bounded by net.core.rmem_max,
// so a /16 full of devices answering at once fits.
//
// The UDP socket stays bound and read: the port stays ours alone, and an
// answer on a card without a ring (one that came up later, a tunnel) still
// arrives.  Most answers therefore come twice.  Each arrival is known by a
// keyed hash of its card, sender address, port and bytes; a table of such
// keys per side ("seen on the ring, not yet on the socket" and the
// reverse) lets the first copy through and drops the second, in whichever
// order they come (arrivals.cpp).  The card is part of it: the same bytes
// heard on two cards are two claims, never one answer and its copy.  What
// stays in the ring side's table after the socket is emptied is what the
// host dropped.

#include "wire.h"

#include "arrivals.h"
#include "cards.h"
#include "closer.h"
#include "ring.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qd_wire {
namespace {

// An error line naming the card, with the system error text appended.
#define WIRE_ERR(...) QD_LOG(QD_MOD_SETUP_PROTO, QD_LOG_ERR, 1, __VA_ARGS__)

enum : unsigned {
    // A scan (a discovery to every device) gets the whole ring; any other
    // exchange, a query or setup of one device, a small one.
    k_scan_blocks = QD_SETUP_RING_BYTES / k_block_bytes,
    k_exchange_blocks = QD_SETUP_RING_SMALL_BYTES / k_block_bytes,
    // A block is handed over when full or this many ms after it was
    // opened, even with a single frame in it, so while nobody reads, each
    // timeout can cost up to a whole block.  A short timeout would shrink
    // the ring to a few answers per block under a slow trickle (a busy
    // reader); this one delays only answers the host hides, since those
    // it passes arrive on the socket at once.
    k_block_timeout_ms = 64,
    // A V3 ring packs frames of any length into its blocks; the frame size
    // is only checked against the header room and must divide the block.
    k_frame_size = 2048,
    // The answers of a full /16, what the tables of a scan are sized for.
    k_scan_answers = 65536,
    // Arrivals an exchange keeps track of at most (keys of the duplicate
    // check, entries of the ring's list), whatever arrives: a flood costs
    // no more than these.  A scan: twice as many as it lists (131072
    // devices), 8 MiB of keys and 8 MiB of list at most; one device's
    // exchange: 4096 (128 KiB and 128 KiB).  Arrivals past them go through
    // unmatched, unlisted and counted.
    k_scan_kept = 4 * k_scan_answers,
    k_exchange_kept = 4096
};

// Classic BPF over the Ethernet frame: IPv4, UDP, not a fragment, to port
// 25832, long enough for the headers and a setup header.  Everything else
// never enters the ring; the host's own frames leaving are kept out by the
// kernel (PACKET_IGNORE_OUTGOING), and by the test of the packet type
// where it has no such option.  Every failed test jumps to the last
// instruction, the drop: each offset is k_drop - 2 - its own index (a jump
// counts from the instruction after it), so
// the static_assert below checks that it is the last.
#define QD_ETH 14
#define QD_TO_DROP(index) (k_drop - 2 - (index))
constexpr unsigned char k_drop = 15;
const struct sock_filter k_filter[] = {
    // 0, 1: frame length >= Ethernet + IP + UDP + setup header
    BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, QD_ETH + 20 + 8 + QD_SETUP_HEADER_LEN, 0,
             QD_TO_DROP(1)),
    // 2, 3: not leaving this host
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, QD_TO_DROP(3), 0),
    // 4, 5: ethertype IPv4
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, QD_TO_DROP(5)),
    // 6, 7: protocol UDP
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, QD_ETH + 9),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, QD_TO_DROP(7)),
    // 8, 9: no more fragments, offset 0: a whole datagram
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, QD_ETH + 6),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3fff, QD_TO_DROP(9), 0),
    // 10, 11: X = IP header length; UDP destination port
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, QD_ETH),
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, QD_ETH + 2),
    // 12: to port 25832
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, QD_SETUP_CLIENT_PORT, 0, QD_TO_DROP(12)),
    // 13: the whole frame
    BPF_STMT(BPF_RET | BPF_K, 0xffff),
    // 14: drop
    BPF_STMT(BPF_RET | BPF_K, 0),
};
static_assert(sizeof k_filter / sizeof k_filter[0] == k_drop,
              "every jump to the drop was counted to the last instruction");
#undef QD_TO_DROP
#undef QD_ETH

std::vector<Ring> g_rings;
// What open_cards opens: a ring per card (false), or a packet socket
// without a ring per card (true), as qd_setup_proto_need was told.
bool g_plain = false;

// The listening socket: a packet socket without a ring, for the one moment a password
// waits on where its device is.  The ring hands a frame over only when its
// block is retired (k_block_timeout_ms), long after the socket delivered
// the same answer; a plain packet socket queues each frame as it comes.
// It is opened with the rings, while the privilege is there, with their
// filter locked, and is hooked to the cards (bound) only while someone
// listens (listen()), so a flood costs it nothing the rest of the time.
// Bound to every card rather than one: the kernel then hands it a frame
// before the host's own IP receive, so by the time the device's answer
// is read from the UDP socket, its frame is already queued here.
int g_listener = -1;
bool g_listening = false;
// Frames taken from the listening socket at one look at most: under a flood the look
// ends, and the rings still tell.
constexpr int k_listener_look = 256;
constexpr int k_listener_bytes = 2 << 20;

// The host's IPv4 addresses, and each card's subnet broadcast addresses,
// as of the last exchange's start (host_addresses).
std::vector<in_addr_t> g_own_addresses;
std::vector<std::pair<unsigned, in_addr_t>> g_broadcasts;   // card, address
std::vector<std::pair<unsigned, in_addr_t>> g_card_sources; // card, first address

// Who answered in each MAC's name on the wire: every distinct pair of
// frame source and card, the first QD_SETUP_SOURCES_KEPT kept, the rest
// counted.  Facts only: whether one of them may receive a password is the
// application's to decide (qd_setup_proto_heard).
struct Heard {
    unsigned count;
    qd_setup_source sources[QD_SETUP_SOURCES_KEPT];
};

// The notes and their bound, in one record.  The answers of a scan of a
// /16 and some more fit; past the bound nobody new is noted (full), so a
// flood of made-up MACs costs bounded memory, and a MAC not noted since
// may have been heard all the same.  A scan starts them afresh.
struct HeardNotes {
    std::unordered_map<uint64_t, Heard> by_mac;
    bool full = false;

    static uint64_t key(const uint8_t mac[6])
    {
        uint64_t k = 0;
        for (int i = 0; i < 6; i++)
            k = k << 8 | mac[i];
        return k;
    }

    void note(const uint8_t mac[6], unsigned ifindex, const uint8_t eth[6])
    {
        auto it = by_mac.find(key(mac));
        if (it == by_mac.end()) {
            if (by_mac.size() >= QD_SETUP_HEARD_MAX) {
                full = true;
                return;
            }
            try {
                it = by_mac.emplace(key(mac), Heard{}).first;
            } catch (const std::bad_alloc &) {
                full = true;
                return;
            }
        }
        Heard &h = it->second;
        unsigned kept = std::min<unsigned>(h.count, QD_SETUP_SOURCES_KEPT);
        for (unsigned i = 0; i < kept; i++)
            if (h.sources[i].ifindex == ifindex &&
                memcmp(h.sources[i].eth, eth, 6) == 0)
                return;
        // Past the kept ones a repeat cannot be told from a new source:
        // counted once more, which only says "many" louder.
        if (h.count < QD_SETUP_SOURCES_KEPT) {
            h.sources[h.count].ifindex = ifindex;
            memcpy(h.sources[h.count].eth, eth, 6);
        }
        if (h.count < UINT_MAX)
            h.count++;
    }

    const Heard *find(const uint8_t mac[6]) const
    {
        auto it = by_mac.find(key(mac));
        return it == by_mac.end() ? nullptr : &it->second;
    }

    void forget(void)
    {
        by_mac.clear();
        full = false;
    }
};
HeardNotes g_notes;

void note_heard(const uint8_t mac[6], unsigned ifindex, const uint8_t eth[6])
{
    g_notes.note(mac, ifindex, eth);
}

void forget_heard(void)
{
    g_notes.forget();
}
Arrivals g_seen;
// The last frames the listening socket noted, by their key in the duplicate check: a
// socket copy read while listening finds its frame's Ethernet source here
// (it has the frame before the socket: a packet socket's tap comes
// before the host's own delivery).
struct ListenerNote {
    Key key;
    uint8_t eth[6];
};
struct ListenerNotes {
    ListenerNote notes[64] = {};
    size_t next = 0;
    void add(Key key, const uint8_t eth[6])
    {
        ListenerNote &n = notes[next++ % (sizeof notes / sizeof notes[0])];
        n.key = key;
        memcpy(n.eth, eth, 6);
    }
    const ListenerNote *find(Key key) const
    {
        for (const ListenerNote &n : notes)
            if (n.key == key && key != 0)
                return &n;
        return nullptr;
    }
};
ListenerNotes g_listener_notes;
std::vector<qd_setup_wire_only> g_wire_list;    // ring arrivals, in order
std::vector<bool> g_wire_matched;               // ... whose copy came
size_t g_next_ring = 0;                         // round robin
uint64_t g_unmatched = 0;       // arrivals past the limits, exchanges before

uint32_t g_overflow_seen = 0;       // last SO_RXQ_OVFL value
uint64_t g_ring_drops = 0;
uint64_t g_wire_answers = 0;
uint64_t g_socket_answers = 0;

void close_ring(Ring &r)
{
    if (r.map)
        munmap(r.map, size_t(k_block_bytes) * r.blocks);
    if (r.fd >= 0)
        close(r.fd);
    r = Ring();
}

// The card's link type: a ring reads Ethernet frames (loopback has the
// same header), nothing else.
bool has_ethernet_header(int fd, const char *name, bool *loopback,
                         uint8_t hwaddr[6])
{
    struct ifreq req;
    memset(&req, 0, sizeof req);
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
    if (ioctl(fd, SIOCGIFHWADDR, &req) != 0)
        return false;
    *loopback = req.ifr_hwaddr.sa_family == ARPHRD_LOOPBACK;
    memcpy(hwaddr, req.ifr_hwaddr.sa_data, 6);
    return req.ifr_hwaddr.sa_family == ARPHRD_ETHER || *loopback;
}

// The host's addresses and the cards' broadcast addresses, from the
// library's snapshot of the cards (cards.h).  An exchange starts many times
// a second in a batch: the lists are made again only when the snapshot
// changed.  Kept as they were when the system cannot list them.
uint64_t g_addresses_generation = 0;

void host_addresses(void)
{
    const qd_cards::Snapshot *now = qd_cards::current(qd_cards::k_hot_path_age_us);
    if (!now || now->generation == g_addresses_generation)
        return;
    std::vector<in_addr_t> own;
    std::vector<std::pair<unsigned, in_addr_t>> broadcasts;
    std::vector<std::pair<unsigned, in_addr_t>> sources;
    try {
        for (const qd_cards::Address &a : now->addresses) {
            own.push_back(a.address);
            // The first address of a card is its primary one, the source
            // the kernel gives a broadcast sent out there.
            bool listed = false;
            for (const auto &source : sources)
                listed = listed || source.first == a.card;
            if (!listed)
                sources.push_back({a.card, a.address});
            if (!(a.flags & IFF_BROADCAST) || a.mask == 0)
                continue;
            // The subnet's broadcast address, which the kernel takes
            // whether or not the address was given one ("brd").
            if (ntohl(a.mask) < 0xfffffffeu)
                broadcasts.push_back({a.card, a.address | ~a.mask});
            if (a.broadcast != 0)
                broadcasts.push_back({a.card, a.broadcast});
        }
        g_own_addresses.swap(own);
        g_broadcasts.swap(broadcasts);
        g_card_sources.swap(sources);
        g_addresses_generation = now->generation;
    } catch (...) {
        // the lists as they were
    }
}

// Whether the host would take a datagram from src to dst that came in on
// card ifindex, as its own routing code decides before any socket: the
// destination one of its addresses (on any card, as Linux takes them),
// the limited broadcast or a broadcast address of that card's subnets
// (or 0.0.0.0 from 0.0.0.0, which the kernel takes as a broadcast);
// the source none of its own addresses, not in 127.0.0.0/8 and no
// broadcast or multicast address.  0.0.0.0 is a source the host drops as
// martian, but a device without an address sends from it: taken.  On
// loopback everything comes from this host: nothing to check.
bool addressed_to_host(const Ring &r, in_addr src, in_addr dst)
{
    if (r.loopback)
        return true;
    const in_addr_t from = ntohl(src.s_addr);
    if ((from >> 24) == 127 || (from >> 28) == 0xe || from == INADDR_BROADCAST)
        return false;
    // From 0.0.0.0 to 0.0.0.0 the kernel takes as a broadcast.
    bool own_destination = dst.s_addr == htonl(INADDR_BROADCAST) ||
                           (dst.s_addr == 0 && src.s_addr == 0);
    for (in_addr_t a : g_own_addresses) {
        if (src.s_addr == a && src.s_addr != 0)
            return false;
        own_destination = own_destination || dst.s_addr == a;
    }
    for (const auto &b : g_broadcasts)
        own_destination = own_destination ||
                          (b.first == r.ifindex && dst.s_addr == b.second);
    return own_destination && (ntohl(dst.s_addr) >> 24) != 127;
}

// The filter on a packet socket, locked: the socket outlives the
// capability, and whoever got hold of it must not widen what it reads.
// The host's own frames leaving are left out by the kernel itself where it
// can (Linux 4.20).
bool filter_locked(int fd, const char *name)
{
    struct sock_fprog program = {static_cast<unsigned short>(k_drop),
                                 const_cast<sock_filter *>(k_filter)};
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on) != 0)
        return false;
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0 &&
        errno != ENOPROTOOPT)
        WIRE_ERR("%s: PACKET_IGNORE_OUTGOING", name);
    return true;
}

// Bytes a packet socket without a ring queues unread: the answers of a
// batch's discoveries arriving at once.  Past the queue's limit frames
// are dropped there (and counted as the ring's drops are).  Beyond
// net.core.rmem_max only with CAP_NET_ADMIN (root).
constexpr int k_plain_bytes = 2 << 20;

// Sets up r, a card's packet socket, to be read without a ring: the
// filter, the auxiliary data that tells each frame's checksum and VLAN
// state (as the ring's frame header does), room, and then the hook to
// the card's IPv4 frames; no frame gets in before the filter.
bool open_plain(Ring &r, const char *name)
{
    int on = 1;
    if (!filter_locked(r.fd, name) ||
        setsockopt(r.fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0)
        return false;
    int room = k_plain_bytes;
    if (setsockopt(r.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    struct sockaddr_ll where;
    memset(&where, 0, sizeof where);
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    where.sll_ifindex = static_cast<int>(r.ifindex);
    if (bind(r.fd, reinterpret_cast<struct sockaddr *>(&where), sizeof where) != 0)
        return false;
    r.bound = true;
    r.plain = true;
    return true;
}

// The packet socket of one card, or a closed Ring: opened at init, while
// the process has CAP_NET_RAW; its ring comes with the first exchange
// (map_ring, which needs no privilege).  The socket is created with
// protocol 0, which receives nothing, and bound to IPv4 on the card only
// after the filter and the ring are in place: no unfiltered frame ever
// gets into the ring.
Ring open_ring(const qd_netif &card, bool plain)
{
    Ring r;
    r.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | (plain ? SOCK_NONBLOCK : 0), 0);
    if (r.fd < 0)
        return r;   // EPERM without CAP_NET_RAW: the ordinary path only
    r.ifindex = card.index;
    if (!has_ethernet_header(r.fd, card.name, &r.loopback, r.hwaddr)) {
        close_ring(r);
        return r;
    }
    if (plain) {
        if (!open_plain(r, card.name)) {
            WIRE_ERR("%s: the packet socket cannot be set up", card.name);
            close_ring(r);
        }
        return r;
    }

    int version = TPACKET_V3;
    if (!filter_locked(r.fd, card.name) ||
        setsockopt(r.fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
        WIRE_ERR("%s: the packet socket cannot be set up", card.name);
        close_ring(r);
    }
    return r;
}

// The listening socket (g_listener), unbound: -1 when the system refuses it.  The auxiliary
// data tells the frame's checksum and VLAN state, as the ring's frame
// header does.
int open_listener(void)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    if (fd >= 0 && (!filter_locked(fd, "listening socket") ||
                    setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0)) {
        close(fd);
        return -1;
    }
    // Room for the answers of a batch's discoveries arriving at once: past
    // the queue's limit they are dropped here (the rings still tell).  The
    // limit only bounds what waits unread, while someone listens.  Beyond
    // net.core.rmem_max only with CAP_NET_ADMIN (root).
    int room = k_listener_bytes;
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return fd;
}

// Hooks the listening socket to every card's IPv4 frames (ETH_P_IP), or unhooks it
// (protocol 0, which receives nothing).  Binding needs no privilege.
bool hook_listener(bool on)
{
    struct sockaddr_ll where;
    memset(&where, 0, sizeof where);
    where.sll_family = AF_PACKET;
    where.sll_protocol = on ? htons(ETH_P_IP) : 0;
    return bind(g_listener, reinterpret_cast<struct sockaddr *>(&where), sizeof where) == 0;
}

// Gives r a ring of at least blocks blocks, mapped, and binds it to its
// card the first time.  A smaller ring is given back first (unmapped, then
// released; the kernel unhooks the socket meanwhile, so no frame goes
// anywhere else).  False when the kernel refuses: r is then to be closed.
bool map_ring(Ring &r, unsigned blocks)
{
    if (r.blocks >= blocks && r.bound)
        return true;
    struct tpacket_req3 req;
    memset(&req, 0, sizeof req);
    if (r.map) {
        munmap(r.map, size_t(k_block_bytes) * r.blocks);
        r.map = nullptr;
        r.blocks = 0;
        if (setsockopt(r.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0)
            return false;
    }
    req.tp_block_size = k_block_bytes;
    req.tp_block_nr = blocks;
    req.tp_frame_size = k_frame_size;
    req.tp_frame_nr = req.tp_block_size / req.tp_frame_size * req.tp_block_nr;
    req.tp_retire_blk_tov = k_block_timeout_ms;
    if (setsockopt(r.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0)
        return false;
    void *map = mmap(nullptr, size_t(k_block_bytes) * blocks,
                     PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0);
    if (map == MAP_FAILED) {
        memset(&req, 0, sizeof req);    // give the unmapped ring back
        setsockopt(r.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req);
        return false;
    }
    r.map = static_cast<uint8_t *>(map);
    r.blocks = blocks;
    r.block = 0;
    r.frame = nullptr;
    r.left = 0;
    if (!r.bound) {
        struct sockaddr_ll where;
        memset(&where, 0, sizeof where);
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_IP);
        where.sll_ifindex = static_cast<int>(r.ifindex);
        if (bind(r.fd, reinterpret_cast<struct sockaddr *>(&where), sizeof where) != 0)
            return false;
        r.bound = true;
    }
    return true;
}

// Whether the length bytes of data, a whole frame read off r's card, are
// an answer the host would take (its datagram then in *frame); status and
// vlan_tci as the kernel gives them (tpacket3_hdr, tpacket_auxdata).
bool answer_in(const Ring &r, const uint8_t *data, size_t length,
               unsigned pkttype, uint32_t status, uint16_t vlan_tci,
               qd_setup_frame *frame)
{
    // On loopback every frame passes twice, leaving and arriving; a
    // frame the host sends elsewhere (another host's MAC) is not ours.
    if (pkttype == PACKET_OUTGOING || pkttype == PACKET_OTHERHOST)
        return false;
    // A frame of a VLAN on this card: the VLAN's own card (eth0.5)
    // reads it, not this one.  A priority tag alone (VLAN 0) belongs
    // to the card itself, as the host takes it.
    if ((status & TP_STATUS_VLAN_VALID) && (vlan_tci & 0x0fff))
        return false;
    // A frame from this host or a namespace beside it over a veth
    // pair carries a checksum still to be filled in.
    unsigned flags = (status & TP_STATUS_CSUMNOTREADY) ? QD_SETUP_FRAME_SUM_PENDING : 0;
    return qd_setup_proto_frame_parse(data, length, flags, frame) == 0 &&
           frame->dst_port == QD_SETUP_CLIENT_PORT &&
           addressed_to_host(r, frame->src, frame->dst);
}

// The frames the listening socket holds, each noted as heard like a ring's (at most
// k_listener_look at one look).
void read_listener(void)
{
    for (int i = 0; g_listening && i < k_listener_look; i++) {
        uint8_t data[QD_SETUP_DATAGRAM_MAX + 64];
        struct sockaddr_ll link;
        alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        struct iovec part = {data, sizeof data};
        struct msghdr h = {&link, sizeof link, &part, 1, control, sizeof control, 0};
        ssize_t n = recvmsg(g_listener, &h, MSG_DONTWAIT);
        if (n < 0)
            break;      // empty (or failing: the rings still tell)
        const struct tpacket_auxdata *aux = nullptr;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA)
                aux = reinterpret_cast<const struct tpacket_auxdata *>(CMSG_DATA(c));
        if (!aux || (h.msg_flags & MSG_TRUNC))
            continue;
        const Ring *card = nullptr;
        for (const Ring &r : g_rings)
            if (r.ifindex == unsigned(link.sll_ifindex) && r.map && !r.loopback)
                card = &r;
        qd_setup_frame frame;
        if (!card || !answer_in(*card, data, size_t(n), link.sll_pkttype,
                                aux->tp_status, aux->tp_vlan_tci, &frame) ||
            frame.length < QD_SETUP_HEADER_LEN)
            continue;
        note_heard(frame.payload + QD_SETUP_OFF_MAC, card->ifindex, frame.src_mac);
        qd_setup_arrival from = {};
        from.ifindex = card->ifindex;
        from.sender = frame.src;
        from.sender_port = frame.src_port;
        size_t bytes = std::min<size_t>(frame.length, QD_SETUP_DATAGRAM_MAX);
        g_listener_notes.add(g_seen.key_of(from, frame.payload, bytes), frame.src_mac);
    }
}

// Takes the ring's next valid answer frame into buffer.  1 when one was
// taken, 0 when the ring holds none.
int take_from_ring(Ring &r, uint8_t *buffer, size_t *length,
                   qd_setup_arrival *arrival, qd_setup_wire_only *note)
{
    for (const tpacket3_hdr *f; (f = peek(r)); advance(r)) {
        const uint8_t *base = reinterpret_cast<const uint8_t *>(f);
        const sockaddr_ll *link = reinterpret_cast<const sockaddr_ll *>(
            base + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
        if (f->tp_snaplen != f->tp_len)
            continue;   // cut: the checksum cannot be checked
        // Where the kernel says the frame is must lie inside the block.
        const uint8_t *block = r.map + size_t(r.block) * k_block_bytes;
        size_t at = size_t(base - block);
        if (size_t(f->tp_mac) + f->tp_snaplen > k_block_bytes - at ||
            f->tp_mac < TPACKET_ALIGN(sizeof(tpacket3_hdr)) + sizeof(sockaddr_ll))
            continue;
        qd_setup_frame frame;
        if (!answer_in(r, base + f->tp_mac, f->tp_snaplen, link->sll_pkttype,
                       f->tp_status, f->hv1.tp_vlan_tci, &frame))
            continue;
        const size_t room = QD_SETUP_DATAGRAM_MAX;
        size_t n = frame.length < room ? frame.length : room;
        memcpy(buffer, frame.payload, n);
        *length = n;
        memset(arrival, 0, sizeof *arrival);
        arrival->ifindex = r.ifindex;
        arrival->sender = frame.src;
        arrival->sender_port = frame.src_port;
        arrival->on_wire = 1;
        memcpy(arrival->eth, frame.src_mac, 6);
        memset(note, 0, sizeof *note);
        memcpy(note->src_mac, frame.src_mac, 6);
        note->dst = frame.dst;
        advance(r);
        return 1;
    }
    return 0;
}

// Takes the next valid answer frame of r, a packet socket without a ring,
// into buffer, as take_from_ring does for a ring.  1 when one was taken,
// 0 when its queue holds none (or the receive fails: the UDP socket still
// tells).
int take_from_plain(Ring &r, uint8_t *buffer, size_t *length,
                    qd_setup_arrival *arrival, qd_setup_wire_only *note)
{
    for (;;) {
        uint8_t data[QD_SETUP_DATAGRAM_MAX + 64];
        struct sockaddr_ll link;
        alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        struct iovec part = {data, sizeof data};
        struct msghdr h = {&link, sizeof link, &part, 1, control, sizeof control, 0};
        ssize_t n = recvmsg(r.fd, &h, MSG_DONTWAIT);
        if (n < 0)
            return 0;
        const struct tpacket_auxdata *aux = nullptr;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA)
                aux = reinterpret_cast<const struct tpacket_auxdata *>(CMSG_DATA(c));
        // Cut (longer than any datagram): the checksum cannot be checked.
        if (!aux || (h.msg_flags & MSG_TRUNC))
            continue;
        qd_setup_frame frame;
        if (!answer_in(r, data, size_t(n), link.sll_pkttype, aux->tp_status,
                       aux->tp_vlan_tci, &frame))
            continue;
        size_t taken = std::min<size_t>(frame.length, QD_SETUP_DATAGRAM_MAX);
        memcpy(buffer, frame.payload, taken);
        *length = taken;
        memset(arrival, 0, sizeof *arrival);
        arrival->ifindex = r.ifindex;
        arrival->sender = frame.src;
        arrival->sender_port = frame.src_port;
        arrival->on_wire = 1;
        memcpy(arrival->eth, frame.src_mac, 6);
        memset(note, 0, sizeof *note);
        memcpy(note->src_mac, frame.src_mac, 6);
        note->dst = frame.dst;
        return 1;
    }
}

// Datagrams taken from the UDP socket in one recvmmsg: with the rings in
// use nearly all of them are copies to drop, and one system call per copy
// would cost as much as the answers themselves; the copies of a /16 go in
// about a thousand calls.
DatagramBatch g_socket_batch;

// Fills the batch again; its size, 0 when the queue is empty, -1 when the
// receive fails.
int refill(int udp)
{
    int got = g_socket_batch.receive(udp, DatagramBatch::k_size);
    return got < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : got;
}

// Reads whatever the UDP socket holds, without waiting; a datagram no
// ring has seen is returned (1), a copy of one a ring delivered is
// dropped.  0 when the queue is empty, -1 when the receive fails.
int take_from_socket(int udp, uint8_t *buffer, size_t *length,
                     qd_setup_arrival *arrival)
{
    DatagramBatch &b = g_socket_batch;
    if (udp < 0)
        return 0;   // a run without the port: the rings alone
    for (;;) {
        if (b.next == b.count) {
            int got = refill(udp);
            if (got <= 0)
                return got;
        }
        unsigned i = b.next++;
        size_t received = b.messages[i].msg_len;
        qd_setup_arrival from;
        qd_setup_proto_arrival_of(&b.messages[i].msg_hdr, &from);
        uint32_t matched;
        if (!g_seen.from_socket(g_seen.key_of(from, b.bytes[i], received),
                                &matched)) {
            if (matched < g_wire_matched.size())
                g_wire_matched[matched] = true;
            continue;
        }
        g_socket_answers++;
        memcpy(buffer, b.bytes[i], received);
        *length = received;
        if (arrival) {
            // While listening, the listening socket may have seen this copy's frame.
            if (g_listening) {
                read_listener();
                const ListenerNote *seen = g_listener_notes.find(
                    g_seen.key_of(from, b.bytes[i], received));
                if (seen) {
                    from.on_wire = 1;
                    memcpy(from.eth, seen->eth, 6);
                }
            }
            *arrival = from;
        }
        return 1;
    }
}

// The next answer from the rings, each once: 1, or 0 when none is ready.
int take_from_rings(uint8_t *buffer, size_t *length, qd_setup_arrival *arrival)
{
    for (size_t tried = 0; tried < g_rings.size(); tried++) {
        Ring &r = g_rings[g_next_ring];
        if (!r.map && !r.plain) {
            g_next_ring = (g_next_ring + 1) % g_rings.size();
            continue;
        }
        qd_setup_arrival from;
        qd_setup_wire_only note;
        while (r.plain ? take_from_plain(r, buffer, length, &from, &note)
                       : take_from_ring(r, buffer, length, &from, &note)) {
            if (*length >= QD_SETUP_HEADER_LEN && !r.loopback)
                note_heard(buffer + QD_SETUP_OFF_MAC, r.ifindex, note.src_mac);
            // Listed while there is room; past it (a flood) delivered all
            // the same, and counted.
            bool listed = g_wire_list.size() < g_seen.limit();
            const uint64_t refused = g_seen.overflowed();
            if (!g_seen.from_ring(g_seen.key_of(from, buffer, *length),
                                  listed ? uint32_t(g_wire_list.size())
                                         : UINT32_MAX))
                continue;
            // An arrival the check could not keep is counted here, once:
            // its socket copy (let through as well) is the same arrival.
            bool unchecked = g_seen.overflowed() != refused;
            // The header fields only, as they stand: whether the datagram
            // is a valid answer is the receiving caller's check.
            if (*length >= QD_SETUP_HEADER_LEN) {
                const uint8_t *seq = buffer + QD_SETUP_OFF_SEQ;
                memcpy(note.mac, buffer + QD_SETUP_OFF_MAC, 6);
                note.seq = uint32_t(seq[0]) << 24 | uint32_t(seq[1]) << 16 |
                           uint32_t(seq[2]) << 8 | seq[3];
            }
            note.arrival = from;
            if (listed && !unchecked) {
                try {
                    g_wire_list.push_back(note);
                    g_wire_matched.push_back(false);
                } catch (const std::bad_alloc &) {
                    g_wire_list.resize(g_wire_matched.size());
                    g_unmatched++;
                }
            } else {
                g_unmatched++;
            }
            g_wire_answers++;
            if (arrival)
                *arrival = from;
            return 1;
        }
        g_next_ring = (g_next_ring + 1) % g_rings.size();
    }
    return 0;
}

void read_ring_statistics(void)
{
    for (Ring &r : g_rings) {
        struct tpacket_stats_v3 stats;
        socklen_t size = sizeof stats;
        // Reading the statistics also resets them: they add up here.
        if (getsockopt(r.fd, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0)
            g_ring_drops += stats.tp_drops;
    }
}

// The socket's drop count (SK_MEMINFO_DROPS, Linux 4.6): the same count
// as SO_RXQ_OVFL, but current even when no datagram came after the drops.
bool socket_drops(int udp, uint64_t *drops)
{
    uint32_t info[SK_MEMINFO_VARS];
    socklen_t size = sizeof info;
    if (getsockopt(udp, SOL_SOCKET, SO_MEMINFO, info, &size) != 0 ||
        size < (SK_MEMINFO_DROPS + 1) * sizeof info[0])
        return false;
    *drops = info[SK_MEMINFO_DROPS];
    return true;
}

} // namespace

int DatagramBatch::receive(int fd, unsigned max)
{
    if (max > k_size)
        max = k_size;
    count = next = 0;
    // recvmmsg shortens the name and control lengths to what it wrote:
    // every batch starts from full room again.
    for (unsigned i = 0; i < max; i++) {
        parts[i] = {bytes[i], QD_SETUP_DATAGRAM_MAX};
        memset(&messages[i], 0, sizeof messages[i]);
        struct msghdr &h = messages[i].msg_hdr;
        h.msg_name = &senders[i];
        h.msg_namelen = sizeof senders[i];
        h.msg_iov = &parts[i];
        h.msg_iovlen = 1;
        h.msg_control = controls[i];
        h.msg_controllen = sizeof controls[i];
    }
    int got = recvmmsg(fd, messages, max, MSG_DONTWAIT, nullptr);
    if (got > 0)
        count = unsigned(got);
    return got;
}

void open_cards(void)
{
    close_cards();
    qd_netif *cards = nullptr;
    int n = qd_setup_proto_netifs(nullptr, 0, &cards, nullptr);
    for (int i = 0; i < n; i++) {
        Ring r = open_ring(cards[i], g_plain);
        if (r.fd >= 0) {
            // Nothing thrown through the library's C interface: a card
            // without room stays on the ordinary path.
            try {
                g_rings.push_back(r);
            } catch (const std::bad_alloc &) {
                close_ring(r);
            }
        } else if (errno == EPERM || errno == EACCES) {
            break;  // no privilege: no card will do better
        }
    }
    free(cards);
    // The plain sockets hear each answer as it comes themselves: no
    // listening socket beside them.
    if (!g_plain && can_send(0))
        g_listener = open_listener();
}

void plan(bool one_device)
{
    g_plain = one_device;
}

void close_cards(void)
{
    // Closing a packet socket waits for the kernel's readers of its hook
    // to be done (a grace period, tens of ms on a busy host), one socket
    // after another: the last references go to a detached closer, so
    // that they add nothing to the end of a run.  The rings are unmapped
    // first (the closer's copy of a mapping would hold the socket too).
    int fds[65];
    size_t count = 0;
    if (g_listener >= 0)
        fds[count++] = g_listener;
    for (Ring &r : g_rings) {
        if (r.map)
            munmap(r.map, size_t(k_block_bytes) * r.blocks);
        r.map = nullptr;
        if (r.fd >= 0 && count < sizeof fds / sizeof fds[0])
            fds[count++] = r.fd;
        else
            close_ring(r);
    }
    qd_closer::close_detached(fds, count);
    g_rings.clear();
    g_listener = -1;
    g_listening = false;
    g_own_addresses.clear();
    g_broadcasts.clear();
    g_card_sources.clear();
    forget_heard();
    g_addresses_generation = 0;
    g_seen.release();
    g_wire_list.clear();
    g_wire_matched.clear();
    g_next_ring = 0;
    g_socket_batch.count = g_socket_batch.next = 0;
    g_overflow_seen = 0;
    g_ring_drops = g_wire_answers = g_socket_answers = g_unmatched = 0;
}

bool active(void)
{
    for (const Ring &r : g_rings) {
        if (r.map || r.plain)
            return true;
    }
    return false;
}

void prepare(bool scan)
{
    unsigned blocks = scan ? k_scan_blocks : k_exchange_blocks;
    g_seen.set_limit(scan ? k_scan_kept : k_exchange_kept);
    for (size_t i = 0; i < g_rings.size();) {
        // A ring the kernel refuses (memory locked, a limit) is asked for
        // again at half the size, down to one block: a few refusals reach
        // the smallest (libpcap steps down by 5 % a time instead).
        Ring &r = g_rings[i];
        if (r.plain) {
            i++;
            continue;
        }
        bool mapped = false;
        for (unsigned n = blocks; n >= 1 && !mapped; n /= 2) {
            mapped = map_ring(r, n);
            if (!mapped) {
                char name[IF_NAMESIZE] = "?";
                WIRE_ERR("%s: a ring of %u KiB refused",
                         if_indextoname(r.ifindex, name) ? name : "?",
                         unsigned(n * (k_block_bytes >> 10)));
            }
        }
        if (mapped) {
            i++;
            continue;
        }
        close_ring(g_rings[i]);
        g_rings.erase(g_rings.begin() + long(i));
    }
    g_next_ring = 0;
    if (!g_rings.empty())
        host_addresses();
    // A scan hears every device afresh: a second station or a device that has gone
    // (or moved to another card) is forgotten.
    if (scan)
        forget_heard();
    if (scan && !g_rings.empty()) {
        // Room for a /16 answering at once, taken before the answers
        // come: growing while they pour in would rehash and copy the
        // tables a dozen times.  Kept for later scans (clear() keeps it).
        g_seen.reserve(k_scan_answers);
        try {
            g_wire_list.reserve(k_scan_answers);
            g_wire_matched.reserve(k_scan_answers);
        } catch (...) {
            // they grow as needed instead
        }
    }
}

int card_count(void)
{
    return static_cast<int>(g_rings.size());
}

void on_send(int udp)
{
    if (!active())
        return;
    // Copies still queued on the socket belong to the exchange before:
    // match them against its ring arrivals before that is forgotten.
    uint8_t buffer[QD_SETUP_DATAGRAM_MAX];
    size_t length;
    while (take_from_socket(udp, buffer, &length, nullptr) > 0) {
    }
    g_seen.clear();
    g_wire_list.clear();
    g_wire_matched.clear();
}

int next(int udp, int64_t deadline_us, bool wait, uint8_t *buffer,
         size_t *length, qd_setup_arrival *arrival)
{
    // One descriptor per card and the socket; a fixed room for the usual
    // few cards, so that a receive allocates nothing.
    struct pollfd room[16];
    std::vector<struct pollfd> more;
    struct pollfd *ready = room;
    if (g_rings.size() + 1 > sizeof room / sizeof room[0]) {
        try {
            more.resize(g_rings.size() + 1);
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return -1;
        }
        ready = more.data();
    }
    const size_t polled = g_rings.size() + 1;
    for (;;) {
        // A deadline already past ends the wait before anything is read,
        // as on the socket alone.
        if (wait && deadline_us >= 0 && deadline_us <= qd_setup_proto_deadline(0))
            return 0;
        if (take_from_rings(buffer, length, arrival))
            return 1;
        int got = take_from_socket(udp, buffer, length, arrival);
        if (got != 0)
            return got < 0 ? -2 : 1;
        int timeout_ms = -1;
        if (!wait) {
            return 0;
        } else if (deadline_us >= 0) {
            int64_t left_us = deadline_us - qd_setup_proto_deadline(0);
            if (left_us <= 0)
                return 0;
            timeout_ms = int((left_us + 999) / 1000);
        }
        for (size_t i = 0; i < g_rings.size(); i++)
            ready[i] = {g_rings[i].fd, POLLIN, 0};
        ready[polled - 1] = {udp, POLLIN, 0};
        if (poll(ready, polled, timeout_ms) < 0 && errno != EINTR)
            return -1;
    }
}

void note_socket_overflow(uint32_t count)
{
    g_overflow_seen = count;
}

void counts(int udp, qd_setup_rx_counts *out)
{
    if (!g_rings.empty()) {
        uint8_t buffer[QD_SETUP_DATAGRAM_MAX];
        size_t length;
        while (take_from_socket(udp, buffer, &length, nullptr) > 0) {
        }
    }
    read_ring_statistics();
    uint64_t overflow = g_overflow_seen;
    uint64_t listed = 0;
    if (udp >= 0 && socket_drops(udp, &listed) && listed > overflow)
        overflow = listed;
    out->socket_overflow = overflow;
    out->ring_drops = g_ring_drops;
    out->wire_answers = g_wire_answers;
    out->unmatched = g_unmatched;
    out->socket_answers = g_socket_answers;
}

int wire_only(qd_setup_wire_only *out, int max, bool socket)
{
    // Without the socket nothing can be compared: every answer is a ring's.
    if (!socket)
        return 0;
    int count = 0;
    for (size_t i = 0; i < g_wire_list.size(); i++) {
        if (g_wire_matched[i])
            continue;
        if (out && count < max)
            out[count] = g_wire_list[i];
        count++;
    }
    return count;
}

void listen(bool on)
{
    if (g_listener < 0 || on == g_listening)
        return;
    if (on) {
        // What it queued before belongs to an earlier wait, perhaps to
        // before a scan that forgot where devices were.
        uint8_t data[64];
        while (recv(g_listener, data, sizeof data, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        }
    }
    if (hook_listener(on))
        g_listening = on;
    else if (on)
        WIRE_ERR("the listening socket cannot be hooked to the cards");
}

bool wait_heard(const uint8_t mac[6], unsigned ifindex, int64_t deadline_us)
{
    std::vector<struct pollfd> ready;
    uint8_t buffer[QD_SETUP_DATAGRAM_MAX];
    for (;;) {
        // A copy the socket delivered first is still noted on its way
        // through, though not returned.
        size_t length;
        qd_setup_arrival from;
        while (take_from_rings(buffer, &length, &from)) {
        }
        qd_setup_source kept[QD_SETUP_SOURCES_KEPT];
        int count = sources(mac, kept, QD_SETUP_SOURCES_KEPT, nullptr);
        for (int i = 0; i < std::min(count, int(QD_SETUP_SOURCES_KEPT)); i++)
            if (ifindex == 0 || kept[i].ifindex == ifindex)
                return true;
        int64_t left_us = deadline_us - qd_setup_proto_deadline(0);
        if (left_us <= 0 || !active())
            return false;
        try {
            ready.clear();
            for (const Ring &r : g_rings)
                if (r.map || r.plain)
                    ready.push_back({r.fd, POLLIN, 0});
            if (g_listening)
                ready.push_back({g_listener, POLLIN, 0});
        } catch (const std::bad_alloc &) {
            return false;
        }
        if (poll(ready.data(), ready.size(), int((left_us + 999) / 1000)) < 0 &&
            errno != EINTR)
            return false;
    }
}

bool can_send(unsigned ifindex)
{
    for (const Ring &r : g_rings)
        if (r.fd >= 0 && !r.loopback && (ifindex == 0 || r.ifindex == ifindex))
            return true;
    return false;
}

int sources(const uint8_t mac[6], qd_setup_source *out, int max, bool *full)
{
    read_listener();
    const Heard *h = g_notes.find(mac);
    if (full)
        *full = !h && g_notes.full;
    if (!h)
        return 0;
    unsigned kept = std::min<unsigned>(h->count, QD_SETUP_SOURCES_KEPT);
    for (unsigned i = 0; out && i < kept && int(i) < max; i++)
        out[i] = h->sources[i];
    return h->count > unsigned(INT_MAX) ? INT_MAX : int(h->count);
}

namespace {

// One frame of datagram from port 25832 to port 25833 of 255.255.255.255,
// to the Ethernet address eth, out of r's card.  1, or -1.
int send_frame(const Ring &r, const uint8_t *datagram, size_t length,
               const uint8_t eth[6])
{
    const unsigned card = r.ifindex;
    const Ring *ring = &r;
    qd_setup_frame f;
    memset(&f, 0, sizeof f);
    memcpy(f.dst_mac, eth, 6);
    memcpy(f.src_mac, ring->hwaddr, 6);
    for (const auto &s : g_card_sources)
        if (s.first == card) {
            f.src.s_addr = s.second;
            break;
        }
    f.dst.s_addr = htonl(INADDR_BROADCAST);
    f.src_port = QD_SETUP_CLIENT_PORT;
    f.dst_port = QD_SETUP_DEVICE_PORT;
    f.payload = datagram;
    f.length = length;
    uint8_t frame[QD_SETUP_DATAGRAM_MAX + 64];
    size_t n = qd_setup_proto_frame_build(frame, sizeof frame, &f);
    if (n == 0) {
        errno = EMSGSIZE;
        return -1;
    }
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = static_cast<int>(card);
    to.sll_halen = 6;
    memcpy(to.sll_addr, eth, 6);
    if (sendto(ring->fd, frame, n, 0, reinterpret_cast<struct sockaddr *>(&to),
               sizeof to) < 0)
        return -1;
    return 1;
}

} // namespace

int send_to(const uint8_t *datagram, size_t length, const uint8_t eth[6],
            unsigned ifindex)
{
    for (const Ring &r : g_rings)
        if (r.ifindex == ifindex && r.fd >= 0 && !r.loopback)
            return send_frame(r, datagram, length, eth);
    errno = ENODEV;
    return -1;
}

int send_broadcast(const uint8_t *datagram, size_t length, unsigned ifindex)
{
    const uint8_t *everyone = qd_setup_proto_everyone;
    int sent = 0;
    bool failed = false;
    for (const Ring &r : g_rings) {
        if (r.fd < 0 || (ifindex != 0 && r.ifindex != ifindex))
            continue;
        if (send_frame(r, datagram, length, everyone) > 0)
            sent++;
        else
            failed = true;
    }
    return sent == 0 && failed ? -1 : sent;
}

} // namespace qd_wire
