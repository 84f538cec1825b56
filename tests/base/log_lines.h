/*
 * log_lines.h - the lines qd_log produces while an instance lives.
 *
 *     LogLines log;                  // qd_log now hands lines to us
 *     code_under_test();
 *     EXPECT_EQ(1, log.count("shmget() failed"));
 *                                    // output back to stderr when log goes
 */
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
    /* Lines that contain text. */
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

#endif /* QD_TESTS_LOG_LINES_H */
