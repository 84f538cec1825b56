// device_sim.cpp - device-sim: simulated setup devices on the UDP setup
// port.  One process, one socket, any number of devices; answers leave in
// the order of their due time.  The command line and behaviour are
// described in device-sim.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "devsim.h"
#include "qd_base.h"
#include "qd_setup_proto.h"
#include "tool_util.h"

namespace {

using qdtool::describe;
using qdtool::monotonic_ms;
using qdtool::parse_number;

// A fault given to a share of the --count devices: its spec item and how
// many devices get it.
struct FaultShare {
    // The text is a complete device spec: fault_specs copies it as it stands, and main passes it
    // to qd_devsim_add.
    std::string item;           // "silent", "delay=800", "code=3"
    double percent = 0;         // share of the --count devices, or
    unsigned long exact = 0;    // an exact number (when percent < 0)
};

// The path and card pointers point into argv and are not owned. The numbers have been
// range-checked by parse_options, which the later narrowing casts to 16 and 32 bits rely on.
struct Options {
    std::vector<std::string> specs;
    unsigned long count = 0;
    std::vector<FaultShare> faults;
    unsigned long first = 1;
    const char *log_path = nullptr;
    const char *ready_path = nullptr;
    unsigned long spread_ms = 0;
    // Seeds two separate generators, one for drawing the faulty devices and one for the
    // --spread-ms delays, so using one does not shift the draws of the other.
    unsigned long seed = 1;
    unsigned long port = QD_SETUP_DEVICE_PORT;
    bool reply_bcast = false;
    const char *wire_card = nullptr;    // --wire: answer at layer 2 here
    in_addr wire_source{};              // --wire-src (0.0.0.0 by default)
};

// An answer waiting for its time. It holds its own copy of the bytes and the destination, because
// the Sim fields it was made from are overwritten by the next request.
struct Pending {
    // On the clock of monotonic_ms, not wall time, so it may be compared with that function's
    // result alone.
    uint64_t due_ms;
    uint64_t order;             // keeps equal due times in emit order
    sockaddr_in to;
    uint8_t to_mac[6];          // --wire: the request frame's source
    size_t device;
    std::string kind;
    std::vector<uint8_t> bytes;
};

// std::priority_queue keeps the greatest element on top, so this comparison is reversed to bring
// the earliest to the front. With (due 100, order 5), (due 100, order 6) and (due 90, order 7),
// the third leaves first, then order 5, then order 6.
struct Later {
    bool operator()(const Pending &a, const Pending &b) const
    {
        return a.due_ms != b.due_ms ? a.due_ms > b.due_ms : a.order > b.order;
    }
};

// The simulator owns its devices, its log and its socket: whichever way
// main ends, the destructor releases what was acquired.
struct Sim {
    Options opt;
    qd_devsim *devices = nullptr;
    int sock = -1;
    int wire = -1;              // --wire: packet socket on the card
    unsigned wire_index = 0;
    uint8_t wire_mac[6] = {};
    // Filled from the frame by receive_frames; stays zero on the plain UDP path, where the kernel
    // finds the MAC.
    uint8_t from_mac[6] = {};   // source MAC of the request being handled
    FILE *log = nullptr;
    std::priority_queue<Pending, std::vector<Pending>, Later> queue;
    uint64_t next_order = 0;
    std::mt19937 random;
    // Together with from_mac and now_ms this is how the receive functions tell on_answer whom it
    // is answering and since when. All must be set before qd_devsim_handle is called.
    sockaddr_in from{};         // sender of the datagram being handled
    uint64_t now_ms = 0;

