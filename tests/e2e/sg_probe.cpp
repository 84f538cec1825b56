// sg_probe.cpp - drives SCSI generic nodes the way the tool does, for the
// SG shim's tests.  Runs under LD_PRELOAD=libsgshim.so.
//
//   sg_probe scan
//       scan_usb_devices(): one path per line, or "none".
//   sg_probe exchange PATH CODE TRIES [key=value...]
//       open(O_RDWR) + usb_exchange() with a request to ff:ff:ff:ff:ff:ff.
//   sg_probe raw PATH OP...
//       open(O_RDWR), then one SG_IO (or other call) per OP:
//         write/CODE/SEQ[/@MAC][/key=value...]   c0 with an encoded request
//         rawhex/HEX                             c0 with these bytes
//         read                                   c1 into 1432 bytes
//         dirtyread                              the same with pack_id 7
//         inquiry                                12, 96 bytes
//         badiface | baddir | badcdb | otherioctl | fopen | sleep/MS
//
// Every step prints one line: "<op> result=R errno=NAME status=S resid=N"
// and, for a read that moved data, the decoded answer.  A failed open
// prints "open errno=NAME".  Exit status 0 unless the arguments are wrong.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qd_setup_proto.h"
#include "tool_util.h"

namespace {

// A null from strerrorname_np, which means the number has no known name, becomes "unknown", so the
// printf calls here never get a null string.
const char *errname(int e)
{
    if (e == 0)
        return "0";
    const char *n = strerrorname_np(e);
    return n ? n : "unknown";
}

// Takes a null m as "no answer" and prints "<head> none", so callers can pass a parser's or
// usb_exchange's result straight on.
void print_message(const char *head, SetupMessage *m)
{
    if (!m) {
        printf("%s none\n", head);
        return;
    }
    printf("%s code=%u seq=%u mac=%02x:%02x:%02x:%02x:%02x:%02x", head,
           m->code, m->seq, m->mac[0], m->mac[1], m->mac[2], m->mac[3],
           m->mac[4], m->mac[5]);
    std::vector<std::string> lines;
    for (const char *k = qd_hash_first_key(m->params.table); k;
         k = qd_hash_next_key(m->params.table)) {
        const char *v =
            static_cast<const char *>(qd_hash_get(m->params.table, k));
        lines.push_back(std::string(k) + "=" + (v ? v : ""));
    }
    // The order in which a hash table hands out its keys is no order to rely on; sorting the
    // finished "key=value" strings keeps the line the same from run to run.
    std::sort(lines.begin(), lines.end());
    for (const std::string &l : lines)
        printf(" %s", l.c_str());
    printf("\n");
}

// Leaves the output line open: the caller must add its own fields and the newline. A failed ioctl
// is printed as a result, not treated as an error of the probe.
int sg_call(int fd, sg_io_hdr_t *h, const char *op)
{
    errno = 0;
    int r = ioctl(fd, SG_IO, h);
    // Saved before printf, which may change errno itself. After a successful call errno has no
    // meaning, so 0 is reported.
    int e = r < 0 ? errno : 0;
    printf("%s result=%d errno=%s status=%u resid=%d", op, r, errname(e),
           h->status, h->resid);
    return r;
}

// The header keeps the pointers to cdb and sense, so both buffers must live until the ioctl
// returns. Callers add direction, length and data afterwards; setting them earlier would be undone
// by the memset.
void base_header(sg_io_hdr_t *h, uint8_t *cdb, uint8_t *sense)
{
    memset(h, 0, sizeof *h);
    h->interface_id = 'S';
    h->cmd_len = 6;
    h->cmdp = cdb;
    // Must not exceed the caller's sense buffer, which is 32 bytes wherever one is passed.
    h->mx_sb_len = 32;
    h->sbp = sense;
    // In milliseconds, so two seconds.
    h->timeout = 2000;
}

int write_bytes(int fd, const uint8_t *bytes, size_t len, const char *op)
{
    uint8_t cdb[6] = {0xc0, 0, 0, 0, 0, 0}, sense[32];
    sg_io_hdr_t h;
    base_header(&h, cdb, sense);
    h.dxfer_direction = SG_DXFER_TO_DEV;
    h.dxfer_len = static_cast<unsigned>(len);
    // dxferp is a non-const pointer because the same field serves reads. With SG_DXFER_TO_DEV the
    // data goes out from this buffer, so dropping const is harmless here.
    h.dxferp = const_cast<uint8_t *>(bytes);
    int r = sg_call(fd, &h, op);
    printf(" len=%zu\n", len);
    return r;
}

// Reads six hex fields into a scratch array first, so mac is left untouched when fewer than six
// are found.
bool parse_mac(const std::string &text, uint8_t mac[6])
{
    unsigned v[6];
    if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3],
               &v[4], &v[5]) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

