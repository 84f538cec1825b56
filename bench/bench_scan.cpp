// A scan that thousands of devices answer at once, and the cost of taking
// their answers from the socket's queue.  The devices are a burst sender in
// this program: a thread with a UDP socket on the devices' port that, when
// the scan request arrives, sends one answer per device as fast as
// sendmmsg goes, all at once.
//
// - scan_to_list/N: one whole scan as the window runs it (collect_targets,
//   3 s quiet period included) and the device choice filled from it (on a
//   choice without a display), N devices answering.  Counters: listed (must
//   be N) and drops (datagrams the kernel threw away because the receive
//   queue was full, from /proc/net/snmp).  The ratio compares 20000
//   devices with 10.
// - drain_*/N: N answers are queued first (nobody reads while they
//   arrive), then taken out: by the scan's receive (headers in batches),
//   by the exchange's receive (one full parse per datagram), and by a plain
//   recv loop, the baseline; and by a plain recvmmsg loop, the floor of
//   taking them in batches.  Real time per datagram.
// - scan_noted/20000: the same scan with notes, as --scan runs it (each
//   listing answer also parsed in full).  Counters: listed, noted, drops.
// - scan_to_list_before/20000: the scan and the fill as they were (one
//   full parse per datagram, add() per label), for comparison.
//
// Broadcasts: run only inside a private network namespace
// (bench/scan_bench.sh runs it through scripts/netns-run).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <FL/Fl_Choice.H>

#include "gui/gui.h"
#include "ratio.h"
#include "core/discovery.h"
#include "core/request.h"

namespace {

constexpr int k_send_batch = 64;
const char k_payload[] = "bn=Kestrel\n";  // and its zero byte

// Udp RcvbufErrors of this network namespace.
long receive_queue_drops()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values, line;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp:", 0) != 0)
            continue;
        if (names.empty())
            names = line;
        else
            values = line;
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
        if (name == "RcvbufErrors")
            return atol(value.c_str());
    }
    return -1;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// count answers to seq from devices 02:00:00:xx:xx:xx, to the tool's port,
