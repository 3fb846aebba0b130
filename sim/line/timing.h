// Time on the serial line between the PC and the panel: virtual time, the line's
// settings and how long a character takes at them. Shared by the simulated PC, the
// panel model and panelsim, none of which needs to know the others.
#ifndef SERIAL_LINE_TIMING_H
#define SERIAL_LINE_TIMING_H

#include <cstdint>
#include <vector>

#include "serial/serial.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// Nanoseconds since the run started.
using Nanos = std::uint64_t;

constexpr Nanos NANOS_PER_MICRO = 1'000;
constexpr Nanos NANOS_PER_MILLI = 1'000'000;
constexpr Nanos NANOS_PER_SECOND = 1'000'000'000;

// Divisor and line control as they were when a character went out or came in.
struct LineSettings {
    std::uint16_t divisor;
    std::uint8_t lcr;
    bool operator==(const LineSettings&) const = default;
};

// What the 8250 form programs: the line's rate, 8N1.
constexpr LineSettings PANEL_LINE{BAUD_DIVISOR, LINE_FORMAT_8N1};

// Bits on the line for one character: start, data, parity, stop.
int character_bits(std::uint8_t lcr);
Nanos character_nanos(LineSettings settings);

}  // namespace sim

#endif
