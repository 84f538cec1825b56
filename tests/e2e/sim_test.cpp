// sim_test.cpp - the simulated devices' contract: device-sim seen through
// a raw UDP socket on the tool's port, and the SG shim seen through
// sg_probe (open + SG_IO, as the tool does).  Every case runs in a private
// network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "devsim.h"
#include "support/device_sim.h"
#include "qd_setup_proto.h"

namespace {

using qdtest::DeviceSim;
using qdtest::RunResult;
using qdtest::SimLogEntry;
using qdtest::TempDir;

using Params = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<uint8_t>;

// Discovery is sent here over UDP. A query or setup sent here over UDP must stay unanswered, while
// over the SG shim a device takes the same address for query and setup too.
const uint8_t k_broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// unique_ptr does not call its deleter for a null pointer, so a failed parse simply gives an empty
// Rsp. That is why tests check the Rsp itself before they read its fields.
struct RspFree {
    void operator()(SetupMessage *m) const { qd_setup_proto_rsp_free(m); }
};
using Rsp = std::unique_ptr<SetupMessage, RspFree>;

// Decodes a copy of an answer the way the tool does.
Rsp decode(const Bytes &bytes)
{
    // The parser takes a writable buffer and can overwrite bytes in it, as the no_final_nul case
    // shows. Parsing a copy leaves the received datagram intact for later byte comparisons. The
    // message is used after this copy is gone, so it must not keep pointers into it.
    Bytes copy = bytes;
    return Rsp(qd_setup_proto_rsp_parse(copy.data(), copy.size()));
}

std::string mac_text(const uint8_t *mac)
{
    // Six pairs of digits and five colons make 17 characters, and the NUL is the 18th. The digits
    // are lower case, which matters because the result is compared as text with k_mac_a, with the
    // generated addresses and with log fields.
    char t[18];
    snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
             mac[2], mac[3], mac[4], mac[5]);
    return t;
}

std::array<uint8_t, 6> mac_bytes(const std::string &text)
{
    std::array<uint8_t, 6> mac{};
    // sscanf stores an unsigned int for %x, so the values pass through v before they are narrowed
    // to bytes. A pair that is not read stays 0. "00:11:22:45:00:01" becomes 0x00, 0x11, 0x22,
    // 0x45, 0x00, 0x01.
    unsigned v[6] = {0};
    sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3],
           &v[4], &v[5]);
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(v[i]);
    return mac;
}

std::string get(const Rsp &m, const char *key)
{
    const char *v = qd_setup_proto_rsp_get(m.get(), key);
    return v ? v : "<none>";
}

size_t param_count(const Rsp &m)
{
    // Counts table entries and dereferences the message, so the Rsp must not be empty. A complete
    // answer to a query has five: ipacp, ip, nm, gw and bn.
    return qd_hash_count(m->params.table);
}

// The tool's end of the exchange: a socket on the tool's port that
// broadcasts requests to the device port and collects answers.
class UdpTool {
public:
    UdpTool()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Asks for 4 MiB, because many devices can answer one discovery before collect() gets to
        // read. The kernel may grant less than this.
        int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // The address stays zero, which is INADDR_ANY, so unicast and broadcast answers both
        // arrive. The outcome of bind() is kept for ok(), since a gtest ASSERT cannot be used in a
        // constructor; the fixture checks it in start().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(QD_SETUP_CLIENT_PORT);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~UdpTool() { close(fd_); }

    bool ok() const { return fd_ >= 0 && bound_; }

    // Static, so that a test can build the exact bytes first, send them with send_raw() and
    // compare them with the log afterwards. An encoding failure is returned as an empty vector.
    static Bytes encode(const uint8_t *mac, uint8_t code, uint32_t seq,
                        const Params &params)
    {
        SetupMessage *m = qd_setup_proto_req_create(nullptr, nullptr, 0,
                                                    nullptr, 0);
        // The message is created without any values, and the header fields are then written
        // directly. This lets a test send codes such as 7 that are no known request.
        memcpy(m->mac, mac, 6);
        m->code = code;
        m->seq = seq;
        for (const auto &p : params)
            qd_setup_proto_req_set(m, p.first.c_str(), p.second.c_str());
        // The encoder writes into a buffer of the largest datagram size, which is then cut to the
        // length it reports. A result of zero or less leaves nothing, and send() takes that as
        // failure.
        Bytes buf(QD_SETUP_DATAGRAM_MAX);
        int len = qd_setup_proto_encode(m, buf.data());
        qd_setup_proto_req_free(m);
        buf.resize(len > 0 ? static_cast<size_t>(len) : 0);
        return buf;
    }

    // The IP destination is the broadcast address whatever the request says; the device is chosen
    // by the MAC inside the datagram. An empty vector sends a datagram of length 0 and counts as
    // success, because sendto() then returns 0.
    bool send_raw(const Bytes &bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(QD_SETUP_DEVICE_PORT);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        return sendto(fd_, bytes.data(), bytes.size(), 0,
                      reinterpret_cast<sockaddr *>(&to),
                      sizeof to) == static_cast<ssize_t>(bytes.size());
    }

    bool send(const uint8_t *mac, uint8_t code, uint32_t seq,
              const Params &params = {})
    {
        Bytes b = encode(mac, code, seq, params);
        // The check for an empty encoding has to come first: send_raw() would put an empty
        // datagram on the wire and report success.
        return !b.empty() && send_raw(b);
    }

