// USB transport: discovery against fixture trees (sysfs, procfs, /dev with
// INQUIRY) and the SG_IO exchange against scripted device answers.  The
// library runs its own open() and ioctl(SG_IO); sg_fake.cpp stands in for
// the driver and records every header.

#include "qd_setup_proto.h"
#include "test_seams.h"
#include "sg_fake.h"
#include "support/alloc_fault.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the USB transport from two sides, both using the scripted SG_IO responder. The scan tests
// build a temporary tree of sysfs, procfs and /dev files, point the library at it and compare the
// node paths it returns. The exchange tests hand usb_exchange() a request and a /dev/null
// descriptor, then look at the response and at the recorded commands and pauses. A script must be
// installed before the library call it serves, because installing one also clears the records.
struct MessageDeleter {
    void operator()(SetupMessage *m) const { qd_setup_proto_rsp_free(m); }
};
using Msg = std::unique_ptr<SetupMessage, MessageDeleter>;

// Creates every missing level of the path. The search starts one past the last slash, so
// "/tmp/a/b" makes "/tmp", "/tmp/a" and "/tmp/a/b". Results of mkdir() are ignored because upper
// levels usually exist already.
void make_dirs(const std::string &path)
{
    std::string partial;
    size_t from = 0;
    while (true) {
        size_t slash = path.find('/', from + 1);
        partial = path.substr(0, slash);
        mkdir(partial.c_str(), 0755);
        if (slash == std::string::npos)
            break;
        from = slash;
    }
}

void write_file(const std::string &path, const std::string &content)
{
    make_dirs(path.substr(0, path.rfind('/')));
    FILE *f = fopen(path.c_str(), "w");
    // A fatal assertion leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_NE(nullptr, f) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// Copies the strings, so the result stays valid after the caller deletes the list.
std::vector<std::string> paths_of(qd_vector *list)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < qd_vector_size(list); i++)
        out.push_back(static_cast<const char *>(qd_vector_get(list, i)));
    return out;
}

// A standard 96-byte INQUIRY answer with the given product identification.
Bytes inquiry_data(const std::string &product)
{
    Bytes d(96, 0);
    memcpy(&d[8], "QUMO    ", 8);
    std::string p = product;
    // Pads or cuts to the 16-byte product field. No terminator follows it: "KMX9 VDrive" is
    // followed by five spaces and then the revision.
    p.resize(16, ' ');
    memcpy(&d[16], p.data(), 16);
    memcpy(&d[32], "1.00", 4);
    for (size_t i = 36; i < d.size(); i++)
        d[i] = 'z';   // vendor bytes; nothing stops reading at 32
    return d;
}

// Gives each test an empty root directory, so a discovery source exists only when the test creates
// it. That is how a test chooses which source the scan ends up using.
class UsbScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qd_usb_test.XXXXXX";
        // mkdtemp() replaces the X characters in place, which is why pattern is a writable array.
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root_ = pattern;
        qd_setup_proto_set_usb_root(root_.c_str());
        // A scan that should not reach the /dev probe fails the test when
        // it does.
        sg_fake_set([](const SgCall &call) {
            ADD_FAILURE() << "unexpected SG_IO on " << call.path;
            return SgAnswer{-1, EIO, 0, {}, false};
        });
    }
    void TearDown() override
    {
        qd_setup_proto_set_usb_root(nullptr);
        sg_fake_set(nullptr);
        std::string command = "rm -rf '" + root_ + "'";
        EXPECT_EQ(0, system(command.c_str()));
    }
    void model(const char *node, const std::string &text)
    {
        write_file(root_ + "/sys/class/scsi_generic/" + node + "/device/model", text);
    }
    std::vector<std::string> scan()
    {
        qd_vector *list = scan_usb_devices();
        EXPECT_NE(nullptr, list);
        if (!list)
            return {"<none>"};
        std::vector<std::string> out = paths_of(list);
        qd_vector_delete(list);
        return out;
    }
    std::string dev(const char *node) { return root_ + "/dev/" + node; }
    std::string root_;
};

