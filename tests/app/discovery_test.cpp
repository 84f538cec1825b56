// collect_targets: the network part against device-sim (answers in
// arrival order, each device once, only this scan's successful answers,
// the quiet period, broken datagrams passed over, the overall limit) and
// the USB part against the SG shim.  Runs in a private network namespace.

#include "core/discovery.h"
#include "core/request.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/device_sim.h"

namespace {

using qdtest::DeviceSim;
using qdtest::TempDir;

std::vector<std::string> g_alerts;

void record_alert(const char *text)
{
    g_alerts.push_back(text);
}

void no_answer(const SetupMessage *, const SetupTarget *, int) {}

const setup_presenter k_recording = {record_alert, no_answer};

// One datagram to the tool's port, as anyone on the network could send it.
void send_to_tool(const std::string &bytes)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(QD_SETUP_CLIENT_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
           sizeof to);
    close(fd);
}

// The list as the names of its targets, in order: the MAC address, or
// "USB: " and the node.
std::string name_of(const SetupTarget *t)
{
    if (t->kind == TARGET_NETWORK)
        return mac_text(t->mac);
    return std::string("USB: ") + (t->path ? t->path : "<null>");
}

std::vector<std::string> labels(qd_vector *list)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; list && i < qd_vector_size(list); i++)
        out.push_back(name_of(static_cast<SetupTarget *>(qd_vector_get(list, i))));
    return out;
}

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_alerts.clear();
        set_presenter(&k_recording);
        ASSERT_EQ(0, qd_setup_proto_init());
    }
    void TearDown() override
    {
        qd_vector_delete(list_);
        set_presenter(nullptr);
        qd_setup_proto_cleanup();
    }

    TempDir dir_;
    qd_vector *list_ = nullptr;
};

// Network targets in the order their answers arrived (the delays fix it);
// a device answering twice is listed once; error answers and devices that
// ignore scans are not listed.  One scan request went out: code 2 to every
// device, no parameters.
TEST_F(DiscoveryTest, NetworkAnswersInArrivalOrder)
{
    DeviceSim sim(dir_, {"--device", "mac=02:00:00:42:00:03,delay=400",
                         "--device", "mac=02:00:00:42:00:01",
                         "--device", "mac=02:00:00:42:00:02,delay=200,twice",
                         "--device", "mac=02:00:00:42:00:04,code=3",
                         "--device", "mac=02:00:00:42:00:05,ignore=2"});
    ASSERT_TRUE(sim.start()) << sim.error();
    list_ = collect_targets();
    ASSERT_NE(nullptr, list_);
    EXPECT_EQ((std::vector<std::string>{"02:00:00:42:00:01", "02:00:00:42:00:02",
                                        "02:00:00:42:00:03"}),
              labels(list_));
    // the second answer of the device answering twice did arrive
    EXPECT_TRUE(sim.wait_for("tx", 5));
    for (uint32_t i = 0; i < qd_vector_size(list_); i++) {
        SetupTarget *t = static_cast<SetupTarget *>(qd_vector_get(list_, i));
        EXPECT_EQ(TARGET_NETWORK, t->kind);
        EXPECT_EQ(0, t->menu_index);
    }
    EXPECT_TRUE(g_alerts.empty());

    auto rx = sim.received();
    ASSERT_EQ(1u, rx.size());
    char seq[9];
    snprintf(seq, sizeof seq, "%08lx", std::stoul(rx[0].field("seq")));
    EXPECT_EQ(std::string("51554d4f01ffffffffffff02") + seq + "00", rx[0].field("hex"));
}

// An answer to another scan is not listed, and it is not an answer to
// this one: counted, and the quiet period does not start again after it.
TEST_F(DiscoveryTest, ForeignAnswersAreNotListed)
{
    DeviceSim sim(dir_, {"--device", "mac=02:00:00:42:00:01,foreignseq"});
    ASSERT_TRUE(sim.start()) << sim.error();
    list_ = collect_targets();
    EXPECT_EQ(std::vector<std::string>{"02:00:00:42:00:01"}, labels(list_));
    EXPECT_EQ(2u, sim.sent().size());
    EXPECT_EQ(scan_ignored_count(), 1u);
}