    // Datagrams until quiet_ms pass without one (or max arrived).
    std::vector<Bytes> collect(int quiet_ms = 400, size_t max = SIZE_MAX)
    {
        std::vector<Bytes> got;
        // The timeout applies to each recv() anew, so the whole call can last longer than quiet_ms
        // while answers keep coming. 400 becomes 0 s and 400000 us, 1000 becomes 1 s and 0 us. A
        // value of 0 would switch the timeout off, and the loop would then block for good once
        // answers stop.
        timeval tv = {quiet_ms / 1000, (quiet_ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (got.size() < max) {
            Bytes buf(2048);
            ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            // Just a negative result, normally the timeout, ends the loop. A result of 0 is an
            // empty datagram and is kept as an answer of no bytes.
            if (n < 0)
                break;
            buf.resize(static_cast<size_t>(n));
            got.push_back(std::move(buf));
        }
        return got;
    }

    // One exchange: request out, the answers back.
    std::vector<Bytes> ask(const uint8_t *mac, uint8_t code, uint32_t seq,
                           const Params &params = {}, int quiet_ms = 400)
    {
        // EXPECT is used because ASSERT needs a function that returns void. Waiting out the quiet
        // period, even after an answer has come, is what reveals a second or unwanted one; it also
        // makes each call last at least about quiet_ms.
        EXPECT_TRUE(send(mac, code, seq, params));
        return collect(quiet_ms);
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// device-sim's default credentials: a Kestrel's as delivered.
const Params k_factory = {{"su", "super"}, {"supw", "tovu"}};

// The additions go after the base entries, and encode() sets them in that order. Adding supw=nope
// to k_factory therefore sends su=super with supw=nope, while keys that are not repeated keep the
// base value.
Params with(Params base, const Params &more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Members are destroyed in reverse order, so the simulator goes first, then the socket, and the
// directory that the simulator was given goes last. The tool's socket is already bound before
// start() runs, so no answer can come before there is someone to receive it.
class SimUdp : public ::testing::Test {
protected:
    void start(std::vector<std::string> args)
    {
        sim_ = std::make_unique<DeviceSim>(dir_, std::move(args));
        ASSERT_TRUE(sim_->start()) << sim_->error();
        ASSERT_TRUE(tool_.ok());
    }
    TempDir dir_;
    UdpTool tool_;
    std::unique_ptr<DeviceSim> sim_;
};

const std::string k_mac_a = "00:11:22:45:00:01";
const std::string k_mac_b = "00:11:22:43:00:02";

// ---------------------------------------------------------------------------
// Discovery, query and setup over UDP

TEST_F(SimUdp, DiscoveryIsAnsweredByEveryDevice)
{
    start({"--device", "mac=" + k_mac_a + ",bn=Merlin,ip=192.168.0.9",
           "--count", "3"});
    // The sequence number has four different bytes, so an answer that echoed it in the wrong byte
    // order would not match.
    std::vector<Bytes> got = tool_.ask(k_broadcast, 2, 0x01020304);
    ASSERT_EQ(got.size(), 4u);
    // Answers may arrive in any order, hence a set. Four datagrams with four different MACs also
    // prove that no device answered twice.
    std::set<std::string> macs;
    for (const Bytes &b : got) {
        Rsp r = decode(b);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->seq, 0x01020304u);
        EXPECT_EQ(r->code, 0);
        EXPECT_EQ(b.back(), 0) << "answer text ends with its NUL";
        macs.insert(mac_text(r->mac));
        if (mac_text(r->mac) == k_mac_a) {
            EXPECT_EQ(get(r, "bn"), "Merlin");
            EXPECT_EQ(get(r, "ip"), "192.168.0.9");
        }
    }
    // The explicit device is number 1; the generated ones follow it.
    EXPECT_EQ(macs, (std::set<std::string>{k_mac_a, "fe:00:00:42:00:02",
                                           "fe:00:00:42:00:03",
                                           "fe:00:00:42:00:04"}));
}

TEST_F(SimUdp, QueryReportsConfigurationOrRefusesCredentials)
{
    // The second device is there to stay silent: it hears the same broadcast datagram but has
    // another MAC, so one answer per request is expected.
    start({"--device", "mac=" + k_mac_a + ",su=admin,supw=pw1",
           "--device", "mac=" + k_mac_b});
    const auto a = mac_bytes(k_mac_a);
    struct Case {
        const char *what;
        Params params;
        uint8_t code;
    } cases[] = {
        {"right login", {{"su", "admin"}, {"supw", "pw1"}}, 0},
        {"wrong password", {{"su", "admin"}, {"supw", "pw2"}}, 3},
        {"wrong login", {{"su", "super"}, {"supw", "pw1"}}, 3},
        {"no password", {{"su", "admin"}}, 3},
        {"no login", {{"supw", "pw1"}}, 3},
        {"password case", {{"su", "admin"}, {"supw", "PW1"}}, 3},
    };
    // The number rises with each case, so an answer left over from an earlier request would fail
    // the sequence check instead of passing for the current one.
    uint32_t seq = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> got = tool_.ask(a.data(), 0, ++seq, c.params);
        ASSERT_EQ(got.size(), 1u) << "only the addressed device answers";
        Rsp r = decode(got[0]);
        ASSERT_TRUE(r);
        EXPECT_EQ(mac_text(r->mac), k_mac_a);
        EXPECT_EQ(r->seq, seq);
        EXPECT_EQ(r->code, c.code);
        if (c.code == 0) {
            EXPECT_EQ(get(r, "ipacp"), "none");
            EXPECT_EQ(get(r, "ip"), "10.1.0.1");
            EXPECT_EQ(get(r, "nm"), "255.255.0.0");
            EXPECT_EQ(get(r, "gw"), "10.1.0.254");
            EXPECT_EQ(get(r, "bn"), "Kestrel");
            // Exactly the five configuration values come back, which also shows that neither the
            // login nor the password is sent in the answer.
            EXPECT_EQ(param_count(r), 5u);
        } else {
            EXPECT_EQ(param_count(r), 0u) << "errors carry no parameters";
        }
    }
}

// A device given no values is a Kestrel as it leaves the factory: the
// login "super" and the Kestrel's default password, as the device
// information window lists them.  The credentials that the examples once
// carried ("root", "secret") are refused.
TEST_F(SimUdp, DefaultDeviceHasAKestrelsFactoryCredentials)
{
    start({"--count", "1"});
    const auto a = mac_bytes("fe:00:00:42:00:01");
    // Login and password have to match together. The rows change one or both of them from the
    // factory pair, and each mismatch gives the same code 3, so the answer does not tell which of
    // the two was wrong.
    struct Case {
        const char *what;
        Params params;
        uint8_t code;
    } cases[] = {
        {"factory login and password", k_factory, 0},
        {"login root", {{"su", "root"}, {"supw", "tovu"}}, 3},
        {"root and secret", {{"su", "root"}, {"supw", "secret"}}, 3},
        {"password secret", {{"su", "super"}, {"supw", "secret"}}, 3},
        {"a Merlin's password", {{"su", "super"}, {"supw", "dobe"}}, 3},
    };
    uint32_t seq = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> got = tool_.ask(a.data(), 0, ++seq, c.params);
        ASSERT_EQ(got.size(), 1u);
        Rsp r = decode(got[0]);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, c.code);
        if (c.code == 0) {
            EXPECT_EQ(get(r, "bn"), "Kestrel");
        }
    }
}

TEST_F(SimUdp, RequestsNotAddressedToADeviceGoUnanswered)
{
    start({"--device", "mac=" + k_mac_a});
    const auto other = mac_bytes("00:11:22:45:00:99");
    // Query to another MAC, query to everyone (only discovery may use the
    // broadcast address over UDP), a garbage datagram, an empty one (read
    // into the buffer that still holds the earlier requests).
    EXPECT_TRUE(tool_.ask(other.data(), 0, 1, k_factory).empty());
    EXPECT_TRUE(tool_.ask(k_broadcast, 0, 2, k_factory).empty());
    EXPECT_TRUE(tool_.ask(k_broadcast, 1, 3, k_factory).empty());
    // Five bytes are fewer than the 16 of a header, so the datagram cannot be a request whatever
    // it starts with.
    EXPECT_TRUE(tool_.send_raw({'Q', 'U', 'M', 'O', 2}));
    EXPECT_TRUE(tool_.send_raw({}));
    EXPECT_TRUE(tool_.collect().empty());
    // All five arrived: the device dropped them, the network did not.
    ASSERT_TRUE(sim_->wait_for("rx", 5));
    // Both bad datagrams left the same socket after the three requests, so they are entries 3 and
    // 4 of the log. The empty parameter list of entry 4 shows that nothing of the earlier requests
    // was taken for its content.
    std::vector<SimLogEntry> rx = sim_->received();
    EXPECT_TRUE(rx[3].bad());
    EXPECT_TRUE(rx[4].bad());
    EXPECT_EQ(rx[4].field("len"), "0");
    EXPECT_TRUE(rx[4].params.empty());
    // Silence on the socket could also mean a lost answer. The simulator's own record shows that
    // none was sent.
    EXPECT_TRUE(sim_->sent().empty());
}

TEST_F(SimUdp, UnknownRequestCodeIsAnUnknownError)
{
    start({"--device", "mac=" + k_mac_a});
    const auto a = mac_bytes(k_mac_a);
    // MAC and credentials are right, so code 1 can come from the request code 7 alone.
    std::vector<Bytes> got = tool_.ask(a.data(), 7, 9, k_factory);
    ASSERT_EQ(got.size(), 1u);
    Rsp r = decode(got[0]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 1);
}

TEST_F(SimUdp, SetupValidatesThenAppliesAllOrNothing)
{
    start({"--device", "mac=" + k_mac_a});
    const auto a = mac_bytes(k_mac_a);
    struct Case {
        const char *what;
        Params change;
        uint8_t code;
    } cases[] = {
        {"mode in capitals", {{"ipacp", "DHCP"}}, 4},
        {"unknown mode", {{"ipacp", "static"}}, 4},
        {"short address", {{"ip", "10.0.0"}}, 4},
        {"octet above 255", {{"nm", "255.255.255.256"}}, 4},
        {"gateway not an address", {{"gw", "gateway"}}, 4},
        {"valid address, bad gateway", {{"ip", "10.2.3.4"}, {"gw", "x"}}, 4},
        {"wrong password", {{"ip", "10.2.3.4"}, {"supw", "nope"}}, 3},
    };
    uint32_t seq = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A later entry replaces k_factory's supw in the request's table.
        Params p = with(k_factory, c.change);
        std::vector<Bytes> got = tool_.ask(a.data(), 1, ++seq, p);
        ASSERT_EQ(got.size(), 1u);
        Rsp r = decode(got[0]);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(param_count(r), 0u);
    }
    // Nothing of the refused setups was applied.
    std::vector<Bytes> got = tool_.ask(a.data(), 0, ++seq, k_factory);
    ASSERT_EQ(got.size(), 1u);
    Rsp q = decode(got[0]);
    EXPECT_EQ(get(q, "ip"), "10.1.0.1");
    EXPECT_EQ(get(q, "gw"), "10.1.0.254");

