// How a fuzz input sets up a run of the switch monitor: byte 0 says when the key comes
// (0: after everything); then pairs of a gap code and a byte from the panel. Gap codes
// below 224 are short gaps (0..55 ms: bursts that can overrun the UART), the rest
// long ones (0.5..1.4 s: silences that can end a receive). An input of even length
// ends in a byte of its own that says what answers at the port: 1 no chip, 2 a dead
// transmitter, anything else the 8250.
#ifndef TESTBENCH_MONITOR_INPUT_H
#define TESTBENCH_MONITOR_INPUT_H

#include <cstddef>
#include <cstdint>

#include "sim/panel/panel_model.h"
#include "serial/serial.h"
#include "sim/pc/sim_pc.h"

namespace monitor_input {

using sim::Nanos;
using sim::NANOS_PER_MILLI;
using sim::NANOS_PER_SECOND;

constexpr Nanos LOOP_FROM = 1 * NANOS_PER_SECOND;  // start-up is over by then
constexpr std::size_t MAX_BYTES = SERIAL_QUEUE_ROOM;  // the queue has room for them all
// Writing line 1 for one switch frame: 15 bytes at the line's rate.
constexpr Nanos LINE1_WRITE = 15 * NANOS_PER_SECOND / SERIAL_BYTES_PER_SECOND;

inline sim::UartForm form_of(const std::uint8_t* data, std::size_t size)
{
    if (size % 2 != 0) {
        return sim::UartForm::Chip;
    }
    switch (data[size - 1]) {
    case 1:
        return sim::UartForm::NoChip;
    case 2:
        return sim::UartForm::DeadTransmitter;
    default:
        return sim::UartForm::Chip;
    }
}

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
    // After everything: once every frame the bytes can make has had its line 1 written,
    // however far behind the writes have fallen.
    Nanos key_at = data[0] == 0 ? at + 2 * NANOS_PER_SECOND + Nanos(count / 4) * LINE1_WRITE
                                : LOOP_FROM + Nanos(data[0]) * 20 * NANOS_PER_MILLI;
    pc.type_key(key_at, 'k');
    pc.uart().set_form(form_of(data, size));
    return key_at;
}

}  // namespace monitor_input

#endif
