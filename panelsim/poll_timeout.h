// poll()'s time-out for a wake-up at `wake`: whole milliseconds, rounded up, so that
// the wake-up never comes early.
#ifndef PANELSIM_POLL_TIMEOUT_H
#define PANELSIM_POLL_TIMEOUT_H

#include "sim/line/timing.h"

namespace panelsim {

inline int poll_timeout(sim::Nanos now, sim::Nanos wake)
{
    return wake > now ? int((wake - now + sim::NANOS_PER_MILLI - 1) / sim::NANOS_PER_MILLI) : 0;
}

}  // namespace panelsim

#endif
