// The serial layer: the panel's line, at the rate and format below. A program links one
// form: uart8250.cpp, the polled 8250 driver (no interrupts, no FIFO, no modem lines;
// SERIAL_BASE, 0x3F8 for COM1 and 0x2F8 for COM2, comes from the build), the tty form
// over a Linux tty (platform/linux/tty.cpp), or the COM form over a Windows COM port
// (platform/windows/comm.cpp). All keep the same rules, on the shared clock (clock.cpp).
#ifndef SERIAL_SERIAL_H
#define SERIAL_SERIAL_H

#include <stdint.h>

#include "serial/uart_regs.h"

// The panel's rate, written here only: the 8250's divisor, the native forms' speed
// settings, the byte time that their waits and the simulated line take, and the words of
// the messages all follow from it. At 1200 bit/s a byte takes 8.33 ms: the native drain
// looks every 8.33 ms on Linux and every 9 ms on Windows (Sleep's milliseconds), 110 and
// 102 looks in its still time of 0.91 s (platform/native/waits.h).
constexpr uint32_t SERIAL_BITS_PER_SECOND = 1200;
// 8N1: a start bit, eight data bits and a stop bit for every byte on the line.
constexpr uint8_t SERIAL_BITS_PER_BYTE = 10;
constexpr uint32_t SERIAL_BYTES_PER_SECOND = SERIAL_BITS_PER_SECOND / SERIAL_BITS_PER_BYTE;
static_assert(SERIAL_BYTES_PER_SECOND * SERIAL_BITS_PER_BYTE == SERIAL_BITS_PER_SECOND,
              "a whole number of bytes a second");

// How long one byte takes on the line, in a unit of which units_per_second make a
// second: rounded down, or up.
constexpr uint32_t serial_byte_time(uint32_t units_per_second)
{
    return units_per_second / SERIAL_BYTES_PER_SECOND;
}
constexpr uint32_t serial_byte_time_up(uint32_t units_per_second)
{
    return (units_per_second + SERIAL_BYTES_PER_SECOND - 1) / SERIAL_BYTES_PER_SECOND;
}

// The rate and format as the messages and --help name them.
constexpr char SERIAL_LINE_TEXT[] = "1200 bit/s 8N1";

// The number a text begins with.
constexpr uint32_t serial_leading_number(const char* text)
{
    uint32_t number = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        number = number * 10 + uint32_t(*text - '0');
    }
    return number;
}
static_assert(serial_leading_number(SERIAL_LINE_TEXT) == SERIAL_BITS_PER_SECOND,
              "the messages name the rate the line is set to");

// The 8250 divides its baud base by the divisor: the rate must divide it exactly.
constexpr uint16_t BAUD_DIVISOR = uint16_t(UART_BAUD_BASE / SERIAL_BITS_PER_SECOND);
static_assert(UART_BAUD_BASE % SERIAL_BITS_PER_SECOND == 0 && BAUD_DIVISOR != 0 &&
                  UART_BAUD_BASE / SERIAL_BITS_PER_SECOND <= 0xFFFF,
              "the 8250 makes the rate exactly");
// The divisor the 8250's data sheet gives for 1200 bit/s.
static_assert(SERIAL_BITS_PER_SECOND != 1200 || BAUD_DIVISOR == 0x0060,
              "115200 / 96 = 1200 bit/s");
constexpr uint8_t LINE_FORMAT_8N1 = UART_LCR_WLEN8;  // one stop bit, no parity, latch closed
constexpr int16_t RECEIVE_TIMEOUT_HUNDREDTHS = 90;   // a wait fails at 91..99 elapsed
constexpr char SERIAL_TIMEOUT_TEXT[] = "RS232 Communication Time out\n";
constexpr int SERIAL_TIMEOUT_STATUS = 1;
// No UART answers at the port's address; the Linux form gives the same status for a
// device that is not there.
constexpr int SERIAL_NO_PORT_STATUS = 4;

// Bytes received while sending are kept in a queue of 256 bytes, indexed by two
// free-running 8-bit indices: full and empty must differ, so it holds 255. When it is
// full the next byte stays in RBR, and one more after it overruns it, as on the bare 8250.
constexpr uint16_t SERIAL_QUEUE_SIZE = 256;
constexpr uint8_t SERIAL_QUEUE_ROOM = SERIAL_QUEUE_SIZE - 1;
// The most bytes the port can hold at once: a full queue and one in RBR.
constexpr uint16_t SERIAL_HELD_MAX = SERIAL_QUEUE_ROOM + 1;

// Programs divisor and line format: LCR, DLL, DLM, LCR and no other access (on a tty or
// a COM port: the same speed and format in the device's settings).
void serial_setup();
// Waits for THR to be empty, then writes the byte to it. While it waits, a byte that
// the panel has sent is moved from RBR to the receive queue. Where no UART answers, it
// prints which port is missing and ends the program with SERIAL_NO_PORT_STATUS; a
// transmitter that takes no byte ends it with the receive's time-out.
void serial_send(uint8_t value);
// The 8250 form's serial_drain, the wait at the end of a DOS program until the last byte
// has left the line, is declared in platform/platform.h: the DOS start-up calls it.
// 1 if a received byte waits in the queue or in RBR, else 0; removes nothing.
uint8_t serial_ready();
// The next received byte: the oldest queued one at once, else the one in RBR. If none
// comes within the time limit, prints the time-out message and ends the program with
// status 1: it never returns then.
uint8_t serial_receive();
// Returns once n hundredths of a second have passed on the time-of-day clock.
void pause_hundredths(uint8_t n);
// Around every command frame, before its first byte and after its last: a frame once
// begun goes out whole. The panel has no way to resynchronise (a frame's length follows
// from its code), so a program that stopped in the middle of one would leave the panel
// taking the next program's first bytes as the rest of it. The native forms hold the
// ways out from outside (an ending signal, a console's control event) until the frame's
// end; the frame is still bounded by the send's time-out. The 8250 form has nothing to
// hold (a DOS program has no such way out) and its pair is empty.
void serial_frame_begin();
void serial_frame_end();

#endif
