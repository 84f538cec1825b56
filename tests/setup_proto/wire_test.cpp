// The wire receive path: rings beside the UDP socket, each answer once,
// what the host drops still heard, broken frames never, the counters.
// Every case runs in a private network namespace with loopback only
// (NETNS); frames the host would drop are written onto loopback through
// a packet socket of the test's own.  The cases need CAP_NET_RAW (the CI
// runs the suite as root) and skip without it.

#include "qd_setup_proto.h"
#include "sys_fault.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A setup answer from mac with seq, encoded by the library.
Bytes answer(uint8_t last_mac_byte, uint32_t seq)
{
    SetupMessage *m = qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0);
    const uint8_t mac[6] = {0x02, 0, 0, 0x42, 0, last_mac_byte};
    memcpy(m->mac, mac, 6);
    m->seq = seq;
    qd_setup_proto_req_set(m, "ip", "10.1.0.1");
    Bytes bytes(QD_SETUP_DATAGRAM_MAX);
    bytes.resize(static_cast<size_t>(qd_setup_proto_encode(m, bytes.data())));
    qd_setup_proto_req_free(m);
    return bytes;
}

// Sends bytes to 127.0.0.1:25832 from a UDP socket on port 25833.
void send_udp(const Bytes &bytes)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(QD_SETUP_DEVICE_PORT);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    sockaddr_in to = from;
    to.sin_port = htons(QD_SETUP_CLIENT_PORT);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0,
                     reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Writes a frame onto loopback as a device with its own stack would send
// it: source address source, to 127.0.0.1:25832.  change may break it.
void send_frame(const Bytes &datagram, const char *source,
                void (*change)(Bytes &) = nullptr)
{
    qd_setup_frame f;
    memset(&f, 0, sizeof f);     // loopback's MAC is 00:00:00:00:00:00
    f.src_mac[5] = 0x07;
    inet_pton(AF_INET, source, &f.src);
    inet_pton(AF_INET, "127.0.0.1", &f.dst);
    f.src_port = QD_SETUP_DEVICE_PORT;
    f.dst_port = QD_SETUP_CLIENT_PORT;
    f.payload = datagram.data();
    f.length = datagram.size();
    Bytes frame(2048);
    frame.resize(qd_setup_proto_frame_build(frame.data(), frame.size(), &f));
    if (change)
        change(frame);
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(fd, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    to.sll_halen = 6;
    ASSERT_EQ(sendto(fd, frame.data(), frame.size(), 0,
                     reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(frame.size()));
    close(fd);
}

// A request whose header the library takes as the start of an exchange:
// a scan (to every device), or when mac is given a discovery of that one
// device, which gets the small ring and no room set aside for a /16.
void start_exchange(uint32_t seq, const uint8_t *mac = nullptr)
{
    SetupMessage *req = qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0);
    req->code = QD_SETUP_REQ_DISCOVER;
    req->seq = seq;
    if (mac)
        memcpy(req->mac, mac, 6);
    ASSERT_EQ(qd_setup_proto_req_send(req), 0);
    qd_setup_proto_req_free(req);
}

// Every seq the header receive brings until 300 ms pass without one.
std::vector<uint32_t> collect(std::vector<qd_setup_header> *all = nullptr)
{
    std::vector<uint32_t> seqs;
    qd_setup_header got[64];
    int n;
    while ((n = qd_setup_proto_hdr_recv_until(qd_setup_proto_deadline(300000),
                                              got, 64, nullptr)) > 0) {
        for (int i = 0; i < n; i++) {
            seqs.push_back(got[i].seq);
            if (all)
                all->push_back(got[i]);
        }
    }
    return seqs;
}

class WireTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qd_log_set_all_levels(0);
        ASSERT_EQ(qd_setup_proto_init(), 0);
        if (qd_setup_proto_wire_cards() == 0)
            GTEST_SKIP() << "no CAP_NET_RAW: the ordinary path only";
    }
    void TearDown() override { qd_setup_proto_cleanup(); }
};

TEST_F(WireTest, AnswerOnRingAndSocketCountsOnce)
{
    EXPECT_EQ(qd_setup_proto_wire_cards(), 1);   // loopback
    start_exchange(100);
    for (uint32_t seq = 1; seq <= 3; seq++)
        send_udp(answer(static_cast<uint8_t>(seq), seq));
    EXPECT_EQ(collect(), (std::vector<uint32_t>{1, 2, 3}));
    // Each came on the ring and on the socket; whichever was first
    // counted, the other copy was recognised.
    qd_setup_rx_counts counts;
    qd_setup_proto_rx_counts(&counts);
    EXPECT_EQ(counts.wire_answers + counts.socket_answers, 3u);
    EXPECT_EQ(qd_setup_proto_wire_only(nullptr, 0), 0);
}