    // A valid setup answers with the new configuration, and it stays.
    Params change = with(k_factory, {{"ipacp", "dhcp"}, {"ip", "10.9.8.7"},
                                 {"nm", "255.0.0.0"}, {"gw", "10.0.0.1"}});
    got = tool_.ask(a.data(), 1, ++seq, change);
    ASSERT_EQ(got.size(), 1u);
    Rsp s = decode(got[0]);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->code, 0);
    EXPECT_EQ(get(s, "ipacp"), "dhcp");
    EXPECT_EQ(get(s, "ip"), "10.9.8.7");
    EXPECT_EQ(get(s, "nm"), "255.0.0.0");
    EXPECT_EQ(get(s, "gw"), "10.0.0.1");
    EXPECT_EQ(get(s, "bn"), "Kestrel");
    // The setup answer alone could be a mere echo of the request. A separate query shows that the
    // values were stored.
    got = tool_.ask(a.data(), 0, ++seq, k_factory);
    ASSERT_EQ(got.size(), 1u);
    q = decode(got[0]);
    EXPECT_EQ(get(q, "ipacp"), "dhcp");
    EXPECT_EQ(get(q, "ip"), "10.9.8.7");
}

TEST_F(SimUdp, SetupWithEmptyValuesChangesNothing)
{
    // The tool sends "ip=" for an empty --ip: a key without value.
    start({"--device", "mac=" + k_mac_a});
    const auto a = mac_bytes(k_mac_a);
    std::vector<Bytes> got =
        tool_.ask(a.data(), 1, 5, with(k_factory, {{"ip", ""}, {"supwnew", ""}}));
    ASSERT_EQ(got.size(), 1u);
    Rsp r = decode(got[0]);
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(get(r, "ip"), "10.1.0.1");
    // This logs in with the old password. Had the empty supwnew been taken as a new password, the
    // answer would be code 3.
    got = tool_.ask(a.data(), 0, 6, k_factory);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(decode(got[0])->code, 0) << "password unchanged";
}

