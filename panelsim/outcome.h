// How a run ends: the status, and what to say once the view has given the terminal
// back; and the two ends that can come at any time, the time limit and a signal.
#ifndef PANELSIM_OUTCOME_H
#define PANELSIM_OUTCOME_H

#include <string>

#include "panelsim/log.h"
#include "panelsim/options.h"

namespace panelsim {

// A negative status is the signal that ended the run.
struct Outcome {
    int status = STATUS_OK;
    std::string message;
};

// --time-limit: from the start, reading the script and waiting for the PC included; 0
// seconds is none.
struct TimeLimit {
    double seconds = 0;

    // When it runs out, or 0 for never.
    sim::Nanos end() const;
    bool is_up(sim::Nanos now) const { return end() != 0 && now >= end(); }
    // `detail` goes after the message.
    Outcome ran_out(const std::string& detail) const;
    // The same, logged.
    Outcome ran_out(Log& log, sim::Nanos now, const std::string& detail) const;
};

// `detail` goes after the message.
Outcome ended_by(int signal, const std::string& detail);
// The same, logged.
Outcome ended_by(int signal, Log& log, sim::Nanos now, const std::string& detail);

// "0.5 s".
std::string seconds_text(double seconds);
sim::Nanos to_nanos(double seconds);

}  // namespace panelsim

#endif