// Only an answer to the scan restarts the quiet period: an answer to some
// other request (sequence number 2^31, never drawn) 2 s in does not keep
// the scan open for a device answering 4.5 s after it, with or without
// that datagram.
TEST_F(DiscoveryTest, ForeignAnswerDoesNotKeepTheCollectionGoing)
{
    DeviceSim sim(dir_, {"--device", "mac=02:00:00:42:00:07,delay=4500"});
    ASSERT_TRUE(sim.start()) << sim.error();
    std::thread foreign([] {
        usleep(2000000);
        const uint8_t datagram[17] = {'Q', 'U', 'M', 'O', 1, 2, 0, 0, 0x42, 0, 9, 0,
                                      0x80, 0, 0, 0, 0};
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(25832);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to);
        close(fd);
    });
    list_ = collect_targets();
    foreign.join();
    EXPECT_EQ(std::vector<std::string>{}, labels(list_));
    EXPECT_EQ(scan_ignored_count(), 1u);
    EXPECT_EQ(scan_reached_limit(), 0);
}

// Datagrams that are no setup datagrams (a wrong magic, a version from the
// future, a stray single byte) are passed over: the answers after them are
// still collected.
TEST_F(DiscoveryTest, BrokenDatagramsArePassedOver)
{
    DeviceSim sim(dir_, {"--device", "mac=02:00:00:42:00:01",
                         "--device", "mac=02:00:00:42:00:02,delay=150,malformed",
                         "--device", "mac=02:00:00:42:00:04,delay=200,version=2",
                         "--device", "mac=02:00:00:42:00:03,delay=400"});
    ASSERT_TRUE(sim.start()) << sim.error();
    std::thread junk([] {
        usleep(250000);
        send_to_tool(std::string(1, 'Q'));
    });
    list_ = collect_targets();
    junk.join();
    EXPECT_EQ((std::vector<std::string>{"02:00:00:42:00:01", "02:00:00:42:00:03"}),
              labels(list_));
}

// A drip of datagrams that answer no request of this scan, each inside
// the quiet period, does not hold the scan: its network part ends 3 s
// after the device's answer, far from its 30 s limit, and the drip is
// counted.
TEST_F(DiscoveryTest, DripOfForeignDatagramsDoesNotHoldTheScan)
{
    DeviceSim sim(dir_, {"--device", "mac=02:00:00:42:00:01"});
    ASSERT_TRUE(sim.start()) << sim.error();
    std::atomic<bool> done{false};
    std::thread drip([&done] {
        // an answer to some other request (sequence number 2^31, never
        // drawn) every 2.5 s, the first at once
        const std::string foreign("QUMO\x01\x02\x00\x00\x42\x00\x09\x00\x80\x00\x00\x00\x00", 17);
        while (!done) {
            send_to_tool(foreign);
            for (int i = 0; i < 25 && !done; i++)
                usleep(100000);
        }
    });
    double start = qdtest::now_seconds();
    list_ = collect_targets();
    double took = qdtest::now_seconds() - start;
    done = true;
    drip.join();
    EXPECT_EQ(std::vector<std::string>{"02:00:00:42:00:01"}, labels(list_));
    // Not a speed: the old rule took the whole 30 s limit here.
    EXPECT_LT(took, 20.0);
    EXPECT_EQ(scan_reached_limit(), 0);
    EXPECT_GE(scan_ignored_count(), 1u);
}

// What a scan notes of each device it lists: the whole answer that listed
// it (its "bn") and where that came in, the same interface as the target
// records.  A device answering twice is noted once; an error answer is
// neither listed nor noted.  Without notes the interface is recorded all
// the same.
struct Noted {
    std::string label;
    std::string bn;
    unsigned ifindex;
    uint16_t target_ifindex;
    in_addr sender;
};

