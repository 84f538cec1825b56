// UDP transport, library set-up, error numbers and the module entry.
// Every case runs in a private network namespace (NETNS): the real ports
// 25832 and 25833 are free there and broadcasts stay on loopback.  The
// device side is a plain socket written here.

#include "qd_setup_proto.h"
#include "support/alloc_fault.h"
#include "sys_fault.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> g_lines;

void capture(int, const char *line) { g_lines.push_back(line); }

struct MessageDeleter {
    void operator()(SetupMessage *m) const { qd_setup_proto_rsp_free(m); }
};
using Msg = std::unique_ptr<SetupMessage, MessageDeleter>;

sockaddr_in address(const char *ip, uint16_t port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A UDP socket bound to ip:port, or -1.
int bound_socket(const char *ip, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a = address(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Received {
    Bytes bytes;
    sockaddr_in from;
    in_addr to;
};

// One datagram within timeout_ms, with its sender and destination.
bool receive(int fd, int timeout_ms, Received *out)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return false;
    uint8_t data[4096];
    char control[256];
    iovec io = {data, sizeof data};
    msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = &out->from;
    m.msg_namelen = sizeof out->from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &m, 0);
    if (n < 0)
        return false;
    out->bytes.assign(data, data + n);
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            out->to = reinterpret_cast<in_pktinfo *>(CMSG_DATA(c))->ipi_addr;
    return true;
}

// Sends bytes to the tool's port from a socket bound to from_ip.
void send_to_tool(const Bytes &bytes, const char *from_ip = "127.0.0.1")
{
    int fd = bound_socket(from_ip, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    sockaddr_in to = address("127.0.0.1", QD_SETUP_CLIENT_PORT);
    ASSERT_EQ(ssize_t(bytes.size()),
              sendto(fd, bytes.data(), bytes.size(), 0,
                     reinterpret_cast<sockaddr *>(&to), sizeof to));
    close(fd);
}

Bytes datagram(uint32_t seq, const std::string &text, uint8_t code = 0,
               const char *magic = "QUMO", uint8_t version = 1)
{
    Bytes b(magic, magic + 4);
    b.push_back(version);
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x42, 0x00, 0x01};
    b.insert(b.end(), mac, mac + 6);
    b.push_back(code);
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(uint8_t(seq >> shift));
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// The descriptors this process holds.
size_t fd_count()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The library's socket: the one bound to port 25832.
int tool_socket()
{
    for (int fd = 0; fd < 1024; fd++) {
        sockaddr_in a;
        socklen_t length = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == QD_SETUP_CLIENT_PORT)
            return fd;
    }
    return -1;
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("QD_IN_NETNS"))
            GTEST_SKIP() << "sends broadcasts: run through scripts/netns-run";
        g_lines.clear();
        qd_log_set_output(capture);
        qd_log_set_options(QD_LOG_OPT_MODULE | QD_LOG_OPT_FILELINE |
                               QD_LOG_OPT_FUNCTION | QD_LOG_OPT_NOCOLOR,
                           QD_LOG_OPT_TIME | QD_LOG_OPT_PID);
    }
    void TearDown() override
    {
        fault_socket(0);
        fault_setsockopt(0, 0, 0);
        qd_setup_proto_cleanup();
        for (int fd : peers_)
            close(fd);
        qd_log_clear_output();
    }
    int peer(const char *ip, uint16_t port)
    {
        int fd = bound_socket(ip, port);
        if (fd >= 0)
            peers_.push_back(fd);
        return fd;
    }
    std::vector<int> peers_;
};