    Sim() = default;
    // A copy would close the same descriptors and destroy the same devices a second time.
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;
    ~Sim()
    {
        if (sock >= 0)
            close(sock);
        if (wire >= 0)
            close(wire);
        if (log)
            fclose(log);
        qd_devsim_destroy(devices);
    }
};

// Written by the signal handler and read by main's loop; volatile sig_atomic_t is the type the
// language allows a handler to write.
volatile sig_atomic_t g_stop_requested = 0;

void on_stop(int)
{
    g_stop_requested = 1;
}

std::string addr_text(const sockaddr_in &a)
{
    // The question mark stays in the text if the address cannot be converted.
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Writes one line made of head, where and the decoded bytes, and does nothing without --log.
void log_line(Sim &sim, const char *head, const std::string &where,
              const uint8_t *bytes, size_t length)
{
    if (!sim.log)
        return;
    fprintf(sim.log, "%s %s %s\n", head, where.c_str(),
            describe(bytes, length).c_str());
    // Flushed line by line, so a test can read the log while the simulator is still running and
    // loses nothing if the process is killed.
    fflush(sim.log);
}

// An embedded stack's answer: a frame of its own straight to the MAC the
// request came from, with the IP source the device believes in, without
// asking ARP or consulting a route.
void send_frame(Sim &sim, const Pending &p)
{
    qd_setup_frame f;
    memcpy(f.dst_mac, p.to_mac, 6);
    memcpy(f.src_mac, sim.wire_mac, 6);
    f.src = sim.opt.wire_source;
    f.dst = p.to.sin_addr;
    // The frame structure takes its ports in host byte order, unlike the sockaddr fields, while
    // the IP addresses stay in network order.
    f.src_port = static_cast<uint16_t>(sim.opt.port);
    f.dst_port = ntohs(p.to.sin_port);
    // Borrowed from p, which has to outlive the building of the frame.
    f.payload = p.bytes.data();
    f.length = p.bytes.size();
    uint8_t frame[ETH_FRAME_LEN + 4096];
    size_t n = qd_setup_proto_frame_build(frame, sizeof frame, &f);
    sockaddr_ll to{};
    // A SOCK_RAW packet socket sends the buffer as it is, Ethernet header included; this address
    // tells the kernel which card to send it on.
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(sim.wire_index);
    to.sll_halen = 6;
    memcpy(to.sll_addr, p.to_mac, 6);
    // A length of 0 means the frame could not be built. It is tested first, so sendto is not
    // called then and the message does not read an errno that nothing has set.
    if (n == 0 || sendto(sim.wire, frame, n, 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
        fprintf(stderr, "device-sim: sendto() failed: %s\n",
                n ? strerror(errno) : "answer too long");
}

// The one way out for answers, used by on_answer for those that leave at once and by send_due for
// queued ones. A failed send is reported and not tried again.
void send_now(Sim &sim, const Pending &p)
{
    if (sim.wire >= 0)
        send_frame(sim, p);
    else if (sendto(sim.sock, p.bytes.data(), p.bytes.size(), 0,
               reinterpret_cast<const sockaddr *>(&p.to), sizeof p.to) < 0)
        fprintf(stderr, "device-sim: sendto() failed: %s\n", strerror(errno));
    if (sim.log) {
        const char *mac = qd_devsim_value(sim.devices, p.device, "mac");
        std::string where = "dst=" + addr_text(p.to) + " dev=" + mac
                            + " kind=" + p.kind;
        log_line(sim, "tx", where, p.bytes.data(), p.bytes.size());
    }
}

// Called back from within qd_devsim_handle with an answer to the request being handled. It adds
// the destination and the due time, then sends the answer or queues it.
void on_answer(void *context, const qd_devsim_answer *a)
{
    Sim &sim = *static_cast<Sim *>(context);
    Pending p;
    p.to = sim.from;
    memcpy(p.to_mac, sim.from_mac, 6);
    // Replaces the IP address alone: the port stays the requester's, and with --wire the frame
    // still goes to the requester's MAC.
    if (sim.opt.reply_bcast)
        p.to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    p.device = a->device;
    p.kind = a->kind;
    p.bytes.assign(a->bytes, a->bytes + a->length);
    uint64_t delay = a->delay_ms;
    // Both ends of the range are included: a device delay of 800 with --spread-ms 200 gives 800 to
    // 1000 ms. Without a spread no random number is drawn.
    if (sim.opt.spread_ms)
        delay += std::uniform_int_distribution<uint64_t>(
            0, sim.opt.spread_ms)(sim.random);
    p.due_ms = sim.now_ms + delay;
    p.order = sim.next_order++;
    // An answer without delay goes out directly just when nothing is queued. Otherwise it could
    // overtake an earlier answer that is already due, so it joins the queue and leaves in the
    // send_due call that follows in main's loop.
    if (delay == 0 && sim.queue.empty())
        send_now(sim, p);
    else
        sim.queue.push(std::move(p));
}

// Reads datagrams until the socket is empty, so one wake-up of ppoll serves a whole burst of
// requests.
void receive_all(Sim &sim)
{
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no request is cut short.
    uint8_t buf[65536];
    for (;;) {
        socklen_t fromlen = sizeof sim.from;
        ssize_t n = recvfrom(sim.sock, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&sim.from), &fromlen);
        if (n < 0) {
            // EAGAIN is the normal end of the loop. After EINTR the data still waits in the
            // socket, and the next ppoll reports it again.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                fprintf(stderr, "device-sim: recvfrom() failed: %s\n",
                        strerror(errno));
            return;
        }
        // Read anew for each datagram, so a delay counts from when its own request was taken up
        // and not from the start of the burst.
        sim.now_ms = monotonic_ms();
        log_line(sim, "rx", "src=" + addr_text(sim.from), buf,
                 static_cast<size_t>(n));
        qd_devsim_handle(sim.devices, buf, static_cast<size_t>(n), 0,
                         on_answer, &sim);
    }
}

// --wire: the requests are read from the card's frames, so that the
// answer can go back to the sender's MAC; the UDP socket only holds the
// port and its queue is thrown away.
void receive_frames(Sim &sim)
{
    uint8_t buf[65536];
    for (;;) {
        sockaddr_ll link{};
        iovec part = {buf, sizeof buf};
        // The CMSG macros read cmsghdr structures in place, so the byte array needs their
        // alignment.
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        // Built afresh for each frame because recvmsg overwrites the name and control lengths with
        // what it actually delivered.
        msghdr header{};
        header.msg_name = &link;
        header.msg_namelen = sizeof link;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sim.wire, &header, MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                fprintf(stderr, "device-sim: recvfrom() failed: %s\n",
                        strerror(errno));
            // Leaves the loop and not the function, so that the UDP socket is still emptied below.
            break;
        }
        // The tool's requests come over a veth pair with the UDP checksum
        // left to the card (PACKET_AUXDATA says so).
        unsigned flags = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
                tpacket_auxdata aux;
                // Copied out because the data of a control message need not be aligned for the
                // structure.
                memcpy(&aux, CMSG_DATA(c), sizeof aux);
                if (aux.tp_status & TP_STATUS_CSUMNOTREADY)
                    flags |= QD_SETUP_FRAME_SUM_PENDING;
            }
        }
        qd_setup_frame f;
        // A frame to another station's MAC (flooded by a switch that has
        // not learned it yet) is not for this device, as its stack
        // decides; one to its own MAC or to everyone is.
        if (link.sll_pkttype == PACKET_OUTGOING ||
            link.sll_pkttype == PACKET_OTHERHOST ||
            qd_setup_proto_frame_parse(buf, static_cast<size_t>(n), flags, &f) != 0 ||
            f.dst_port != sim.opt.port)
            continue;
        sim.now_ms = monotonic_ms();
        sim.from = sockaddr_in{};
        sim.from.sin_family = AF_INET;
        sim.from.sin_addr = f.src;
        // The parsed frame has its ports in host order, and sim.from has to look as recvfrom would
        // have filled it, since on_answer and addr_text serve both paths.
        sim.from.sin_port = htons(f.src_port);
        memcpy(sim.from_mac, f.src_mac, 6);
        log_line(sim, "rx", "src=" + addr_text(sim.from), f.payload, f.length);
        qd_devsim_handle(sim.devices, f.payload, f.length, 0, on_answer, &sim);
    }
    // One byte is enough, as recv discards the rest of a datagram that does not fit. An empty
    // datagram returns 0, hence the test for >= 0; the loop ends when recv fails because nothing
    // is left.
    uint8_t drop[1];
    while (recv(sim.sock, drop, sizeof drop, MSG_DONTWAIT) >= 0) {
    }
}