TEST_F(SimUdp, NewPasswordReplacesTheOldOne)
{
    start({"--device", "mac=" + k_mac_a});
    const auto a = mac_bytes(k_mac_a);
    // The three requests depend on their order, because the running simulator keeps the changed
    // password between them. The space in the new password checks that a value is carried whole.
    std::vector<Bytes> got =
        tool_.ask(a.data(), 1, 1, with(k_factory, {{"supwnew", "n3w pw"}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(decode(got[0])->code, 0);
    got = tool_.ask(a.data(), 0, 2, k_factory);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(decode(got[0])->code, 3) << "old password refused";
    got = tool_.ask(a.data(), 0, 3, {{"su", "super"}, {"supw", "n3w pw"}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(decode(got[0])->code, 0) << "new password accepted";
}

// ---------------------------------------------------------------------------
// Faults

struct FaultCase {
    // Becomes the last part of the test's name, so it must be unique within the table and consist
    // of letters, digits and underscores.
    const char *name;
    // Appended after the MAC and a comma in the --device argument, so it may itself hold several
    // settings separated by commas.
    std::string spec;
    uint8_t code;                       // request code sent
    // Receives the raw datagrams, not decoded messages, because some faults produce answers that
    // decode() rejects.
    std::function<void(const std::vector<Bytes> &)> check;
};

class SimFaults : public SimUdp,
                  public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SimFaults, AnswerAsConfigured)
{
    const FaultCase &c = GetParam();
    start({"--device", "mac=" + k_mac_a + "," + c.spec});
    const auto a = mac_bytes(k_mac_a);
    // Discovery is answered at the broadcast address, the other codes at the device's own MAC.
    // With the wrong choice a device would stay silent, and the cases that expect silence would
    // pass for the wrong reason.
    const uint8_t *to = c.code == 2 ? k_broadcast : a.data();
    std::vector<Bytes> got = tool_.ask(to, c.code, 777, k_factory, 600);
    c.check(got);
    // The request itself always reaches the device and is logged.
    ASSERT_TRUE(sim_->wait_for("rx", 1));
    EXPECT_EQ(sim_->received()[0].field("seq"), "777");
}

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

// A row holds the test name, the device settings, the request code and the check. Lists inside a
// setting are separated by colons: ignore=1:3 drops codes 1 and 3, so the query with code 0 is
// still answered.
const FaultCase k_faults[] = {
    {"silent", "silent", 0,
     [](const std::vector<Bytes> &got) { EXPECT_TRUE(got.empty()); }},
    {"ignore_discovery", "ignore=2", 2,
     [](const std::vector<Bytes> &got) { EXPECT_TRUE(got.empty()); }},
    {"ignore_other_code_still_answers", "ignore=1:3", 0,
     [](const std::vector<Bytes> &got) { EXPECT_EQ(got.size(), 1u); }},
    {"twice", "twice", 0,
     [](const std::vector<Bytes> &got) {
         ASSERT_EQ(got.size(), 2u);
         EXPECT_EQ(got[0], got[1]);
         EXPECT_EQ(decode(got[0])->code, 0);
     }},
    {"foreign_sequence_first", "foreignseq", 0,
     [](const std::vector<Bytes> &got) {
         ASSERT_EQ(got.size(), 2u);
         Rsp first = decode(got[0]), second = decode(got[1]);
         ASSERT_TRUE(first && second);
         // The request carries 777, so the stray answer has the next number, 778, together with
         // error code 1. A reader that took the first datagram without comparing sequence numbers
         // would report a failure although the proper answer follows.
         EXPECT_EQ(first->seq, 778u);
         EXPECT_EQ(first->code, 1);
         EXPECT_EQ(second->seq, 777u);
         EXPECT_EQ(second->code, 0);
         EXPECT_EQ(get(second, "ip"), "10.1.0.1");
     }},
    {"malformed", "malformed", 0,
     [](const std::vector<Bytes> &got) {
         ASSERT_EQ(got.size(), 1u);
         EXPECT_FALSE(decode(got[0]));
         EXPECT_EQ(std::string(got[0].begin(), got[0].begin() + 4), "QUMX");
     }},
    {"version_0_is_valid", "version=0", 0,
     [](const std::vector<Bytes> &got) {
         ASSERT_EQ(got.size(), 1u);
         // The version is the byte at index 4, right after the four bytes of magic. The parser
         // accepts 0 here and refuses 2 in the next case.
         EXPECT_EQ(got[0][4], 0);
         Rsp r = decode(got[0]);
         ASSERT_TRUE(r);
         EXPECT_EQ(r->code, 0);
     }},
    {"version_2_is_not", "version=2", 0,
     [](const std::vector<Bytes> &got) {
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(got[0][4], 2);
         EXPECT_FALSE(decode(got[0]));
     }},
    {"no_final_nul", "nonul,omit=ip:nm:gw:bn", 0,
     [](const std::vector<Bytes> &got) {
         // Only "ipacp=none\n" is left; without its NUL the reader
         // overwrites the line feed and keeps the whole value.
         ASSERT_EQ(got.size(), 1u);
         // 16 bytes of header and 11 of text: five for the key, one for the equals sign, four for
         // the value and one for the line feed. A final NUL would make it 28.
         EXPECT_EQ(got[0].size(), 16u + 11u);
         EXPECT_EQ(got[0].back(), '\n');
         EXPECT_EQ(get(decode(got[0]), "ipacp"), "none");
     }},
    {"forced_code_on_query", "code=2", 0,
     [](const std::vector<Bytes> &got) {
         ASSERT_EQ(got.size(), 1u);
         Rsp r = decode(got[0]);
         EXPECT_EQ(r->code, 2);
         // The credentials are right, yet the forced error replaces the whole answer: the
         // configuration is left out as with a genuine error.
         EXPECT_EQ(param_count(r), 0u);
     }},
    {"forced_code_on_discovery", "code=9", 2,
     [](const std::vector<Bytes> &got) {
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(decode(got[0])->code, 9);
     }},
    {"omitted_keys", "omit=bn:ip", 0,
     [](const std::vector<Bytes> &got) {
         ASSERT_EQ(got.size(), 1u);
         Rsp r = decode(got[0]);
         EXPECT_EQ(get(r, "bn"), "<none>");
         EXPECT_EQ(get(r, "ip"), "<none>");
         EXPECT_EQ(get(r, "nm"), "255.255.0.0");
     }},
    {"unset_values_are_left_out", "bn=,gw=", 2,
     [](const std::vector<Bytes> &got) {
         ASSERT_EQ(got.size(), 1u);
         Rsp r = decode(got[0]);
         EXPECT_EQ(get(r, "bn"), "<none>");
         EXPECT_EQ(get(r, "gw"), "<none>");
         // Of the five usual values bn and gw are gone, which leaves ipacp, ip and nm. An unset
         // value must be absent, not present with empty text.
         EXPECT_EQ(param_count(r), 3u);
     }},
};

// The generator supplies the row's name in place of an index, giving names such as
// Sim/SimFaults.AnswerAsConfigured/silent that can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(Sim, SimFaults, ::testing::ValuesIn(k_faults),
                         [](const auto &info) { return info.param.name; });

TEST_F(SimUdp, DelayedAnswerComesAfterAPromptOne)
{
    start({"--device", "mac=" + k_mac_a + ",delay=500", "--device",
           "mac=" + k_mac_b});
    // The slow device is listed first, so receiving it last shows that the delay and not the order
    // of the devices decides. The quiet time must exceed the 500 ms delay; with the default of 400
    // the collection would end before the second answer.
    std::vector<Bytes> got = tool_.ask(k_broadcast, 2, 5, {}, 1000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(mac_text(decode(got[0])->mac), k_mac_b);
    EXPECT_EQ(mac_text(decode(got[1])->mac), k_mac_a);
}

TEST_F(SimUdp, SpreadAnswersAllArrive)
{
    // 300 devices are more than one byte can number, so their MACs cannot differ in the last byte
    // alone. Checking the datagram count as well as the set of MACs excludes both losses and
    // repeats.
    start({"--count", "300", "--spread-ms", "300"});
    std::vector<Bytes> got = tool_.ask(k_broadcast, 2, 5, {}, 800);
    std::set<std::string> macs;
    for (const Bytes &b : got) {
        Rsp r = decode(b);
        ASSERT_TRUE(r);
        macs.insert(mac_text(r->mac));
    }
    EXPECT_EQ(macs.size(), 300u);
    EXPECT_EQ(got.size(), 300u);
}

TEST_F(SimUdp, SimulatorsShareThePort)
{
    start({"--device", "mac=" + k_mac_a});
    // Both simulators are bound to the same port in one network. A broadcast datagram is delivered
    // to each socket sharing the port, so one request is enough to reach both.
    DeviceSim second(dir_, {"--device", "mac=" + k_mac_b}, "second");
    ASSERT_TRUE(second.start()) << second.error();
    std::vector<Bytes> got = tool_.ask(k_broadcast, 2, 1);
    std::set<std::string> macs;
    for (const Bytes &b : got)
        macs.insert(mac_text(decode(b)->mac));
    EXPECT_EQ(macs, (std::set<std::string>{k_mac_a, k_mac_b}));
}

TEST_F(SimUdp, BroadcastRepliesReachTheToolPort)
{
    start({"--device", "mac=" + k_mac_a, "--reply-bcast"});
    std::vector<Bytes> got = tool_.ask(k_broadcast, 2, 31);
    ASSERT_EQ(got.size(), 1u);
    // Receiving the answer does not show how it was addressed, since the tool's socket accepts
    // unicast and broadcast alike. The destination is therefore read from the log.
    ASSERT_TRUE(sim_->wait_for("tx", 1));
    EXPECT_EQ(sim_->sent()[0].field("dst"),
              "255.255.255.255:" + std::to_string(QD_SETUP_CLIENT_PORT));
}

// ---------------------------------------------------------------------------
// The log: what tests read to learn what the tool sent

TEST_F(SimUdp, LogRecordsRequestsAndAnswersByteForByte)
{
    start({"--device", "mac=" + k_mac_a});
    const auto a = mac_bytes(k_mac_a);
    // The password holds a space, a closing bracket and a backslash, so the log's writer and
    // reader have to agree on how such characters are quoted. The empty ip has to remain distinct
    // from a key that was not sent.
    Params p = {{"su", "super"}, {"supw", "two words]\\"}, {"ip", ""}};
    // The top bit of this sequence number is set. The log must show 4275878552; printed as a
    // signed number it would be -19088744.
    Bytes request = UdpTool::encode(a.data(), 0, 0xfedcba98, p);
    ASSERT_TRUE(tool_.send_raw(request));
    std::vector<Bytes> got = tool_.collect();
    ASSERT_TRUE(sim_->wait_for("tx", 1));
    std::vector<SimLogEntry> log = sim_->log();
    ASSERT_EQ(log.size(), 2u);

    const SimLogEntry &rx = log[0];
    EXPECT_EQ(rx.kind, "rx");
    EXPECT_EQ(rx.bytes, request);
    EXPECT_EQ(rx.field("len"), std::to_string(request.size()));
    EXPECT_EQ(rx.field("ver"), "1");
    EXPECT_EQ(rx.field("mac"), k_mac_a);
    EXPECT_EQ(rx.field("code"), "0");
    EXPECT_EQ(rx.field("seq"), std::to_string(0xfedcba98u));
    // The source address depends on the network, so just the part from the colon on is compared.
    // The port is written out as a number, which also pins the value of the constant used for
    // bind().
    const std::string src = rx.field("src");
    EXPECT_EQ(src.substr(src.find(':')), ":25832") << "the tool's port";
    EXPECT_EQ(rx.param("su"), "super");
    EXPECT_EQ(rx.param("supw"), "two words]\\");
    EXPECT_EQ(rx.param("ip"), "") << "sent without value";
    EXPECT_EQ(rx.param("gw"), std::nullopt);
    EXPECT_EQ(rx.params.size(), 3u);

    const SimLogEntry &tx = log[1];
    EXPECT_EQ(tx.kind, "tx");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(tx.bytes, got[0]);
    EXPECT_EQ(tx.field("dev"), k_mac_a);
    // The device refuses this password, but a refusal is still logged as an ordinary answer; the
    // code field tells the two apart.
    EXPECT_EQ(tx.field("kind"), "answer");
    EXPECT_EQ(tx.field("code"), "3") << "the password has a space in it";
}

// ---------------------------------------------------------------------------
// The program itself

// The device set without a network: which devices take a request, in
// which order.  Several devices may share a MAC; a request for a MAC
// reaches each of them, in the order they were added, and no other.
TEST(SimDevices, RequestReachesEveryDeviceOfItsMacAndNoOther)
{
    // The set is used in-process, without sockets or a second program, so the order of the answers
    // is exact. The deleter is a plain function pointer and has to be passed along with the
    // object.
    std::unique_ptr<qd_devsim, void (*)(qd_devsim *)> sim(qd_devsim_create(),
                                                          qd_devsim_destroy);
    ASSERT_NE(sim, nullptr);
    // 0 and 3 share a MAC; 1, 2 and 4 get generated ones (the set's
    // numbers 2, 3 and 5).
    for (const char *spec : {"mac=00:11:22:45:00:01", "", "",
                             "mac=00:11:22:45:00:01,bn=Twin", ""})
        ASSERT_GE(qd_devsim_add(sim.get(), spec, nullptr, 0), 0) << spec;
    ASSERT_EQ(mac_text(qd_devsim_mac(sim.get(), 4)), "fe:00:00:42:00:05");

    struct Case {
        const char *mac;
        uint8_t code;
        // Indexes count from 0 in the order of adding, while generated MACs count from 1: index 2
        // has the MAC ending in 03.
        std::vector<size_t> devices;
    };
    const Case cases[] = {
        {"00:11:22:45:00:01", QD_SETUP_REQ_QUERY, {0, 3}},
        {"fe:00:00:42:00:03", QD_SETUP_REQ_QUERY, {2}},
        {"fe:00:00:42:00:05", QD_SETUP_REQ_SETUP, {4}},
        // A generated MAC with no device behind it, and one a byte away
        // from a real one.
        {"fe:00:00:42:00:06", QD_SETUP_REQ_QUERY, {}},
        {"00:11:22:45:00:02", QD_SETUP_REQ_QUERY, {}},
        // Discovery to everyone: every device, in order; a query to
        // everyone reaches none over the network.
        {"ff:ff:ff:ff:ff:ff", QD_SETUP_REQ_DISCOVER, {0, 1, 2, 3, 4}},
        {"ff:ff:ff:ff:ff:ff", QD_SETUP_REQ_QUERY, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mac);
        // The request has no login or password. A device it reaches still answers, if with an
        // error, and the test looks at who answered, not at the code.
        SetupMessage *m = qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0);
        ASSERT_NE(m, nullptr);
        const auto mac = mac_bytes(c.mac);
        memcpy(m->mac, mac.data(), 6);
        m->code = c.code;
        m->seq = 9;
        uint8_t datagram[QD_SETUP_DATAGRAM_MAX];
        int length = qd_setup_proto_encode(m, datagram);
        qd_setup_proto_req_free(m);
        ASSERT_GT(length, 0);
        std::vector<size_t> answered;
        int taken = qd_devsim_handle(
            sim.get(), datagram, static_cast<size_t>(length), 0,
            [](void *context, const qd_devsim_answer *answer) {
                // A lambda without captures converts to the C callback type, so the result vector
                // travels through the context pointer. One entry is added per answer.
                static_cast<std::vector<size_t> *>(context)->push_back(answer->device);
            },
            &answered);
        // Comparing vectors checks the order as well as the members, so {3, 0} would fail for the
        // shared MAC. The return value must agree with the number of devices reached, which is 0
        // for an address nobody has.
        EXPECT_EQ(answered, c.devices);
        EXPECT_EQ(taken, static_cast<int>(c.devices.size()));
    }
}

TEST(SimProgram, ReadyFileAndCleanStop)
{
    TempDir dir;
    DeviceSim sim(dir, {"--count", "7"});
    ASSERT_TRUE(sim.start()) << sim.error();
    // The text is compared whole, including the final newline. The port is the device port, 25833,
    // one above the tool's 25832.
    EXPECT_EQ(qdtest::read_file(sim.ready_path()),
              "pid=" + std::to_string(sim.pid()) + " port=25833 devices=7\n");
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimProgram, BadCommandLinesAreRefused)
{
    // The message is a fragment to be found in the error output. Several rows sit just beyond a
    // limit: five MAC bytes instead of six, 256 for a one-byte code, and port 0.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--device", "mac=00:11:22:33:44"}, "bad MAC address"},
        {{"--device", "mac=00:11:22:33:44:5g"}, "bad MAC address"},
        {{"--device", "colour=red"}, "unknown key 'colour'"},
        {{"--device", "loud"}, "unknown flag 'loud'"},
        {{"--device", "twice=1"}, "takes no value"},
        {{"--device", "delay=-5"}, "bad delay"},
        {{"--device", "code=256"}, "bad code"},
        {{"--device", "omit=colour"}, "cannot omit"},
        {{"--count", "ten"}, "bad value 'ten' for --count"},
        {{"--count", "70000"}, "bad value"},
        {{"--port", "0"}, "bad value '0' for --port"},
        {{"--frobnicate"}, "usage"},
        {{"leftover"}, "unexpected argument"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {qdtest::bin_path("device-sim")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = qdtest::run_program(argv, {}, 10);
        SCOPED_TRACE(c.args.back());
        // A refused command line ends with status 2, explains itself on the error output and
        // leaves standard output empty.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// ---------------------------------------------------------------------------
// The SG shim, driven through open() and ioctl(SG_IO)

class SgShim : public ::testing::Test {
protected:
    // Nodes are written as path=settings, several of them separated by semicolons, where the
    // settings use the --device syntax and may be empty. The program must exit with 0 even when an
    // operation fails, because failures are printed as result and errno and judged by the test.
    RunResult probe(const std::string &nodes, std::vector<std::string> args,
                    const std::string &scan = "")
    {
        std::vector<std::string> argv = {qdtest::bin_path("sg_probe")};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = qdtest::run_program(
            argv, qdtest::sg_shim_env(nodes, log_path(), scan), 60);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    }
    std::string log_path() const { return dir_.file("sg.log"); }
    std::vector<SimLogEntry> log() const
    {
        return qdtest::read_sim_log(log_path());
    }
    static std::vector<std::string> lines(const std::string &text)
    {
        // getline() yields no extra empty entry after the last newline, so the number of lines
        // equals the number of printed results: "a\nb\n" gives two.
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l))
            out.push_back(l);
        return out;
    }
    TempDir dir_;
};

TEST_F(SgShim, ExchangeAnswersQueryAndSetupToTheBroadcastAddress)
{
    // Over USB the device takes every code sent to ff:ff:ff:ff:ff:ff.
    RunResult r = probe("/dev/sg7=mac=" + k_mac_a,
                        {"raw", "/dev/sg7",
                         "write/0/11/su=super/supw=tovu", "read",
                         "write/1/12/su=super/supw=tovu/ip=10.5.5.5", "read",
                         "write/0/13/su=super/supw=bad", "read"});
    std::vector<std::string> out = lines(r.out);
    // A write prints one line and a read that brings an answer prints two, the read result and the
    // decoded answer. Three exchanges make nine lines, with the answers at 2, 5 and 8.
    ASSERT_EQ(out.size(), 9u) << r.out;
    // rfind() with position 0 can match only at the start, so a result of 0 means that the line
    // begins with the text. The rest of the line is left open.
    EXPECT_EQ(out[0].rfind("write result=0 errno=0 status=0 resid=0", 0), 0u);
    EXPECT_EQ(out[2], "answer code=0 seq=11 mac=" + k_mac_a
                          + " bn=Kestrel gw=10.1.0.254 ip=10.1.0.1 "
                            "ipacp=none nm=255.255.0.0");
    EXPECT_EQ(out[5], "answer code=0 seq=12 mac=" + k_mac_a
                          + " bn=Kestrel gw=10.1.0.254 ip=10.5.5.5 "
                            "ipacp=none nm=255.255.0.0");
    EXPECT_EQ(out[8], "answer code=3 seq=13 mac=" + k_mac_a);
    // resid tells how much of the 1432 bytes was not filled.
    std::vector<SimLogEntry> tx = qdtest::select(log(), "tx");
    ASSERT_EQ(tx.size(), 3u);
    // The number moved and the residue must add up to the requested 1432 bytes: an answer of 80
    // bytes would give resid=1352 and moved=80. The expected size comes from the shim's log, not
    // from a constant.
    EXPECT_NE(out[1].find("resid=" + std::to_string(1432 - tx[0].bytes.size())
                          + " moved=" + std::to_string(tx[0].bytes.size())),
              std::string::npos)
        << out[1];
}

TEST_F(SgShim, ReadsMoveNothingUntilAnAnswerIsReady)
{
    // An operation such as write/2/1 sends code 2 with sequence number 1. An empty read is a
    // successful command with a residue of 1432, not an error. In the delayed case the first read
    // comes before the 700 ms are over and the second after a sleep of 900. An answer that cannot
    // be decoded prints "answer none".
    struct Case {
        const char *what;
        std::string spec;
        std::vector<std::string> ops;
        std::vector<std::string> expect;   // prefixes of the output lines
    } cases[] = {
        {"nothing written", "", {"read"},
         {"read result=0 errno=0 status=0 resid=1432 moved=0"}},
        {"silent device", "silent", {"write/2/1", "read", "read"},
         {"write result=0", "read result=0 errno=0 status=0 resid=1432",
          "read result=0 errno=0 status=0 resid=1432"}},
        {"one answer per request", "", {"write/2/1", "read", "read"},
         {"write result=0", "read result=0", "answer code=0 seq=1",
          "read result=0 errno=0 status=0 resid=1432"}},
        {"twice", "twice", {"write/2/1", "read", "read"},
         {"write result=0", "read result=0", "answer code=0 seq=1",
          "read result=0", "answer code=0 seq=1"}},
        {"delayed", "delay=700", {"write/2/1", "read", "sleep/900", "read"},
         {"write result=0", "read result=0 errno=0 status=0 resid=1432",
          "read result=0", "answer code=0 seq=1"}},
        {"read error", "ioerr", {"write/2/1", "read"},
         {"write result=0", "read result=-1 errno=EIO"}},
        {"foreign sequence first", "foreignseq", {"write/0/5/su=super/supw=tovu", "read"},
         {"write result=0", "read result=0", "answer code=1 seq=6"}},
        {"malformed", "malformed", {"write/2/1", "read"},
         {"write result=0", "read result=0", "answer none"}},
        {"garbage request", "", {"rawhex/51554d4f0201", "read"},
         {"rawhex result=0", "read result=0 errno=0 status=0 resid=1432"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = "/tmp/qd-nodes/sg" + std::to_string(n++);
        std::vector<std::string> args = {"raw", path};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        RunResult r = probe(path + "=" + c.spec, args);
        std::vector<std::string> out = lines(r.out);
        // This must stop the test on a mismatch, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(out.size(), c.expect.size()) << r.out;
        for (size_t i = 0; i < out.size(); i++)
            EXPECT_EQ(out[i].rfind(c.expect[i], 0), 0u) << out[i];
    }
}

TEST_F(SgShim, InquiryNamesTheModel)
{
    // The names are padded with spaces, the vendor to 8 characters and the product to 16; one more
    // space separates the fields. "Virtual Disc" gets four and "KMX9 VDrive" five. The short reply
    // leaves 60 bytes unfilled but still covers both names.
    struct Case {
        std::string spec;
        std::string expect;
    } cases[] = {
        {"", "inquiry result=0 errno=0 status=0 resid=0 vendor=QUMO     "
             "product=Virtual Disc    "},
        {"model=KMX9 VDrive", "inquiry result=0 errno=0 status=0 resid=0 "
                              "vendor=QUMO     product=KMX9 VDrive     "},
        {"inqshort", "inquiry result=0 errno=0 status=0 resid=60 "
                     "vendor=QUMO     product=Virtual Disc    "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        RunResult r = probe("/dev/sg3=" + c.spec, {"raw", "/dev/sg3", "inquiry"});
        EXPECT_EQ(r.out, c.expect + "\n");
    }
}

TEST_F(SgShim, CallsOutsideTheProtocolFail)
{
    // Two kinds of failure are told apart. A wrong interface or ioctl number makes the call itself
    // fail with errno. A wrong direction or command lets the call succeed but returns SCSI status
    // 2, check condition; for the command the sense key is 5, illegal request.
    RunResult r = probe("/dev/sg3=", {"raw", "/dev/sg3", "badiface", "baddir",
                                      "badcdb", "otherioctl", "fopen"});
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.out;
    EXPECT_EQ(out[0].rfind("badiface result=-1 errno=ENOSYS", 0), 0u);
    EXPECT_EQ(out[1], "baddir result=0 errno=0 status=2 resid=1432 moved=0");
    EXPECT_EQ(out[2], "badcdb result=0 errno=0 status=2 resid=64 sense_key=5");
    EXPECT_EQ(out[3], "otherioctl result=-1 errno=ENOTTY");
    EXPECT_EQ(out[4], "fopen result=null errno=EINVAL");
}

TEST_F(SgShim, NodeThatCannotBeOpened)
{
    RunResult r = probe("/dev/sg4=eacces", {"raw", "/dev/sg4", "read"});
    EXPECT_EQ(r.out, "open errno=EACCES\n");
    // The log is read before the second probe runs, so the one open found here belongs to the
    // refused node. The failed attempt is recorded too, with its errno name.
    std::vector<SimLogEntry> opens = qdtest::select(log(), "sg", "open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].field("err"), "EACCES");
    // Paths that are not nodes keep their real behaviour.
    r = probe("/dev/sg4=", {"raw", dir_.file("missing"), "read"});
    EXPECT_EQ(r.out, "open errno=ENOENT\n");
}

TEST_F(SgShim, LogRecordsTheCommandsAsTheyWereIssued)
{
    RunResult r = probe("/dev/sg5=", {"exchange", "/dev/sg5", "0", "3",
                                      "su=super", "supw=tovu"});
    EXPECT_EQ(r.out.rfind("exchange code=0 seq=4242 mac=fe:00:00:42:00:01", 0),
              0u)
        << r.out;
    std::vector<SimLogEntry> l = log();
    // The order is open, write command, request received, read command, answer sent, close. The
    // indexes below rely on it: each command precedes the datagram it carried.
    ASSERT_EQ(l.size(), 6u) << qdtest::read_file(log_path());
    EXPECT_EQ(l[0].op, "open");
    EXPECT_EQ(l[0].field("path"), "/dev/sg5");
    EXPECT_EQ(l[0].field("flags"), "0x2") << "O_RDWR";
    const SimLogEntry &w = l[1];
    EXPECT_EQ(w.op, "ioctl");
    EXPECT_EQ(w.field("cdb"), "c0:00:00:00:00:00");
    EXPECT_EQ(w.field("iface"), "S");
    // In the Linux SG interface -2 means data to the device and -3 data from it. The sign and
    // value must fit the command: c0 goes with -2 here and c1 with -3 below.
    EXPECT_EQ(w.field("dir"), "-2");
    EXPECT_EQ(w.field("cmd_len"), "6");
    EXPECT_EQ(w.field("mx_sb_len"), "32");
    EXPECT_EQ(w.field("sbp"), "set");
    EXPECT_EQ(w.field("timeout"), "2000");
    EXPECT_EQ(w.field("other"), "0");
    EXPECT_EQ(l[2].kind, "rx");
    EXPECT_EQ(l[2].field("mac"), "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(l[2].param("su"), "super");
    // The transfer length must be that of the encoded request, not of the buffer it was built in.
    EXPECT_EQ(w.field("dxfer_len"), std::to_string(l[2].bytes.size()));
    const SimLogEntry &rd = l[3];
    EXPECT_EQ(rd.field("cdb"), "c1:00:00:00:00:00");
    EXPECT_EQ(rd.field("dir"), "-3");
    EXPECT_EQ(rd.field("dxfer_len"), "1432");
    EXPECT_EQ(l[4].kind, "tx");
    EXPECT_EQ(rd.field("resid"), std::to_string(1432 - l[4].bytes.size()));
    EXPECT_EQ(l[5].op, "close");

    // A header field the tool must leave zero shows up as other=1.
    unlink(log_path().c_str());
    probe("/dev/sg5=", {"raw", "/dev/sg5", "dirtyread"});
    std::vector<SimLogEntry> ioctls = qdtest::select(log(), "sg", "ioctl");
    ASSERT_EQ(ioctls.size(), 1u);
    EXPECT_EQ(ioctls[0].field("other"), "1");
}

TEST_F(SgShim, ScanSeesTheEmulatedNodes)
{
    // /tmp paths are nodes but not /dev/sgN: no scan source lists them.
    const std::string nodes =
        "/dev/sg10=;/dev/sg2=model=KMX9 VDrive;/dev/sg4=model=Other Disc;"
        "/tmp/qd-x/sg3=";
    // sg4 is missing from each result: its model is neither the default nor KMX9 VDrive, so the
    // scan passes over it. As text sg10 sorts before sg2, because '1' comes before '2'; the procfs
    // source gives numeric order although the list above starts with sg10.
    struct Case {
        const char *scan;
        const char *expect;
    } cases[] = {
        {"sysfs", "/dev/sg10\n/dev/sg2\n"},    // alphasort order
        {"procfs", "/dev/sg2\n/dev/sg10\n"},   // record order
        {"dev", "/dev/sg10\n/dev/sg2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scan);
        RunResult r = probe(nodes, {"scan"}, c.scan);
        EXPECT_EQ(r.out, c.expect);
    }
    // The default is sysfs.
    EXPECT_EQ(probe(nodes, {"scan"}).out, "/dev/sg10\n/dev/sg2\n");
}

} // namespace