bool has_line(const char *needle)
{
    for (const std::string &l : g_lines)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

TEST_F(ClientTest, InitOpensOneSocketUntilCleanup)
{
    size_t before = fd_count();
    ASSERT_EQ(0, qd_setup_proto_init());
    // One UDP socket, the netlink socket that hears of changed cards, and
    // with CAP_NET_RAW a packet socket per card.
    size_t opened = 2 + size_t(qd_setup_proto_wire_cards());
    EXPECT_EQ(before + opened, fd_count());
    EXPECT_GE(tool_socket(), 0);
    EXPECT_GT(qd_setup_proto_errno_base, 0);

    // A second init keeps the sockets it has.
    EXPECT_EQ(0, qd_setup_proto_init());
    EXPECT_EQ(before + opened, fd_count());

    qd_setup_proto_cleanup();
    EXPECT_EQ(before, fd_count());
    EXPECT_EQ(-1, tool_socket());
    EXPECT_EQ(0, qd_setup_proto_errno_base);
    qd_setup_proto_cleanup();   // nothing left to do
    EXPECT_EQ(before, fd_count());

    // After cleanup, init opens and binds a fresh socket.
    ASSERT_EQ(0, qd_setup_proto_init());
    EXPECT_GE(tool_socket(), 0);
    EXPECT_EQ(-1, bound_socket("0.0.0.0", QD_SETUP_CLIENT_PORT));
    EXPECT_TRUE(g_lines.empty());
}

// Every device answers a scan at once: the receive queue must hold
// thousands of answers, not the kernel's default few hundred.  Root gets
// 4 MiB whatever net.core.rmem_max says; without that right the request
// falls back to as much as rmem_max allows, and init still succeeds.
TEST_F(ClientTest, ReceiveQueueHoldsABurstOfAnswers)
{
    long rmem_max = 0;
    if (FILE *f = fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (fscanf(f, "%ld", &rmem_max) != 1)
            rmem_max = 0;
        fclose(f);
    }
    ASSERT_GT(rmem_max, 0);
    const long wanted = 4 << 20;
    struct Case {
        int refuse_force;        // errno for SO_RCVBUFFORCE, 0: allowed
        long granted;            // what the kernel should have granted
    } cases[] = {
        {0, wanted},
        {EPERM, std::min(wanted, rmem_max)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refuse_force);
        if (!c.refuse_force && geteuid() != 0)
            continue;
        fault_setsockopt(SOL_SOCKET, SO_RCVBUFFORCE, c.refuse_force);
        ASSERT_EQ(0, qd_setup_proto_init());
        int bytes = 0;
        socklen_t length = sizeof bytes;
        ASSERT_EQ(0, getsockopt(tool_socket(), SOL_SOCKET, SO_RCVBUF, &bytes,
                                &length));
        EXPECT_EQ(2 * c.granted, bytes) << "the kernel doubles what it grants";
        qd_setup_proto_cleanup();
        fault_setsockopt(0, 0, 0);
    }
}

TEST_F(ClientTest, InitFailsWhenThePortIsTaken)
{
    int blocker = bound_socket("0.0.0.0", QD_SETUP_CLIENT_PORT);
    ASSERT_GE(blocker, 0);
    size_t before = fd_count();
    EXPECT_EQ(-1, qd_setup_proto_init());
    ASSERT_EQ(1u, g_lines.size());
    const std::string &line = g_lines[0];
    EXPECT_NE(std::string::npos, line.find("[ERR]:")) << line;
    EXPECT_NE(std::string::npos, line.find("libqd_setup_proto")) << line;
    EXPECT_NE(std::string::npos, line.find("client.cpp")) << line;
    EXPECT_NE(std::string::npos, line.find("qd_setup_proto_init")) << line;
    EXPECT_NE(std::string::npos,
              line.find(std::string("bind() failed: ") + strerror(EADDRINUSE)))
        << line;
    // The socket stays recorded until cleanup.
    EXPECT_EQ(before + 1, fd_count());
    // A retry neither succeeds nor piles up descriptors.
    EXPECT_EQ(-1, qd_setup_proto_init());
    EXPECT_EQ(before + 1, fd_count());
    qd_setup_proto_cleanup();
    EXPECT_EQ(before, fd_count());

    close(blocker);
    EXPECT_EQ(0, qd_setup_proto_init());
}

TEST_F(ClientTest, InitFailsWhenNoSocketCanBeOpened)
{
    fault_socket(EMFILE);
    EXPECT_EQ(-1, qd_setup_proto_init());
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos,
              g_lines[0].find(std::string("socket(PF_INET) failed: ") + strerror(EMFILE)))
        << g_lines[0];
    EXPECT_NE(std::string::npos, g_lines[0].find("qd_setup_proto_init"));
    // Not marked initialised: the next init tries again.
    fault_socket(0);
    EXPECT_EQ(0, qd_setup_proto_init());
    EXPECT_GE(tool_socket(), 0);
}

TEST_F(ClientTest, InitFailsWhenBroadcastIsRefused)
{
    size_t before = fd_count();
    fault_setsockopt(SOL_SOCKET, SO_BROADCAST, EACCES);
    EXPECT_EQ(-1, qd_setup_proto_init());
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos,
              g_lines[0].find(std::string("setsockopt(SO_BROADCAST) failed: ") +
                              strerror(EACCES)))
        << g_lines[0];
    // Never bound, but open and recorded until cleanup.
    EXPECT_EQ(-1, tool_socket());
    EXPECT_EQ(before + 1, fd_count());
    qd_setup_proto_cleanup();
    EXPECT_EQ(before, fd_count());
}

