// xvfb.cpp - see xvfb.h.
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

namespace qdtest {

bool Xvfb::available()
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/Xvfb").c_str(), X_OK) == 0)
            return true;
    return false;
}

bool Xvfb::start(const std::string &log, double timeout)
{
    // A server that starts while many others do (the window suites run
    // side by side) now and then fails to compile its keymap (xkbcomp's
    // "XKB: Failed to compile keymap") and closes the display pipe
    // without a number; the next try starts clean.
    for (int attempt = 0; attempt < 3; attempt++)
        if (start_once(log, timeout))
            return true;
    return false;
}

bool Xvfb::start_once(const std::string &log, double timeout)
{
    // The server writes its display number and a line feed to descriptor
    // 3, the write end of this pipe, once it accepts connections.
    int number_pipe[2];
    if (pipe2(number_pipe, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      0644);
    // QD_XVFB_SCREEN (WIDTHxHEIGHT) for screenshots at another size.
    const char *screen = getenv("QD_XVFB_SCREEN");
    std::string size = std::string(screen && *screen ? screen : "1024x768") + "x24";
    child_.reset(spawn({"Xvfb", "-displayfd", "3", "-screen", "0",
                        size, "-nolisten", "tcp"},
                       child_environment({}), log_fd, log_fd, number_pipe[1]));
    close(number_pipe[1]);
    if (log_fd >= 0)
        close(log_fd);
    std::string number;
    pollfd p = {number_pipe[0], POLLIN, 0};
    double start = now_seconds();
    while (child_.running() && number.find('\n') == std::string::npos) {
        double left = timeout - (now_seconds() - start);
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) != 1)
            break;
        char buf[16];
        ssize_t n = read(number_pipe[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(number_pipe[0]);
    if (number.find('\n') == std::string::npos) {
        error_ = child_.running() ? "Xvfb did not report a display"
                                  : "cannot start Xvfb";
        error_ += " (log: " + read_file(log) + ")";
        child_.stop();
        return false;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
}

}  // namespace qdtest
