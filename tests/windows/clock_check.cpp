// Not shipped: when the Windows form looks at the clock again, at counter frequencies
// Windows uses (10 MHz, the 3.579545 MHz of the ACPI timer, a 2.4 GHz time stamp
// counter, and wine's 10 MHz): at the first tick at which the hundredths reading gives
// the elapsed value a rule waits for, counted modulo one second, across the wrap from
// 99 to 0 too. Built for Windows, run under wine; prints each failure, ends with 1 if any.
#include <stdio.h>

#include <initializer_list>

#include "platform/native/waits.h"
#include "serial/serial.h"

namespace {

constexpr int64_t FREQUENCIES[] = {10'000'000, 3'579'545, 2'400'000'000};
constexpr int64_t SOME_SECOND = 123'456;  // the counter's seconds since boot
constexpr uint8_t PAST_LIMIT = RECEIVE_TIMEOUT_HUNDREDTHS + 1;

int failures = 0;

int64_t hundredths(int64_t tick, int64_t per_second)
{
    return tick / per_second * 100 + tick % per_second * 100 / per_second;
}

int passed(int64_t tick, int64_t per_second, uint8_t start)
{
    return int((hundredths(tick, per_second) % 100 + 100 - start) % 100);
}

// A wait from now ends at the first tick whose reading has passed elapsed: not one
// tick later, not one tick earlier.
void check(int64_t now, int64_t per_second, uint8_t start, uint8_t elapsed)
{
    int64_t wait = clock_ticks_until(now, per_second, start, elapsed);
    int64_t woken = now + wait;
    bool due = passed(woken, per_second, start) >= elapsed;
    bool first = wait == 0 || passed(woken - 1, per_second, start) < elapsed;
    if (wait < 0 || !due || !first) {
        ++failures;
        printf("at %lld ticks (%lld a second), start %d, elapsed %d: wakes after %lld ticks, "
               "reading %d passed\n", static_cast<long long>(now),
               static_cast<long long>(per_second), start, elapsed,
               static_cast<long long>(wait), passed(woken, per_second, start));
    }
}

}  // namespace

int main()
{
    int checked = 0;
    for (int64_t per_second : FREQUENCIES) {
        int64_t second = SOME_SECOND * per_second;
        for (int reading = 0; reading < 100; ++reading) {
            // At the reading's first tick, a little into it, and at its last tick.
            int64_t first = second + (reading * per_second + 99) / 100;
            int64_t last = second + ((reading + 1) * per_second + 99) / 100 - 1;
            for (int64_t now : {first, first + 1, (first + last) / 2, last}) {
                for (uint8_t start : {uint8_t(0), uint8_t(reading), uint8_t(95), uint8_t(99)}) {
                    for (uint8_t elapsed : {uint8_t(0), uint8_t(10), PAST_LIMIT}) {
                        check(now, per_second, start, elapsed);
                        ++checked;
                    }
                }
            }
        }
    }
    printf("%d of %d waits wrong\n", failures, checked);
    return failures == 0 ? 0 : 1;
}