TEST_F(WireTest, DeviceThatAnswersTwiceIsHeardTwice)
{
    start_exchange(100);
    Bytes same = answer(1, 7);
    send_udp(same);
    send_udp(same);
    EXPECT_EQ(collect(), (std::vector<uint32_t>{7, 7}));
    qd_setup_rx_counts counts;
    qd_setup_proto_rx_counts(&counts);
    EXPECT_EQ(qd_setup_proto_wire_only(nullptr, 0), 0);
}

// Thousands of answers to an exchange that is no scan (a discovery sent
// to one MAC, which the library does not filter on): the duplicate
// check starts small and grows while copies are still due on the socket,
// and must neither lose a pending copy (an answer twice) nor the list
// position of what only the ring saw.
TEST_F(WireTest, ManyAnswersCountOnceWhileTheCheckGrows)
{
    const uint8_t one_device[6] = {0x02, 0, 0, 0x42, 0, 0x01};
    start_exchange(100, one_device);
    const uint32_t count = 1500;
    std::vector<uint32_t> hidden_seqs;
    for (uint32_t seq = 1; seq <= count; seq++) {
        if (seq % 300 == 0) {
            send_frame(answer(uint8_t(seq), seq), "0.0.0.0");  // ring only
            hidden_seqs.push_back(seq);
        } else {
            send_udp(answer(uint8_t(seq), seq));
        }
    }
    std::vector<uint32_t> seqs = collect();
    std::sort(seqs.begin(), seqs.end());
    std::vector<uint32_t> expected(count);
    for (uint32_t i = 0; i < count; i++)
        expected[i] = i + 1;
    EXPECT_EQ(seqs, expected);

    qd_setup_rx_counts counts;
    qd_setup_proto_rx_counts(&counts);
    EXPECT_EQ(counts.wire_answers + counts.socket_answers, count);
    std::vector<qd_setup_wire_only> hidden(16);
    int n = qd_setup_proto_wire_only(hidden.data(), int(hidden.size()));
    ASSERT_EQ(n, int(hidden_seqs.size()));
    for (int i = 0; i < n; i++)
        EXPECT_EQ(hidden[size_t(i)].seq, hidden_seqs[size_t(i)]);
}

// A flood of distinct datagrams during one device's exchange: the wire
// path keeps track of a bounded number of them (4096), lets the rest
// through unchecked and counts each of them once - not once per copy, ring
// and socket - and loses none.
TEST_F(WireTest, FloodPastWhatAnExchangeKeepsIsCountedNotLost)
{
    const uint8_t one_device[6] = {0x02, 0, 0, 0x42, 0, 0x01};
    start_exchange(100, one_device);
    const uint32_t count = 6000;
    std::vector<uint32_t> seqs;
    for (uint32_t seq = 1; seq <= count; seq++) {
        send_udp(answer(uint8_t(seq), seq));
        if (seq % 250 == 0) {
            qd_setup_header got[64];
            int n;
            while ((n = qd_setup_proto_hdr_recv_until(
                        qd_setup_proto_deadline(100000), got, 64, nullptr)) > 0)
                for (int i = 0; i < n; i++)
                    seqs.push_back(got[i].seq);
        }
    }
    std::vector<uint32_t> rest = collect();
    seqs.insert(seqs.end(), rest.begin(), rest.end());
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    EXPECT_EQ(seqs.size(), count);
    qd_setup_rx_counts counts;
    qd_setup_proto_rx_counts(&counts);
    EXPECT_GT(counts.unmatched, 0u);
    EXPECT_LE(counts.unmatched, count - 4096);
    EXPECT_LE(qd_setup_proto_wire_only(nullptr, 0), 4096);
    // The next exchange starts with room again; the count stays.
    start_exchange(101, one_device);
    send_udp(answer(1, 7));
    EXPECT_EQ(collect(), (std::vector<uint32_t>{7}));
    qd_setup_rx_counts after;
    qd_setup_proto_rx_counts(&after);
    EXPECT_EQ(after.unmatched, counts.unmatched);
}

TEST_F(WireTest, AnswerTheHostDropsIsHeardAndListed)
{
    start_exchange(100);
    // From 0.0.0.0 to the host's own address: a martian source, which the
    // host's routing code drops before any socket.
    send_frame(answer(9, 42), "0.0.0.0");
    qd_setup_arrival from;
    SetupMessage *rsp = qd_setup_proto_rsp_recv_until_from(
        qd_setup_proto_deadline(2000000), nullptr, &from);
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->seq, 42u);
    EXPECT_STREQ(qd_setup_proto_rsp_get(rsp, "ip"), "10.1.0.1");
    EXPECT_EQ(from.sender.s_addr, 0u);
    EXPECT_EQ(from.sender_port, QD_SETUP_DEVICE_PORT);
    EXPECT_EQ(from.ifindex, if_nametoindex("lo"));
    qd_setup_proto_rsp_free(rsp);

    qd_setup_rx_counts counts;
    qd_setup_proto_rx_counts(&counts);
    qd_setup_wire_only hidden[4];
    ASSERT_EQ(qd_setup_proto_wire_only(hidden, 4), 1);
    EXPECT_EQ(hidden[0].seq, 42u);
    EXPECT_EQ(hidden[0].mac[5], 9);
    EXPECT_EQ(hidden[0].src_mac[5], 0x07);

    // A new exchange starts with an empty list.
    start_exchange(101);
    EXPECT_EQ(qd_setup_proto_wire_only(nullptr, 0), 0);
}

