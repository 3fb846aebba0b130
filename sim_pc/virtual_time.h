// Virtual time of the simulated PC, in nanoseconds since the program started.
#ifndef SIM_PC_VIRTUAL_TIME_H
#define SIM_PC_VIRTUAL_TIME_H

#include <cstdint>

namespace sim {

using Nanos = std::uint64_t;

constexpr Nanos NANOS_PER_MICRO = 1'000;
constexpr Nanos NANOS_PER_MILLI = 1'000'000;
constexpr Nanos NANOS_PER_SECOND = 1'000'000'000;

// What one platform call costs the running program, so busy loops move time on.
constexpr Nanos PORT_ACCESS_NANOS = 1 * NANOS_PER_MICRO;  // an ISA in or out
constexpr Nanos DOS_CALL_NANOS = 20 * NANOS_PER_MICRO;    // one int 21h service

}  // namespace sim

#endif
