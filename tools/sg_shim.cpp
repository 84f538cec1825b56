// sg_shim.cpp - libsgshim.so: emulated SCSI generic nodes of USB setup
// devices, loaded with LD_PRELOAD into an unchanged program.
//
// The program's own open()/ioctl(SG_IO)/close() calls reach the emulated
// node: the shim interposes those symbols for the configured paths and
// passes every other call to the C library.  The device behind a node is a
// qd_devsim set of one device, so a node answers exactly as device-sim
// does.  Optionally the scan sources of the USB transport (sysfs, procfs,
// /dev) are made to show the emulated nodes.
//
// Environment (read once, at the first interposed call):
//   QD_SGSHIM_NODES  "PATH=SPEC;PATH=SPEC..."  (SPEC as for device-sim)
//   QD_SGSHIM_LOG    file that receives one line per call (appended)
//   QD_SGSHIM_SCAN   sysfs (default) | procfs | dev | off
// tools/device-sim.md describes the behaviour and the log lines.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "devsim.h"
#include "qd_base.h"
#include "qd_setup_proto.h"
#include "tool_util.h"

namespace {

using qdtool::describe;
using qdtool::monotonic_ms;

const char k_sysfs_dir[] = "/sys/class/scsi_generic";
const char k_procfs_file[] = "/proc/scsi/sg/device_strs";

// SCAN_SYSFS, SCAN_PROCFS and SCAN_DEV each name the one scan source that shows the emulated
// nodes. SCAN_OFF leaves the scan sources to the C library.
enum ScanMode { SCAN_SYSFS, SCAN_PROCFS, SCAN_DEV, SCAN_OFF };

// One datagram the emulated device has produced but the program has not yet fetched. It may be
// handed out once monotonic_ms() reaches ready_ms.
struct Answer {
    uint64_t ready_ms;
    std::vector<uint8_t> bytes;
};

struct Node {
    std::string path;
    int sg_number = -1;             // N when the path is /dev/sgN
    qd_devsim *device = nullptr;    // a set of one
    // The queue belongs to the node, not to a descriptor: descriptors open on the same path share
    // it, and close() leaves it as it is.
    std::deque<Answer> answers;
};

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using fopen_fn = FILE *(*)(const char *, const char *);
using scandir_fn = int (*)(const char *, struct dirent ***,
                           int (*)(const struct dirent *),
                           int (*)(const struct dirent **,
                                   const struct dirent **));

struct Shim {
    // The real_* pointers lead past this library. Code that already holds g_shim_lock must use
    // them, because the interposed functions would take the lock again.
    open_fn real_open = nullptr;
    openat_fn real_openat = nullptr;
    close_fn real_close = nullptr;
    ioctl_fn real_ioctl = nullptr;
    fopen_fn real_fopen = nullptr;
    scandir_fn real_scandir = nullptr;
    std::vector<Node> nodes;
    // Maps an open placeholder descriptor to its node. The pointers refer to elements of nodes, so
    // that vector must not grow or be reordered after init().
    std::map<int, Node *> fds;
    int log_fd = -1;
    ScanMode scan = SCAN_SYSFS;
};

// Null until init() has run, so each entry point calls ensure_init() before it touches this.
Shim *g_shim;
pthread_once_t g_shim_once = PTHREAD_ONCE_INIT;
// Guards fds and the state of the nodes. It is not recursive, so it must be released before
// calling an interposed function such as close().
pthread_mutex_t g_shim_lock = PTHREAD_MUTEX_INITIALIZER;

// RTLD_NEXT searches the libraries after this one, so the result is the next definition of the
// name and not the shim's own.
template <typename T> T next_symbol(const char *name)
{
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

[[noreturn]] void config_error(const std::string &text)
{
    fprintf(stderr, "sgshim: %s\n", text.c_str());
    // _exit() ends the host program at once, without its atexit handlers or stdio flushing. The
    // message is already out because stderr is unbuffered.
    _exit(125);
}

void log_text(const std::string &line)
{
    if (g_shim->log_fd < 0)
        return;
    std::string l = line + "\n";
    // One write per line, appended: lines of several processes never mix.
    if (write(g_shim->log_fd, l.data(), l.size()) < 0) {
        // The log is best effort; the emulation goes on without it.
    }
}

void init()
{
    // Allocated once and not deleted, so calls made late during process exit still find it valid.
    g_shim = new Shim;
    g_shim->real_open = next_symbol<open_fn>("open");
    g_shim->real_openat = next_symbol<openat_fn>("openat");
    g_shim->real_close = next_symbol<close_fn>("close");
    g_shim->real_ioctl = next_symbol<ioctl_fn>("ioctl");
    g_shim->real_fopen = next_symbol<fopen_fn>("fopen");
    g_shim->real_scandir = next_symbol<scandir_fn>("scandir");

    // The program's own log settings are its business; this copy of the
    // libraries stays quiet.
    qd_log_set_level(QD_MOD_BASE, 0);
    qd_log_set_level(QD_MOD_SETUP_PROTO, 0);

    if (const char *log = getenv("QD_SGSHIM_LOG")) {
        // Uses real_open because open() would come back to pthread_once() while init() is still
        // running.
        g_shim->log_fd = g_shim->real_open(log, O_WRONLY | O_CREAT | O_APPEND
                                                | O_CLOEXEC, 0644);
        if (g_shim->log_fd < 0)
            config_error(std::string("cannot open log ") + log);
    }
    if (const char *scan = getenv("QD_SGSHIM_SCAN")) {
        static const struct { const char *name; ScanMode mode; } modes[] = {
            {"sysfs", SCAN_SYSFS}, {"procfs", SCAN_PROCFS},
            {"dev", SCAN_DEV}, {"off", SCAN_OFF}};
        bool known = false;
        for (const auto &m : modes)
            if (strcmp(scan, m.name) == 0) {
                g_shim->scan = m.mode;
                known = true;
            }
        if (!known)
            config_error(std::string("unknown QD_SGSHIM_SCAN ") + scan);
    }
    const char *nodes = getenv("QD_SGSHIM_NODES");
    // Without nodes the scan sources stay real too, so the shim only passes calls on. The log and
    // scan settings were checked before this, so an error in them still ends the program.
    if (!nodes || !*nodes) {
        g_shim->scan = SCAN_OFF;
        return;
    }
    std::string all(nodes);
    size_t start = 0;
    // Empty pieces are skipped: "a=x;;b=y" yields two nodes. The last piece sets start to size +
    // 1, which ends the loop.
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        // Only the first '=' separates, so the spec may contain more of them. Without any '=', the
        // whole item is the path and the spec is empty.
        size_t eq = item.find('=');
        Node n;
        n.path = item.substr(0, eq);
        std::string spec = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (n.path.empty())
            config_error("node without a path in QD_SGSHIM_NODES");
        int number;
        char tail;
        // A count of 1 means nothing follows the number, so "/dev/sg3p" is refused. The comparison
        // also refuses other spellings: "/dev/sg07" reads as 7 but is not "/dev/sg7". Such nodes
        // can be opened but keep sg_number -1 and do not appear in the scan sources.
        if (sscanf(n.path.c_str(), "/dev/sg%d%c", &number, &tail) == 1
            && number >= 0 && n.path == "/dev/sg" + std::to_string(number))
            n.sg_number = number;
        // Node k (1-based) gets the MAC and IP address that device k of
        // a device-sim run gets; the node's own spec wins.
        unsigned k = static_cast<unsigned>(g_shim->nodes.size()) + 1;
        n.device = qd_devsim_create();
        if (n.device)
            qd_devsim_set_first(n.device, k);
        // The preset text is what gets reported when qd_devsim_create() returned null, as
        // qd_devsim_add() is then not called.
        char err[256] = "out of memory";
        if (!n.device || qd_devsim_add(n.device, spec.c_str(),
                                       err, sizeof err) < 0)
            config_error(n.path + ": " + err);
        g_shim->nodes.push_back(std::move(n));
    }
}

void ensure_init()
{
    // Threads that arrive during the first call wait here until init() has returned, so g_shim is
    // complete for each of them.
    pthread_once(&g_shim_once, init);
}

// Compares the text exactly: another spelling of the path or a symbolic link to it does not match.
// If a path is configured twice, the first node wins.
Node *node_by_path(const char *path)
{
    if (!path)
        return nullptr;
    for (Node &n : g_shim->nodes)
        if (n.path == path)
            return &n;
    return nullptr;
}

Node *node_by_number(int number)
{
    for (Node &n : g_shim->nodes)
        if (n.sg_number == number)
            return &n;
    return nullptr;
}

// Index 0 is the node's only device, since init() adds one spec to each set.
const qd_devsim_faults *faults(const Node &n)
{
    return qd_devsim_faults_of(n.device, 0);
}

// Content of a scan file the shim stands in for; false when the path is
// none of them.  *exists is false for a file that is made to vanish.
bool scan_file(const char *path, std::string *content, bool *exists)
{
    if (!path || g_shim->scan == SCAN_OFF)
        return false;
    // The procfs table is left to the C library in sysfs mode, served in procfs mode and reported
    // as missing in dev mode.
    if (strcmp(path, k_procfs_file) == 0) {
        if (g_shim->scan == SCAN_SYSFS)
            return false;
        *exists = g_shim->scan == SCAN_PROCFS;
        int last = -1;
        for (const Node &n : g_shim->nodes)
            last = std::max(last, n.sg_number);
        // The row position is the sg number, so gaps need a row as well. Nodes sg1 and sg3 give
        // four rows, with 0 and 2 marked inactive. If no node has a number, last stays -1 and the
        // file is empty.
        for (int k = 0; k <= last; k++) {
            const Node *n = node_by_number(k);
            if (!n) {   // what the kernel writes for a number not in use
                *content += "<no active device>\n";
                continue;
            }
            char line[128];
            snprintf(line, sizeof line, "%-8s\t%-16s\t%-4s\n", "QUMO",
                     faults(*n)->model, "1.00");
            *content += line;
        }
        return true;
    }
    size_t dlen = strlen(k_sysfs_dir);
    // The check for '/' keeps out longer names that merely start with the directory's text. The
    // byte at dlen is readable because the first dlen bytes matched.
    if (strncmp(path, k_sysfs_dir, dlen) != 0 || path[dlen] != '/')
        return false;
    int number;
    char rest[64];
    // The width 63 leaves room for the terminator in rest. Only the model attribute is emulated;
    // other files below the directory go to the C library.
    if (sscanf(path + dlen + 1, "sg%d/%63s", &number, rest) != 2
        || strcmp(rest, "device/model") != 0)
        return false;
    // A number without a node counts as handled but missing, so a real device of the machine does
    // not show through.
    const Node *n = node_by_number(number);
    *exists = g_shim->scan == SCAN_SYSFS && n;
    if (*exists) {
        char line[32];
        snprintf(line, sizeof line, "%-16s\n", faults(*n)->model);
        *content = line;
    }
    return true;
}

// A descriptor reading content from its start, or -1.
int content_fd(const std::string &content)
{
    // A memory file is a real descriptor, so read(), lseek() and stdio work on it without being
    // interposed.
    int fd = memfd_create("sgshim", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    // A short write counts as failure. The seek is needed because writing leaves the offset at the
    // end, where a reader would see an empty file.
    if (write(fd, content.data(), content.size())
            != static_cast<ssize_t>(content.size())
        || lseek(fd, 0, SEEK_SET) != 0) {
        // The caller emulated_open() holds g_shim_lock, and close() would block on it.
        g_shim->real_close(fd);
        return -1;
    }
    return fd;
}

// Shared body of the open family; -2 when the call is not ours.
int emulated_open(const char *path, int flags)
{
    ensure_init();
    pthread_mutex_lock(&g_shim_lock);
    // -2 stays distinct from -1, so an emulated failure is returned to the program and not retried
    // on the real path.
    int result = -2;
    char line[512];
    std::string content;
    bool exists = false;
    if (Node *n = node_by_path(path)) {
        if (faults(*n)->eacces) {
            snprintf(line, sizeof line, "sg open path=%s flags=0x%x err=EACCES",
                     path, static_cast<unsigned>(flags));
            errno = EACCES;
            result = -1;
        } else {
            // The placeholder on /dev/null reserves a descriptor number that the kernel will not
            // give out again until it is closed. Of the caller's flags only O_CLOEXEC is carried
            // over; the others appear just in the log.
            result =
                g_shim->real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
            // This entry is what makes ioctl() and close() treat the descriptor as the node.
            if (result >= 0)
                g_shim->fds[result] = n;
            snprintf(line, sizeof line, "sg open path=%s flags=0x%x fd=%d",
                     path, static_cast<unsigned>(flags), result);
        }
        log_text(line);
    } else if (scan_file(path, &content, &exists)) {
        if (!exists) {
            errno = ENOENT;
            result = -1;
        } else {
            // Not entered in fds: later calls on a scan file go straight to the C library.
            result = content_fd(content);
        }
        snprintf(line, sizeof line, "sg file path=%s %s", path,
                 exists ? "served" : "hidden");
        log_text(line);
    }
    pthread_mutex_unlock(&g_shim_lock);
    return result;
}

// data must have room for 96 bytes; the caller cuts the block to the length it wants.
void fill_inquiry(const Node &n, uint8_t *data)
{
    memset(data, 0, 96);
    data[0] = 0x00;             // direct-access block device
    data[1] = 0x80;             // removable
    data[2] = 0x05;             // SPC-3
    data[3] = 0x02;             // response data format
    data[4] = 96 - 5;           // additional length
    // 8 + 16 + 4 characters make 28, plus the terminator, which is not copied. They fill bytes 8
    // to 35, the end of the 36-byte standard part.
    char ids[29];
    snprintf(ids, sizeof ids, "%-8s%-16s%-4s", "QUMO", faults(n)->model,
             "1.00");
    memcpy(data + 8, ids, 28);
}

// Runs one SG_IO request; ioctl() calls it with g_shim_lock held, which protects the answer queue.
// A refused SCSI command still returns 0 and reports through the status and sense data. -1 is kept
// for a null header, a wrong interface id and the ioerr fault.
int sg_io(Node &n, sg_io_hdr_t *h)
{
    if (!h) {
        errno = EFAULT;
        return -1;
    }
    char line[1024];
    if (h->interface_id != 'S') {
        snprintf(line, sizeof line,
                 "sg ioctl path=%s iface=0x%x result=-1 err=ENOSYS",
                 n.path.c_str(), static_cast<unsigned>(h->interface_id));
        log_text(line);
        errno = ENOSYS;
        return -1;
    }
    uint8_t cdb[16] = {0};
    // Longer commands are cut to the 16 bytes of cdb, while the log shows the length as given.
    // Shorter ones leave zeros behind them, and a null cmdp leaves only zeros, which ends in a
    // check condition.
    unsigned cmd_len = std::min<unsigned>(h->cmd_len, 16);
    if (h->cmdp)
        memcpy(cdb, h->cmdp, cmd_len);
    std::string cdb_text;
    for (unsigned i = 0; i < cmd_len; i++) {
        char b[4];
        snprintf(b, sizeof b, i ? ":%02x" : "%02x", cdb[i]);
        cdb_text += b;
    }
    // Must be computed before the output fields are cleared below. It records whether the caller
    // left something non-zero in a field that the log line does not list: a pack_id of 7 gives
    // other=1.
    bool other = h->iovec_count || h->flags || h->pack_id || h->usr_ptr
                 || h->status || h->masked_status || h->msg_status
                 || h->sb_len_wr || h->host_status || h->driver_status
                 || h->resid || h->duration || h->info;
    char head[512];
    // Formatted before the request runs, so the line shows the header as the program passed it;
    // result, status and resid are appended at the end.
    snprintf(head, sizeof head,
             "sg ioctl path=%s cdb=%s iface=S dir=%d cmd_len=%u dxfer_len=%u "
             "mx_sb_len=%u timeout=%u sbp=%s other=%d",
             n.path.c_str(), cdb_text.c_str(), h->dxfer_direction,
             static_cast<unsigned>(h->cmd_len), h->dxfer_len,
             static_cast<unsigned>(h->mx_sb_len), h->timeout,
             h->sbp ? "set" : "null", other ? 1 : 0);

    h->status = h->masked_status = h->msg_status = h->sb_len_wr = 0;
    h->host_status = h->driver_status = 0;
    h->duration = h->info = 0;
    // Starts as "nothing transferred"; only a branch that moves data lowers it. A 512-byte read
    // with no answer ready thus ends with status 0 and resid 512.
    h->resid = static_cast<int>(h->dxfer_len);
    uint8_t *data = static_cast<uint8_t *>(h->dxferp);
    const qd_devsim_faults *f = faults(n);
    // Datagram lines are collected here so that they follow the ioctl line in the log.
    std::vector<std::string> after;
    int result = 0;

    // Ends the command with CHECK CONDITION; masked_status is the status byte shifted right by
    // one, so 0x02 gives 0x01.
    auto check_condition = [&]() {
        h->status = 0x02;
        h->masked_status = 0x01;
        // The highest index written is 12, so a buffer under 14 bytes gets no sense data and
        // sb_len_wr stays 0. The full length is 8 + 10 = 18, cut to the buffer: 32 bytes report
        // 18, 14 bytes report 14.
        if (h->sbp && h->mx_sb_len >= 14) {
            memset(h->sbp, 0, h->mx_sb_len);
            h->sbp[0] = 0x70;       // fixed format, current
            h->sbp[2] = 0x05;       // ILLEGAL REQUEST
            h->sbp[7] = 10;
            h->sbp[12] = 0x20;      // invalid command operation code
            h->sb_len_wr = 18 < h->mx_sb_len ? 18 : h->mx_sb_len;
        }
    };

    // Tested before the opcode, so the branches below can rely on a buffer whenever dxfer_len is
    // not zero.
    if (cmd_len < 6 || (h->dxfer_len && !data)) {
        check_condition();
    } else if (cdb[0] == 0xc0) {
        if (h->dxfer_direction != SG_DXFER_TO_DEV) {
            check_condition();
        } else {
            // The whole datagram counts as taken, whether or not the device answers it.
            h->resid = 0;
            after.push_back("rx src=sg:" + n.path + " "
                            + describe(data, h->dxfer_len));
            // Read once, so the delays of all answers to this datagram count from the same moment.
            uint64_t now = monotonic_ms();
            // The callback cannot capture, so node and time travel through this struct. It is
            // local to the block and serves only callbacks made before qd_devsim_handle() returns.
            struct Ctx { Node *n; uint64_t now; } ctx = {&n, now};
            qd_devsim_handle(
                n.device, data, h->dxfer_len, 1,
                [](void *c, const qd_devsim_answer *a) {
                    Ctx *x = static_cast<Ctx *>(c);
                    // The bytes are copied because they are fetched by a later command. With now
                    // at 1000 and a delay of 250, the answer is ready at 1250.
                    x->n->answers.push_back(
                        {x->now + a->delay_ms,
                         std::vector<uint8_t>(a->bytes,
                                              a->bytes + a->length)});
                },
                &ctx);
        }
    } else if (cdb[0] == 0xc1) {
        if (h->dxfer_direction != SG_DXFER_FROM_DEV) {
            check_condition();
        } else if (f->ioerr) {
            // The ioctl itself fails here, with no SCSI status to look at. Queued answers stay in
            // the queue.
            errno = EIO;
            result = -1;
        } else if (!n.answers.empty()
                   && n.answers.front().ready_ms <= monotonic_ms()) {
            // Each command takes one answer, and only the front is considered. If the front is
            // ready at 1500 and the next at 1200, a read at 1300 gets nothing.
            Answer a = std::move(n.answers.front());
            n.answers.pop_front();
            // An answer longer than the buffer is cut and its rest is lost, as it has left the
            // queue. 300 bytes into a 512-byte buffer give resid 212; into 256 bytes they give
            // resid 0.
            size_t count = std::min<size_t>(a.bytes.size(), h->dxfer_len);
            memcpy(data, a.bytes.data(), count);
            h->resid = static_cast<int>(h->dxfer_len - count);
            // Describes the full answer, even when the program received only part of it.
            after.push_back("tx dst=sg:" + n.path + " "
                            + describe(a.bytes.data(), a.bytes.size()));
        }
    } else if (cdb[0] == 0x12) {
        if (h->dxfer_direction != SG_DXFER_FROM_DEV) {
            check_condition();
        } else {
            uint8_t inquiry[96];
            fill_inquiry(n, inquiry);
            // The smallest of three lengths wins: what the device offers, the allocation length in
            // cdb[4] and the buffer. With 96, 36 and 96, 36 bytes are copied and resid is 60.
            size_t count = f->inqshort ? 36 : 96;
            count = std::min<size_t>(count, cdb[4]);
            count = std::min<size_t>(count, h->dxfer_len);
            memcpy(data, inquiry, count);
            h->resid = static_cast<int>(h->dxfer_len - count);
        }
    } else {
        check_condition();
    }
    snprintf(line, sizeof line, "%s result=%d", head, result);
    std::string out = line;
    // Only the ioerr branch gets here with a negative result; the earlier failures return before
    // this point.
    if (result < 0)
        out += " err=EIO";
    else
        out += " status=" + std::to_string(h->status)
               + " resid=" + std::to_string(h->resid);
    log_text(out);
    for (const std::string &l : after)
        log_text(l);
    return result;
}

// The scandir family for the directories the shim stands in for; -2 when
// the call is not ours.
int emulated_scandir(const char *dir, struct dirent ***list,
                     int (*filter)(const struct dirent *),
                     int (*compar)(const struct dirent **,
                                   const struct dirent **))
{
    ensure_init();
    if (!dir || g_shim->scan == SCAN_OFF)
        return -2;
    bool sysfs = strcmp(dir, k_sysfs_dir) == 0;
    bool dev = strcmp(dir, "/dev") == 0;
    // The sysfs directory is taken over in every mode but off, /dev only in dev mode.
    if (!sysfs && !(dev && g_shim->scan == SCAN_DEV))
        return -2;
    char line[256];
    if (sysfs && g_shim->scan != SCAN_SYSFS) {
        snprintf(line, sizeof line, "sg scandir path=%s hidden", dir);
        log_text(line);
        errno = ENOENT;
        return -1;
    }
    // The listing is built from the nodes alone, so real entries of the directory do not appear.
    // Nodes without an sg number are left out.
    std::vector<std::string> names = {".", ".."};
    for (const Node &n : g_shim->nodes)
        if (n.sg_number >= 0)
            names.push_back("sg" + std::to_string(n.sg_number));
    std::vector<struct dirent *> entries;
    for (const std::string &name : names) {
        // Entries and array are allocated separately because a scandir() caller frees each entry
        // and then the array with free().
        struct dirent *e = static_cast<struct dirent *>(calloc(1, sizeof *e));
        if (!e)
            break;
        snprintf(e->d_name, sizeof e->d_name, "%s", name.c_str());
        e->d_ino = entries.size() + 1;
        e->d_reclen = sizeof *e;
        // A filter may test d_type, so it matches the source: links in sysfs, character devices in
        // /dev. The two dot entries are corrected to directories below.
        e->d_type = sysfs ? DT_LNK : DT_CHR;
        if (name[0] == '.')
            e->d_type = DT_DIR;
        if (filter && !filter(e)) {
            free(e);
            continue;
        }
        entries.push_back(e);
    }
    // compar is three-way and takes pointers to the elements, while std::sort wants a strict
    // "less" on the elements themselves. Without compar the order is the dot entries, then the
    // nodes as configured.
    if (compar)
        std::sort(entries.begin(), entries.end(),
                  [compar](const struct dirent *a, const struct dirent *b) {
                      return compar(&a, &b) < 0;
                  });
    // One spare slot avoids malloc(0) when the filter rejects everything; that may return null and
    // would look like a failure.
    struct dirent **array = static_cast<struct dirent **>(
        malloc((entries.size() + 1) * sizeof *array));
    if (!array) {
        for (struct dirent *e : entries)
            free(e);
        errno = ENOMEM;
        return -1;
    }
    std::copy(entries.begin(), entries.end(), array);
    *list = array;
    snprintf(line, sizeof line, "sg scandir path=%s entries=%zu", dir,
             entries.size());
    log_text(line);
    return static_cast<int>(entries.size());
}

// Used only for the log line and O_CLOEXEC, so O_CREAT, O_TRUNC and O_APPEND are not derived. "rb"
// gives O_RDONLY, "a" gives O_WRONLY, and "r+e" gives O_RDWR with O_CLOEXEC.
int open_mode_flags(const char *mode)
{
    int flags = strchr(mode, '+') ? O_RDWR
                : mode[0] == 'r'  ? O_RDONLY
                                  : O_WRONLY;
    if (strchr(mode, 'e'))
        flags |= O_CLOEXEC;
    return flags;
}

FILE *emulated_fopen(const char *path, const char *mode)
{
    ensure_init();
    int fd = emulated_open(path, open_mode_flags(mode ? mode : "r"));
    // The real fopen() gets the mode string itself, not the flags derived from it.
    if (fd == -2)
        return g_shim->real_fopen(path, mode);
    if (fd < 0)
        return nullptr;
    // emulated_open() returns a plain descriptor for nodes and scan files alike; only fds tells
    // them apart. The lock is released again before close(), which takes it itself.
    pthread_mutex_lock(&g_shim_lock);
    bool is_node = g_shim->fds.count(fd) != 0;
    pthread_mutex_unlock(&g_shim_lock);
    if (is_node) {
        // A stream on an sg node is of no use to anyone; refuse it rather
        // than hand out a stream on the placeholder descriptor.
        close(fd);
        // Set after close(), which could change errno.
        errno = EINVAL;
        return nullptr;
    }
    FILE *f = fdopen(fd, mode);
    if (!f)
        g_shim->real_close(fd);
    return f;
}

int mode_arg(int flags, va_list ap)
{
    // Reading an argument the caller did not pass is undefined, so it is read only when the flags
    // require one. O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; otherwise
    // a plain directory open would match.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        return va_arg(ap, int);
    return 0;
}

// The open family: emulated nodes and scan files by their path (relative
// paths only against the working directory), everything else to libc.
int open_either(int dirfd, const char *path, int flags, int mode, int extra)
{
    ensure_init();
    int fd = -2;
    if (path && (path[0] == '/' || dirfd == AT_FDCWD))
        fd = emulated_open(path, flags);
    // openat() with AT_FDCWD behaves as open(), so one call serves the whole family. extra is
    // added only here, which keeps O_LARGEFILE out of the logged flags.
    return fd != -2 ? fd
                    : g_shim->real_openat(dirfd, path, flags | extra, mode);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags,
                                                ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    return open_either(AT_FDCWD, path, flags, mode, 0);
}

__attribute__((visibility("default"))) int open64(const char *path,
                                                  int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    return open_either(AT_FDCWD, path, flags, mode, O_LARGEFILE);
}

__attribute__((visibility("default"))) int __open_2(const char *path,
                                                    int flags)
{
    // glibc's fortified headers use this entry for an open() without a mode argument, hence mode
    // 0.
    return open_either(AT_FDCWD, path, flags, 0, 0);
}

__attribute__((visibility("default"))) int __open64_2(const char *path,
                                                      int flags)
{
    return open_either(AT_FDCWD, path, flags, 0, O_LARGEFILE);
}

__attribute__((visibility("default"))) int openat(int dirfd,
                                                  const char *path,
                                                  int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    return open_either(dirfd, path, flags, mode, 0);
}

__attribute__((visibility("default"))) int openat64(int dirfd,
                                                    const char *path,
                                                    int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    return open_either(dirfd, path, flags, mode, O_LARGEFILE);
}

__attribute__((visibility("default"))) int close(int fd)
{
    ensure_init();
    pthread_mutex_lock(&g_shim_lock);
    auto it = g_shim->fds.find(fd);
    if (it != g_shim->fds.end()) {
        char line[512];
        snprintf(line, sizeof line, "sg close path=%s fd=%d",
                 it->second->path.c_str(), fd);
        log_text(line);
        // Erased before the real close: once the number is free, another thread's open may receive
        // it, and a later erase would drop that new entry.
        g_shim->fds.erase(it);
    }
    pthread_mutex_unlock(&g_shim_lock);
    // Also closes the /dev/null placeholder behind a node, so its number returns to the kernel.
    return g_shim->real_close(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd,
                                                 unsigned long request, ...)
    noexcept
{
    va_list ap;
    va_start(ap, request);
    // The optional argument is taken as a pointer whatever the request is, and passed on unchanged
    // for foreign descriptors.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    ensure_init();
    pthread_mutex_lock(&g_shim_lock);
    auto it = g_shim->fds.find(fd);
    if (it == g_shim->fds.end()) {
        // Released before the real call, so an ioctl that blocks on another device does not hold
        // up the emulated nodes.
        pthread_mutex_unlock(&g_shim_lock);
        return g_shim->real_ioctl(fd, request, arg);
    }
    int result;
    if (request == SG_IO) {
        // The lock stays held for the whole request, so requests of several threads run one after
        // another and their log lines stay together.
        result = sg_io(*it->second, static_cast<sg_io_hdr_t *>(arg));
    } else {
        char line[512];
        snprintf(line, sizeof line, "sg ioctl path=%s request=0x%lx "
                 "result=-1 err=ENOTTY", it->second->path.c_str(), request);
        log_text(line);
        // Set after logging, because the write to the log could change errno.
        errno = ENOTTY;
        result = -1;
    }
    pthread_mutex_unlock(&g_shim_lock);
    return result;
}

__attribute__((visibility("default"))) FILE *fopen(const char *path,
                                                   const char *mode)
{
    return emulated_fopen(path, mode);
}

__attribute__((visibility("default"))) FILE *fopen64(const char *path,
                                                     const char *mode)
{
    return emulated_fopen(path, mode);
}

__attribute__((visibility("default"))) int
scandir(const char *dir, struct dirent ***list,
        int (*filter)(const struct dirent *),
        int (*compar)(const struct dirent **, const struct dirent **))
{
    int r = emulated_scandir(dir, list, filter, compar);
    return r != -2 ? r : g_shim->real_scandir(dir, list, filter, compar);
}

// On this platform struct dirent64 and struct dirent have one layout.
static_assert(sizeof(struct dirent64) == sizeof(struct dirent),
              "dirent64 differs from dirent");

__attribute__((visibility("default"))) int
scandir64(const char *dir, struct dirent64 ***list,
          int (*filter)(const struct dirent64 *),
          int (*compar)(const struct dirent64 **, const struct dirent64 **))
{
    using filter_t = int (*)(const struct dirent *);
    using compar_t = int (*)(const struct dirent **, const struct dirent **);
    // Goes through scandir() above, so this variant shares its emulation and its fallback. The
    // casts rely on the common layout checked by the assertion.
    return scandir(dir, reinterpret_cast<struct dirent ** *>(list),
                   reinterpret_cast<filter_t>(filter),
                   reinterpret_cast<compar_t>(compar));
}

} // extern "C"
