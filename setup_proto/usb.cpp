// usb.cpp - the USB transport: setup devices behind the SCSI generic driver.
//
// A USB setup device looks like a SCSI disc to the host.  We find its sg
// node by its model string and carry the ordinary setup datagrams in two
// vendor commands: c0 writes the request, c1 reads the answer.  Whether
// the write worked is never known; a device that did not get it simply has
// nothing to read, and the read loop gives up after the caller's tries.
// What a read brings is trusted no further than the command's status and
// residual count say: a failed command is no answer, and only the bytes
// the device transferred are read.

#include "qd_setup_proto.h"
#include "test_seams.h"

#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace {

const char *const k_setup_models[] = {
    "Virtual Disc",
    "KMX9 VDrive",
};

const char k_sysfs_dir[] = "/sys/class/scsi_generic";
const char k_procfs_file[] = "/proc/scsi/sg/device_strs";
const char k_dev_dir[] = "/dev";

enum {
    SENSE_LEN = 32,
    INQUIRY_LEN = 96,
    EXCHANGE_TIMEOUT_MS = 2000,
    INQUIRY_TIMEOUT_MS = 500
};

// Prefix of every path the scan forms; empty on a real system.
std::string g_root;

std::string rooted(const std::string &path)
{
    return g_root + path;
}

// What a SCSI command came back with.
struct SgOutcome {
    unsigned moved;     // bytes the device transferred
    bool good;          // SCSI status GOOD, no host or driver error
};

// One SCSI command through SG_IO with the header cleared first, so that
// every field we do not name is zero.  Returns the ioctl result; *outcome
// gets what the command did.  A residual count outside 0..length cannot be
// true and counts as nothing transferred.
int sg_command(int fd, const uint8_t cdb[6], int direction, void *data,
               unsigned length, unsigned char *sense, unsigned timeout_ms,
               SgOutcome *outcome)
{
    struct sg_io_hdr header;
    memset(&header, 0, sizeof header);
    header.interface_id = 'S';
    header.cmd_len = 6;
    header.cmdp = const_cast<uint8_t *>(cdb);
    header.dxfer_direction = direction;
    header.dxfer_len = length;
    header.dxferp = data;
    if (sense) {
        memset(sense, 0, SENSE_LEN);
        header.mx_sb_len = SENSE_LEN;
        header.sbp = sense;
    }
    header.timeout = timeout_ms;
    int result = ioctl(fd, SG_IO, &header);
    bool resid_valid = header.resid >= 0 && unsigned(header.resid) <= length;
    outcome->moved = resid_valid ? length - unsigned(header.resid) : 0;
    outcome->good = header.status == 0 && header.host_status == 0 &&
                    header.driver_status == 0;
    return result;
}

// Standard INQUIRY for 96 bytes: does the node's product identification
// name a setup device?  A short answer (resid != 0) or a failed command
// does not count.
bool inquiry_is_setup_device(int fd)
{
    static const uint8_t cdb[6] = {0x12, 0x00, 0x00, 0x00, INQUIRY_LEN, 0x00};
    char data[INQUIRY_LEN];
    memset(data, 0, sizeof data);
    SgOutcome outcome;
    if (sg_command(fd, cdb, SG_DXFER_FROM_DEV, data, sizeof data, nullptr,
                   INQUIRY_TIMEOUT_MS, &outcome) != 0 ||
        !outcome.good || outcome.moved != INQUIRY_LEN)
        return false;
    data[32] = '\0';   // product identification is bytes 16..31
    return is_setup_device_model(data + 16);
}

bool push_copy(qd_vector *paths, const std::string &path)
{
    char *copy = strdup(path.c_str());
    if (!copy)
        return false;
    // A vector that cannot grow leaves the text with us.
    uint32_t before = qd_vector_size(paths);
    if (qd_vector_push(paths, copy) == before) {
        free(copy);
        return false;
    }
    return true;
}

void free_names(struct dirent **names, int count)
{
    for (int i = 0; i < count; i++)
        free(names[i]);
    free(names);
}

// Source 1: /sys/class/scsi_generic/<sgN>/device/model.  -1 when the
// directory cannot be listed, else 0 (or -2 when memory ran out).
int scan_sysfs(qd_vector *paths)
{
    const std::string dir = rooted(k_sysfs_dir);
    struct dirent **names;
    int count = scandir(dir.c_str(), &names, nullptr, alphasort);
    if (count < 0)
        return -1;
    int result = 0;
    for (int i = 0; i < count && result == 0; i++) {
        // "." and ".." have no model file and drop out here.
        std::string model_path = dir + "/" + names[i]->d_name +
                                 "/device/model";
        FILE *file = fopen(model_path.c_str(), "r");
        if (!file)
            continue;
        char model[20];
        bool have_line = fgets(model, sizeof model, file) != nullptr;
        fclose(file);
        if (have_line && is_setup_device_model(model) &&
            !push_copy(paths, rooted(std::string("/dev/") + names[i]->d_name)))
            result = -2;
    }
    free_names(names, count);
    return result;
}