void send_due(Sim &sim)
{
    // Read once, so the loop has a fixed limit. An answer falling due while others are being sent
    // waits for the next round, where ppoll gets a timeout of zero.
    uint64_t now = monotonic_ms();
    while (!sim.queue.empty() && sim.queue.top().due_ms <= now) {
        // top() gives a reference into the queue, so the answer must be sent before pop() destroys
        // it.
        send_now(sim, sim.queue.top());
        sim.queue.pop();
    }
}

// Writes a temporary file beside the target and renames it over the target. The rename is atomic,
// so a test polling for the file never finds it half written.
bool write_ready(const Sim &sim)
{
    std::string tmp = std::string(sim.opt.ready_path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    fprintf(f, "pid=%ld port=%lu devices=%zu\n", static_cast<long>(getpid()),
            sim.opt.port, qd_devsim_count(sim.devices));
    // Buffered text may reach the disk as late as here, so a full disk can show up as a failure of
    // fclose.
    if (fclose(f) != 0)
        return false;
    return rename(tmp.c_str(), sim.opt.ready_path) == 0;
}

void usage(FILE *to)
{
    fprintf(to,
            "usage: device-sim [--count N] [--device SPEC]... [--log FILE]\n"
            "                  [--ready FILE] [--spread-ms MS] [--seed N]\n"
            "                  [--port P] [--reply-bcast] [--first K]\n"
            "                  [--wire CARD [--wire-src ADDR]]\n"
            "                  [--faults silent=P%%,delay=P%%:MS,code=P%%:C]\n"
            "SPEC: comma-separated key=value items and flags, for example\n"
            "  mac=fe:00:00:45:00:01,bn=KX-8,su=super,supw=7352kz,delay=500\n"
            "--wire CARD: answer like an embedded stack: read requests from\n"
            "  CARD's frames (packet socket, needs CAP_NET_RAW) and send each\n"
            "  answer as a frame of its own straight to the request's source\n"
            "  MAC, to its IP address and port, without ARP or routing.\n"
            "--wire-src ADDR: the IP source of those answers (default 0.0.0.0,\n"
            "  a device without an address; or an address of a foreign subnet).\n"
            "See tools/device-sim.md.\n");
}

// One share: "P%" (0 to 100, decimals allowed) or a plain count N.
bool parse_share(const std::string &text, FaultShare &share)
{
    if (text.empty())
        return false;
    if (text.back() == '%') {
        std::string number = text.substr(0, text.size() - 1);
        // strtod would also accept signs, exponents, hex, inf and nan; this lets through digits
        // and dots alone, so "1e1%" is refused.
        if (number.empty() || number.find_first_not_of("0123456789.")
                                  != std::string::npos)
            return false;
        char *end = nullptr;
        double p = strtod(number.c_str(), &end);
        // Text left over after the number catches what the character test lets pass: "1.2.3" stops
        // at the second dot, and a lone "." converts nothing.
        if (*end || p < 0 || p > 100)
            return false;
        share.percent = p;
        return true;
    }
    // Marks the share as a plain count, which fault_specs then takes from exact.
    share.percent = -1;
    return parse_number(text.c_str(), 65535, &share.exact);
}

// --faults silent=5%,delay=2%:800,code=1%:3 (a share is P% or a count).
bool parse_faults(const char *text, std::vector<FaultShare> &faults,
                  std::string &why)
{
    // Items are appended to faults, so several --faults options add up.
    std::string list = text;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos
                                                  ? std::string::npos
                                                  : comma - start);
        // One past the end stops the loop after the last item. A trailing comma leaves start equal
        // to the size, which yields one empty item that is skipped.
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        // Without an equals sign the name is the whole item and rest is empty, so a bare "silent"
        // is refused for its bad share ''.
        std::string name = item.substr(0, eq);
        std::string rest = eq == std::string::npos ? "" : item.substr(eq + 1);
        // "delay=2%:800" splits into the name "delay", the share "2%" and the argument "800", and
        // is kept as the item "delay=800" with percent 2.
        size_t colon = rest.find(':');
        std::string share_text = rest.substr(0, colon);
        std::string arg = colon == std::string::npos ? ""
                                                     : rest.substr(colon + 1);
        FaultShare share;
        unsigned long n = 0;
        if (!parse_share(share_text, share)) {
            why = "bad share '" + share_text + "' in '" + item + "'";
            return false;
        }
        // This fault takes no argument, so "silent=5%:3" ends in the error branch.
        if (name == "silent" && colon == std::string::npos) {
            share.item = "silent";
        } else if (name == "delay" && parse_number(arg.c_str(), 3600000, &n)) {
            share.item = "delay=" + arg;
        } else if (name == "code" && parse_number(arg.c_str(), 255, &n)) {
            share.item = "code=" + arg;
        } else {
            why = "bad fault '" + item
                  + "' (silent=SHARE, delay=SHARE:MS or code=SHARE:C)";
            return false;
        }
        faults.push_back(share);
    }
    return true;
}

