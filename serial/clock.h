// The serial layer's time rules on the time-of-day clock, shared by every form of the
// driver: the clock gives only its hundredths field, so time is counted modulo one second.
#ifndef SERIAL_CLOCK_H
#define SERIAL_CLOCK_H

#include <stdint.h>

// (now + 100 - start) mod 100, for a start reading of clock_hundredths.
int16_t serial_hundredths_since(uint8_t start);

// Prints the time-out message and ends the program with status 1.
[[noreturn]] void serial_time_out();

#endif