// Returns 0 once the op has run, even when its system call failed, since that outcome is what the
// tests read. 2 means a malformed or unknown op, and main stops there.
int run_op(int fd, const std::string &path, const std::string &op)
{
    std::vector<std::string> parts = qdtool::split(op, '/');
    const std::string &name = parts[0];
    uint8_t sense[32];
    sg_io_hdr_t h;
    if (name == "write") {
        if (parts.size() < 3)
            return 2;
        SetupMessage *m = qd_setup_proto_req_create(nullptr, nullptr, 0,
                                                    nullptr, 0);
        m->code = static_cast<uint8_t>(atoi(parts[1].c_str()));
        m->seq = static_cast<uint32_t>(strtoul(parts[2].c_str(), nullptr, 10));
        // The parts after the sequence number may come in any order. For
        // write/16/7/@00:11:22:45:00:01/su=root the code is 16, the sequence number 7, the first
        // extra part sets the address and the second the parameter su.
        for (size_t i = 3; i < parts.size(); i++) {
            if (parts[i][0] == '@') {
                if (!parse_mac(parts[i].substr(1), m->mac))
                    return 2;
                continue;
            }
            // Cut at the first '=', so a=b=c gives key a and value b=c.
            size_t eq = parts[i].find('=');
            qd_setup_proto_req_set(m, parts[i].substr(0, eq).c_str(),
                                   parts[i].substr(eq + 1).c_str());
        }
        uint8_t buf[QD_SETUP_DATAGRAM_MAX];
        int len = qd_setup_proto_encode(m, buf);
        // Freed before the length is checked, so a failed encoding releases the request too.
        qd_setup_proto_req_free(m);
        if (len < 0)
            return 2;
        write_bytes(fd, buf, static_cast<size_t>(len), "write");
    } else if (name == "rawhex") {
        if (parts.size() != 2)
            return 2;
        std::vector<uint8_t> bytes;
        // Two digits make one byte: c0ff gives c0 and ff. Comparing i + 1 with the size, rather
        // than i with size - 1, keeps the unsigned arithmetic right for an empty string.
        for (size_t i = 0; i + 1 < parts[1].size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(
                strtoul(parts[1].substr(i, 2).c_str(), nullptr, 16)));
        write_bytes(fd, bytes.data(), bytes.size(), "rawhex");
    } else if (name == "read" || name == "baddir" || name == "dirtyread") {
        uint8_t cdb[6] = {0xc1, 0, 0, 0, 0, 0};
        // Zeroed because the parser below is given the whole buffer, not just the part that was
        // moved; what lies past the answer is then zero.
        std::vector<uint8_t> buf(QD_SETUP_DATAGRAM_MAX, 0);
        base_header(&h, cdb, sense);
        h.dxfer_direction = name == "baddir" ? SG_DXFER_TO_DEV
                                             : SG_DXFER_FROM_DEV;
        if (name == "dirtyread")
            h.pack_id = 7;
        h.dxfer_len = QD_SETUP_DATAGRAM_MAX;
        h.dxferp = buf.data();
        int r = sg_call(fd, &h, name.c_str());
        // resid is the part of the requested length that was not transferred: with 1432 asked for
        // and resid 1400, 32 bytes moved. It counts only if the ioctl succeeded.
        int moved = r == 0 ? static_cast<int>(h.dxfer_len) - h.resid : 0;
        printf(" moved=%d\n", moved);
        if (moved > 0) {
            SetupMessage *rsp = qd_setup_proto_rsp_parse(buf.data(),
                                                         buf.size());
            print_message("answer", rsp);
            qd_setup_proto_rsp_free(rsp);
        }
    } else if (name == "inquiry") {
        // 0x60 is the allocation length, 96, and has to agree with the size of data and dxfer_len.
        uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
        uint8_t data[96];
        memset(data, 0, sizeof data);
        base_header(&h, cdb, nullptr);
        // There is no sense buffer in this call, so the 32 set by base_header must go back to 0.
        h.mx_sb_len = 0;
        h.timeout = 500;
        h.dxfer_direction = SG_DXFER_FROM_DEV;
        h.dxfer_len = 96;
        h.dxferp = data;
        sg_call(fd, &h, "inquiry");
        // Vendor and product are fixed-width fields at offsets 8 and 16 without a terminating
        // null, hence the precisions. After a failed call the zeroed buffer prints as empty
        // strings.
        printf(" vendor=%.8s product=%.16s\n",
               reinterpret_cast<const char *>(data) + 8,
               reinterpret_cast<const char *>(data) + 16);
    } else if (name == "badiface" || name == "badcdb") {
        // badiface keeps the valid c1 command, so the interface id is its one wrong value; badcdb
        // keeps the header right and changes the command byte.
        uint8_t cdb[6] = {
            static_cast<uint8_t>(name == "badcdb" ? 0x00 : 0xc1), 0, 0, 0, 0, 0
        };
        uint8_t data[64];
        base_header(&h, cdb, sense);
        if (name == "badiface")
            h.interface_id = 'Q';
        h.dxfer_direction = SG_DXFER_FROM_DEV;
        h.dxfer_len = sizeof data;
        h.dxferp = data;
        sg_call(fd, &h, name.c_str());
        // The sense buffer is not initialised, so it is looked at only when sb_len_wr says
        // something was written. The key is the low four bits of byte 2.
        printf(" sense_key=%u\n",
               h.sb_len_wr ? static_cast<unsigned>(sense[2] & 15) : 0);
    } else if (name == "otherioctl") {
        int version = 0;
        errno = 0;
        int r = ioctl(fd, SG_GET_VERSION_NUM, &version);
        printf("otherioctl result=%d errno=%s\n", r, errname(r < 0 ? errno : 0));
    } else if (name == "fopen") {
        errno = 0;
        // Opens the path a second time while fd is still open; "r+" neither creates nor truncates.
        FILE *f = fopen(path.c_str(), "r+");
        printf("fopen result=%s errno=%s\n", f ? "stream" : "null",
               errname(f ? 0 : errno));
        if (f)
            fclose(f);
    } else if (name == "sleep") {
        if (parts.size() != 2)
            return 2;
        // usleep counts microseconds: sleep/50 waits 50000 of them.
        usleep(static_cast<useconds_t>(atoi(parts[1].c_str())) * 1000);
    } else {
        return 2;
    }
    fflush(stdout);
    return 0;
}

