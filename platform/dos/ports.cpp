// The PC's I/O port space, one byte at a time.
#include "platform/platform.h"

uint8_t port_read_byte(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
    return value;
}

void port_write_byte(uint16_t port, uint8_t value)
{
    asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}
