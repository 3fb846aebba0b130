// The clock: hundredths of the steady clock (CLOCK_MONOTONIC). It is read modulo one
// second like the DOS clock's hundredths field, but it never jumps as the time of day may.
#include <time.h>

#include "platform/linux/linux.h"
#include "platform/native/waits.h"
#include "platform/platform.h"

namespace {

constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr int64_t NANOS_PER_HUNDREDTH = 10'000'000;
constexpr int64_t HUNDREDTHS_PER_TURN = 100;

int64_t clock_nanos()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * NANOS_PER_SECOND + now.tv_nsec;
}

}  // namespace

uint8_t clock_hundredths()
{
    return uint8_t(clock_nanos() / NANOS_PER_HUNDREDTH % HUNDREDTHS_PER_TURN);
}

timespec clock_time_until(uint8_t start, uint8_t elapsed)
{
    int64_t wait = clock_ticks_until(clock_nanos(), NANOS_PER_SECOND, start, elapsed);
    return timespec{time_t(wait / NANOS_PER_SECOND), long(wait % NANOS_PER_SECOND)};
}

void clock_idle_until(uint8_t start, uint8_t elapsed)
{
    timespec wait = clock_time_until(start, elapsed);
    clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr);
}
