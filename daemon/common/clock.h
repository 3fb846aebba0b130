// The daemons' clock: host-only, ordinary C++.
#ifndef DAEMON_COMMON_CLOCK_H
#define DAEMON_COMMON_CLOCK_H

#include <cstdint>

// Milliseconds on the monotonic clock, for the programs' timers.
int64_t monotonic_ms();

#endif