// The description of each of the count generated devices: the faults go to
// disjoint sets of devices, drawn with the seed, so a run with the same
// seed gives the same devices the same faults.  False when the shares add
// up to more devices than there are.
bool fault_specs(const Options &opt, std::vector<std::string> &specs)
{
    // An empty string stands for a generated device without a fault.
    specs.assign(opt.count, std::string());
    std::vector<size_t> order(opt.count);
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::mt19937 pick(static_cast<uint32_t>(opt.seed));
    // Each fault takes the next stretch of this shuffled list of indexes, which is what keeps the
    // sets disjoint.
    std::shuffle(order.begin(), order.end(), pick);
    size_t next = 0;
    for (const FaultShare &f : opt.faults) {
        // Percentages round to the nearest whole device, halves up: 5% of 50 is 2.5 and gives 3,
        // while 1% of 40 is 0.4 and gives none.
        size_t n =
            f.percent >= 0
                ? static_cast<size_t>(
                      f.percent * static_cast<double>(opt.count) / 100.0 + 0.5)
                : static_cast<size_t>(f.exact);
        // next never exceeds the size, so the subtraction cannot wrap. With 10 devices, 60% takes
        // 6 and a following 50% wants 5 of the 4 left, which fails.
        if (n > order.size() - next)
            return false;
        for (size_t i = 0; i < n; i++)
            specs[order[next++]] = f.item;
    }
    return true;
}