std::vector<std::string> g_lines;
void capture(int, const char *line) { g_lines.push_back(line); }

// A ring the kernel refuses (locked memory, a limit) is asked for again
// at half the size, each refusal logged with its card; a card refused
// even one block goes back to the ordinary path.  One device's exchange
// asks for 1 MiB first.
TEST_F(WireTest, RefusedRingIsAskedForAgainSmallerAndLogged)
{
    const struct {
        int refusals;           // -1: every size
        std::vector<std::string> sizes;
        int cards_after;
    } cases[] = {
        {2, {"1024 KiB", "512 KiB"}, 1},
        {-1, {"1024 KiB", "512 KiB", "256 KiB", "128 KiB"}, 0},
    };
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x42, 0x00, 0x09};
    qd_log_set_output(capture);
    qd_log_set_all_levels(QD_LOG_ERR);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refusals);
        qd_setup_proto_cleanup();
        ASSERT_EQ(qd_setup_proto_init(), 0);
        ASSERT_EQ(qd_setup_proto_wire_cards(), 1);
        g_lines.clear();
        fault_setsockopt(SOL_PACKET, PACKET_RX_RING, ENOMEM, c.refusals);
        start_exchange(40, mac);
        fault_setsockopt(0, 0, 0);

        ASSERT_EQ(g_lines.size(), c.sizes.size());
        for (size_t i = 0; i < c.sizes.size(); i++) {
            EXPECT_NE(g_lines[i].find("lo: a ring of " + c.sizes[i] + " refused"),
                      std::string::npos) << g_lines[i];
            EXPECT_NE(g_lines[i].find(strerror(ENOMEM)), std::string::npos) << g_lines[i];
        }
        EXPECT_EQ(qd_setup_proto_wire_cards(), c.cards_after);
        // An answer only a ring can hear (a martian source) comes through
        // the smaller ring, and with none does not.
        send_frame(answer(9, 40), "0.0.0.0");
        std::vector<uint32_t> seqs = collect();
        EXPECT_EQ(seqs.size(), size_t(c.cards_after));
    }
    qd_log_clear_output();
    qd_log_set_all_levels(0);
}

TEST_F(WireTest, BrokenFramesNeverArrive)
{
    start_exchange(100);
    struct {
        uint32_t seq;
        void (*change)(Bytes &);
    } frames[] = {
        {1, [](Bytes &b) { b[b.size() - 2] ^= 0x20; }},  // UDP checksum fails
        {2, [](Bytes &b) { b[20] = 0x20; b[24] = 0; b[25] = 0; }},  // fragment
        {3, nullptr},                                    // intact
    };
    for (const auto &f : frames)
        send_frame(answer(1, f.seq), "0.0.0.0", f.change);
    EXPECT_EQ(collect(), (std::vector<uint32_t>{3}));
}

TEST_F(WireTest, SocketOverflowIsCountedWhileTheRingHoldsEveryAnswer)
{
    start_exchange(100);
    // Far more than the socket's 4 MiB queue holds, nothing read meanwhile.
    const uint32_t count = 6000;
    Bytes big = answer(1, 0);
    big.insert(big.end() - 1, 900, 'x');   // before the final NUL
    for (uint32_t seq = 1; seq <= count; seq++) {
        big[12] = uint8_t(seq >> 24);
        big[13] = uint8_t(seq >> 16);
        big[14] = uint8_t(seq >> 8);
        big[15] = uint8_t(seq);
        send_udp(big);
    }
    std::vector<uint32_t> seqs = collect();
    EXPECT_EQ(seqs.size(), count);
    qd_setup_rx_counts counts;
    qd_setup_proto_rx_counts(&counts);
    EXPECT_GT(counts.socket_overflow, 0u);
    EXPECT_EQ(counts.ring_drops, 0u);
    EXPECT_EQ(counts.wire_answers, count);
}

// The drops column of the library's socket in /proc/net/udp, or -1.
long long listed_drops()
{
    unsigned long inode = 0;
    if (qd_setup_proto_socket_inode(&inode) != 0)
        return -1;
    FILE *table = fopen("/proc/net/udp", "re");
    if (!table)
        return -1;
    char line[512];
    long long drops = -1;
    while (fgets(line, sizeof line, table)) {
        unsigned long node = 0;
        long long count = 0;
        if (sscanf(line, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %lu %*s %*s %lld",
                   &node, &count) == 2 && node == inode)
            drops = count;
    }
    fclose(table);
    return drops;
}