TEST_F(ClientTest, ReceiveGoesOnWhenTheTimeoutCannotBeSet)
{
    ASSERT_EQ(0, qd_setup_proto_init());
    send_to_tool(datagram(31, std::string("a=1\n\0", 5)));
    fault_setsockopt(SOL_SOCKET, SO_RCVTIMEO, ENOMEM);
    int timed_out = -1;
    Msg rsp(qd_setup_proto_rsp_recv(1000000, &timed_out));
    ASSERT_TRUE(rsp);
    EXPECT_EQ(31u, rsp->seq);
    EXPECT_EQ(0, timed_out);
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[0].find("setsockopt(SO_RCVTIMEO) failed"))
        << g_lines[0];
    EXPECT_NE(std::string::npos, g_lines[0].find("qd_setup_proto_rsp_recv"));
}

TEST_F(ClientTest, BufferAllocationFailureIsQuiet)
{
    int device = peer("0.0.0.0", QD_SETUP_DEVICE_PORT);
    ASSERT_GE(device, 0);
    ASSERT_EQ(0, qd_setup_proto_init());
    Msg req(qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0));
    ASSERT_TRUE(req);
    send_to_tool(datagram(12, std::string(1, '\0')));

    QD_SKIP_WITHOUT_ALLOC_FAULT();
    int timed_out = -1;
    {
        // Every datagram buffer: a send has its own, set up once, and
        // still goes out; a receive fails without a word.
        AllocFaultPlan every_buffer;
        every_buffer.size = QD_SETUP_DATAGRAM_MAX;
        every_buffer.repeat = true;
        AllocFault fault(every_buffer);
        EXPECT_EQ(0, qd_setup_proto_req_send(req.get()));
        EXPECT_EQ(nullptr, qd_setup_proto_rsp_recv(1000000, &timed_out));
        EXPECT_EQ(0, timed_out);
    }
    EXPECT_TRUE(g_lines.empty());

    // The request left, and the waiting answer was not consumed.
    Received got;
    EXPECT_TRUE(receive(device, 200, &got));
    Msg rsp(qd_setup_proto_rsp_recv(1000000, &timed_out));
    ASSERT_TRUE(rsp);
    EXPECT_EQ(12u, rsp->seq);
}

TEST_F(ClientTest, SendBroadcastsTheEncodedRequest)
{
    int device = peer("0.0.0.0", QD_SETUP_DEVICE_PORT);
    ASSERT_GE(device, 0);
    ASSERT_EQ(0, qd_setup_proto_init());

    Msg req(qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0));
    ASSERT_TRUE(req);
    const uint8_t mac[6] = {0xfe, 0x00, 0x00, 0x42, 0x01, 0x02};
    memcpy(req->mac, mac, 6);
    req->seq = 0x01020304;
    ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), "su", "super"));
    ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), "supw", "secret"));
    uint8_t expected[QD_SETUP_DATAGRAM_MAX];
    int length = qd_setup_proto_encode(req.get(), expected);
    ASSERT_GT(length, 16);

    ASSERT_EQ(0, qd_setup_proto_req_send(req.get()));
    Received got;
    ASSERT_TRUE(receive(device, 2000, &got));
    EXPECT_EQ(Bytes(expected, expected + length), got.bytes);
    EXPECT_EQ(QD_SETUP_CLIENT_PORT, ntohs(got.from.sin_port));
    EXPECT_EQ(htonl(INADDR_BROADCAST), got.to.s_addr);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(ClientTest, SendRefusesOversizedRequestWithoutSending)
{
    int device = peer("0.0.0.0", QD_SETUP_DEVICE_PORT);
    ASSERT_GE(device, 0);
    ASSERT_EQ(0, qd_setup_proto_init());
    Msg req(qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0));
    ASSERT_TRUE(req);
    ASSERT_EQ(0, qd_setup_proto_req_set(req.get(), "k", std::string(1413, 'v').c_str()));
    EXPECT_EQ(-1, qd_setup_proto_req_send(req.get()));
    Received got;
    EXPECT_FALSE(receive(device, 300, &got));
    EXPECT_FALSE(has_line("sendto() failed"));
    EXPECT_EQ(-1, qd_setup_proto_req_send(nullptr));
}