// The model has to begin with one of two exact texts. Case and leading spaces matter, anything may
// follow, and one missing character ("Virtual Dis") is enough to refuse it.
TEST(UsbModelTest, ModelPrefixes)
{
    struct Case {
        const char *model;
        bool expected;
    } cases[] = {
        {"Virtual Disc", true},
        {"Virtual Disc    ", true},
        {"Virtual Disc\n", true},
        {"Virtual Disc 2 more", true},
        {"KMX9 VDrive     \n", true},
        {"KMX9 VDrive", true},
        {"Virtual Dis", false},
        {"VIRTUAL DISC", false},
        {"virtual disc", false},
        {" Virtual Disc", false},
        {"KMX9 VDriv", false},
        {"KMX9", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, is_setup_device_model(c.model))
            << (c.model ? c.model : "(null)");
}

// The accepted names pin a loose rule: sg1a and sg-1 pass, while sg without a number, other
// prefixes and upper case do not.
TEST(UsbModelTest, SgNameFilter)
{
    struct Case {
        const char *name;
        int expected;
    } cases[] = {{"sg0", 1},   {"sg15", 1}, {"sg1a", 1}, {"sg-1", 1},
                 {"sg", 0},    {"sgx", 0},  {"sda", 0},  {"xsg1", 0},
                 {".", 0},     {"SG1", 0}};
    for (const Case &c : cases) {
        dirent entry;
        memset(&entry, 0, sizeof entry);
        strncpy(entry.d_name, c.name, sizeof entry.d_name - 1);
        // Any nonzero filter result means accept, so it is reduced to 1 or 0 before comparing.
        EXPECT_EQ(c.expected, sg_name_filter(&entry) ? 1 : 0) << c.name;
    }
}

TEST_F(UsbScanTest, SysfsListsSetupDevicesInNameOrder)
{
    model("sg0", "Virtual Disc    \n");
    model("sg10", "KMX9 VDrive     \n");
    model("sg2", "Virtual Disc\n");
    model("sg3", "Virtual Dis\n");
    model("sg4", "VIRTUAL DISC\n");
    model("sg6", "Other Disc      \n");
    model("sg7", "");
    model("sg8", "Some very long model text that fills more than one buffer\n");
    make_dirs(root_ + "/sys/class/scsi_generic/sg5");   // no model file
    // The later sources would give other answers; they must not be asked.
    write_file(root_ + "/proc/scsi/sg/device_strs", "QUMO\tVirtual Disc\t1.00\n");
    write_file(dev("sg9"), "");

    // Names sort as text, not by number, so sg10 comes before sg2.
    EXPECT_EQ((std::vector<std::string>{dev("sg0"), dev("sg10"), dev("sg2")}), scan());
    EXPECT_TRUE(sg_fake_calls().empty());
}

// A sysfs class directory that can be read settles the scan even when it lists nothing. The procfs
// line and the /dev node are bait: falling back to the first would add a path, and probing the
// second would trip the fixture's responder.
TEST_F(UsbScanTest, SysfsWithoutSetupDevicesGivesEmptyList)
{
    make_dirs(root_ + "/sys/class/scsi_generic");
    write_file(root_ + "/proc/scsi/sg/device_strs", "QUMO\tVirtual Disc\t1.00\n");
    write_file(dev("sg0"), "");
    EXPECT_TRUE(scan().empty());

    model("sg0", "Other Disc\n");
    EXPECT_TRUE(scan().empty());
    EXPECT_TRUE(sg_fake_calls().empty());
}

// With no sysfs tree the scan turns to procfs, where the line's position counted from 0 is the
// node number. Matches on the second, third and sixth lines therefore give sg1, sg2 and sg5.
TEST_F(UsbScanTest, ProcfsRecordIndexNamesTheNode)
{
    // The kernel's layout: vendor, model, revision padded and tab-separated.
    write_file(root_ + "/proc/scsi/sg/device_strs",
               "ATA     \tST3500418AS     \tCC38\n"
               "QUMO    \tVirtual Disc    \t1.00\n"
               "QUMO    \tKMX9 VDrive     \t1.00\n"
               "Linux   \tFile-CD Gadget  \t0000\n"
               "QUMO    \tVirtual Dis     \t1.00\n"
               "QUMO    \tVirtual Disc    \t1.00\n");
    // The only node present in /dev, and not in the result: paths are formed from the line
    // numbers, without the nodes having to exist.
    write_file(dev("sg0"), "");
    EXPECT_EQ((std::vector<std::string>{dev("sg1"), dev("sg2"), dev("sg5")}), scan());

    // A number whose device is gone, and a line no kernel writes (fields
    // past 20 characters, no tabs): each is still one node, and the lines
    // after them keep their numbers.
    write_file(root_ + "/proc/scsi/sg/device_strs",
               "<no active device>\n"
               "QUMO    \tVirtual Disc    \t1.00\n"
               "Vendor name longer than twenty Virtual Disc and a revision longer\n"
               "<no active device>\n"
               "QUMO    \tKMX9 VDrive     \t1.00");   // no final line feed
    // The overlong third line holds "Virtual Disc" but not in the model field, so it counts as
    // node 2 without matching, and the last line is still sg4.
    EXPECT_EQ((std::vector<std::string>{dev("sg1"), dev("sg4")}), scan());

    // Readable but empty: nothing found, and no fallback to /dev.
    write_file(root_ + "/proc/scsi/sg/device_strs", "");
    EXPECT_TRUE(scan().empty());
    EXPECT_TRUE(sg_fake_calls().empty());
}

// Neither sysfs nor procfs exists here, so the scan has to probe /dev. The nodes are ordinary
// files; the responder tells them apart by the path behind the descriptor.
TEST_F(UsbScanTest, DevProbeAsksEveryNodeWithInquiry)
{
    // Answers are given in the order result, error, resid, data, scribble. A resid of 60 thus
    // means that 96 - 60 = 36 bytes arrived.
    struct Node {
        const char *name;
        SgAnswer answer;
    } nodes[] = {
        {"sg2", {0, 0, 0, inquiry_data("Virtual Disc"), false}},
        {"sg10", {0, 0, 0, inquiry_data("KMX9 VDrive"), false}},
        // Only 36 of the 96 bytes: the product text is there, the node
        // still does not count.
        {"sg3", {0, 0, 60, inquiry_data("Virtual Disc"), false}},
        {"sg4", {-1, EIO, 0, inquiry_data("Virtual Disc"), false}},
        {"sg5", {0, 0, 0, inquiry_data("Other Disc"), false}},
        {"sg6", {0, 0, 0, inquiry_data("Virtual Dis"), false}},
        // All 96 bytes, but the command failed: its data is no answer.
        {"sg8", [] {
             SgAnswer a{0, 0, 0, inquiry_data("Virtual Disc"), false};
             a.status = 2;
             return a;
         }()},
        // Not an sg name: never opened, never asked.
        {"sda", {0, 0, 0, inquiry_data("Virtual Disc"), false}},
        {"sgx", {0, 0, 0, inquiry_data("Virtual Disc"), false}},
    };
    for (const Node &n : nodes)
        write_file(dev(n.name), "");
    // A node that cannot be opened is skipped.
    ASSERT_EQ(0, symlink("/nonexistent/sg", dev("sg7").c_str()));

    // Holds nodes by reference, so it may run only while this test body does; TearDown() then
    // removes it. Because sda and sgx are in the table, a probe of either would show up in the
    // lists compared below.
    sg_fake_set([&](const SgCall &call) {
        for (const Node &n : nodes)
            if (call.path == dev(n.name))
                return n.answer;
        ADD_FAILURE() << "INQUIRY sent to " << call.path;
        return SgAnswer{-1, EIO, 0, {}, false};
    });
    EXPECT_EQ((std::vector<std::string>{dev("sg10"), dev("sg2")}), scan());

    std::vector<std::string> asked;
    for (const SgCall &call : sg_fake_calls()) {
        asked.push_back(call.path.substr(call.path.rfind('/') + 1));
        const sg_io_hdr &h = call.header;
        // The fifth byte, 0x60, is the allocation length of 96 and has to agree with dxfer_len.
        const uint8_t cdb[6] = {0x12, 0x00, 0x00, 0x00, 0x60, 0x00};
        EXPECT_EQ(0, memcmp(cdb, call.cdb, 6));
        EXPECT_EQ('S', h.interface_id);
        EXPECT_EQ(6, h.cmd_len);
        EXPECT_EQ(SG_DXFER_FROM_DEV, h.dxfer_direction);
        EXPECT_EQ(96u, h.dxfer_len);
        // The probe supplies no sense buffer, unlike the commands of usb_exchange().
        EXPECT_EQ(0, h.mx_sb_len);
        EXPECT_EQ(nullptr, h.sbp);
        EXPECT_EQ(500u, h.timeout);
        EXPECT_EQ(0, h.iovec_count);
        EXPECT_EQ(0u, h.flags);
        EXPECT_EQ(0, h.pack_id);
        EXPECT_EQ(nullptr, h.usr_ptr);
        EXPECT_EQ(O_RDONLY, call.open_mode);
    }
    // Refused nodes were asked too, each once and without a retry. sg7 is absent because its link
    // leads nowhere and the open fails.
    EXPECT_EQ((std::vector<std::string>{"sg10", "sg2", "sg3", "sg4", "sg5", "sg6", "sg8"}),
              asked);
}

// Null means that no source could be read. The first check calls the library directly because
// scan() would report null as a failure.
TEST_F(UsbScanTest, NoReadableSourceGivesNone)
{
    EXPECT_EQ(nullptr, scan_usb_devices());
    // An empty /dev is readable: an empty list.
    make_dirs(root_ + "/dev");
    EXPECT_TRUE(scan().empty());
}

// --- usb_exchange ---------------------------------------------------------

const uint8_t k_device_mac[6] = {0x02, 0x00, 0x00, 0x42, 0x00, 0x07};

// Builds a 16-byte header (four letters, a one, the six address bytes, a zero, the sequence
// number) and appends the text. No terminator is added, so a caller that wants one must include
// it.
Bytes answer_datagram(uint32_t seq, const std::string &text_with_nul)
{
    Bytes b;
    b.reserve(QD_SETUP_DATAGRAM_MAX);
    for (char c : {'Q', 'U', 'M', 'O'})
        b.push_back(uint8_t(c));
    b.push_back(1);
    b.insert(b.end(), k_device_mac, k_device_mac + 6);
    b.push_back(0);
    // Highest byte first: 4711 is 0x1267 and becomes 00 00 12 67.
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(uint8_t(seq >> shift));
    b.insert(b.end(), text_with_nul.begin(), text_with_nul.end());
    return b;
}

// Supplies a descriptor and a request with a fixed sequence number and two parameters. The
// descriptor is plain /dev/null, since the scripted responder answers every SG_IO command on it.
class UsbExchangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fd_ = open("/dev/null", O_RDWR);
        ASSERT_GE(fd_, 0);
        req_.reset(qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0));
        ASSERT_TRUE(req_);
        req_->code = 0;
        req_->seq = 4711;
        qd_setup_proto_req_set(req_.get(), "su", "super");
        qd_setup_proto_req_set(req_.get(), "supw", "secret");
    }
    void TearDown() override
    {
        sg_fake_set(nullptr);
        close(fd_);
    }
    // The device answers the write, then each read from reads in turn.
    void script(std::vector<SgAnswer> reads, SgAnswer write = SgAnswer())
    {
        // Captures by copy because the parameters are gone when script() returns. The counter n
        // lives in the stored function, so it persists between commands and starts at 0 with every
        // script() call.
        sg_fake_set([reads, write, n = size_t(0)](const SgCall &call) mutable {
            // 0xc0 is the write command and uses up none of the scripted reads; any other command
            // takes the next one.
            if (call.cdb[0] == 0xc0)
                return write;
            if (n < reads.size())
                return reads[n++];
            ADD_FAILURE() << "read beyond the script";
            return SgAnswer{-1, EIO, 0, {}, false};
        });
    }
    // Counts the 0xc1 commands sent since the last script() call, including those that failed.
    size_t reads() const
    {
        size_t n = 0;
        for (const SgCall &c : sg_fake_calls())
            n += c.cdb[0] == 0xc1;
        return n;
    }
    // The command succeeds but the residual count equals the whole buffer, so nothing was
    // transferred.
    static SgAnswer silent() { return SgAnswer{0, 0, QD_SETUP_DATAGRAM_MAX, {}, false}; }
    // The residual count is the unused part of the buffer: 200 bytes of 1432 leave 1232.
    static SgAnswer data(const Bytes &bytes)
    {
        return SgAnswer{0, 0, int(QD_SETUP_DATAGRAM_MAX - bytes.size()), bytes, false};
    }
    int fd_ = -1;
    Msg req_;
};