int usage()
{
    fprintf(stderr, "usage: sg_probe scan | exchange PATH CODE TRIES "
                    "[key=value...] | raw PATH OP...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering even into a pipe, so finished lines reach the reader if a later step hangs or
    // dies.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "scan") {
        qd_vector *list = scan_usb_devices();
        if (!list) {
            printf("none\n");
            return 0;
        }
        for (uint32_t i = 0; i < qd_vector_size(list); i++)
            printf("%s\n", static_cast<const char *>(qd_vector_get(list, i)));
        qd_vector_delete(list);
        return 0;
    }
    if (argc < 3)
        return usage();
    const char *path = argv[2];
    errno = 0;
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        printf("open errno=%s\n", errname(errno));
        // A failed open is a result for the test to read, so the exit status stays 0.
        return 0;
    }
    int status = 0;
    if (cmd == "exchange" && argc >= 5) {
        SetupMessage *req = qd_setup_proto_req_create(nullptr, nullptr, 0,
                                                      nullptr, 0);
        req->code = static_cast<uint8_t>(atoi(argv[3]));
        // A fixed sequence number lets a test know in advance what the request carries.
        req->seq = 4242;
        for (int i = 5; i < argc; i++) {
            std::string kv = argv[i];
            size_t eq = kv.find('=');
            qd_setup_proto_req_set(req, kv.substr(0, eq).c_str(),
                                   kv.substr(eq + 1).c_str());
        }
        SetupMessage *rsp = usb_exchange(fd, req, atoi(argv[4]));
        print_message("exchange", rsp);
        qd_setup_proto_rsp_free(rsp);
        qd_setup_proto_req_free(req);
    } else if (cmd == "raw") {
        // Ops share one descriptor and run in order, so a read can fetch the answer to an earlier
        // write. The first malformed op ends the loop.
        for (int i = 3; i < argc && status == 0; i++)
            status = run_op(fd, path, argv[i]);
        if (status)
            usage();
    } else {
        status = usage();
    }
    close(fd);
    return status;
}