// 0 when the options are usable, else the exit status (2).
int parse_options(int argc, char **argv, Options &opt)
{
    // The values start at 1 and follow the order of longopts, because the error message below
    // finds an option's name at longopts[c - 1]. A new option must go to the same place in both.
    enum { O_COUNT = 1, O_DEVICE, O_LOG, O_READY, O_SPREAD, O_SEED, O_PORT,
           O_BCAST, O_HELP, O_FAULTS, O_FIRST, O_WIRE, O_WIRE_SRC };
    static const option longopts[] = {
        {"count", required_argument, nullptr, O_COUNT},
        {"device", required_argument, nullptr, O_DEVICE},
        {"log", required_argument, nullptr, O_LOG},
        {"ready", required_argument, nullptr, O_READY},
        {"spread-ms", required_argument, nullptr, O_SPREAD},
        {"seed", required_argument, nullptr, O_SEED},
        {"port", required_argument, nullptr, O_PORT},
        {"reply-bcast", no_argument, nullptr, O_BCAST},
        {"help", no_argument, nullptr, O_HELP},
        {"faults", required_argument, nullptr, O_FAULTS},
        {"first", required_argument, nullptr, O_FIRST},
        {"wire", required_argument, nullptr, O_WIRE},
        {"wire-src", required_argument, nullptr, O_WIRE_SRC},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case O_COUNT: ok = parse_number(optarg, 65535, &opt.count); break;
        case O_DEVICE: opt.specs.push_back(optarg); break;
        case O_LOG: opt.log_path = optarg; break;
        case O_READY: opt.ready_path = optarg; break;
        case O_SPREAD:
            ok = parse_number(optarg, 3600000, &opt.spread_ms);
            break;
        case O_SEED: ok = parse_number(optarg, UINT32_MAX, &opt.seed); break;
        case O_PORT:
            // Port 0 is refused because bind would take it as a request for a port of the kernel's
            // choice.
            ok = parse_number(optarg, 65535, &opt.port) && opt.port;
            break;
        case O_BCAST: opt.reply_bcast = true; break;
        // exit does not run the destructor of main's Sim, which is harmless here since nothing has
        // been opened yet.
        case O_HELP: usage(stdout); exit(0);
        case O_FAULTS: {
            std::string why;
            if (!parse_faults(optarg, opt.faults, why)) {
                fprintf(stderr, "device-sim: --faults: %s\n", why.c_str());
                return 2;
            }
            break;
        }
        case O_FIRST: ok = parse_number(optarg, 65535, &opt.first) && opt.first; break;
        case O_WIRE: opt.wire_card = optarg; break;
        case O_WIRE_SRC:
            // Stored in network byte order, as send_frame puts it into the frame without
            // conversion.
            ok = inet_pton(AF_INET, optarg, &opt.wire_source) == 1;
            break;
        default: usage(stderr); return 2;
        }
        if (!ok) {
            fprintf(stderr, "device-sim: bad value '%s' for --%s\n", optarg,
                    longopts[c - 1].name);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "device-sim: unexpected argument '%s'\n",
                argv[optind]);
        return 2;
    }
    // Limits the highest device number, not just how many there are: --first 65000 leaves room for
    // 536 devices (64999 + 536 = 65535), and one more is refused.
    if (opt.first - 1 + opt.specs.size() + opt.count > 65535) {
        fprintf(stderr, "device-sim: at most 65535 devices\n");
        return 2;
    }
    // One device is the default. It needs no new limit check: even with --first 65535 the sum is
    // 65534 + 1.
    if (opt.specs.empty() && opt.count == 0)
        opt.count = 1;
    // A trial run whose result is thrown away, so shares that do not fit are reported before
    // anything is opened. It comes after the default count, which the percentages are taken from.
    if (!opt.faults.empty()) {
        std::vector<std::string> specs;
        if (!fault_specs(opt, specs)) {
            fprintf(stderr, "device-sim: --faults: more faulty devices than"
                            " --count %lu\n", opt.count);
            return 2;
        }
    }
    return 0;
}

