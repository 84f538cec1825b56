// stop_signals.h - SIGINT and SIGTERM as a request to stop, for a run that
// reports what it did so far (a batch, a watch, a range).
//
// While the object lives, the two signals only call handler (which notes
// the signal in a flag the run reads), and SIGPIPE is ignored, so that a
// reader that went away shows as a failed write.  The handlers before are
// back when the object goes.
#ifndef QD_APP_STOP_SIGNALS_H
#define QD_APP_STOP_SIGNALS_H

#include <signal.h>
#include <string.h>

class StopSignals {
public:
    explicit StopSignals(void (*handler)(int))
    {
        struct sigaction note;
        memset(&note, 0, sizeof note);
        note.sa_handler = handler;
        sigemptyset(&note.sa_mask);
        sigaction(SIGINT, &note, &before_[0]);
        sigaction(SIGTERM, &note, &before_[1]);
        struct sigaction ignore = note;
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &before_[2]);
    }
    ~StopSignals()
    {
        sigaction(SIGINT, &before_[0], nullptr);
        sigaction(SIGTERM, &before_[1], nullptr);
        sigaction(SIGPIPE, &before_[2], nullptr);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

private:
    struct sigaction before_[3];
};

#endif // QD_APP_STOP_SIGNALS_H