TEST_F(UsbExchangeTest, WriteThenReadWithExactHeaders)
{
    std::string text = "ipacp=dhcp\nip=10.1.0.7\nnm=255.255.0.0\ngw=10.1.0.254\n";
    text.push_back('\0');
    Bytes answer = answer_datagram(4711, text);
    // Adds zero bytes after the text's own terminator; they must not turn into parameters.
    answer.resize(200, 0);   // the device moves 200 bytes
    script({data(answer)});

    Msg rsp(usb_exchange(fd_, req_.get(), 10));
    ASSERT_TRUE(rsp);

    // The same bytes received over UDP give the same response.
    Bytes copy = answer;
    Msg udp(qd_setup_proto_rsp_parse(copy.data(), copy.size()));
    ASSERT_TRUE(udp);
    EXPECT_EQ(0, memcmp(udp->mac, rsp->mac, 6));
    EXPECT_EQ(0, memcmp(k_device_mac, rsp->mac, 6));
    EXPECT_EQ(udp->code, rsp->code);
    EXPECT_EQ(4711u, rsp->seq);
    EXPECT_EQ(4u, qd_hash_count(rsp->params.table));
    for (const char *key : {"ipacp", "ip", "nm", "gw"})
        EXPECT_STREQ(qd_setup_proto_rsp_get(udp.get(), key),
                     qd_setup_proto_rsp_get(rsp.get(), key)) << key;

    const std::vector<SgCall> &calls = sg_fake_calls();
    ASSERT_EQ(2u, calls.size());
    // Encoding the same request again yields the bytes that the write should have carried.
    uint8_t encoded[QD_SETUP_DATAGRAM_MAX];
    int length = qd_setup_proto_encode(req_.get(), encoded);
    ASSERT_GT(length, 16);

    // The write announces just the encoded length, while the read offers the full datagram buffer.
    struct Expect {
        uint8_t op;
        int direction;
        unsigned length;
    } expect[] = {{0xc0, SG_DXFER_TO_DEV, unsigned(length)},
                  {0xc1, SG_DXFER_FROM_DEV, QD_SETUP_DATAGRAM_MAX}};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const sg_io_hdr &h = calls[i].header;
        const uint8_t cdb[6] = {expect[i].op, 0, 0, 0, 0, 0};
        EXPECT_EQ(0, memcmp(cdb, calls[i].cdb, 6));
        EXPECT_EQ('S', h.interface_id);
        EXPECT_EQ(6, h.cmd_len);
        EXPECT_EQ(expect[i].direction, h.dxfer_direction);
        EXPECT_EQ(expect[i].length, h.dxfer_len);
        EXPECT_EQ(32, h.mx_sb_len);
        EXPECT_NE(nullptr, h.sbp);
        EXPECT_EQ(2000u, h.timeout);
        EXPECT_EQ(0, h.iovec_count);
        EXPECT_EQ(0u, h.flags);
        EXPECT_EQ(0, h.pack_id);
        EXPECT_EQ(nullptr, h.usr_ptr);
        EXPECT_EQ(0, h.resid);
        EXPECT_EQ(0u, h.duration);
        EXPECT_EQ(O_RDWR, calls[i].open_mode);
    }
    EXPECT_EQ(Bytes(encoded, encoded + length), calls[0].data);
    // An answer on the first read returns at once, without a pause.
    EXPECT_TRUE(sg_fake_sleeps().empty());
}