// Source 2: /proc/scsi/sg/device_strs, one line per sg node in number
// order: "vendor\tmodel\trev", or "<no active device>" for a number whose
// device is gone.  Each line is read on its own, so that such a line, or
// one with overlong fields, still counts as one node and never shifts the
// numbers of the lines after it.  -1 when the file cannot be opened.
int scan_procfs(qd_vector *paths)
{
    FILE *file = fopen(rooted(k_procfs_file).c_str(), "r");
    if (!file)
        return -1;
    int result = 0;
    char *line = nullptr;
    size_t room = 0;
    char vendor[21], model[21], revision[21];
    for (int index = 0; result == 0 && getline(&line, &room, file) >= 0;
         index++) {
        if (sscanf(line, "%20[^\t\n]  %20[^\t\n] %20[^\t\n]", vendor, model,
                   revision) == 3 &&
            is_setup_device_model(model) &&
            !push_copy(paths, rooted("/dev/sg" + std::to_string(index))))
            result = -2;
    }
    free(line);
    fclose(file);
    return result;
}

// Source 3: ask every /dev/sg* node with INQUIRY.  -1 when /dev cannot be
// listed.
int scan_dev(qd_vector *paths)
{
    const std::string dir = rooted(k_dev_dir);
    struct dirent **names;
    int count = scandir(dir.c_str(), &names, sg_name_filter, alphasort);
    if (count < 0)
        return -1;
    int result = 0;
    for (int i = 0; i < count && result == 0; i++) {
        std::string node = dir + "/" + names[i]->d_name;
        int fd = open(node.c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        if (inquiry_is_setup_device(fd) && !push_copy(paths, node))
            result = -2;
        close(fd);
    }
    free_names(names, count);
    return result;
}

} // namespace

extern "C" {

bool is_setup_device_model(const char *model)
{
    if (!model)
        return false;
    for (const char *entry : k_setup_models)
        if (strncmp(model, entry, strlen(entry)) == 0)
            return true;
    return false;
}

int sg_name_filter(const struct dirent *entry)
{
    int number;
    return sscanf(entry->d_name, "sg%d", &number) == 1;
}

qd_vector *scan_usb_devices(void)
{
    qd_vector *found = qd_vector_create_ptr(nullptr, 5, free);
    if (!found)
        return nullptr;
    // The first source that can be read decides, also when it finds
    // nothing; the next one is only a fallback for an unreadable source.
    int result = scan_sysfs(found);
    if (result == -1)
        result = scan_procfs(found);
    if (result == -1)
        result = scan_dev(found);
    if (result != 0) {
        qd_vector_delete(found);
        return nullptr;
    }

    uint32_t count = qd_vector_size(found);
    qd_vector *list = qd_vector_create_ptr(nullptr, count, free);
    if (list && count > 0 && list->capacity < count) {
        qd_vector_delete(list);   // no room for the items array
        list = nullptr;
    }
    for (uint32_t i = 0; list && i < count; i++) {
        if (!push_copy(list, static_cast<char *>(qd_vector_get(found, i)))) {
            qd_vector_delete(list);
            list = nullptr;
        }
    }
    qd_vector_delete(found);
    return list;
}

bool usb_is_setup_device(int fd)
{
    return inquiry_is_setup_device(fd);
}

SetupMessage *usb_exchange(int fd, SetupMessage *request, int tries)
{
    static const uint8_t write_cdb[6] = {0xc0, 0, 0, 0, 0, 0};
    static const uint8_t read_cdb[6] = {0xc1, 0, 0, 0, 0, 0};
    unsigned char sense[SENSE_LEN];
    SgOutcome outcome;

    uint8_t *buffer = static_cast<uint8_t *>(malloc(QD_SETUP_DATAGRAM_MAX));
    if (!buffer)
        return nullptr;
    int length = qd_setup_proto_encode(request, buffer);
    if (length < 0) {
        free(buffer);
        return nullptr;
    }
    // The write's outcome is not examined: a device that missed it has
    // nothing to read, and the reads below run out.
    sg_command(fd, write_cdb, SG_DXFER_TO_DEV, buffer, unsigned(length),
               sense, EXCHANGE_TIMEOUT_MS, &outcome);
    free(buffer);

    uint8_t *answer = static_cast<uint8_t *>(malloc(QD_SETUP_DATAGRAM_MAX));
    if (!answer)
        return nullptr;
    SetupMessage *response = nullptr;
    for (int attempt = 0; attempt < tries; attempt++) {
        // Only the bytes the device transferred are its answer; the rest of
        // the buffer is cleared so that nothing from an earlier read or
        // from the heap is taken for part of it.
        memset(answer, 0, QD_SETUP_DATAGRAM_MAX);
        if (sg_command(fd, read_cdb, SG_DXFER_FROM_DEV, answer,
                       QD_SETUP_DATAGRAM_MAX, sense, EXCHANGE_TIMEOUT_MS,
                       &outcome) != 0)
            break;
        // A failed command (CHECK CONDITION, a host or driver error) may
        // still report data; none of it is an answer.
        if (outcome.good && outcome.moved > 0) {
            // Fewer bytes than a header: no setup datagram.  Otherwise the
            // parse gets the transferred bytes and one cleared byte after
            // them, where a device that sends no terminator gets ours, as
            // it always has.
            if (outcome.moved >= QD_SETUP_HEADER_LEN) {
                size_t parsed = outcome.moved < QD_SETUP_DATAGRAM_MAX
                                    ? size_t(outcome.moved) + 1
                                    : size_t(QD_SETUP_DATAGRAM_MAX);
                response = qd_setup_proto_rsp_parse(answer, parsed);
            }
            break;
        }
        sleep(1);
    }
    free(answer);
    return response;
}

void qd_setup_proto_set_usb_root(const char *root)
{
    g_root = root ? root : "";
}

} // extern "C"
