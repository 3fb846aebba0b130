// What the Linux form offers beyond platform.h and the native core (native.h): the
// serial device's descriptor, its failures and the clock's waits. The tty form of the
// serial layer (tty.cpp), panelsim and paneld take the device from here.
#ifndef PLATFORM_LINUX_LINUX_H
#define PLATFORM_LINUX_LINUX_H

#include <stdint.h>
#include <time.h>

#include "platform/native/native.h"

// The serial device (device.cpp), held for this program alone from device_open until it
// is restored: locked (flock), so that of programs that open it at once only one gets
// it, and held exclusively (TIOCEXCL) against programs that do not lock. device_open
// refuses with STATUS_DEVICE_IN_USE when another program has it locked or held, and does
// not even open what is no serial device (a file, a pty master, the program's own
// terminal). device_restore is async-signal-safe.
int device_descriptor();

// The device failed (main.cpp): restores everything, names the device, what failed and
// errno's reason (when not 0), then ends with status. device_lost is the failure while
// in use, STATUS_DEVICE_LOST.
[[noreturn]] void device_failed(const char* what, int status);
[[noreturn]] void device_lost(const char* what);

// How long from now until clock_hundredths first gives at least elapsed hundredths
// after the reading start; zero if it already does (clock_ticks_until over the steady
// clock's nanoseconds).
timespec clock_time_until(uint8_t start, uint8_t elapsed);

// The terminal: keyboard_restore puts it back as it was found if this job is in its
// foreground, and is async-signal-safe. The ending signals (signals.cpp) are caught,
// unless ignored at start, to restore everything and then end as the signal would have;
// SIGPIPE is ignored, and SIGTTOU and SIGTTIN blocked for good. native_restore blocks
// the ending signals first, so that no signal's way out starts it again halfway, and is
// async-signal-safe. signals_end_by ends the process by a signal's default action (its
// handler, or its being ignored, undone), as the signal would have ended it; it is
// async-signal-safe and returns only where that action does not end a process.
void signals_end_by(int number);

#endif