TEST_F(ClientTest, SendAndReceiveBeforeInitFailAtTheSystemCall)
{
    Msg req(qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0));
    ASSERT_TRUE(req);
    EXPECT_EQ(-1, qd_setup_proto_req_send(req.get()));
    EXPECT_TRUE(has_line(
        (std::string("sendto() failed: ") + strerror(EBADF)).c_str()));
    EXPECT_TRUE(has_line("qd_setup_proto_req_send"));

    g_lines.clear();
    int timed_out = -1;
    EXPECT_EQ(nullptr, qd_setup_proto_rsp_recv(100000, &timed_out));
    EXPECT_EQ(0, timed_out);
    EXPECT_TRUE(has_line("setsockopt(SO_RCVTIMEO) failed"));
    EXPECT_TRUE(has_line("recvfrom() failed"));
    EXPECT_TRUE(has_line("qd_setup_proto_rsp_recv"));
}

TEST_F(ClientTest, ReceiveAcceptsAnswersFromAnySender)
{
    // An address outside loopback's subnet, as a device with a wrong
    // configuration would have.
    ASSERT_EQ(0, system("ip addr add 192.0.2.7/32 dev lo"));
    ASSERT_EQ(0, qd_setup_proto_init());
    for (const char *sender : {"127.0.0.1", "127.3.4.5", "192.0.2.7"}) {
        SCOPED_TRACE(sender);
        send_to_tool(datagram(77, std::string("ip=10.0.0.1\nbn=Kestrel\n\0", 24), 3),
                     sender);
        int timed_out = -1;
        Msg rsp(qd_setup_proto_rsp_recv(2000000, &timed_out));
        ASSERT_TRUE(rsp);
        EXPECT_EQ(0, timed_out);
        EXPECT_EQ(77u, rsp->seq);
        EXPECT_EQ(3, rsp->code);
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x42, 0x00, 0x01};
        EXPECT_EQ(0, memcmp(mac, rsp->mac, 6));
        EXPECT_STREQ("10.0.0.1", qd_setup_proto_rsp_get(rsp.get(), "ip"));
        EXPECT_STREQ("Kestrel", qd_setup_proto_rsp_get(rsp.get(), "bn"));
    }
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(ClientTest, ReceiveTimesOut)
{
    ASSERT_EQ(0, qd_setup_proto_init());
    // With a flag: the flag says so, and nothing is logged.
    int timed_out = -1;
    EXPECT_EQ(nullptr, qd_setup_proto_rsp_recv(200000, &timed_out));
    EXPECT_EQ(1, timed_out);
    EXPECT_TRUE(g_lines.empty());

    // Without one, the timeout is an ordinary receive failure.
    EXPECT_EQ(nullptr, qd_setup_proto_rsp_recv(200000, nullptr));
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos,
              g_lines[0].find(std::string("recvfrom() failed: ") + strerror(EAGAIN)))
        << g_lines[0];

    // A timeout of 0 keeps the earlier one rather than waiting forever.
    g_lines.clear();
    EXPECT_EQ(nullptr, qd_setup_proto_rsp_recv(0, &timed_out));
    EXPECT_EQ(1, timed_out);
}

TEST_F(ClientTest, ReceiveTimeoutIsSplitIntoSecondsAndMicroseconds)
{
    ASSERT_EQ(0, qd_setup_proto_init());
    int fd = tool_socket();
    ASSERT_GE(fd, 0);
    struct Case {
        int32_t timeout_us;
        long sec, usec;
    } cases[] = {{1500000, 1, 500000}, {0, 1, 500000}, {-5, 1, 500000},
                 {20000000, 20, 0}, {-1, 20, 0}, {3000000, 3, 0}};
    uint32_t seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeout_us);
        // Something is waiting, so no call sits out its timeout.
        send_to_tool(datagram(++seq, std::string(1, '\0')));
        Msg rsp(qd_setup_proto_rsp_recv(c.timeout_us, nullptr));
        ASSERT_TRUE(rsp);
        EXPECT_EQ(seq, rsp->seq);
        timeval tv;
        socklen_t length = sizeof tv;
        ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &length));
        EXPECT_EQ(c.sec, tv.tv_sec);
        EXPECT_EQ(c.usec, tv.tv_usec);
    }
}