// Every empty read is followed by a one-second pause, the last one included. With zero or negative
// tries the request is still written, but nothing is read.
TEST_F(UsbExchangeTest, SilentDevicePausesAfterEveryRead)
{
    struct Case {
        int tries;
        size_t reads;
    } cases[] = {{3, 3}, {10, 10}, {1, 1}, {0, 0}, {-2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tries);
        // Exactly as many reads as expected are scripted, so one too many fails inside the
        // responder.
        script(std::vector<SgAnswer>(c.reads, silent()));
        EXPECT_EQ(nullptr, usb_exchange(fd_, req_.get(), c.tries));
        EXPECT_EQ(c.reads, reads());
        EXPECT_EQ(std::vector<unsigned>(c.reads, 1u), sg_fake_sleeps());
        ASSERT_FALSE(sg_fake_calls().empty());
        EXPECT_EQ(0xc0, sg_fake_calls()[0].cdb[0]);   // the write comes first
    }
}

// What one read can bring.  Only the bytes the device transferred count,
// and a read whose command failed (SCSI status, host or driver error)
// brings no answer however much data it reports: the next try follows.
TEST_F(UsbExchangeTest, ReadOutcomes)
{
    // The explicit 13 keeps the trailing NUL, which a plain literal would lose. The sequence
    // number is 1 while the request carries 4711, so the rows that expect an address also show
    // that the numbers need not match.
    Bytes good = answer_datagram(1, std::string("ip=10.0.0.9\n\0", 13));
    Bytes bad = good;
    // Spoils the last of the four opening letters, leaving a complete transfer that is not a setup
    // datagram.
    bad[3] = 'X';
    const int full = QD_SETUP_DATAGRAM_MAX;
    // good's bytes in the buffer, but the residual count says that only
    // moved of them were transferred
    auto moved = [&good, full](int count) { return SgAnswer{0, 0, full - count, good, false}; };
    // Keeps the full data and a correct residual count, so the error fields alone can make the
    // read be refused.
    auto failed = [&good](uint8_t status, uint16_t host, uint16_t driver) {
        SgAnswer a = data(good);
        a.status = status;
        a.host_status = host;
        a.driver_status = driver;
        return a;
    };
    // Comparing reads_made with pauses shows what ends an exchange. A failed command, an empty
    // transfer or an impossible residual count costs a pause and leads to another try. A failed
    // ioctl(), or transferred bytes that cannot be parsed, end it at once with no answer. For
    // moved(16 + 5) the residual count is 1432 - 21 = 1411, so only "ip=10" is seen and the
    // address reads "10".
    struct Case {
        const char *name;
        std::vector<SgAnswer> reads;
        SgAnswer write;
        const char *ip;         // the answer's "ip"; nullptr: no answer
        size_t reads_made;
        size_t pauses;
    } cases[] = {
        {"answer on third read", {silent(), silent(), data(good)}, {}, "10.0.0.9", 3, 2},
        {"one byte moved", {moved(1)}, {}, nullptr, 1, 0},
        {"ten bytes moved", {moved(10)}, {}, nullptr, 1, 0},
        {"fifteen bytes moved", {moved(15)}, {}, nullptr, 1, 0},
        {"the header alone", {moved(16)}, {}, "<no ip>", 1, 0},
        {"part of the text moved", {moved(16 + 5)}, {}, "10", 1, 0},
        {"read ioctl fails", {silent(), SgAnswer{-1, EIO, 0, {}, false}}, {}, nullptr, 2, 1},
        {"not a setup datagram", {data(bad)}, {}, nullptr, 1, 0},
        {"failed write is not noticed", {silent(), data(good)},
         SgAnswer{-1, EIO, 0, {}, false}, "10.0.0.9", 2, 1},
        {"check condition, then the answer", {failed(2, 0, 0), data(good)}, {}, "10.0.0.9", 2, 1},
        {"busy", {failed(8, 0, 0), data(good)}, {}, "10.0.0.9", 2, 1},
        {"host error (no connect)", {failed(0, 1, 0), data(good)}, {}, "10.0.0.9", 2, 1},
        {"driver error (timeout)", {failed(0, 0, 6), data(good)}, {}, "10.0.0.9", 2, 1},
        {"every read fails its command",
         std::vector<SgAnswer>(5, failed(2, 0, 0)), {}, nullptr, 5, 5},
        {"residual count beyond the buffer",
         {SgAnswer{0, 0, full + 1, good, false}, data(good)}, {}, "10.0.0.9", 2, 1},
        {"negative residual count",
         {SgAnswer{0, 0, -1, good, false}, data(good)}, {}, "10.0.0.9", 2, 1},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        script(c.reads, c.write);
        // Five tries are allowed, which is why the row whose reads all fail expects five reads and
        // five pauses.
        Msg rsp(usb_exchange(fd_, req_.get(), 5));
        EXPECT_EQ(c.ip != nullptr, bool(rsp));
        if (rsp && c.ip) {
            const char *ip = qd_setup_proto_rsp_get(rsp.get(), "ip");
            // A header without text is still a response, only one without parameters, so the
            // missing value is given a name to compare.
            EXPECT_STREQ(c.ip, ip ? ip : "<no ip>");
        }
        EXPECT_EQ(c.reads_made, reads());
        EXPECT_EQ(c.pauses, sg_fake_sleeps().size());
    }
}