// The socket's drops are counted as the kernel has them even when no
// datagram came after them to bring the count along, and counted once.
TEST_F(WireTest, SocketDropsAreCurrentWithoutADatagramAfterThem)
{
    start_exchange(100);
    Bytes big = answer(1, 0);
    big.insert(big.end() - 1, 900, 'x');
    for (uint32_t seq = 1; seq <= 6000; seq++) {
        big[15] = uint8_t(seq);
        big[14] = uint8_t(seq >> 8);
        send_udp(big);
    }
    qd_setup_rx_counts counts;
    qd_setup_proto_rx_counts(&counts);
    EXPECT_GT(counts.socket_overflow, 0u);
    EXPECT_EQ((long long)counts.socket_overflow, listed_drops());
    // What the socket kept was read into the duplicate check: a second
    // look finds the same count.
    qd_setup_proto_rx_counts(&counts);
    EXPECT_EQ((long long)counts.socket_overflow, listed_drops());
}

// Runs a shell command; false when it fails.
bool shell(const std::string &command)
{
    return system(command.c_str()) == 0;
}

// The card's MAC address (from the kernel: /sys shows the namespace it
// was mounted in, not this one).
bool card_mac(const char *card, uint8_t mac[6])
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq req;
    memset(&req, 0, sizeof req);
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", card);
    bool good = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &req) == 0;
    if (fd >= 0)
        close(fd);
    memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return good;
}

// Writes the UDP datagram from source:25833 to dest:25832 as frames on
// card `out`, whose veth peer `in` receives them: one frame, or (pieces 2)
// two IP fragments, which no ring takes and the host joins for the socket.
// The frame of the UDP datagram from source:25833 to dest:25832, from
// card `out` to its veth peer `in`; empty when a card is missing.
Bytes frame_on(const char *out, const char *in, const Bytes &datagram,
               const char *source, const char *dest)
{
    qd_setup_frame f;
    memset(&f, 0, sizeof f);
    if (!card_mac(in, f.dst_mac) || !card_mac(out, f.src_mac))
        return Bytes();
    inet_pton(AF_INET, source, &f.src);
    inet_pton(AF_INET, dest, &f.dst);
    f.src_port = QD_SETUP_DEVICE_PORT;
    f.dst_port = QD_SETUP_CLIENT_PORT;
    f.payload = datagram.data();
    f.length = datagram.size();
    Bytes frame(2048);
    frame.resize(qd_setup_proto_frame_build(frame.data(), frame.size(), &f));
    return frame;
}

void send_on(const char *out, const char *in, const Bytes &datagram,
             const char *source, const char *dest, int pieces, int vlan = -1)
{
    Bytes frame = frame_on(out, in, datagram, source, dest);
    ASSERT_GT(frame.size(), 14u + 20 + 16);
    std::vector<Bytes> frames;
    if (vlan >= 0) {
        // an 802.1Q tag after the two MAC addresses
        const uint8_t tag[4] = {0x81, 0x00, uint8_t(vlan >> 8), uint8_t(vlan)};
        frame.insert(frame.begin() + 12, tag, tag + 4);
    }
    if (pieces == 1) {
        frames.push_back(frame);
    } else {
        // The IP payload split after 16 bytes (UDP header and 8 more).
        const size_t head = 14 + 20, cut = 16;
        for (int part = 0; part < 2; part++) {
            Bytes piece(frame.begin(), frame.begin() + long(head));
            size_t from = head + (part ? cut : 0);
            size_t to = part ? frame.size() : head + cut;
            piece.insert(piece.end(), frame.begin() + long(from), frame.begin() + long(to));
            size_t total = 20 + (to - from);
            piece[14 + 2] = uint8_t(total >> 8);
            piece[14 + 3] = uint8_t(total);
            uint16_t flags = part ? uint16_t(cut / 8) : 0x2000;   // offset, MF
            piece[14 + 6] = uint8_t(flags >> 8);
            piece[14 + 7] = uint8_t(flags);
            piece[14 + 10] = piece[14 + 11] = 0;
            uint32_t sum = 0;
            for (size_t i = 0; i < 20; i += 2)
                sum += uint32_t(piece[14 + i]) << 8 | piece[14 + i + 1];
            while (sum >> 16)
                sum = (sum & 0xffff) + (sum >> 16);
            piece[14 + 10] = uint8_t(~sum >> 8);
            piece[14 + 11] = uint8_t(~sum);
            frames.push_back(piece);
        }
    }
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(fd, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex(out));
    to.sll_halen = 6;
    for (const Bytes &b : frames)
        ASSERT_EQ(sendto(fd, b.data(), b.size(), 0,
                         reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(b.size()));
    close(fd);
}

// A host with two cards, qa (10.77.1.1) and qb (10.77.2.1), each a veth
// pair whose other end (pa, pb) the test writes frames onto, and
// rp_filter 1.
class WireTwoCardsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!shell("ip link add qa type veth peer name pa && "
                   "ip link add qb type veth peer name pb && "
                   "ip addr add 10.77.1.1/24 dev qa && ip addr add 10.77.2.1/24 dev qb && "
                   "sysctl -qw net.ipv4.conf.all.rp_filter=1 && "
                   "sysctl -qw net.ipv4.conf.qa.rp_filter=1 && "
                   "sysctl -qw net.ipv4.conf.qb.rp_filter=1 && "
                   "for c in qa pa qb pb; do ip link set $c up; done"))
            GTEST_SKIP() << "cannot make veth pairs here";
        qd_log_set_all_levels(0);
        ASSERT_EQ(qd_setup_proto_init(), 0);
        if (qd_setup_proto_wire_cards() == 0)
            GTEST_SKIP() << "no CAP_NET_RAW: the ordinary path only";
        started = true;
    }
    void TearDown() override
    {
        if (started)
            qd_setup_proto_cleanup();
    }

    // The cards the answers with seq came in on, until 500 ms pass without one.
    std::vector<std::string> cards_heard(uint32_t seq)
    {
        std::vector<std::string> cards;
        qd_setup_arrival from;
        SetupMessage *rsp;
        while ((rsp = qd_setup_proto_rsp_recv_until_from(
                    qd_setup_proto_deadline(500000), nullptr, &from))) {
            char name[IF_NAMESIZE] = "?";
            if (rsp->seq == seq)
                cards.push_back(if_indextoname(from.ifindex, name) ? name : "?");
            qd_setup_proto_rsp_free(rsp);
        }
        std::sort(cards.begin(), cards.end());
        return cards;
    }

    bool started = false;
};