TEST_F(ClientTest, MalformedDatagramEndsTheWaitQuietly)
{
    ASSERT_EQ(0, qd_setup_proto_init());
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"magic QUMX", datagram(1, std::string("a=1\n\0", 5), 0, "QUMX")},
        {"version 2", datagram(1, std::string("a=1\n\0", 5), 0, "QUMO", 2)},
        {"12 bytes", Bytes(12, 'Q')},
        {"empty datagram", Bytes()},
        {"unparsable text", datagram(1, std::string("=a\n\0", 4))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        send_to_tool(c.bytes);
        // Queued behind it: the next call gets this one.
        send_to_tool(datagram(9, std::string("ok=1\n\0", 6)));
        qd_log_set_level(QD_MOD_BASE, 0);   // the text parser's own line
        int timed_out = -1;
        EXPECT_EQ(nullptr, qd_setup_proto_rsp_recv(5000000, &timed_out));
        EXPECT_EQ(0, timed_out);
        Msg next(qd_setup_proto_rsp_recv(5000000, &timed_out));
        ASSERT_TRUE(next);
        EXPECT_EQ(9u, next->seq);
        EXPECT_STREQ("1", qd_setup_proto_rsp_get(next.get(), "ok"));
    }
    EXPECT_TRUE(g_lines.empty());
}

// Receiving until a deadline: datagrams that are no setup datagrams are
// passed over, the first valid one is returned, and the socket's own
// receive timeout is left alone.
TEST_F(ClientTest, ReceiveUntilPassesOverBrokenDatagrams)
{
    ASSERT_EQ(0, qd_setup_proto_init());
    send_to_tool(datagram(1, std::string("a=1\n\0", 5), 0, "QUMX"));
    send_to_tool(datagram(1, std::string("a=1\n\0", 5), 0, "QUMO", 2));
    send_to_tool(Bytes(1, 'Q'));
    send_to_tool(Bytes());
    send_to_tool(datagram(1, std::string("=a\n\0", 4)));
    send_to_tool(datagram(9, std::string("ok=1\n\0", 6)));
    qd_log_set_level(QD_MOD_BASE, 0);   // the text parser's own line
    int timed_out = -1;
    Msg next(qd_setup_proto_rsp_recv_until(qd_setup_proto_deadline(5000000), &timed_out));
    ASSERT_TRUE(next);
    EXPECT_EQ(0, timed_out);
    EXPECT_EQ(9u, next->seq);
    EXPECT_STREQ("1", qd_setup_proto_rsp_get(next.get(), "ok"));
    EXPECT_TRUE(g_lines.empty());

    timeval tv = {7, 7};
    socklen_t length = sizeof tv;
    ASSERT_EQ(0, getsockopt(tool_socket(), SOL_SOCKET, SO_RCVTIMEO, &tv, &length));
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
}

// A scan's receive: every datagram queued is taken, up to max at a time;
// the valid ones give their headers in arrival order, the others are
// dropped (a payload's parse error logged by the base library as ever).
TEST_F(ClientTest, HeaderReceiveTakesWhatIsQueuedInBatches)
{
    ASSERT_EQ(0, qd_setup_proto_init());
    send_to_tool(datagram(1, std::string("a=1\n\0", 5), 0, "QUMX"));
    for (uint32_t seq = 10; seq < 15; seq++)
        send_to_tool(datagram(seq, std::string("bn=x\n\0", 6), uint8_t(seq - 10)));
    send_to_tool(datagram(2, std::string("=a\n\0", 4)));
    send_to_tool(Bytes());
    send_to_tool(datagram(20, ""));

    // Four datagrams a call: the broken first one leaves three answers.
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x42, 0x00, 0x01};
    qd_setup_header got[4];
    int timed_out = -1;
    int64_t deadline = qd_setup_proto_deadline(5000000);
    ASSERT_EQ(3, qd_setup_proto_hdr_recv_until(deadline, got, 4, &timed_out));
    EXPECT_EQ(0, timed_out);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(uint32_t(10 + i), got[i].seq);
        EXPECT_EQ(i, got[i].code);
        EXPECT_EQ(0, memcmp(got[i].mac, mac, 6));
    }
    EXPECT_TRUE(g_lines.empty());
    ASSERT_EQ(2, qd_setup_proto_hdr_recv_until(deadline, got, 4, &timed_out));
    EXPECT_EQ(13u, got[0].seq);
    EXPECT_EQ(14u, got[1].seq);
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[0].find("Parse error in line 1"));
    ASSERT_EQ(1, qd_setup_proto_hdr_recv_until(deadline, got, 4, &timed_out));
    EXPECT_EQ(20u, got[0].seq);

    // Then nothing: the deadline ends the wait, unlogged.
    EXPECT_EQ(0, qd_setup_proto_hdr_recv_until(qd_setup_proto_deadline(200000),
                                               got, 4, &timed_out));
    EXPECT_EQ(1, timed_out);
    EXPECT_EQ(1u, g_lines.size());
    EXPECT_EQ(-1, qd_setup_proto_hdr_recv_until(deadline, got, 0, &timed_out));
    EXPECT_EQ(-1, qd_setup_proto_hdr_recv_until(deadline, nullptr, 4, &timed_out));
}

