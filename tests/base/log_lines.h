// log_lines.h - the lines qd_log produces while an instance lives.
//
//     LogLines log;                  // qd_log now hands lines to us
//     code_under_test();
//     EXPECT_EQ(1, log.count("shmget() failed"));
//                                    // output back to stderr when log goes
#ifndef QD_TESTS_LOG_LINES_H
#define QD_TESTS_LOG_LINES_H

#include "qd_base.h"

#include <string>
#include <vector>

class LogLines {
public:
    LogLines()
    {
        lines().clear();
        qd_log_set_output(collect);
    }
    ~LogLines() { qd_log_clear_output(); }
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    // Lines that contain text.
    int count(const std::string &text) const
    {
        int n = 0;
        for (const auto &l : lines())
            n += l.find(text) != std::string::npos;
        return n;
    }

private:
    static void collect(int, const char *line) { lines().push_back(line); }
};

// A death-test pattern for the one error line a fatal report writes to
// stderr, with QD_LOG_OPT_FUNCTION added to the default options: the
// source name, the function, message_re (a regular expression), then the
// system error text when with_errno, and nothing more before the line
// feed (a message's own trailing line feed is dropped; stderr is no
// terminal there, so no colour sequences).
inline std::string error_line_re(const char *source, const char *function,
                                 const std::string &message_re,
                                 bool with_errno)
{
    return std::string("\\[ERR\\]:\\[libqd_base\\]:\\[") + source +
           ":[0-9]+\\]:\\[" + function + "\\(\\)\\]:" + message_re +
           (with_errno ? ": [^\x1b:]+" : "") + "\n$";
}

#endif // QD_TESTS_LOG_LINES_H