// Asking a node what it is before writing to it: the INQUIRY of the /dev
// probe, answered in full, with GOOD status and a setup device's model.
TEST(UsbIsSetupDeviceTest, InquiryDecides)
{
    // Takes the answer by value, so the status can be changed without touching the row it was
    // built from.
    auto with_status = [](SgAnswer a, uint8_t status, uint16_t host) {
        a.status = status;
        a.host_status = host;
        return a;
    };
    const struct {
        const char *name;
        SgAnswer answer;
        bool setup_device;
    } rows[] = {
        {"Virtual Disc", {0, 0, 0, inquiry_data("Virtual Disc"), false}, true},
        {"KMX9 VDrive", {0, 0, 0, inquiry_data("KMX9 VDrive"), false}, true},
        {"a disc", {0, 0, 0, inquiry_data("Samsung SSD 870"), false}, false},
        {"36 of 96 bytes", {0, 0, 60, inquiry_data("Virtual Disc"), false}, false},
        {"ioctl fails (no sg node)", {-1, ENOTTY, 0, {}, false}, false},
        {"check condition",
         with_status({0, 0, 0, inquiry_data("Virtual Disc"), false}, 2, 0), false},
        {"host error",
         with_status({0, 0, 0, inquiry_data("Virtual Disc"), false}, 0, 3), false},
    };
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Refers to the current row, so it is replaced on each pass. Installing it also clears the
        // records, which lets the count below be one for every row.
        sg_fake_set([&row](const SgCall &) { return row.answer; });
        EXPECT_EQ(row.setup_device, usb_is_setup_device(fd));
        // One INQUIRY decides the matter; a failed one is not repeated.
        ASSERT_EQ(1u, sg_fake_calls().size());
        const uint8_t cdb[6] = {0x12, 0x00, 0x00, 0x00, 0x60, 0x00};
        EXPECT_EQ(0, memcmp(cdb, sg_fake_calls()[0].cdb, 6));
        EXPECT_EQ(SG_DXFER_FROM_DEV, sg_fake_calls()[0].header.dxfer_direction);
    }
    // This test has no fixture to clean up after it, and the responder still refers to a row that
    // is about to go away.
    sg_fake_set(nullptr);
    close(fd);
}

