// The waits both native forms keep alike, each over its own system's calls: the drain of
// the line when the device is given back, and how long the clock takes to give a
// reading.
#ifndef PLATFORM_NATIVE_WAITS_H
#define PLATFORM_NATIVE_WAITS_H

#include <stdint.h>

#include "serial/serial.h"

// The drain: while the queue to the line moves, its bytes are waited for, a look every
// byte time or so; a queue that has not moved for the receive's time-out window (0.91 s)
// is a stalled device, and what it holds is to be dropped. The form gives how many bytes
// are still queued (less than 1: none, or it cannot tell) and its wait of one look,
// look_nanos long, each over device. True when the queue emptied, false when it stalled.
// Async-signal-safe when queued and look are (it runs in a signal's way out).
constexpr int64_t DRAIN_STILL_NANOS = int64_t(RECEIVE_TIMEOUT_HUNDREDTHS + 1) * 10'000'000;
bool native_drain(void* device, long (*queued)(void* device), void (*look)(void* device),
                  int64_t look_nanos);

// The hundredths of a second a steady clock of per_second ticks a second has counted at
// a reading of ticks (not yet taken modulo one second).
int64_t clock_hundredths_of(int64_t ticks, int64_t per_second);
// How long from now until clock_hundredths first gives at least elapsed hundredths after
// the reading start (counted modulo one second), in ticks of a steady clock of
// per_second ticks a second read now; zero if it already does. Only says when to look
// again: whether the time has come is decided at that look by the shared rule
// (serial_hundredths_since).
int64_t clock_ticks_until(int64_t now, int64_t per_second, uint8_t start, uint8_t elapsed);

#endif
