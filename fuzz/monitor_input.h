// How a fuzz input sets up a run of the switch monitor: byte 0 says when the key comes
// (0: after everything); then pairs of a gap code and a byte from the panel. Gap codes
// below 224 are short gaps (0..55 ms: bursts that can overrun the UART), the rest
// long ones (0.5..1.4 s: silences that can end a receive).
#ifndef FUZZ_MONITOR_INPUT_H
#define FUZZ_MONITOR_INPUT_H

#include <cstddef>
#include <cstdint>

#include "panel_model/panel_model.h"
#include "serial/serial.h"
#include "sim_pc/sim_pc.h"

namespace monitor_input {

using sim::Nanos;
using sim::NANOS_PER_MILLI;
using sim::NANOS_PER_SECOND;

constexpr Nanos LOOP_FROM = 1 * NANOS_PER_SECOND;  // start-up is over by then
constexpr std::size_t MAX_BYTES = SERIAL_QUEUE_SIZE;  // the queue has room for them all

inline Nanos gap(std::uint8_t code)
{
    if (code < 224) {
        return Nanos(code) * NANOS_PER_MILLI / 4;
    }
    return 500 * NANOS_PER_MILLI + Nanos(code - 224) * 30 * NANOS_PER_MILLI;
}

// Queues the input's bytes on the panel and types its key; gives when the key comes.
// An input needs at least its first byte.
inline Nanos set_up(const std::uint8_t* data, std::size_t size, sim::SimPc& pc,
                    sim::PanelModel& panel)
{
    Nanos at = LOOP_FROM;
    std::size_t count = 0;
    for (std::size_t i = 1; i + 1 < size && count < MAX_BYTES; i += 2, ++count) {
        at += gap(data[i]);
        panel.send_raw({data[i + 1]}, at);
    }
    Nanos key_at = data[0] == 0 ? at + 2 * NANOS_PER_SECOND
                                : LOOP_FROM + Nanos(data[0]) * 20 * NANOS_PER_MILLI;
    pc.type_key(key_at, 'k');
    return key_at;
}

}  // namespace monitor_input

#endif