// Each header of a batch says where its own datagram came from and points
// at its own bytes, also when a dropped datagram came before it in the
// batch, and again in the next batch.
// The batch's receive: whole answers, parsed, in arrival order, as many as
// are queued up to the limit, the broken ones passed over.
TEST_F(ClientTest, AnswerReceiveTakesWhatIsQueuedParsed)
{
    ASSERT_EQ(0, qd_setup_proto_init());
    send_to_tool(datagram(1, std::string("a=1\n\0", 5), 0, "QUMX"));
    for (uint32_t seq = 10; seq < 13; seq++)
        send_to_tool(datagram(seq, "bn=x" + std::to_string(seq) + std::string("\n\0", 2)));
    send_to_tool(datagram(2, std::string("=a\n\0", 4)));
    send_to_tool(datagram(20, std::string("ip=10.0.0.2\n\0", 13), 3));

    SetupMessage *got[2];
    qd_setup_arrival from[2];
    int timed_out = -1;
    int64_t deadline = qd_setup_proto_deadline(5000000);
    std::vector<uint32_t> seqs;
    std::vector<std::string> names;
    int n;
    while ((n = qd_setup_proto_rsp_recv_many_until(deadline, got, from, 2,
                                                   &timed_out)) > 0) {
        ASSERT_LE(n, 2);
        for (int i = 0; i < n; i++) {
            Msg answer(got[i]);
            seqs.push_back(answer->seq);
            const char *bn = qd_setup_proto_rsp_get(answer.get(), "bn");
            const char *ip = qd_setup_proto_rsp_get(answer.get(), "ip");
            names.push_back(bn ? bn : ip ? ip : "");
            EXPECT_EQ(htonl(INADDR_LOOPBACK), from[i].sender.s_addr);
            EXPECT_NE(0u, from[i].ifindex);
        }
        if (seqs.size() == 4)
            deadline = qd_setup_proto_deadline(200000);
    }
    EXPECT_EQ(0, n);
    EXPECT_EQ(1, timed_out);
    EXPECT_EQ((std::vector<uint32_t>{10, 11, 12, 20}), seqs);
    EXPECT_EQ((std::vector<std::string>{"x10", "x11", "x12", "10.0.0.2"}), names);
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[0].find("Parse error in line 1"));

    EXPECT_EQ(-1, qd_setup_proto_rsp_recv_many_until(deadline, got, from, 0, nullptr));
    EXPECT_EQ(-1, qd_setup_proto_rsp_recv_many_until(deadline, nullptr, from, 2, nullptr));
}

// Requests sent together leave in their order, each on its card; one the
// socket refuses is marked and said, and the others leave all the same.
TEST_F(ClientTest, RequestsSentTogetherLeaveInOrderEachOnItsCard)
{
    int device = peer("0.0.0.0", QD_SETUP_DEVICE_PORT);
    ASSERT_GE(device, 0);
    ASSERT_EQ(0, qd_setup_proto_init());
    unsigned lo = if_nametoindex("lo");
    ASSERT_NE(0u, lo);
    struct Case {
        uint32_t seq;
        unsigned ifindex;
        int sent;
    } cases[] = {
        {101, lo, 0},
        {102, 0, 0},            // the routing table's choice
        {103, 999999, -1},      // no such card
        {104, lo, 0},
    };
    std::vector<Msg> requests;
    std::vector<qd_setup_outgoing> out;
    for (const Case &c : cases) {
        requests.emplace_back(qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0));
        ASSERT_TRUE(requests.back());
        requests.back()->seq = c.seq;
        out.push_back({requests.back().get(), c.ifindex, 7, nullptr, 9});
    }
    EXPECT_EQ(3, qd_setup_proto_req_send_many(out.data(), int(out.size())));
    std::vector<uint32_t> arrived;
    Received got;
    while (receive(device, 300, &got)) {
        ASSERT_GE(got.bytes.size(), size_t(QD_SETUP_HEADER_LEN));
        arrived.push_back(uint32_t(got.bytes[12]) << 24 | uint32_t(got.bytes[13]) << 16 |
                          uint32_t(got.bytes[14]) << 8 | got.bytes[15]);
    }
    EXPECT_EQ((std::vector<uint32_t>{101, 102, 104}), arrived);
    for (size_t i = 0; i < out.size(); i++)
        EXPECT_EQ(cases[i].sent, out[i].sent) << cases[i].seq;
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[0].find("sendto() failed")) << g_lines[0];
    EXPECT_EQ(0, qd_setup_proto_req_send_many(out.data(), 0));
}

