// The PC's I/O port space, one byte at a time.
#include "platform/platform.h"

// The address is loaded into DX inside the asm: left to the compiler, a constant goes
// in as a 32-bit move, twice the size of a 16-bit one in a 16-bit program.
uint8_t port_read_byte(uint16_t port)
{
    uint8_t value;
    asm volatile("movw %w1, %%dx\n\tinb %%dx, %b0" : "=a"(value) : "ri"(port) : "dx");
    return value;
}

void port_write_byte(uint16_t port, uint8_t value)
{
    asm volatile("movw %w1, %%dx\n\toutb %b0, %%dx" : : "a"(value), "ri"(port) : "dx");
}
