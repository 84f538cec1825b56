// stderr_capture.h - collect what a test writes to file descriptor 2.
//
//     StderrCapture err;            // fd 2 now goes to a temporary file
//     code_under_test();
//     EXPECT_EQ("expected\n", err.text());
//                                   // fd 2 restored when err goes
//
//     StderrCapture tty(StderrCapture::terminal);
//                                   // fd 2 is a pseudo-terminal (raw: no
//                                   // CR added), for output that differs
//                                   // on a terminal
//
// stderr is unbuffered, so every fprintf(stderr) has reached the file by
// the time text() reads it back; from a terminal, text() reads until it
// has been quiet for 50 ms.
#ifndef QD_TESTS_STDERR_CAPTURE_H
#define QD_TESTS_STDERR_CAPTURE_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

class StderrCapture {
public:
    enum kind { file, terminal };

    explicit StderrCapture(kind to = file)
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        if (to == terminal) {
            int slave = -1;
            if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
                return;
            struct termios raw;
            tcgetattr(slave, &raw);
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
            dup2(slave, STDERR_FILENO);
            close(slave);
            fcntl(master_, F_SETFL, O_NONBLOCK);
            return;
        }
        file_ = tmpfile();
        if (file_)
            dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
        if (file_)
            fclose(file_);
        if (master_ >= 0)
            close(master_);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Everything written since the capture began.
    std::string text() const
    {
        fflush(stderr);
        std::string out;
        if (master_ >= 0) {
            // the terminal hands written bytes on asynchronously
            struct pollfd p = {master_, POLLIN, 0};
            char buffer[4096];
            while (poll(&p, 1, 50) == 1) {
                ssize_t n = read(master_, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                from_terminal_.append(buffer, static_cast<size_t>(n));
            }
            return from_terminal_;
        }
        if (!file_)
            return "<no capture file>";
        struct stat st;
        if (fstat(fileno(file_), &st) != 0)
            return "<fstat failed>";
        out.resize(static_cast<size_t>(st.st_size));
        ssize_t n = pread(fileno(file_), &out[0], out.size(), 0);
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }

private:
    int saved_ = -1;
    FILE *file_ = nullptr;
    int master_ = -1;
    mutable std::string from_terminal_;
};

#endif // QD_TESTS_STDERR_CAPTURE_H
