// The 8250 form of the serial layer: polled, no interrupts, one register at a time.
#include "serial/serial.h"

#include "platform/platform.h"
#include "serial/clock.h"
#include "serial/queue.h"

#if !defined(SERIAL_BASE) || !defined(SERIAL_PORT_NAME)
#error "the build gives the port: SERIAL_BASE (0x3F8 for COM1) and its name (\"COM1 (3F8h)\")"
#endif

namespace {

constexpr char NO_PORT_TEXT[] = "No serial port at " SERIAL_PORT_NAME "\n";
// No reading of the clock's hundredths field is ever 0xFF.
constexpr uint8_t NOT_TIMED = 0xFF;

}  // namespace

void serial_setup()
{
    port_write_byte(SERIAL_BASE + UART_LCR, UART_LCR_DLAB);
    port_write_byte(SERIAL_BASE + UART_DLL, BAUD_DIVISOR & 0xFF);
    port_write_byte(SERIAL_BASE + UART_DLM, BAUD_DIVISOR >> 8);
    port_write_byte(SERIAL_BASE + UART_LCR, LINE_FORMAT_8N1);
}

void serial_send(uint8_t value)
{
    uint8_t start = NOT_TIMED;
    for (;;) {
        uint8_t status = port_read_byte(SERIAL_BASE + UART_LSR);
        // Where no chip answers, the reads float high: such a port would show a byte
        // waiting and THR empty for ever. Every program sends first, so this read is the
        // first look at the port after the set-up.
        if (status == UART_LSR_NO_CHIP) {
            program_exit_with_message(NO_PORT_TEXT, SERIAL_NO_PORT_STATUS);
        }
        // RBR holds one byte: the panel's next one would overrun it while a frame goes
        // out, so every status read that shows one waiting moves it to the queue.
        if ((status & UART_LSR_DR) && serial_queue_has_room()) {
            serial_queue_put(port_read_byte(SERIAL_BASE + UART_RBR));
        }
        if (status & UART_LSR_THRE) {
            break;
        }
        // A transmitter that never takes the byte (a dead chip, or another device at
        // this address) gets the receive's time limit. The clock is read only once THR
        // has been seen full, so a send that finds it empty costs what it always did.
        if (start == NOT_TIMED) {
            start = clock_hundredths();
        }
        if (serial_hundredths_since(start) > RECEIVE_TIMEOUT_HUNDREDTHS) {
            serial_time_out();
        }
    }
    port_write_byte(SERIAL_BASE + UART_THR, value);
}

void serial_drain()
{
    // TEMT is set once THR and the shift register are both empty: the last stop bit has
    // left the line. Only LSR is read, so a byte that the panel sends meanwhile stays in
    // RBR. A transmitter that never empties gets the send's time limit; the one clock
    // reading more at the end costs nothing that matters. Where no chip answers, the
    // read floats high and shows it empty.
    uint8_t start = clock_hundredths();
    while (!(port_read_byte(SERIAL_BASE + UART_LSR) & UART_LSR_TEMT)) {
        if (serial_hundredths_since(start) > RECEIVE_TIMEOUT_HUNDREDTHS) {
            serial_time_out();
        }
    }
}

// Nothing comes from outside in the middle of a DOS program's frame.
void serial_frame_begin() {}

void serial_frame_end() {}

uint8_t serial_ready()
{
    if (!serial_queue_empty()) {
        return 1;
    }
    return port_read_byte(SERIAL_BASE + UART_LSR) & UART_LSR_DR;
}

uint8_t serial_receive()
{
    // Queued bytes came before the one in RBR, and need no wait.
    if (!serial_queue_empty()) {
        return serial_queue_take();
    }
    bool timed_out = false;
    uint8_t start = clock_hundredths();
    for (;;) {
        uint8_t status = port_read_byte(SERIAL_BASE + UART_LSR);
        // A time-out, once seen, wins even over a byte found in this same read.
        if (timed_out) {
            serial_time_out();
        }
        // Data ready is tested before the time: a waiting byte is taken without
        // looking at the clock again.
        if (status & UART_LSR_DR) {
            return port_read_byte(SERIAL_BASE + UART_RBR);
        }
        if (serial_hundredths_since(start) > RECEIVE_TIMEOUT_HUNDREDTHS) {
            timed_out = true;
        }
    }
}