// The device behind qa answers from an address of qb's network: the host
// drops it (rp_filter) and only qa's ring hears it.  A neighbour behind qb
// sends the same bytes from the same address, as two fragments (the
// socket alone hears them, on qb) or as one frame (qb's ring and the
// socket).  The same bytes on two cards are two claims, never one answer
// and its copy, in either order.
TEST_F(WireTwoCardsTest, SameBytesOnAnotherCardAreAnotherArrival)
{
    struct {
        const char *what;
        int pieces;
        bool neighbour_first;
    } cases[] = {
        {"fragments, device first", 2, false},
        {"fragments, neighbour first", 2, true},
        {"one frame, device first", 1, false},
        {"one frame, neighbour first", 1, true},
    };
    uint32_t seq = 500;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_exchange(++seq);
        Bytes same = answer(1, seq);
        for (int turn = 0; turn < 2; turn++) {
            if ((turn == 0) == c.neighbour_first)
                send_on("pb", "qb", same, "10.77.2.50", "10.77.2.1", c.pieces);
            else
                send_on("pa", "qa", same, "10.77.2.50", "10.77.1.1", 1);
            usleep(20000);
        }
        EXPECT_EQ(cards_heard(seq), (std::vector<std::string>{"qa", "qb"}));
    }
    // The device's answer alone is heard once, on its card.
    start_exchange(++seq);
    send_on("pa", "qa", answer(1, seq), "10.77.2.50", "10.77.1.1", 1);
    EXPECT_EQ(cards_heard(seq), (std::vector<std::string>{"qa"}));
}

// The ring takes what the host's routing code would take, and nothing it
// would refuse: answers to this host's addresses (on either card), the
// limited broadcast and the card's own subnet broadcast; from any
// address but 127.0.0.0/8 and the host's own, 0.0.0.0 included (a device
// without an address).  All of these come in on qa and are dropped by
// the host before the socket (martian or rp_filter), so what is heard is
// what the ring took.
TEST_F(WireTwoCardsTest, RingTakesOnlyWhatTheHostWouldTake)
{
    struct {
        const char *source;
        const char *dest;
        bool taken;
    } cases[] = {
        {"0.0.0.0", "10.77.1.1", true},
        {"10.77.2.50", "10.77.1.1", true},
        {"0.0.0.0", "255.255.255.255", true},
        {"0.0.0.0", "10.77.1.255", true},
        {"0.0.0.0", "10.77.2.1", true},         // the host's, on qb
        {"0.0.0.0", "10.77.1.9", false},        // another host
        {"0.0.0.0", "10.77.2.255", false},      // qb's subnet, not qa's
        {"0.0.0.0", "10.99.0.255", false},      // another subnet's
        {"0.0.0.0", "127.0.0.1", false},
        {"0.0.0.0", "0.0.0.0", true},           // taken as a broadcast
        {"10.77.2.50", "0.0.0.0", false},
        {"127.0.0.1", "10.77.1.1", false},
        {"127.9.9.9", "10.77.1.1", false},
        {"10.77.1.1", "10.77.1.1", false},      // the host itself
        {"10.77.2.1", "10.77.1.1", false},      // the host, on qb
        {"224.0.0.1", "10.77.1.1", false},
    };
    start_exchange(900);
    std::vector<uint32_t> wanted;
    uint32_t seq = 900;
    for (const auto &c : cases) {
        seq++;
        send_on("pa", "qa", answer(1, seq), c.source, c.dest, 1);
        if (c.taken)
            wanted.push_back(seq);
    }
    std::vector<uint32_t> heard = collect();
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, wanted);
}

