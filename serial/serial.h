// Polled 8250 driver for the panel's line: 1200 bit/s, 8N1, no interrupts, no FIFO,
// no modem lines. SERIAL_BASE (0x3F8 for COM1, 0x2F8 for COM2) comes from the build.
#ifndef SERIAL_SERIAL_H
#define SERIAL_SERIAL_H

#include <stdint.h>

#include "serial/uart_regs.h"

constexpr uint16_t BAUD_DIVISOR = 0x0060;           // 115200 / 96 = 1200 bit/s
constexpr uint8_t LINE_FORMAT_8N1 = UART_LCR_WLEN8;  // one stop bit, no parity, latch closed
constexpr int16_t RECEIVE_TIMEOUT_HUNDREDTHS = 90;   // a receive fails at 91..99 elapsed
constexpr char SERIAL_TIMEOUT_TEXT[] = "RS232 Communication Time out\n";

// Bytes received while sending are kept in a queue of this size, room for the longest
// frame the programs send (20 bytes) to go out while the panel talks. When it is full
// the next byte stays in RBR, and one more after it overruns it, as on the bare 8250.
constexpr uint8_t SERIAL_QUEUE_SIZE = 32;

// Programs divisor and line format: LCR, DLL, DLM, LCR and no other access.
void serial_setup();
// Waits (without limit) for THR to be empty, then writes the byte to it. While it
// waits, a byte that the panel has sent is moved from RBR to the receive queue.
void serial_send(uint8_t value);
// 1 if a received byte waits in the queue or in RBR, else 0; removes nothing.
uint8_t serial_ready();
// The next received byte: the oldest queued one at once, else the one in RBR. If none
// comes within the time limit, prints the time-out message and ends the program with
// status 1: it never returns then.
uint8_t serial_receive();
// Returns once n hundredths of a second have passed on the time-of-day clock.
void pause_hundredths(uint8_t n);

#endif