void note_scanned(void *context, const SetupTarget *target,
                  const SetupMessage *rsp, const qd_setup_arrival *from)
{
    auto *noted = static_cast<std::vector<Noted> *>(context);
    const char *bn = qd_setup_proto_rsp_get(rsp, "bn");
    noted->push_back({name_of(target), bn ? bn : "<none>",
                      from ? from->ifindex : 0, target->ifindex,
                      from ? from->sender : in_addr{}});
}

TEST_F(DiscoveryTest, NotesGetTheListingAnswerAndItsArrival)
{
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(0u, lo);
    DeviceSim sim(dir_, {"--device", "mac=02:00:00:42:00:01,bn=Kestrel",
                         "--device", "mac=02:00:00:42:00:02,bn=Wren,delay=200,twice",
                         "--device", "mac=02:00:00:42:00:03,bn=Owl,code=3"});
    ASSERT_TRUE(sim.start()) << sim.error();
    std::vector<Noted> noted;
    list_ = collect_targets_noted(note_scanned, &noted);
    const std::vector<std::string> listed = {"02:00:00:42:00:01",
                                             "02:00:00:42:00:02"};
    EXPECT_EQ(listed, labels(list_));
    const char *const types[] = {"Kestrel", "Wren"};
    ASSERT_EQ(listed.size(), noted.size());
    for (size_t i = 0; i < noted.size(); i++) {
        SCOPED_TRACE(listed[i]);
        EXPECT_EQ(listed[i], noted[i].label);
        EXPECT_EQ(types[i], noted[i].bn);
        EXPECT_EQ(lo, noted[i].ifindex);
        EXPECT_EQ(lo, noted[i].target_ifindex);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), noted[i].sender.s_addr);
    }
    qd_vector_delete(list_);

    list_ = collect_targets();
    EXPECT_EQ(listed, labels(list_));
    for (uint32_t i = 0; list_ && i < qd_vector_size(list_); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lo, static_cast<SetupTarget *>(qd_vector_get(list_, i))->ifindex);
    }
}

// Bytes waiting in the receive queue of the tool's socket (port 25832),
// from /proc/net/udp; 0 when it cannot be read.
unsigned long tool_queue_bytes()
{
    FILE *f = fopen("/proc/net/udp", "r");
    if (!f)
        return 0;
    char line[512];
    unsigned long queued = 0;
    while (fgets(line, sizeof line, f)) {
        unsigned port = 0;
        unsigned long tx = 0, rx = 0;
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %*x %lx:%lx", &port, &tx, &rx) == 3 &&
            port == QD_SETUP_CLIENT_PORT)
            queued = rx;
    }
    fclose(f);
    return queued;
}

// A flood of made-up devices cannot grow the list without bound: it stops
// at SCAN_MAX_DEVICES and the rest is counted.  The flood takes the scan's
// sequence number from the request, as anyone on the network can, and
// waits whenever the tool's queue fills, so that the kernel keeps all of
// it however fast the tool reads (a sanitizer build reads slowly).
TEST_F(DiscoveryTest, ListStopsAtItsBound)
{
    const unsigned surplus = SCAN_MAX_DEVICES / 3;
    const unsigned total = SCAN_MAX_DEVICES + surplus;
    int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(QD_SETUP_DEVICE_PORT);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at));
    std::thread flood([listener, total] {
        uint8_t request[QD_SETUP_DATAGRAM_MAX];
        if (recv(listener, request, sizeof request, 0) < 16)
            return;
        uint8_t answer[17] = {'Q', 'U', 'M', 'O', 1, 0x02, 0, 0, 0, 0, 0, 0,
                              request[12], request[13], request[14], request[15], 0};
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(QD_SETUP_CLIENT_PORT);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (unsigned i = 0; i < total; i++) {
            answer[8] = static_cast<uint8_t>(i >> 16);
            answer[9] = static_cast<uint8_t>(i >> 8);
            answer[10] = static_cast<uint8_t>(i);
            sendto(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to);
            if (i % 64 == 63) {
                while (tool_queue_bytes() > (256u << 10))
                    usleep(500);
            }
        }
        close(fd);
    });
    list_ = collect_targets();
    flood.join();
    close(listener);
    ASSERT_NE(nullptr, list_);
    EXPECT_EQ(static_cast<uint32_t>(SCAN_MAX_DEVICES), qd_vector_size(list_));
    EXPECT_GT(scan_unlisted_count(), 0u);
    EXPECT_LE(scan_unlisted_count(), static_cast<unsigned long>(surplus));
}

