// 8250 UART registers, as offsets from the port's I/O base, and the bits this driver uses.
#ifndef SERIAL_UART_REGS_H
#define SERIAL_UART_REGS_H

#include <stdint.h>

// DLAB = 0
constexpr uint16_t UART_RBR = 0;   // In: receive buffer
constexpr uint16_t UART_THR = 0;   // Out: transmit holding register
constexpr uint16_t UART_IER = 1;   // Out: interrupt enable (never written here)
// DLAB = 1
constexpr uint16_t UART_DLL = 0;   // Out: divisor latch, low byte
constexpr uint16_t UART_DLM = 1;   // Out: divisor latch, high byte
// Either DLAB
constexpr uint16_t UART_IIR = 2;   // In: interrupt identification (never read here)
constexpr uint16_t UART_FCR = 2;   // Out: FIFO control, 16550 and later (never written here)
constexpr uint16_t UART_LCR = 3;   // Out: line control
constexpr uint16_t UART_MCR = 4;   // Out: modem control (never written here)
constexpr uint16_t UART_LSR = 5;   // In: line status
constexpr uint16_t UART_MSR = 6;   // In: modem status (never read here)
constexpr uint16_t UART_SCR = 7;   // I/O: scratch (never touched here)
constexpr uint16_t UART_REGISTER_COUNT = 8;

constexpr uint8_t UART_LCR_WLEN8 = 0x03;  // 8 data bits
constexpr uint8_t UART_LCR_WORD_LENGTH = 0x03;  // word length field: 5 + its value data bits
constexpr uint8_t UART_LCR_STOP2 = 0x04;  // 2 stop bits (clear: 1)
constexpr uint8_t UART_LCR_PARITY = 0x08; // parity enable
constexpr uint8_t UART_LCR_BREAK = 0x40;  // force break
constexpr uint8_t UART_LCR_DLAB = 0x80;   // divisor latch access

constexpr uint8_t UART_LSR_DR = 0x01;     // data ready
constexpr uint8_t UART_LSR_OE = 0x02;     // overrun error
constexpr uint8_t UART_LSR_PE = 0x04;     // parity error
constexpr uint8_t UART_LSR_FE = 0x08;     // framing error
constexpr uint8_t UART_LSR_BI = 0x10;     // break interrupt
constexpr uint8_t UART_LSR_THRE = 0x20;   // transmit holding register empty
constexpr uint8_t UART_LSR_TEMT = 0x40;   // transmitter empty
// Bit 7 reads 0 on an 8250 (it flags a FIFO error only where a FIFO is enabled), so an LSR
// of FFh is the floating bus of an address where no chip answers.
constexpr uint8_t UART_LSR_NO_CHIP = 0xFF;
// Reading LSR clears these.
constexpr uint8_t UART_LSR_ERRORS = UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI;

constexpr uint8_t UART_IIR_NO_INTERRUPT = 0x01;  // bit 0 set: none pending

// The UART's input clock, 1.8432 MHz, is divided by 16 and then by the divisor.
constexpr uint32_t UART_INPUT_CLOCK_HZ = 1'843'200;
constexpr uint32_t UART_CLOCKS_PER_BIT = 16;
constexpr uint32_t UART_BAUD_BASE = UART_INPUT_CLOCK_HZ / UART_CLOCKS_PER_BIT;  // 115200

#endif
