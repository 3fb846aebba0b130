#include "serial/serial.h"

#include "platform/platform.h"

#ifndef SERIAL_BASE
#error "SERIAL_BASE must be given by the build (0x3F8 for COM1, 0x2F8 for COM2)"
#endif

namespace {

// The clock gives only the hundredths field, so time is counted modulo one second.
int16_t hundredths_since(uint8_t start)
{
    // (now + 100 - start) mod 100 for readings 0..99, without a division.
    int16_t elapsed = int16_t(clock_hundredths()) - start;
    return elapsed < 0 ? elapsed + 100 : elapsed;
}

// Longer pauses go in parts of this size, each well inside one turn of the clock.
constexpr uint8_t PAUSE_PART_HUNDREDTHS = 50;

void pause_within_second(uint8_t n)
{
    uint8_t start = clock_hundredths();
    while (hundredths_since(start) < n) {
    }
}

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
    while (!(port_read_byte(SERIAL_BASE + UART_LSR) & UART_LSR_THRE)) {
    }
    port_write_byte(SERIAL_BASE + UART_THR, value);
}

uint8_t serial_ready()
{
    return port_read_byte(SERIAL_BASE + UART_LSR) & UART_LSR_DR;
}

uint8_t serial_receive()
{
    bool timed_out = false;
    uint8_t start = clock_hundredths();
    // Data ready is tested before the time: a waiting byte is taken without looking at
    // the clock again. A time-out, once seen, wins even over a byte found just after it.
    while (!(port_read_byte(SERIAL_BASE + UART_LSR) & UART_LSR_DR)) {
        if (timed_out) {
            break;
        }
        if (hundredths_since(start) > RECEIVE_TIMEOUT_HUNDREDTHS) {
            timed_out = true;
        }
    }
    if (timed_out) {
        console_print(SERIAL_TIMEOUT_TEXT);
        program_exit(1);
    }
    return port_read_byte(SERIAL_BASE + UART_RBR);
}

void pause_hundredths(uint8_t n)
{
    // A single wait of 100 or more could never end under the modulo-second clock.
    while (n >= 100) {
        pause_within_second(PAUSE_PART_HUNDREDTHS);
        n -= PAUSE_PART_HUNDREDTHS;
    }
    pause_within_second(n);
}
