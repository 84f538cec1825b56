// presenter.cpp - how the command line shows the outcome of a query or
// setup of the nine device options (see presenter.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/presenter.h"
#include "core/i18n.h"
#include "core/printable.h"

namespace {

// An error text on standard error.  The texts are worded for a dialog, so
// a line feed is added where the text has none of its own.  It may quote a
// device path from the command line or a scan, so each of its lines is
// shown escaped; its own line breaks stay.
void cli_alert(const char *text)
{
    const char *line = text;
    for (;;) {
        const char *end = strchr(line, '\n');
        size_t length = end ? size_t(end - line) : strlen(line);
        if (!end && length == 0 && line != text)
            break;      // the text ended with its line feed
        char *piece = strndup(line, length);
        char *shown = piece ? printable_text(piece) : nullptr;
        if (shown)
            fputs(shown, stderr);
        else
            fwrite(line, 1, length, stderr);
        fputc('\n', stderr);
        free(shown);
        free(piece);
        if (!end)
            break;
        line = end + 1;
    }
}

const char *value_or_unset(const SetupMessage *rsp, const char *key)
{
    const char *value = qd_setup_proto_rsp_get(rsp, key);
    return value ? value : "<not set>";
}

// One result line; the device's value goes out with control characters
// made visible (the device chooses those bytes, not the terminal's
// owner).
void print_value_line(const char *format, const SetupMessage *rsp,
                      const char *key)
{
    char *value = printable_text(value_or_unset(rsp, key));
    printf(format, value ? value : "<out of memory>");
    free(value);
}

// A query prints the configuration on standard output; a setup only says
// that it worked, on standard error.
void cli_show_answer(const SetupMessage *rsp, const SetupTarget *,
                     int code)
{
    if (code == 1) {
        fputs(_("Device configured successfully.\n"), stderr);
        return;
    }
    print_value_line("IP auto configuration: %s\n", rsp, "ipacp");
    print_value_line("IP address: %s\n", rsp, "ip");
    print_value_line("Subnet mask: %s\n", rsp, "nm");
    print_value_line("Gateway: %s\n", rsp, "gw");
    fflush(stdout);
}

}  // namespace

const setup_presenter cli_presenter = {cli_alert, cli_show_answer};
