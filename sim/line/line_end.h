// The far end of the PC's serial line, as the UART's side sees it: a byte arrives
// from the PC, and the far end has a byte due to send.
#ifndef SERIAL_LINE_LINE_END_H
#define SERIAL_LINE_LINE_END_H

#include <cstdint>
#include <optional>

#include "sim/line/timing.h"

namespace sim {

class LineEnd {
public:
    virtual ~LineEnd() = default;

    // A character from the PC, received whole at `at`.
    virtual void receive(std::uint8_t byte, Nanos at) = 0;
    // When the next character may go on the line, if one is queued.
    virtual std::optional<Nanos> next_send_time() const = 0;
    // The next character to put on the line if it may go at `now`.
    virtual std::optional<std::uint8_t> take_byte(Nanos now) = 0;

protected:
    LineEnd() = default;
    LineEnd(const LineEnd&) = default;
    LineEnd& operator=(const LineEnd&) = default;
};

}  // namespace sim

#endif