// A frame of a VLAN on the card belongs to that VLAN's card, not to this
// one: not taken (the kernel hands it to the ring as another host's).  A
// priority tag alone (VLAN 0) is the card's own, as the host takes it.
TEST_F(WireTwoCardsTest, TaggedFramesOnlyOfVlanZero)
{
    start_exchange(950);
    send_on("pa", "qa", answer(1, 951), "0.0.0.0", "10.77.1.1", 1, 5);
    send_on("pa", "qa", answer(1, 952), "0.0.0.0", "10.77.1.1", 1, 0);
    EXPECT_EQ(collect(), (std::vector<uint32_t>{952}));
}

// The packet sockets outlive the capability: whoever gets hold of one
// must not widen what it reads (the filter is locked), and the kernel
// leaves the host's own frames out of it.
// The packet sockets of this process, each checked for its filter.
int locked_packet_sockets()
{
    int found = 0;
    for (int fd = 0; fd < 1024; fd++) {
        int domain = 0;
        socklen_t size = sizeof domain;
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 ||
            domain != AF_PACKET)
            continue;
        found++;
        int any = 0;
        EXPECT_NE(setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &any, sizeof any), 0);
        EXPECT_EQ(errno, EPERM);
        sock_filter accept_all = BPF_STMT(BPF_RET | BPF_K, 0xffff);
        sock_fprog program = {1, &accept_all};
        EXPECT_NE(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);
        int ignore = 0;
        size = sizeof ignore;
        EXPECT_EQ(getsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore, &size), 0);
        EXPECT_EQ(ignore, 1);
    }
    return found;
}

TEST_F(WireTest, PacketSocketsKeepTheirFilter)
{
    start_exchange(100);
    EXPECT_EQ(locked_packet_sockets(), 1);    // loopback's
}

// A password waits on where its device is: while the library listens,
// the device is known by the time its answer is read, not when the ring
// hands its block over (up to 64 ms later); the socket that tells it is
// locked like the rings.  Listening off, it reads nothing.
TEST_F(WireTwoCardsTest, ListeningKnowsTheDeviceWithItsAnswer)
{
    uint8_t pa_mac[6];
    ASSERT_TRUE(card_mac("pa", pa_mac));
    // A device of its own each time: one heard before stays known.
    for (uint8_t n = 1; n <= 5; n++) {
        const uint8_t device[6] = {0x02, 0, 0, 0x42, 0, n};
        const uint32_t seq = 500u + n;
        start_exchange(seq, device);
        qd_setup_proto_listen_heard(1);
        send_on("pa", "qa", answer(n, seq), "10.77.1.2", "10.77.1.1", 1);
        // The ring's copy of the answer before may still come first.
        const int64_t deadline = qd_setup_proto_deadline(2000000);
        SetupMessage *rsp;
        qd_setup_arrival from;
        while ((rsp = qd_setup_proto_rsp_recv_until_from(deadline, nullptr, &from)) &&
               rsp->seq != seq)
            qd_setup_proto_rsp_free(rsp);
        ASSERT_NE(rsp, nullptr);
        qd_setup_proto_rsp_free(rsp);
        // The answer itself tells its frame's source, though its socket
        // copy came long before the ring's.
        EXPECT_EQ(from.on_wire, 1) << int(n);
        EXPECT_EQ(memcmp(from.eth, pa_mac, 6), 0) << int(n);
        qd_setup_source heard[QD_SETUP_SOURCES_KEPT] = {};
        int full = -1;
        EXPECT_EQ(qd_setup_proto_heard(device, heard, QD_SETUP_SOURCES_KEPT, &full), 1)
            << int(n);
        EXPECT_EQ(full, 0);
        EXPECT_EQ(memcmp(heard[0].eth, pa_mac, 6), 0);
        EXPECT_EQ(heard[0].ifindex, if_nametoindex("qa"));
        qd_setup_proto_listen_heard(0);
    }
    EXPECT_EQ(locked_packet_sockets(), qd_setup_proto_wire_cards() + 1);
}

// Whether this process has a packet socket's ring mapped: the kernel
// names such a mapping after its socket.
bool ring_mapped()
{
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps)
        return false;
    char line[512];
    bool found = false;
    while (fgets(line, sizeof line, maps))
        found = found || strstr(line, "socket:[") != nullptr;
    fclose(maps);
    return found;
}

