// A run of panelsim from its options to its end, in one loop: the script read, the logs
// and the view opened, the line made (a serial device, or a listener for the PC's
// connection), then the loop with its two phases, waiting for the PC and playing the
// session on the line, and the panel's lines logged at the end. Here too what the whole
// run hears: its clock and the signals that end it.
#ifndef PANELSIM_RUN_H
#define PANELSIM_RUN_H

#include <chrono>
#include <csignal>

#include "sim/line/timing.h"
#include "panelsim/files.h"
#include "panelsim/options.h"
#include "panelsim/session.h"

namespace panelsim {

// The run's time: nanoseconds of the steady clock since the run began.
class Clock {
public:
    sim::Nanos now() const
    {
        return sim::Nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start_)
                              .count());
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT end a run, but where the PC is not left halfway
// through a frame: the handler only notes the signal and wakes the poll (a self-pipe),
// and the run ends at its next step. Catches the four while it lives and ignores SIGPIPE
// (a PC that went away is seen on the line), then restores all five as they were found.
// One at a time: the handler has one place to note a signal in.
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

// Throws LinkError and FileError.
Outcome run_panel(const Options& options, const Clock& clock, const StopSignals& signals);

}  // namespace panelsim

#endif
