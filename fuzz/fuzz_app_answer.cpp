// The application's handling of what the network brings: a query or setup
// exchange with its printed lines, and a scan's collection.  Datagrams
// come from the fuzzer (fake_socket.h), some stamped with the request's
// sequence number and MAC address so that they pass as answers.
//
// What must hold whatever arrives: the four result lines are the only
// standard output, and they hold nothing a terminal would act on (no
// control character but their line feeds, no byte outside UTF-8); every
// outcome is one line on standard error or the four lines; a scan lists
// each MAC address once; with two cards no datagram with a password
// leaves without naming its card, nor to a group address.
#include "cli/presenter.h"
#include "core/discovery.h"
#include "core/request.h"
#include "test_seams.h"

#include "fake_socket.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

namespace {

// Length of the valid UTF-8 sequence at text (size bytes left) that is no
// control character, or 0.
size_t printable_sequence(const unsigned char *text, size_t size)
{
    unsigned char lead = text[0];
    if (lead >= 0x20 && lead < 0x7f)
        return 1;
    size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                    : lead >= 0xe0 && lead <= 0xef ? 3
                    : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                   : 0;
    if (length == 0 || length > size)
        return 0;
    for (size_t i = 1; i < length; i++)
        if ((text[i] & 0xc0) != 0x80)
            return 0;
    if (lead == 0xc2 && text[1] < 0xa0)
        return 0;   // C1
    if (lead == 0xe0 && text[1] < 0xa0)
        return 0;   // overlong
    if (lead == 0xed && text[1] >= 0xa0)
        return 0;   // surrogate
    if (lead == 0xf0 && text[1] < 0x90)
        return 0;   // overlong
    if (lead == 0xf4 && text[1] >= 0x90)
        return 0;   // above U+10FFFF
    return length;
}

void check_result_lines(const std::string &out)
{
    static const char *const k_prefixes[] = {"IP auto configuration: ", "IP address: ",
                                             "Subnet mask: ", "Gateway: "};
    size_t at = 0;
    for (const char *prefix : k_prefixes) {
        if (out.compare(at, strlen(prefix), prefix) != 0)
            abort();
        at += strlen(prefix);
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            abort();
        const unsigned char *line = reinterpret_cast<const unsigned char *>(out.data());
        while (at < end) {
            size_t step = printable_sequence(line + at, end - at);
            if (step == 0)
                abort();
            at += step;
        }
        at = end + 1;
    }
    if (at != out.size())
        abort();
}

size_t lines(const std::string &text)
{
    size_t count = 0;
    for (char c : text)
        count += c == '\n';
    return count;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qd_base_init();
    qd_setup_proto_errno_register();
    qd_log_set_all_levels(0);
    // What the command line shows is what is checked.
    set_presenter(&cli_presenter);
    // The scan's USB part finds nothing here.
    qd_setup_proto_set_usb_root("/nonexistent-qd-fuzz-root");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    int mode = input.ConsumeIntegralInRange<int>(0, 2);
    unsigned cards = input.ConsumeIntegralInRange<unsigned>(1, 2);
    fake_socket_set_cards(cards);
    SetupTarget target = {};
    target.kind = TARGET_NETWORK;
    input.ConsumeData(target.mac, 6);
    fake_socket_load(input, 10);

    char *out_text = nullptr, *err_text = nullptr;
    size_t out_size = 0, err_size = 0;
    FILE *out = open_memstream(&out_text, &out_size);
    FILE *err = open_memstream(&err_text, &err_size);
    if (!out || !err)
        abort();
    FILE *saved_out = stdout, *saved_err = stderr;
    stdout = out;
    stderr = err;
    qd_vector *list = nullptr;
    qd_hash *login = qd_hash_create(4);
    if (!login || qd_hash_insert(login, 1, "su", const_cast<char *>("super"), nullptr) != 0 ||
        qd_hash_insert(login, 1, "supw", const_cast<char *>("secret"), nullptr) != 0)
        abort();
    if (mode < 2)
        perform_request(login, &target, mode);
    else
        list = collect_targets();
    stdout = saved_out;
    stderr = saved_err;
    qd_hash_destroy(login);
    fake_socket_set_cards(0);
    fclose(out);
    fclose(err);
    std::string printed(out_text, out_size), said(err_text, err_size);
    free(out_text);
    free(err_text);

    if (mode == 0) {
        if (printed.empty() == said.empty())
            abort();
        if (!printed.empty())
            check_result_lines(printed);
        else if (lines(said) != 1)
            abort();
    } else if (mode == 1) {
        if (!printed.empty() || lines(said) != 1)
            abort();
    } else {
        if (!list)
            abort();
        std::set<std::string> seen;
        for (uint32_t i = 0; i < qd_vector_size(list); i++) {
            const SetupTarget *t = static_cast<const SetupTarget *>(qd_vector_get(list, i));
            if (t->kind != TARGET_NETWORK ||
                !seen.insert(std::string(reinterpret_cast<const char *>(t->mac), 6)).second)
                abort();
        }
        qd_vector_delete(list);
    }

    if (fake_socket_password_astray(cards))
        abort();
    return 0;
}