// What a run says it needs decides what is opened: for scans a ring per
// card (mapped with the first exchange) and the listening socket; for one
// device a packet socket per card without a ring and no listening socket,
// which still hears an answer the host drops (rp_filter: from qb's
// network on qa), as it comes, with its frame's source, listening or not.
TEST_F(WireTwoCardsTest, WhatIsOpenedIsWhatTheRunNeeds)
{
    uint8_t pa_mac[6];
    ASSERT_TRUE(card_mac("pa", pa_mac));
    const struct {
        const char *what;
        int need;
        int extra_sockets;      // beside one per card
        bool mapped;
    } cases[] = {
        {"scans", QD_SETUP_NEED_SCANS, 1, true},
        {"one device", QD_SETUP_NEED_ONE_DEVICE, 0, false},
    };
    uint8_t n = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qd_setup_proto_cleanup();
        qd_setup_proto_need(c.need);
        ASSERT_EQ(qd_setup_proto_init(), 0);
        const int cards = qd_setup_proto_wire_cards();
        EXPECT_GE(cards, 3);    // lo, qa, qb (and the pairs' other ends)
        EXPECT_EQ(locked_packet_sockets(), cards + c.extra_sockets);
        for (int turn = 0; turn < 2; turn++) {
            const uint8_t device[6] = {0x02, 0, 0, 0x42, 0, ++n};
            const uint32_t seq = 700u + n;
            start_exchange(seq, device);
            EXPECT_EQ(ring_mapped(), c.mapped);
            send_on("pa", "qa", answer(n, seq), "10.77.2.9", "10.77.1.1", 1);
            SetupMessage *rsp = nullptr;
            qd_setup_arrival from;
            const int64_t deadline = qd_setup_proto_deadline(2000000);
            while ((rsp = qd_setup_proto_rsp_recv_until_from(deadline, nullptr, &from)) &&
                   rsp->seq != seq)
                qd_setup_proto_rsp_free(rsp);
            ASSERT_NE(rsp, nullptr) << turn;
            qd_setup_proto_rsp_free(rsp);
            EXPECT_EQ(from.on_wire, 1);
            EXPECT_EQ(from.ifindex, if_nametoindex("qa"));
            EXPECT_EQ(memcmp(from.eth, pa_mac, 6), 0);
            qd_setup_source heard[QD_SETUP_SOURCES_KEPT] = {};
            EXPECT_EQ(qd_setup_proto_heard(device, heard, QD_SETUP_SOURCES_KEPT, nullptr), 1);
            EXPECT_EQ(heard[0].ifindex, if_nametoindex("qa"));
            EXPECT_EQ(qd_setup_proto_frame_card(if_nametoindex("qa")), 1);
        }
    }
    // What the next test's init opens is the default again.
    qd_setup_proto_need(QD_SETUP_NEED_SCANS);
}

// Two stations answering in one MAC's name are two sources, each noted
// once however often it answers; a frame asked for goes to one Ethernet
// address alone and says so, and one that cannot leave (a card without
// its packet socket) is not broadcast instead.
TEST_F(WireTwoCardsTest, SourcesAreNotedAsTheyAreAndFramesGoWhereAsked)
{
    const uint8_t device[6] = {0x02, 0, 0, 0x42, 0, 0x31};
    start_exchange(800, device);
    qd_setup_proto_listen_heard(1);
    for (int i = 0; i < 3; i++)
        send_on("pa", "qa", answer(0x31, 800), "10.77.1.2", "10.77.1.1", 1);
    send_on("pb", "qb", answer(0x31, 800), "10.77.2.2", "10.77.2.1", 1);
    // Every answer read while listening tells its frame's Ethernet
    // source, whichever copy (ring or socket) came first.
    uint8_t pa_mac[6], pb_mac[6];
    ASSERT_TRUE(card_mac("pa", pa_mac));
    ASSERT_TRUE(card_mac("pb", pb_mac));
    const int64_t deadline = qd_setup_proto_deadline(500000);
    SetupMessage *rsp;
    qd_setup_arrival from;
    int read = 0;
    while ((rsp = qd_setup_proto_rsp_recv_until_from(deadline, nullptr, &from))) {
        qd_setup_proto_rsp_free(rsp);
        read++;
        EXPECT_EQ(from.on_wire, 1) << read;
        const uint8_t *expected = from.ifindex == if_nametoindex("qa") ? pa_mac : pb_mac;
        EXPECT_EQ(memcmp(from.eth, expected, 6), 0) << read;
    }
    EXPECT_EQ(read, 4);
    qd_setup_source heard[QD_SETUP_SOURCES_KEPT] = {};
    ASSERT_EQ(qd_setup_proto_heard(device, heard, QD_SETUP_SOURCES_KEPT, nullptr), 2);
    std::vector<unsigned> cards = {heard[0].ifindex, heard[1].ifindex};
    std::sort(cards.begin(), cards.end());
    std::vector<unsigned> expected = {if_nametoindex("qa"), if_nametoindex("qb")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cards, expected);
    qd_setup_proto_listen_heard(0);

    SetupMessage *req = qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0);
    memcpy(req->mac, device, 6);
    req->code = QD_SETUP_REQ_QUERY;
    req->seq = 801;
    qd_setup_proto_req_set(req, "supw", "secret");
    qd_setup_outgoing out[2] = {
        {req, heard[0].ifindex, -1, heard[0].eth, QD_SETUP_SENT_NOTHING},
        {req, 999999, -1, heard[0].eth, QD_SETUP_SENT_BROADCAST},
    };
    EXPECT_EQ(qd_setup_proto_req_send_many(out, 2), 1);
    EXPECT_EQ(out[0].sent, 0);
    EXPECT_EQ(out[0].left_as, QD_SETUP_SENT_UNICAST);
    EXPECT_EQ(out[1].sent, -1);
    EXPECT_EQ(out[1].left_as, QD_SETUP_SENT_NOTHING);
    qd_setup_proto_req_free(req);
}

