// The serial layer: the panel's line at 1200 bit/s, 8N1. A program links one form:
// uart8250.cpp, the polled 8250 driver (no interrupts, no FIFO, no modem lines; SERIAL_BASE,
// 0x3F8 for COM1 and 0x2F8 for COM2, comes from the build), tty.cpp over a Linux tty, or
// comm.cpp over a Windows COM port. All keep the same rules, on the shared clock
// (clock.cpp).
#ifndef SERIAL_SERIAL_H
#define SERIAL_SERIAL_H

#include <stdint.h>

#include "serial/uart_regs.h"

constexpr uint16_t BAUD_DIVISOR = 0x0060;           // 115200 / 96 = 1200 bit/s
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
