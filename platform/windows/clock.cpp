// The clock: hundredths of the performance counter, which runs steadily from boot. It
// is read modulo one second like the DOS clock's hundredths field, but it never jumps
// as the time of day may, and it is read to the microsecond rather than in the
// system's 15.6 ms ticks.
#include "platform/platform.h"
#include "platform/native/waits.h"
#include "platform/windows/windows_form.h"

namespace {

constexpr int64_t HUNDREDTHS_PER_TURN = 100;
constexpr int64_t MILLIS_PER_SECOND = 1000;

int64_t counter_now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t counter_per_second()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

}  // namespace

uint8_t clock_hundredths()
{
    return uint8_t(clock_hundredths_of(counter_now(), counter_per_second()) %
                   HUNDREDTHS_PER_TURN);
}

DWORD clock_millis_until(uint8_t start, uint8_t elapsed)
{
    int64_t per_second = counter_per_second();
    int64_t ticks = clock_ticks_until(counter_now(), per_second, start, elapsed);
    return DWORD((ticks * MILLIS_PER_SECOND + per_second - 1) / per_second);
}

void clock_idle_until(uint8_t start, uint8_t elapsed)
{
    Sleep(clock_millis_until(start, elapsed));
}