// A flood of answers in made-up MACs fills what the wire notes of who
// answers: a device that answers after that is not noted, and the notes
// say they are full, so that the application can refuse rather than
// take "not heard" for the whole truth.
TEST_F(WireTwoCardsTest, NotesFullPastAFloodSayIt)
{
    const uint8_t device[6] = {0x02, 0, 0, 0x42, 0, 1};
    start_exchange(700, device);
    qd_setup_proto_listen_heard(1);
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(fd, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("pa"));
    to.sll_halen = 6;
    Bytes frame = frame_on("pa", "qa", answer(1, 700), "10.77.1.2", "10.77.1.1");
    ASSERT_FALSE(frame.empty());
    const size_t mac_at = 14 + 20 + 8 + 5;
    // More made-up MACs than a scan of a /16 and some more; the library
    // listens on, and notes them as it reads, a few hundred at a time.
    const uint8_t none[6] = {0x02, 0xff, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 2 * 65536 + 8192; i++) {
        frame[mac_at + 2] = uint8_t(i >> 16);
        frame[mac_at + 3] = uint8_t(i >> 8);
        frame[mac_at + 4] = uint8_t(i);
        frame[mac_at + 0] = 0x06;   // locally administered, none is device
        // The UDP checksum covers the MAC: none, which is allowed.
        frame[14 + 20 + 6] = frame[14 + 20 + 7] = 0;
        ASSERT_EQ(sendto(fd, frame.data(), frame.size(), 0,
                         reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(frame.size()));
        if (i % 128 == 127)
            qd_setup_proto_heard(none, nullptr, 0, nullptr);
    }
    close(fd);
    for (int i = 0; i < 64; i++)
        qd_setup_proto_heard(none, nullptr, 0, nullptr);
    send_on("pa", "qa", answer(1, 700), "10.77.1.2", "10.77.1.1", 1);
    for (int i = 0; i < 64; i++)
        qd_setup_proto_heard(none, nullptr, 0, nullptr);
    qd_setup_proto_listen_heard(0);

    int full = 0;
    EXPECT_EQ(qd_setup_proto_heard(device, nullptr, 0, &full), 0);
    EXPECT_EQ(full, 1);
    // A MAC noted before the flood stays noted, and is not "full".
    const uint8_t first[6] = {0x06, 0, 0, 0, 0, 1};
    EXPECT_EQ(qd_setup_proto_heard(first, nullptr, 0, &full), 1);
    EXPECT_EQ(full, 0);
}

// Without CAP_NET_RAW nothing of the wire path opens, and answers arrive
// as before.  In a child, so the test process keeps its capabilities.
TEST(WireWithoutPrivilegeTest, OrdinaryPathOnly)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
        syscall(SYS_capget, &header, data);
        data[0].effective &= ~(1u << CAP_NET_RAW);
        data[0].permitted &= ~(1u << CAP_NET_RAW);
        if (syscall(SYS_capset, &header, data) != 0)
            _exit(10);
        qd_log_set_all_levels(0);
        if (qd_setup_proto_init() != 0)
            _exit(11);
        if (qd_setup_proto_wire_cards() != 0)
            _exit(12);
        send_udp(answer(1, 5));
        SetupMessage *rsp = qd_setup_proto_rsp_recv_until(
            qd_setup_proto_deadline(2000000), nullptr);
        bool good = rsp && rsp->seq == 5;
        qd_setup_proto_rsp_free(rsp);
        qd_setup_rx_counts counts;
        qd_setup_proto_rx_counts(&counts);
        qd_setup_proto_cleanup();
        _exit(good && counts.wire_answers == 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