TEST_F(ClientTest, HeaderReceiveGivesEachAnswersArrivalAndBytes)
{
    ASSERT_EQ(0, qd_setup_proto_init());
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(0u, lo);
    struct Sent {
        const char *from;
        Bytes bytes;
    };
    const std::vector<Sent> sent = {
        {"127.0.0.1", datagram(40, std::string("bn=Kestrel\n\0", 12))},
        {"127.3.4.5", datagram(41, "")},
        {"127.0.0.9", datagram(42, std::string("ip=10.0.0.1\nbn=Wren\n\0", 21), 2)},
        {"127.8.0.1", datagram(43, std::string("a=b\n\0", 5))},
    };
    // Dropped, and from an address none of the answers has.
    send_to_tool(datagram(1, "a=1\n", 0, "QUMX"), "127.66.0.1");
    for (const Sent &s : sent)
        send_to_tool(s.bytes, s.from);

    qd_setup_header got[3];
    int64_t deadline = qd_setup_proto_deadline(5000000);
    size_t next = 0;
    int n;
    while (next < sent.size() &&
           (n = qd_setup_proto_hdr_recv_until(deadline, got, 3, nullptr)) > 0) {
        for (int i = 0; i < n; i++, next++) {
            ASSERT_LT(next, sent.size());
            SCOPED_TRACE(sent[next].from);
            EXPECT_EQ(sent[next].bytes[15], got[i].seq & 0xff);
            EXPECT_EQ(lo, got[i].arrival.ifindex);
            char text[INET_ADDRSTRLEN];
            EXPECT_STREQ(sent[next].from,
                         inet_ntop(AF_INET, &got[i].arrival.sender, text,
                                   sizeof text));
            EXPECT_NE(0, got[i].arrival.sender_port);
            ASSERT_EQ(sent[next].bytes.size(), got[i].length);
            EXPECT_EQ(0, memcmp(sent[next].bytes.data(), got[i].datagram,
                                got[i].length));
            // The bytes are enough for the full answer.
            const uint8_t *from = static_cast<const uint8_t *>(got[i].datagram);
            Bytes copy(from, from + got[i].length);
            Msg rsp(qd_setup_proto_rsp_parse(copy.data(), copy.size()));
            ASSERT_TRUE(rsp);
            EXPECT_EQ(got[i].seq, rsp->seq);
        }
    }
    EXPECT_EQ(sent.size(), next);
    EXPECT_TRUE(g_lines.empty());
}

void on_alarm(int) {}

// The deadline holds: nothing arriving gives NULL with the flag set (and
// no log line) once it has passed, also when a signal interrupts the
// wait; a deadline already past returns at once, a datagram waiting or
// not.
TEST_F(ClientTest, ReceiveUntilEndsAtTheDeadline)
{
    ASSERT_EQ(0, qd_setup_proto_init());
    struct sigaction action = {};
    action.sa_handler = on_alarm;   // no SA_RESTART: the wait sees EINTR
    struct sigaction old;
    ASSERT_EQ(0, sigaction(SIGALRM, &action, &old));
    itimerval tick = {{0, 50000}, {0, 50000}};
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &tick, nullptr));

    int64_t deadline = qd_setup_proto_deadline(400000);
    int timed_out = -1;
    EXPECT_EQ(nullptr, qd_setup_proto_rsp_recv_until(deadline, &timed_out));
    int64_t ended = qd_setup_proto_deadline(0);
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(1, timed_out);
    EXPECT_GE(ended, deadline);
    EXPECT_TRUE(g_lines.empty());

    // A deadline already past ends the wait before a waiting datagram is
    // read; the next wait takes it.
    send_to_tool(datagram(5, std::string("x=y\n\0", 6)));
    Msg late(qd_setup_proto_rsp_recv_until(qd_setup_proto_deadline(0) - 1, &timed_out));
    EXPECT_FALSE(late);
    EXPECT_EQ(1, timed_out);
    Msg now(qd_setup_proto_rsp_recv_until(qd_setup_proto_deadline(2000000), nullptr));
    ASSERT_TRUE(now);
    EXPECT_EQ(5u, now->seq);
}

