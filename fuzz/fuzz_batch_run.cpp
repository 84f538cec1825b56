// The batch runner against what the network and the SG driver bring: rows
// for up to four devices (network, or USB behind an SG node the fuzzer
// answers), one or two cards, answers from the fuzzer (some stamped with a
// row's MAC address, the last request's sequence number, an arrival card).
//
// What must hold whatever arrives: every row is reported once, the
// summary follows and the exit status agrees with it; with two cards no
// datagram with a password leaves without naming its card, nor to a group
// address; no vendor write reaches a node that was not asked what it is
// just before (an INQUIRY that did not fail); and nothing leaks
// (LeakSanitizer).
#include "batch/batch.h"
#include "qd_setup_proto.h"
#include "test_seams.h"

#include "fake_socket.h"
#include "setup_proto/sg_fake.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

const std::array<uint8_t, 6> k_macs[] = {
    {0x02, 0, 0, 0x42, 0, 1},
    {0x02, 0, 0, 0x42, 0, 2},
    {0x03, 0, 0, 0x42, 0, 3},   // a group address
    {0x02, 0, 0, 0x45, 0, 4},
};

std::string mac_text(const std::array<uint8_t, 6> &mac)
{
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
             mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// An INQUIRY answer: a setup device's, or the fuzzer's bytes.
SgAnswer inquiry_answer(FuzzedDataProvider &input)
{
    SgAnswer answer;
    uint8_t shape = input.ConsumeIntegral<uint8_t>();
    if (shape < 16) {
        answer.result = -1;
        answer.error = 5;   // EIO
        return answer;
    }
    answer.data.assign(96, ' ');
    memcpy(&answer.data[16], shape & 1 ? "Virtual Disc" : "Samsung SSD ", 12);
    answer.resid = shape & 2 ? 60 : 0;
    answer.status = shape & 4 ? 2 : 0;
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qd_base_init();
    qd_setup_proto_errno_register();
    qd_log_set_all_levels(0);
    qd_setup_proto_set_usb_root("/nonexistent-qd-fuzz-root");
    std::vector<std::array<uint8_t, 6>> macs(std::begin(k_macs), std::end(k_macs));
    fake_socket_set_macs(macs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    unsigned cards = input.ConsumeIntegralInRange<unsigned>(1, 2);
    bool dry_run = input.ConsumeBool();
    int retries = input.ConsumeIntegralInRange<int>(0, 1);
    size_t rows = input.ConsumeIntegralInRange<size_t>(1, 4);
    std::string file = "mac,device,login,pw,ip\n";
    for (size_t i = 0; i < rows; i++) {
        uint8_t pick = input.ConsumeIntegral<uint8_t>();
        if (pick & 0x80)
            file += ",/dev/null,super,secret,10.0.0.9\n";
        else
            file += mac_text(k_macs[pick & 3]) + ",,super,secret,10.0.0.9\n";
    }
    std::vector<SgAnswer> inquiries;
    for (int i = 0; i < 3; i++)
        inquiries.push_back(inquiry_answer(input));
    fake_socket_set_cards(cards);
    fake_socket_load(input, 12);

    // USB: every vendor write follows an INQUIRY that did not fail.
    size_t inquiry_count = 0;
    bool asked = false;
    sg_fake_set([&](const SgCall &call) {
        if (call.cdb[0] == 0x12) {
            SgAnswer a = inquiries[inquiry_count++ % inquiries.size()];
            asked = a.result == 0;
            return a;
        }
        if (call.cdb[0] == 0xc0 && !asked)
            abort();
        asked = false;
        SgAnswer nothing;   // the device has nothing to read
        nothing.resid = QD_SETUP_DATAGRAM_MAX;
        return nothing;
    });

    int fd = memfd_create("rows", MFD_CLOEXEC);
    if (fd < 0 || write(fd, file.data(), file.size()) != ssize_t(file.size()))
        abort();
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // No address probe: the fuzzed addresses must never leave as datagrams.
    batch_options options = {path.c_str(), 4, retries, 1, dry_run, 1, nullptr, 1};

    char *out_text = nullptr;
    size_t out_size = 0;
    FILE *out = open_memstream(&out_text, &out_size);
    FILE *null_err = fopen("/dev/null", "w");
    if (!out || !null_err)
        abort();
    FILE *saved_out = stdout, *saved_err = stderr;
    stdout = out;
    stderr = null_err;
    int status = run_batch(&options);
    stdout = saved_out;
    stderr = saved_err;
    fclose(out);
    fclose(null_err);
    close(fd);
    sg_fake_set(nullptr);
    fake_socket_set_cards(0);
    std::string printed(out_text, out_size);
    free(out_text);

    if (status == 2) {
        // The file was refused (two rows for one device, say): nothing
        // may have been sent.
        if (!fake_socket_sent().empty())
            abort();
        return 0;
    }
    std::set<int> reported;
    bool summary = false;
    int failed = 0, would_change = 0;
    for (size_t at = 0; at < printed.size();) {
        size_t end = printed.find('\n', at);
        if (end == std::string::npos || summary)
            abort();
        auto line = nlohmann::json::parse(printed.substr(at, end - at));
        if (line.contains("summary")) {
            summary = true;
            failed = line["summary"].at("failed").get<int>();
            would_change = line["summary"].at("would_change").get<int>();
        } else if (!reported.insert(line.at("row").get<int>()).second) {
            abort();
        }
        at = end + 1;
    }
    if (!summary || reported.size() != rows)
        abort();
    // The status follows the summary: 10 when a row failed, else 11 when
    // a dry run found something to change, else 0.
    if (would_change > 0 && !dry_run)
        abort();
    int expected = failed > 0 ? 10 : would_change > 0 ? 11 : 0;
    if (status != expected)
        abort();

    if (fake_socket_password_astray(cards))
        abort();
    return 0;
}