// --wire: a packet socket on the card, and the card's index and MAC.
bool open_wire(Sim &sim)
{
    const char *card = sim.opt.wire_card;
    sim.wire_index = if_nametoindex(card);
    if (sim.wire_index == 0) {
        fprintf(stderr, "device-sim: --wire %s: no such card\n", card);
        return false;
    }
    sim.wire = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (sim.wire < 0) {
        fprintf(stderr, "device-sim: socket(AF_PACKET) failed: %s\n",
                strerror(errno));
        return false;
    }
    ifreq req{};
    // The card was found by if_nametoindex above, so its name fits the field and is not cut.
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", card);
    sockaddr_ll here{};
    here.sll_family = AF_PACKET;
    here.sll_protocol = htons(ETH_P_IP);
    here.sll_ifindex = static_cast<int>(sim.wire_index);
    int on = 1;
    // The calls stop at the first failure, so errno in the message belongs to the one that failed.
    // Binding to the index limits the socket to this card.
    if (ioctl(sim.wire, SIOCGIFHWADDR, &req) != 0 ||
        setsockopt(sim.wire, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0 ||
        bind(sim.wire, reinterpret_cast<const sockaddr *>(&here), sizeof here) != 0) {
        fprintf(stderr, "device-sim: --wire %s: %s\n", card, strerror(errno));
        return false;
    }
    memcpy(sim.wire_mac, req.ifr_hwaddr.sa_data, 6);
    return true;
}

// Returns the bound socket, or -1 after printing the reason and closing what it had opened.
int open_socket(const Options &opt)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fprintf(stderr, "device-sim: socket() failed: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0
        || setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) {
        fprintf(stderr, "device-sim: setsockopt() failed: %s\n",
                strerror(errno));
        close(s);
        return -1;
    }
    // Room for the requests of a busy test and the bursts of answers.
    int size = 1 << 20;
    // The results are not checked: the kernel may grant less than asked for, and the simulator
    // works with smaller buffers too.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Bound to all addresses so that broadcast requests arrive as well as those sent to one of the
    // host's own addresses.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(opt.port));
    if (bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) < 0) {
        fprintf(stderr, "device-sim: bind() to port %lu failed: %s\n",
                opt.port, strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    Sim sim;
    int status = parse_options(argc, argv, sim.opt);
    if (status)
        return status;
    sim.random.seed(static_cast<uint32_t>(sim.opt.seed));

    // Requests that do not decode are reported in the log, not on stderr.
    qd_log_set_level(QD_MOD_BASE, 0);
    qd_log_set_level(QD_MOD_SETUP_PROTO, 0);

    sim.devices = qd_devsim_create();
    if (!sim.devices) {
        fprintf(stderr, "device-sim: out of memory\n");
        return 1;
    }
    qd_devsim_set_first(sim.devices, (unsigned)sim.opt.first);
    char err[256];
    // The --device devices are added before the generated ones; the fault lines in the log count
    // on that order to find a generated device's index.
    for (const std::string &spec : sim.opt.specs) {
        if (qd_devsim_add(sim.devices, spec.c_str(), err, sizeof err) < 0) {
            fprintf(stderr, "device-sim: --device '%s': %s\n", spec.c_str(),
                    err);
            return 2;
        }
    }
    std::vector<std::string> generated;
    // The result needs no check, since parse_options has already tried the same shares. The same
    // seed gives the same draw, and without faults this just yields count empty specs.
    fault_specs(sim.opt, generated);
    for (const std::string &spec : generated) {
        if (qd_devsim_add(sim.devices, spec.c_str(), err, sizeof err) < 0) {
            fprintf(stderr, "device-sim: %s\n", err);
            return 1;
        }
    }

    if (sim.opt.log_path) {
        // Appends to an existing log; the "e" closes the descriptor on exec.
        sim.log = fopen(sim.opt.log_path, "ae");
        if (!sim.log) {
            fprintf(stderr, "device-sim: cannot open log %s: %s\n",
                    sim.opt.log_path, strerror(errno));
            return 1;
        }
    }

    // Which generated devices got a fault, so that a test knows whom to
    // expect silent, late or refusing.
    if (sim.log) {
        size_t first = sim.opt.specs.size();
        for (size_t i = 0; i < generated.size(); i++)
            if (!generated[i].empty())
                fprintf(sim.log, "fault dev=%s %s\n",
                        qd_devsim_value(sim.devices, first + i, "mac"),
                        generated[i].c_str());
        fflush(sim.log);
    }

    // SIGTERM and SIGINT are taken only while waiting in ppoll, so a stop
    // never interrupts a half-written log line.
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // Saves the previous mask in waiting, from which the two signals are then removed, so that
    // they can get through during ppoll even if the parent process had them blocked.
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    // Opened with --wire too, where it keeps the port taken, so the kernel does not answer
    // requests with ICMP port unreachable.
    sim.sock = open_socket(sim.opt);
    if (sim.sock < 0)
        return 1;
    if (sim.opt.wire_card && !open_wire(sim))
        return 1;
    // Comes after the sockets are bound, so whoever sees the ready file can send a request at
    // once.
    if (sim.opt.ready_path && !write_ready(sim)) {
        fprintf(stderr, "device-sim: cannot write %s: %s\n",
                sim.opt.ready_path, strerror(errno));
        return 1;
    }

    while (!g_stop_requested) {
        pollfd pfd = {sim.wire >= 0 ? sim.wire : sim.sock, POLLIN, 0};
        // A null timeout waits without limit, which is right while no answer is queued.
        timespec wait, *timeout = nullptr;
        if (!sim.queue.empty()) {
            uint64_t now = monotonic_ms(), due = sim.queue.top().due_ms;
            // An overdue answer gives 0 and not a wrapped unsigned difference. One due in 2500 ms
            // becomes 2 s and 500000000 ns.
            uint64_t ms = due > now ? due - now : 0;
            wait.tv_sec = static_cast<time_t>(ms / 1000);
            wait.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
            timeout = &wait;
        }
        // ppoll swaps the signal mask and starts waiting in one step. A stop that arrives after
        // the loop's test stays pending and interrupts this call, where a separate unblock and
        // poll could miss it and sleep on.
        int r = ppoll(&pfd, 1, timeout, &waiting);
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "device-sim: ppoll() failed: %s\n",
                    strerror(errno));
            break;
        }
        if (r > 0 && sim.wire >= 0)
            receive_frames(sim);
        else if (r > 0)
            receive_all(sim);
        // Runs after each wake-up, whether from a timeout, a request or a signal, and also sends
        // the undelayed answers that on_answer had to queue. Answers not yet due when a stop comes
        // are dropped.
        send_due(sim);
    }
    // The loop ends either by a requested stop, which is success, or by a failed ppoll.
    return g_stop_requested ? 0 : 1;
}
