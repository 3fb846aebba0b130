#include "platform/native/waits.h"

namespace {

constexpr int64_t HUNDREDTHS_PER_SECOND = 100;
constexpr int64_t HUNDREDTHS_PER_TURN = 100;

// The looks that make up the still time, rounded up.
constexpr int64_t still_looks(int64_t look_nanos)
{
    return (DRAIN_STILL_NANOS + look_nanos - 1) / look_nanos;
}

}  // namespace

int64_t clock_hundredths_of(int64_t ticks, int64_t per_second)
{
    // In two parts, so that a counter at some GHz does not overflow in the product.
    return ticks / per_second * HUNDREDTHS_PER_SECOND +
           ticks % per_second * HUNDREDTHS_PER_SECOND / per_second;
}

bool native_drain(void* device, long (*queued)(void* device), void (*look)(void* device),
                  int64_t look_nanos)
{
    const int64_t looks = still_looks(look_nanos);
    long before = -1;
    int64_t still = 0;
    for (long now = queued(device); now > 0; now = queued(device)) {
        if (now != before) {
            before = now;
            still = 0;
        } else if (++still > looks) {
            return false;
        }
        look(device);
    }
    return true;
}

int64_t clock_ticks_until(int64_t now, int64_t per_second, uint8_t start, uint8_t elapsed)
{
    int64_t hundredths = clock_hundredths_of(now, per_second);
    int64_t passed = (hundredths % HUNDREDTHS_PER_TURN + HUNDREDTHS_PER_TURN - start) %
                     HUNDREDTHS_PER_TURN;
    if (passed >= elapsed) {
        return 0;
    }
    int64_t due = hundredths + elapsed - passed;
    // The first tick at which the clock's hundredths read due.
    int64_t due_tick = due / HUNDREDTHS_PER_SECOND * per_second +
                       (due % HUNDREDTHS_PER_SECOND * per_second + HUNDREDTHS_PER_SECOND - 1) /
                           HUNDREDTHS_PER_SECOND;
    return due_tick > now ? due_tick - now : 0;
}
