// The run's time: nanoseconds of the steady clock since the run began.
#ifndef PANELSIM_CLOCK_H
#define PANELSIM_CLOCK_H

#include <chrono>

#include "sim/line/timing.h"

namespace panelsim {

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

}  // namespace panelsim

#endif
