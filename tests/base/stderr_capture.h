// stderr_capture.h - collect what a test writes to file descriptor 2.
//
//     StderrCapture err;            // fd 2 now goes to a temporary file
//     code_under_test();
//     EXPECT_EQ("expected\n", err.text());
//                                   // fd 2 restored when err goes
//
// stderr is unbuffered, so every fprintf(stderr) has reached the file by
// the time text() reads it back.
#ifndef QD_TESTS_STDERR_CAPTURE_H
#define QD_TESTS_STDERR_CAPTURE_H

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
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
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Everything written since the capture began.
    std::string text() const
    {
        fflush(stderr);
        std::string out;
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
};

#endif // QD_TESTS_STDERR_CAPTURE_H
