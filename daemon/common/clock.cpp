/*
 * Reads the monotonic clock and gives whole milliseconds, fractions dropped.
 */
#include "daemon/common/clock.h"

#include <time.h>

int64_t monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}
