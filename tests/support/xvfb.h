// xvfb.h - a private X server for tests that open windows.
//
//     qdtest::Xvfb x;
//     ASSERT_TRUE(x.start(dir.file("xvfb.log"))) << x.error();
//     ... start the program with "DISPLAY=" + x.display() ...
//
// The server picks a free display itself (-displayfd), listens on no TCP
// port, and is stopped when the object goes.
#ifndef QD_TESTS_SUPPORT_XVFB_H
#define QD_TESTS_SUPPORT_XVFB_H

#include <string>

#include "support/process.h"

namespace qdtest {

class Xvfb {
public:
    // Whether an Xvfb program is in PATH.
    static bool available();

    // Starts the server with its output going to log; true once it has
    // told its display number (within timeout seconds).  A server that
    // fails on its way up is started again, three times in all.
    bool start(const std::string &log, double timeout = 10);
    // ":N", once started.
    const std::string &display() const { return display_; }
    const std::string &error() const { return error_; }
    pid_t pid() const { return child_.pid(); }
    // Stops the server (also done when the object goes).
    void stop() { child_.stop(); }

private:
    bool start_once(const std::string &log, double timeout);

    Child child_;
    std::string display_, error_;
};

}  // namespace qdtest

#endif  // QD_TESTS_SUPPORT_XVFB_H
