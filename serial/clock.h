// The serial layer's time rules on the time-of-day clock, shared by every form of the
// driver: the clock gives only its hundredths field, so time is counted modulo one second.
#ifndef SERIAL_CLOCK_H
#define SERIAL_CLOCK_H

#include <stdint.h>

#include "serial/serial.h"

// (now + 100 - start) mod 100, for a start reading of clock_hundredths.
int16_t serial_hundredths_since(uint8_t start);

// Prints the time-out message and ends the program with status 1.
[[noreturn]] void serial_time_out();

// Waits until ready() is true, under the receive's time limit (RECEIVE_TIMEOUT_HUNDREDTHS,
// serial.h) from the reading start, in the 8250 form's order of rules: the line is looked
// at before the time, and a time-out once seen wins even over a line found ready in that
// same look. For the forms that can sleep: sleep(start) returns once the line may be
// ready or the clock will first read past the limit, whichever comes first.
template <typename Ready, typename Sleep>
void serial_wait_timed(Ready ready, Sleep sleep, uint8_t start)
{
    bool timed_out = false;
    for (;;) {
        bool found = ready();
        if (timed_out) {
            serial_time_out();
        }
        if (found) {
            return;
        }
        if (serial_hundredths_since(start) > RECEIVE_TIMEOUT_HUNDREDTHS) {
            timed_out = true;
            continue;
        }
        sleep(start);
    }
}

#endif