TEST_F(DiscoveryTest, NothingAnswersGivesAnEmptyList)
{
    list_ = collect_targets();
    ASSERT_NE(nullptr, list_);
    EXPECT_EQ(0u, qd_vector_size(list_));
}

// The USB part runs in a child process with the SG shim preloaded (the
// disabled case below).  Nodes: one that answers, one without access
// rights, one answering with an error, one silent; only the first is
// listed, the second is reported once, the silent one gets 3 reads, and
// every node opened is closed again.  On the network two devices answer,
// with a broken datagram between them that is passed over; the USB
// targets follow the network ones.
TEST(DiscoveryUsbTest, UsbNodesThroughTheShim)
{
    TempDir dir;
    DeviceSim sim(dir, {"--device", "mac=02:00:00:42:00:01",
                        "--device", "mac=02:00:00:42:00:02,delay=150,malformed",
                        "--device", "mac=02:00:00:42:00:03,delay=400"});
    ASSERT_TRUE(sim.start()) << sim.error();
    std::string log = dir.file("sg.log");
    qdtest::RunResult r = qdtest::run_program(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=DiscoveryUsbTest.DISABLED_InShim"},
        qdtest::sg_shim_env("/dev/sg1=;/dev/sg2=eacces;/dev/sg3=code=2;"
                            "/dev/sg4=silent;/dev/sg5=model=Other Disc",
                            log));
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << r.out;

    auto entries = qdtest::read_sim_log(log);
    auto opens = qdtest::select(entries, "sg", "open");
    std::vector<std::string> opened;
    for (const auto &e : opens)
        opened.push_back(e.field("path"));
    EXPECT_EQ((std::vector<std::string>{"/dev/sg1", "/dev/sg2", "/dev/sg3", "/dev/sg4"}),
              opened);
    // sg2 failed to open; the other three were closed
    EXPECT_EQ(3u, qdtest::select(entries, "sg", "close").size());
    size_t silent_reads = 0;
    for (const auto &e : qdtest::select(entries, "sg", "ioctl"))
        if (e.field("path") == "/dev/sg4" && e.field("cdb") == "c1:00:00:00:00:00")
            silent_reads++;
    EXPECT_EQ(3u, silent_reads);
    // every node got the scan request: code 2 to the broadcast MAC
    for (const auto &e : qdtest::select(entries, "rx")) {
        EXPECT_EQ("2", e.field("code"));
        EXPECT_EQ("ff:ff:ff:ff:ff:ff", e.field("mac"));
    }
}

TEST(DiscoveryUsbTest, DISABLED_InShim)
{
    ASSERT_NE(nullptr, getenv("QD_SGSHIM_NODES"));
    g_alerts.clear();
    set_presenter(&k_recording);
    ASSERT_EQ(0, qd_setup_proto_init());
    qd_vector *list = collect_targets();
    EXPECT_EQ((std::vector<std::string>{"02:00:00:42:00:01", "02:00:00:42:00:03",
                                        "USB: /dev/sg1"}),
              labels(list));
    ASSERT_EQ(1u, g_alerts.size());
    EXPECT_EQ("The SCSI device /dev/sg2 seems to be a remote\n"
              "management device, but you don't have the required\n"
              "permissions to access it.",
              g_alerts[0]);
    if (list && qd_vector_size(list) == 3) {
        SetupTarget *t = static_cast<SetupTarget *>(qd_vector_get(list, 2));
        EXPECT_EQ(TARGET_USB, t->kind);
        EXPECT_STREQ("/dev/sg1", t->path);
    }
    qd_vector_delete(list);
    qd_setup_proto_cleanup();
    set_presenter(nullptr);
}

} // namespace
