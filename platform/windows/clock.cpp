// The clock: hundredths of the performance counter, which runs steadily from boot. It
// is read modulo one second like the DOS clock's hundredths field, but it never jumps
// as the time of day may, and it is read to the microsecond rather than in the
// system's 15.6 ms ticks.
#include "platform/platform.h"
#include "platform/windows/windows_form.h"

namespace {

constexpr int64_t HUNDREDTHS_PER_SECOND = 100;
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

int64_t hundredths_of(int64_t ticks, int64_t per_second)
{
    // In two parts, so that a counter at some GHz does not overflow in the product.
    return ticks / per_second * HUNDREDTHS_PER_SECOND +
           ticks % per_second * HUNDREDTHS_PER_SECOND / per_second;
}

}  // namespace

uint8_t clock_hundredths()
{
    return uint8_t(hundredths_of(counter_now(), counter_per_second()) % HUNDREDTHS_PER_TURN);
}

int64_t clock_ticks_until(int64_t now, int64_t per_second, uint8_t start, uint8_t elapsed)
{
    // Only says when to look again: whether the time has come is decided by the shared
    // rule (serial_hundredths_since) at that look.
    int64_t hundredths = hundredths_of(now, per_second);
    int64_t passed = (hundredths % HUNDREDTHS_PER_TURN + HUNDREDTHS_PER_TURN - start) %
                     HUNDREDTHS_PER_TURN;
    if (passed >= elapsed) {
        return 0;
    }
    int64_t due = hundredths + elapsed - passed;
    // The first tick at which the counter's hundredths read due.
    int64_t due_tick = due / HUNDREDTHS_PER_SECOND * per_second +
                       (due % HUNDREDTHS_PER_SECOND * per_second + HUNDREDTHS_PER_SECOND - 1) /
                           HUNDREDTHS_PER_SECOND;
    return due_tick > now ? due_tick - now : 0;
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