TEST_F(UsbExchangeTest, AnswerBufferIsClearedBeforeEachRead)
{
    // The first read leaves junk in the buffer without moving data; the
    // second moves a datagram whose text has no terminator of its own.
    std::string text = "a=1";
    Bytes answer = answer_datagram(2, text);
    SgAnswer junk = silent();
    // Fills the whole buffer with 'x' although the residual count says that nothing moved.
    junk.scribble = true;
    script({junk, data(answer)});
    Msg rsp(usb_exchange(fd_, req_.get(), 3));
    ASSERT_TRUE(rsp);
    // The datagram is 16 + 3 = 19 bytes long. Without clearing, the 'x' bytes left behind it would
    // run on into the value.
    EXPECT_STREQ("1", qd_setup_proto_rsp_get(rsp.get(), "a"));
    for (const SgCall &c : sg_fake_calls())
        if (c.cdb[0] == 0xc1) {
            EXPECT_TRUE(c.data_was_zero);
        }
}

// A request that cannot be encoded, or none at all, must return null before any command reaches
// the device.
TEST_F(UsbExchangeTest, OversizedRequestSendsNothing)
{
    // 1500 characters cannot fit a 1432-byte datagram, but setting the parameter still succeeds;
    // the size only matters when the request is encoded.
    ASSERT_EQ(0, qd_setup_proto_req_set(req_.get(), "big",
                                        std::string(1500, 'b').c_str()));
    qd_log_set_level(QD_MOD_BASE, 0);
    script({});
    EXPECT_EQ(nullptr, usb_exchange(fd_, req_.get(), 3));
    EXPECT_TRUE(sg_fake_calls().empty());
    EXPECT_EQ(nullptr, usb_exchange(fd_, nullptr, 3));
    EXPECT_TRUE(sg_fake_calls().empty());
}

