// When the Linux form looks at the clock again: at the first moment the hundredths
// reading gives the elapsed value a rule waits for, counted modulo one second (the
// native forms' one rule, over the steady clock's nanoseconds).
#include <gtest/gtest.h>

#include <string>

#include "platform/native/waits.h"
#include "serial/serial.h"

namespace {

constexpr int64_t MS = 1'000'000;
constexpr int64_t HUNDREDTH = 10 * MS;
constexpr int64_t NANOS_PER_SECOND = 100 * HUNDREDTH;
constexpr int64_t SOME_SECOND = 1'234'000 * 1'000 * MS;  // a steady-clock second's start

// The steady clock at a reading of the hundredths field, plus an offset into that hundredth.
int64_t at_reading(int reading, int64_t into = 0)
{
    return SOME_SECOND + reading * HUNDREDTH + into;
}

constexpr uint8_t PAST_LIMIT = RECEIVE_TIMEOUT_HUNDREDTHS + 1;

struct Wait {
    uint8_t start;
    int reading;
    int64_t into;
    uint8_t elapsed;
    int64_t wanted;
};

class ClockWait : public testing::TestWithParam<Wait> {};

TEST_P(ClockWait, WakesAtTheFirstReadingThatGivesTheElapsedValue)
{
    const Wait& w = GetParam();
    EXPECT_EQ(clock_ticks_until(at_reading(w.reading, w.into), NANOS_PER_SECOND, w.start,
                                w.elapsed),
              w.wanted);
}

INSTANTIATE_TEST_SUITE_P(Readings, ClockWait, testing::Values(
    // Across the wrap: start 95, a reading of 85 is elapsed 90, 86 is 91.
    Wait{95, 85, 0, PAST_LIMIT, 1 * HUNDREDTH},
    Wait{95, 85, 4 * MS, PAST_LIMIT, 6 * MS},
    Wait{95, 86, 0, PAST_LIMIT, 0},
    Wait{95, 90, 0, PAST_LIMIT, 0},
    Wait{95, 95, 0, PAST_LIMIT, 91 * HUNDREDTH},
    Wait{95, 95, 7 * MS, PAST_LIMIT, 91 * HUNDREDTH - 7 * MS},
    // A reading past the window (a stall) waits for the window a second later.
    Wait{95, 96, 0, PAST_LIMIT, 90 * HUNDREDTH},
    // The pause of 10 from 95: a reading of 4 is elapsed 9, of 5 elapsed 10.
    Wait{95, 4, 0, 10, 1 * HUNDREDTH},
    Wait{95, 5, 0, 10, 0},
    Wait{0, 0, 0, 0, 0},
    Wait{99, 99, 9 * MS, 10, 10 * HUNDREDTH - 9 * MS}),
    // Named by the case: Start95At85Plus4msFor91.
    [](const testing::TestParamInfo<Wait>& info) {
        const Wait& w = info.param;
        return "Start" + std::to_string(w.start) + "At" + std::to_string(w.reading) +
               (w.into != 0 ? "Plus" + std::to_string(w.into / MS) + "ms" : "") + "For" +
               std::to_string(w.elapsed);
    });

}  // namespace
