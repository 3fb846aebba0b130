#include "serial/clock.h"

#include "platform/platform.h"
#include "serial/serial.h"

namespace {

// Longer pauses go in parts of this size, each well inside one turn of the clock.
constexpr uint8_t PAUSE_PART_HUNDREDTHS = 50;

void pause_within_second(uint8_t n)
{
    uint8_t start = clock_hundredths();
    while (serial_hundredths_since(start) < n) {
        clock_idle_until(start, n);
    }
}

}  // namespace

int16_t serial_hundredths_since(uint8_t start)
{
    // The same value as the remainder for readings 0..99, without a division.
    int16_t elapsed = int16_t(clock_hundredths()) - start;
    return elapsed < 0 ? elapsed + 100 : elapsed;
}

void serial_time_out()
{
    program_exit_with_message(SERIAL_TIMEOUT_TEXT, SERIAL_TIMEOUT_STATUS);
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
