// The time of day as DOS gives it to a program: the BIOS counts the PC timer's ticks
// (1193182 Hz divided by 65536, about 18.2 a second) and DOS turns the count into the
// hundredths field, which therefore moves in steps of 5 or 6. A test may give the exact
// readings instead, one for each call.
#ifndef SIM_PC_DOS_CLOCK_H
#define SIM_PC_DOS_CLOCK_H

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <vector>

#include "sim/line/timing.h"

namespace sim {

// Every reading that a scripted clock was given has been taken.
struct ClockScriptEnded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class DosClock {
public:
    // The hundredths field at t, from the tick count.
    static std::uint8_t hundredths_at(Nanos t);
    // The first moment after t at which the tick count, and so the field, moves on.
    static Nanos next_tick_after(Nanos t);

    void script(std::vector<std::uint8_t> readings);
    bool scripted() const { return scripted_; }

    // A program's reading at `now`: the next scripted one, or the tick clock's.
    std::uint8_t read(Nanos now);
    // Counts `count` more readings that the fast-forward made in one go.
    void count_reads(std::uint64_t count) { reads_ += count; }
    std::uint64_t reads() const { return reads_; }

private:
    bool scripted_ = false;
    std::deque<std::uint8_t> script_;
    std::uint64_t reads_ = 0;
};

}  // namespace sim

#endif