// sendmmsg batch by batch.
void send_answers(int fd, uint32_t seq, int count)
{
    const size_t length = 16 + sizeof k_payload;
    std::vector<uint8_t> bytes(size_t(k_send_batch) * length);
    std::vector<iovec> vectors(k_send_batch);
    std::vector<mmsghdr> messages(k_send_batch);
    sockaddr_in tool = loopback(QD_SETUP_CLIENT_PORT);
    for (int sent = 0; sent < count;) {
        int n = count - sent < k_send_batch ? count - sent : k_send_batch;
        for (int i = 0; i < n; i++) {
            uint8_t *b = &bytes[size_t(i) * length];
            int device = sent + i;
            const uint8_t header[16] = {
                'Q', 'U', 'M', 'O', 1, 0x02, 0, 0, uint8_t(device >> 16),
                uint8_t(device >> 8), uint8_t(device), 0, uint8_t(seq >> 24),
                uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
            memcpy(b, header, 16);
            memcpy(b + 16, k_payload, sizeof k_payload);
            vectors[i] = {b, length};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &tool;
            messages[i].msg_hdr.msg_namelen = sizeof tool;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int done = sendmmsg(fd, messages.data(), unsigned(n), 0);
        if (done < 0) {
            perror("sendmmsg");
            exit(1);
        }
        sent += done;
    }
}

// The devices: answers every scan request that reaches their port with
// count answers at once, until stopped.
class BurstSender {
public:
    explicit BurstSender(int count) : count_(count)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_port = htons(QD_SETUP_DEVICE_PORT);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any)) {
            perror("device socket");
            exit(1);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~BurstSender()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int fd() const { return fd_; }

private:
    void run()
    {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            uint8_t request[QD_SETUP_DATAGRAM_MAX];
            ssize_t n = recv(fd_, request, sizeof request, 0);
            if (n < 16 || request[11] != QD_SETUP_REQ_DISCOVER)
                continue;
            uint32_t seq = uint32_t(request[12]) << 24 | uint32_t(request[13]) << 16 |
                           uint32_t(request[14]) << 8 | request[15];
            send_answers(fd_, seq, count_);
        }
    }

    int count_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void scan_to_list(benchmark::State &state)
{
    int devices = int(state.range(0));
    BurstSender sender(devices);
    Fl_Choice choice(0, 0, 100, 20);
    double listed = 0;
    long drops_before = receive_queue_drops();
    for (auto _ : state) {
        qd_vector *list = collect_targets();
        fill_device_menu(&choice, list);
        choice.value(0);
        listed = list ? qd_vector_size(list) : 0;
        fill_device_menu(&choice, nullptr);
        qd_vector_delete(list);
    }
    state.counters["listed"] = listed;
    state.counters["drops"] = double(receive_queue_drops() - drops_before);
    if (listed != devices)
        state.SetLabel("NOT ALL LISTED");
}
BENCHMARK(scan_to_list)->Arg(10)->Arg(20000)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same scan as the command line's --scan runs it: with notes, so every
// answer that lists a device is also parsed in full.  Counters as above,
// and noted (must be N as well).
void count_note(void *context, const SetupTarget *, const SetupMessage *,
                const qd_setup_arrival *)
{
    ++*static_cast<long *>(context);
}

void scan_noted(benchmark::State &state)
{
    int devices = int(state.range(0));
    BurstSender sender(devices);
    double listed = 0;
    long noted = 0;
    long drops_before = receive_queue_drops();
    for (auto _ : state) {
        noted = 0;
        qd_vector *list = collect_targets_noted(count_note, &noted);
        listed = list ? qd_vector_size(list) : 0;
        qd_vector_delete(list);
    }
    state.counters["listed"] = listed;
    state.counters["noted"] = double(noted);
    state.counters["drops"] = double(receive_queue_drops() - drops_before);
    if (listed != devices || noted != devices)
        state.SetLabel("NOT ALL LISTED");
}
BENCHMARK(scan_noted)->Arg(20000)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same scan the way it was done before: one full parse per datagram
// (qd_setup_proto_rsp_recv_until) and the choice filled with add() one
// label at a time.  For the figures before and after in one run.
void scan_to_list_before(benchmark::State &state)
{
    int devices = int(state.range(0));
    BurstSender sender(devices);
    Fl_Choice choice(0, 0, 100, 20);
    double listed = 0;
    long drops_before = receive_queue_drops();
    const uint8_t everyone[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (auto _ : state) {
        qd_vector *list = qd_vector_create_ptr(nullptr, 10, target_free);
        SetupMessage *req = build_request(nullptr, everyone, QD_SETUP_REQ_DISCOVER);
        qd_setup_proto_req_send(req);
        std::unordered_set<uint64_t> seen;
        SetupMessage *rsp;
        while ((rsp = qd_setup_proto_rsp_recv_until(qd_setup_proto_deadline(3000000),
                                                    nullptr))) {
            uint64_t key = 0;
            for (int i = 0; i < 6; i++)
                key = key << 8 | rsp->mac[i];
            if (answers_request(rsp, req) && rsp->code == 0 && seen.insert(key).second) {
                SetupTarget *target = target_new(TARGET_NETWORK);
                memcpy(target->mac, rsp->mac, 6);
                qd_vector_push(list, target);
            }
            qd_setup_proto_rsp_free(rsp);
        }
        qd_setup_proto_req_free(req);
        choice.clear();
        for (uint32_t i = 0; i < qd_vector_size(list); i++) {
            char *label = target_label(static_cast<SetupTarget *>(qd_vector_get(list, i)));
            choice.add(label);
            free(label);
        }
        choice.value(0);
        listed = qd_vector_size(list);
        choice.clear();
        qd_vector_delete(list);
    }
    state.counters["listed"] = listed;
    state.counters["drops"] = double(receive_queue_drops() - drops_before);
    if (listed != devices)
        state.SetLabel("NOT ALL LISTED");
}
BENCHMARK(scan_to_list_before)->Arg(20000)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The library's socket: the one bound to the tool's port.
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

// Queues count answers on the tool's socket, unread.
void queue_answers(int count)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    send_answers(fd, 7, count);
    close(fd);
}

template <typename Drain>
void drain(benchmark::State &state, Drain &&take)
{
    int count = int(state.range(0));
    long drops_before = receive_queue_drops();
    long taken = 0;
    for (auto _ : state) {
        state.PauseTiming();
        queue_answers(count);
        usleep(20000);  // loopback hands them over in its own time
        state.ResumeTiming();
        taken = take(count);
    }
    state.counters["taken"] = double(taken);
    state.counters["drops"] = double(receive_queue_drops() - drops_before);
    if (taken != count)
        state.SetLabel("NOT ALL TAKEN");
    // Per datagram.
    state.SetItemsProcessed(state.iterations() * count);
}

void drain_headers(benchmark::State &state)
{
    drain(state, [](int count) {
        qd_setup_header headers[64];
        long taken = 0;
        int64_t deadline = qd_setup_proto_deadline(2000000);
        while (taken < count) {
            int n = qd_setup_proto_hdr_recv_until(deadline, headers, 64, nullptr);
            if (n <= 0)
                break;
            taken += n;
        }
        return taken;
    });
}

void drain_parsed(benchmark::State &state)
{
    drain(state, [](int count) {
        long taken = 0;
        int64_t deadline = qd_setup_proto_deadline(2000000);
        while (taken < count) {
            SetupMessage *rsp = qd_setup_proto_rsp_recv_until(deadline, nullptr);
            if (!rsp)
                break;
            qd_setup_proto_rsp_free(rsp);
            taken++;
        }
        return taken;
    });
}

void drain_plain_recv(benchmark::State &state)
{
    drain(state, [](int count) {
        int fd = tool_socket();
        uint8_t buffer[QD_SETUP_DATAGRAM_MAX];
        long taken = 0;
        while (taken < count &&
               recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
            taken++;
        return taken;
    });
}

// The floor of taking datagrams in batches: recvmmsg and nothing else.
void drain_plain_recvmmsg(benchmark::State &state)
{
    drain(state, [](int count) {
        int fd = tool_socket();
        static uint8_t buffers[64][QD_SETUP_DATAGRAM_MAX];
        iovec vectors[64];
        mmsghdr messages[64] = {};
        for (int i = 0; i < 64; i++) {
            vectors[i] = {buffers[i], sizeof buffers[i]};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        long taken = 0;
        int n;
        while (taken < count &&
               (n = recvmmsg(fd, messages, 64, MSG_DONTWAIT, nullptr)) > 0)
            taken += n;
        return taken;
    });
}

constexpr int k_queued = 4000;
BENCHMARK(drain_plain_recv)->Arg(k_queued)->UseRealTime()->Iterations(20);
BENCHMARK(drain_plain_recvmmsg)->Arg(k_queued)->UseRealTime()->Iterations(20);
BENCHMARK(drain_headers)->Arg(k_queued)->UseRealTime()->Iterations(20);
BENCHMARK(drain_parsed)->Arg(k_queued)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char **argv)
{
    if (!getenv("QD_IN_NETNS")) {
        fprintf(stderr, "bench_scan broadcasts: run it through scripts/netns-run\n");
        return 1;
    }
    if (qd_base_init() != 0 || qd_setup_proto_init() != 0)
        return 1;
    int status = bench_ratio_main(argc, argv,
                                  {
                                      {"scan_to_list/20000", "scan_to_list/10", 1.1},
                                      {"drain_headers/4000", "drain_plain_recv/4000", 1.3},
                                      {"drain_headers/4000", "drain_plain_recvmmsg/4000", 0},
                                      {"drain_parsed/4000", "drain_plain_recv/4000", 0},
                                      {"scan_to_list_before/20000", "scan_to_list/10", 0},
                                  });
    qd_setup_proto_cleanup();
    qd_base_cleanup();
    return status;
}
