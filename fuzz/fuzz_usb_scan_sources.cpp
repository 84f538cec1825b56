// The text sources of the USB scan: the model files under
// /sys/class/scsi_generic and /proc/scsi/sg/device_strs, written from the
// fuzzer's bytes into a fixture tree.  What must hold: every path found is
// a /dev/sg node of the tree; from sysfs only entries that exist, each
// once; from procfs at most one path per record line.
#include "qd_setup_proto.h"
#include "test_seams.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

std::string g_root;

void write_file(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void remove_root()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // in memory where there is room: the tree is written for every input
    char pattern[] = "/dev/shm/qd-fuzz-usb-scan.XXXXXX";
    char fallback[] = "/tmp/qd-fuzz-usb-scan.XXXXXX";
    const char *made = mkdtemp(pattern);
    if (!made)
        made = mkdtemp(fallback);
    if (!made)
        abort();
    g_root = made;
    atexit(remove_root);
    qd_setup_proto_set_usb_root(g_root.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::error_code ignored;
    std::filesystem::remove_all(g_root + "/sys", ignored);
    std::filesystem::remove_all(g_root + "/proc", ignored);
    FuzzedDataProvider input(data, size);
    const bool sysfs = input.ConsumeBool();
    std::set<std::string> entries;
    size_t records = 0;
    if (sysfs) {
        std::filesystem::create_directories(g_root + "/sys/class/scsi_generic");
        size_t count = input.ConsumeIntegralInRange<size_t>(0, 6);
        for (size_t i = 0; i < count; i++) {
            std::string name = input.ConsumeRandomLengthString(12);
            if (name.empty() || name == "." || name == ".." ||
                name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
                continue;
            entries.insert(name);
            write_file(g_root + "/sys/class/scsi_generic/" + name + "/device/model",
                       input.ConsumeRandomLengthString(40));
        }
    } else {
        std::string text = input.ConsumeRemainingBytesAsString();
        for (char c : text)
            records += c == '\n';
        write_file(g_root + "/proc/scsi/sg/device_strs", text);
    }

    qd_vector *found = scan_usb_devices();
    if (!found)
        abort();   // a readable source always gives a list
    std::set<std::string> seen;
    const std::string dev = g_root + "/dev/";
    for (uint32_t i = 0; i < qd_vector_size(found); i++) {
        std::string path = static_cast<const char *>(qd_vector_get(found, i));
        if (path.compare(0, dev.size(), dev) != 0 || !seen.insert(path).second)
            abort();
        std::string name = path.substr(dev.size());
        if (sysfs ? entries.count(name) == 0 : name.compare(0, 2, "sg") != 0)
            abort();
    }
    // procfs: a record ends at its line feed (the last may lack one)
    if (!sysfs && qd_vector_size(found) > records + 1)
        abort();
    qd_vector_delete(found);
    return 0;
}
