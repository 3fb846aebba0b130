// SIGINT, SIGTERM, SIGHUP and SIGQUIT end a run, but where the PC is not left halfway
// through a frame: the handler only notes the signal and wakes the poll, and the run
// ends at its next step.
#ifndef PANELSIM_SIGNALS_H
#define PANELSIM_SIGNALS_H

#include <csignal>

#include "panelsim/fd.h"

namespace panelsim {

// Catches the four while it lives and ignores SIGPIPE (a PC that went away is seen on
// the line), then gives all five back as they were found. One at a time: the handler
// has one place to note a signal in.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable once a signal has come; poll it with the line.
    int fd() const { return read_end_.get(); }
    // Empties what fd() holds, so that the next poll waits again.
    void drain() const;
    // The first signal caught, or 0.
    int caught() const;

private:
    Fd read_end_;
    Fd write_end_;
    struct sigaction saved_[5] = {};  // the four and SIGPIPE as they were
};

// "SIGTERM" and the like.
const char* signal_name(int signal);

}  // namespace panelsim

#endif