TEST_F(UsbExchangeTest, BufferAllocationFailures)
{
    // The first 1432-byte buffer holds the request, the second the answer.
    QD_SKIP_WITHOUT_ALLOC_FAULT();
    struct Case {
        // Failing from the first buffer on means nothing is sent. Failing from the second on
        // leaves one command, which shows that the answer buffer is allocated after the request
        // has been written.
        unsigned failing;   // the buffer that fails, and every later one
        size_t calls;       // SG_IO commands sent
    } cases[] = {{1, 0}, {2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        // Installed before the fault exists, so building the script is not affected by it.
        script({data(answer_datagram(1, std::string(1, '\0')))});
        SetupMessage *rsp;
        {
            AllocFaultPlan plan;
            plan.nth = c.failing;
            plan.size = QD_SETUP_DATAGRAM_MAX;
            plan.repeat = true;
            // The inner block ends the fault's lifetime before the checks below, which may
            // allocate memory themselves.
            AllocFault fault(plan);
            rsp = usb_exchange(fd_, req_.get(), 3);
        }
        EXPECT_EQ(nullptr, rsp);
        qd_setup_proto_rsp_free(rsp);
        EXPECT_EQ(c.calls, sg_fake_calls().size());
        if (c.calls) {
            // The one command sent is the write; no read follows without a buffer to receive it.
            EXPECT_EQ(0xc0, sg_fake_calls()[0].cdb[0]);
        }
        EXPECT_TRUE(sg_fake_sleeps().empty());
    }
}

} // namespace