TEST_F(ClientTest, LongDatagramIsCutTo1432Bytes)
{
    ASSERT_EQ(0, qd_setup_proto_init());
    // 16 + "k=" + 1982 x = 2000 bytes, no line feed, no NUL.
    send_to_tool(datagram(5, "k=" + std::string(1982, 'x')));
    Msg rsp(qd_setup_proto_rsp_recv(2000000, nullptr));
    ASSERT_TRUE(rsp);
    // Bytes 18..1430 survive; byte 1431 becomes the terminator.
    EXPECT_EQ(std::string(1413, 'x'), qd_setup_proto_rsp_get(rsp.get(), "k"));
}

const char *other_text(int) { return "other"; }

TEST_F(ClientTest, ErrorNumbersAndTheirTexts)
{
    int base = qd_setup_proto_errno_register();
    ASSERT_GT(base, 65535);
    EXPECT_EQ(base, qd_setup_proto_errno_base);
    EXPECT_EQ(base, qd_setup_proto_errno_register());   // one range only
    // The range holds four numbers: the next registration follows them.
    int next = qd_register_errnos(1, other_text);
    EXPECT_EQ(base + 4, next);
    EXPECT_STREQ("other", qd_strerror(base + 4));
    qd_unregister_errnos(next);

    const char *texts[] = {"An unknown error occurred.", "Permission denied.",
                           "Authentication failed.", "An parameter error occurred."};
    for (int c = 1; c <= 4; c++) {
        EXPECT_STREQ(texts[c - 1], qd_strerror(base + c - 1)) << c;
        EXPECT_STREQ(texts[c - 1], qd_setup_proto_strerror(base + c - 1)) << c;
    }
    EXPECT_STREQ("Unknown Error", qd_strerror(base + 4));

    // init keeps the registered range; cleanup drops it.
    ASSERT_EQ(0, qd_setup_proto_init());
    EXPECT_EQ(base, qd_setup_proto_errno_base);
    qd_setup_proto_cleanup();
    EXPECT_EQ(0, qd_setup_proto_errno_base);
    EXPECT_STREQ("Unknown Error", qd_strerror(base));
    qd_setup_proto_errno_unregister();   // nothing registered: no effect
    EXPECT_EQ(0, qd_setup_proto_errno_base);
    EXPECT_EQ(base, qd_setup_proto_errno_register());
    qd_setup_proto_errno_unregister();
}

std::vector<std::string> g_modules;
const char *g_refuse;
int record_module(const char *name)
{
    g_modules.push_back(name);
    return g_refuse && strcmp(name, g_refuse) == 0 ? 1 : 0;
}

// The registration marks live for the whole process: each scenario runs
// in a fresh process of its own (a re-executed death-test child) and ends
// with status 0 when every result matched.

void registers_dependencies_first_and_once()
{
    int first = qd_setup_proto_register_deps(record_module);
    std::vector<std::string> once = g_modules;
    int second = qd_setup_proto_register_deps(record_module);
    std::vector<std::string> expected = {"libqd_base", "libqd_intl",
                                         "libqd_setup_proto"};
    exit(first == 0 && second == 0 && once == expected && g_modules == once ? 0 : 1);
}

void failed_dependency_is_reported_twice()
{
    g_refuse = "libqd_intl";
    int first = qd_setup_proto_register_deps(record_module);
    std::vector<std::string> seen = g_modules;
    // Marked registered all the same: a later call is silent.
    int second = qd_setup_proto_register_deps(record_module);
    std::vector<std::string> expected = {"libqd_base", "libqd_intl"};
    exit(first == -1 && second == 0 && seen == expected && g_modules == seen ? 0 : 1);
}

void refused_module_itself_fails()
{
    g_refuse = "libqd_setup_proto";
    int first = qd_setup_proto_register_deps(record_module);
    exit(first == -1 && g_modules.size() == 3 ? 0 : 1);
}

class RegisterDepsTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RegisterDepsTest, RegistersDependenciesFirstAndOnce)
{
    EXPECT_EXIT(registers_dependencies_first_and_once(),
                ::testing::ExitedWithCode(0), "^$");
}

TEST_F(RegisterDepsTest, FailedDependencyIsReportedTwice)
{
    EXPECT_EXIT(failed_dependency_is_reported_twice(), ::testing::ExitedWithCode(0),
                "^Registering dependencies failed for module: libqd_intl\n"
                "Registering dependencies failed for module: libqd_setup_proto\n$");
}

TEST_F(RegisterDepsTest, RefusedModuleItselfFails)
{
    EXPECT_EXIT(refused_module_itself_fails(), ::testing::ExitedWithCode(0),
                "^Registering dependencies failed for module: libqd_setup_proto\n$");
}

} // namespace
