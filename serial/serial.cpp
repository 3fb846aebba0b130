// The 8250 form of the serial layer: polled, no interrupts, one register at a time.
#include "serial/serial.h"

#include "platform/platform.h"
#include "serial/clock.h"
#include "serial/queue.h"

#ifndef SERIAL_BASE
#error "SERIAL_BASE must be given by the build (0x3F8 for COM1, 0x2F8 for COM2)"
#endif

void serial_setup()
{
    port_write_byte(SERIAL_BASE + UART_LCR, UART_LCR_DLAB);
    port_write_byte(SERIAL_BASE + UART_DLL, BAUD_DIVISOR & 0xFF);
    port_write_byte(SERIAL_BASE + UART_DLM, BAUD_DIVISOR >> 8);
    port_write_byte(SERIAL_BASE + UART_LCR, LINE_FORMAT_8N1);
}

void serial_send(uint8_t value)
{
    // RBR holds one byte: the panel's next one would overrun it while a frame goes out,
    // so every status read that shows one waiting moves it to the queue.
    for (;;) {
        uint8_t status = port_read_byte(SERIAL_BASE + UART_LSR);
        if ((status & UART_LSR_DR) && serial_queue_has_room()) {
            serial_queue_put(port_read_byte(SERIAL_BASE + UART_RBR));
        }
        if (status & UART_LSR_THRE) {
            break;
        }
    }
    port_write_byte(SERIAL_BASE + UART_THR, value);
}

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
