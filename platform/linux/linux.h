// Between the files of the Linux form; nothing outside platform/linux/ uses these.
#ifndef PLATFORM_LINUX_LINUX_H
#define PLATFORM_LINUX_LINUX_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// Exit statuses of the Linux form's own failures. 0 and 1 are the programs' own, and 2
// is the DOS start-up's (a CPU older than a 386), so these start at 3.
constexpr int STATUS_USAGE = 3;            // an unknown option, --device without a path
constexpr int STATUS_NO_DEVICE = 4;        // no such device
constexpr int STATUS_NOT_A_TTY = 5;        // no serial device: a file, a pty master, our terminal
constexpr int STATUS_DEVICE_IN_USE = 6;    // another program holds it for itself
constexpr int STATUS_NO_PERMISSION = 7;    // not allowed to open it
constexpr int STATUS_DEVICE_SETUP = 8;     // any other failure to open or set it up
constexpr int STATUS_DEVICE_LOST = 9;      // it failed while the program ran (unplugged)

// The serial device (device.cpp), held for this program alone from device_open until it
// is given back.
// Opens the device at path for this program alone, saves its settings and sets it raw
// to 1200 bit/s 8N1. Returns 0, or the status of the failure with its reason written
// to reason; nothing is left changed then, and what is no serial device (a file, a pty
// master, the program's own terminal) is not even opened.
int device_open(const char* path, char* reason, size_t size);
int device_descriptor();
// Gives the device back: drained first (bounded: a stalled device has its queue
// dropped) or not at all, then its own settings, and the exclusive hold cleared when
// it was this program's. Async-signal-safe; the second call does nothing.
void device_give_back(bool drain);

// The device failed while in use (main.cpp): gives everything back, names the device,
// what failed and errno's reason (when not 0), then ends with STATUS_DEVICE_LOST.
[[noreturn]] void device_lost(const char* what);

// How long from now until clock_hundredths first gives at least elapsed hundredths
// after the reading start; zero if it already does.
timespec clock_time_until(uint8_t start, uint8_t elapsed);
// The same in nanoseconds from the steady clock's reading now (in nanoseconds).
int64_t clock_nanos_until(int64_t now, uint8_t start, uint8_t elapsed);

// Standard input as the keyboard: keyboard.cpp for the monitor, no_keyboard.cpp for a
// program that reads no keys and leaves the terminal alone. True when the keys come
// from a terminal.
bool keyboard_setup();
// Puts the terminal back as it was found, if this job is in its foreground;
// async-signal-safe.
void keyboard_restore();

#endif
