// password_file.cpp - the passwords of --pw-file and --pw-new-file: a
// file's first line, standard input, or the terminal's prompt (see
// script.h).

#include "core/i18n.h"
#include "script/script.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The longest password taken: a request with a longer one would not fit
// a datagram's parameter text, so it could never reach the device.
const size_t k_password_max = QD_SETUP_PAYLOAD_MAX;

// ---- the terminal prompt ---------------------------------------------------

// The terminal whose echo is off, and its settings before, so that a
// signal during the prompt leaves the terminal as it was.
int g_tty_fd = -1;
struct termios g_tty_saved;

void restore_tty_and_die(int signal_number)
{
    if (g_tty_fd >= 0)
        tcsetattr(g_tty_fd, TCSADRAIN, &g_tty_saved);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Reads one line from fd without echo, after writing prompt to it.
bool prompt_line(int fd, const char *prompt, std::string *line)
{
    struct termios saved;
    if (tcgetattr(fd, &saved) != 0)
        return false;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;

    g_tty_fd = fd;
    g_tty_saved = saved;
    const int caught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
    struct sigaction restore, before[5];
    memset(&restore, 0, sizeof restore);
    restore.sa_handler = restore_tty_and_die;
    for (int i = 0; i < 5; i++)
        sigaction(caught[i], &restore, &before[i]);

    // Echo goes off before the prompt shows, so that nothing typed after
    // the prompt is echoed; nothing typed ahead is thrown away either.
    bool ok = tcsetattr(fd, TCSADRAIN, &quiet) == 0 &&
              write(fd, prompt, strlen(prompt)) >= 0;
    line->clear();
    bool ended = false;
    while (ok) {
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || c == '\n') {
            ended = got == 1;
            break;
        }
        line->push_back(c);
    }
    tcsetattr(fd, TCSADRAIN, &saved);
    g_tty_fd = -1;
    for (int i = 0; i < 5; i++)
        sigaction(caught[i], &before[i], nullptr);
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return ok && ended;
}

bool prompt_password(const char *prompt, bool confirm, std::string *password,
                     std::string *error)
{
    // Like ssh and sudo: ask on the terminal itself, so that the answer
    // never passes through a pipe or a redirected output.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    bool own = fd >= 0;
    if (!own)
        fd = STDIN_FILENO;
    bool ok = prompt_line(fd, (std::string(_(prompt)) + ": ").c_str(), password);
    if (ok && confirm) {
        std::string again;
        ok = prompt_line(fd, format_text(_("Retype %s: "), _(prompt)).c_str(),
                         &again);
        if (ok && again != *password) {
            *error = "Passwords do not agree.";
            if (own)
                close(fd);
            return false;
        }
    }
    if (own)
        close(fd);
    if (!ok)
        *error = std::string("No password read for: ") + prompt;
    return ok;
}

// What first_line found.
enum class line_read { ok, empty, too_long, nul, line_break };

// The first line of stream, without its line feed (or CR LF), read a byte
// at a time and never more than k_password_max + 2 bytes of it: a file
// such as /dev/zero must not be read to the end of memory.  A NUL byte
// ends the reading too: the request text could not carry it, and cutting
// the password there would send another one than the file holds.
line_read first_line(FILE *stream, std::string *line)
{
    line->clear();
    // room for all of it at once: no reallocation leaves a partial copy
    // of the password behind in freed memory
    line->reserve(k_password_max + 2);
    int c = EOF;
    bool any = false;
    while ((c = getc(stream)) != EOF && c != '\n') {
        any = true;
        if (c == '\0')
            return line_read::nul;
        // one byte more than a password may have, and its CR
        if (line->size() > k_password_max)
            return line_read::too_long;
        line->push_back(static_cast<char>(c));
    }
    if (!any && c == EOF)
        return line_read::empty;
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    if (line->size() > k_password_max)
        return line_read::too_long;
    // a carriage return inside would break the request's line there
    return line->find('\r') != std::string::npos ? line_read::line_break
                                                 : line_read::ok;
}

// The usage error text of a first_line result other than ok.
std::string line_error(line_read result, const std::string &where)
{
    switch (result) {
    case line_read::empty:
        return "No password " + where + ".";
    case line_read::nul:
        return "The password " + where + " holds a NUL byte.";
    case line_read::line_break:
        return "The password " + where + " holds a line break.";
    case line_read::too_long:
    case line_read::ok:
        break;
    }
    return "The password " + where + " is longer than " +
           std::to_string(k_password_max) +
           " bytes: no request could carry it.";
}

} // namespace

bool read_password(const char *file, const char *prompt, bool confirm,
                   std::string *password, std::string *error)
{
    if (strcmp(file, "-") == 0) {
        if (isatty(STDIN_FILENO)) {
            if (!prompt_password(prompt, confirm, password, error))
                return false;
            line_read typed = password->find('\0') != std::string::npos
                                  ? line_read::nul
                              : password->size() > k_password_max
                                  ? line_read::too_long
                              : password->find_first_of("\r\n") != std::string::npos
                                  ? line_read::line_break
                                  : line_read::ok;
            if (typed != line_read::ok) {
                *error = line_error(typed, "typed");
                return false;
            }
            return true;
        }
        line_read result = first_line(stdin, password);
        if (result != line_read::ok) {
            *error = line_error(result, "on standard input");
            return false;
        }
        return true;
    }
    FILE *stream = fopen(file, "re");
    if (!stream) {
        *error = std::string("Cannot read the password file ") + file + ": " +
                 english_strerror(errno);
        return false;
    }
    line_read result = first_line(stream, password);
    fclose(stream);
    if (result != line_read::ok)
        *error = line_error(result, std::string("in the file ") + file);
    return result == line_read::ok;
}
