/*
 * Converts virtual nanoseconds to whole ticks and those to hundredths, in integers throughout,
 * unless a script supplies the readings.
 */
#include "sim/pc/dos_clock.h"

namespace sim {

namespace {

using Wide = unsigned __int128;
constexpr Wide PIT_HZ = 1193182;
constexpr Wide TICK_DIVISOR = 65536;

Wide ticks_at(Nanos t)
{
    return Wide(t) * PIT_HZ / (TICK_DIVISOR * NANOS_PER_SECOND);
}

}  // namespace

std::uint8_t DosClock::hundredths_at(Nanos t)
{
    // Truncates at each step, so ticks 1, 2 and 3 give 5, 10 and 16.
    Wide hundredths = ticks_at(t) * TICK_DIVISOR * 100 / PIT_HZ;
    return std::uint8_t(hundredths % 100);
}

Nanos DosClock::next_tick_after(Nanos t)
{
    Wide scale = TICK_DIVISOR * NANOS_PER_SECOND;
    // Rounded up, so that ticks_at of the result already gives the new count; rounded down it
    // could still give the old one.
    return Nanos(((ticks_at(t) + 1) * scale + PIT_HZ - 1) / PIT_HZ);
}

void DosClock::script(std::vector<std::uint8_t> readings)
{
    scripted_ = true;
    script_.assign(readings.begin(), readings.end());
}

std::uint8_t DosClock::read(Nanos now)
{
    ++reads_;
    if (!scripted_) {
        return hundredths_at(now);
    }
    if (script_.empty()) {
        throw ClockScriptEnded("the program read the clock past its script");
    }
    std::uint8_t reading = script_.front();
    script_.pop_front();
    return reading;
}

}  // namespace sim
