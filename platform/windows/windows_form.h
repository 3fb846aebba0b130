// Between the files of the Windows form and its serial form (serial/comm.cpp); nothing
// else uses these.
#ifndef PLATFORM_WINDOWS_WINDOWS_FORM_H
#define PLATFORM_WINDOWS_WINDOWS_FORM_H

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

// Exit statuses of the Windows form's own failures, the Linux form's numbers. 0 and 1
// are the programs' own, and 2 is the DOS start-up's (a CPU older than a 386).
constexpr int STATUS_USAGE = 3;            // an unknown option, --device without a name
constexpr int STATUS_NO_DEVICE = 4;        // no such port
constexpr int STATUS_NOT_A_PORT = 5;       // it opens, but is no serial port (NUL, a file)
constexpr int STATUS_DEVICE_IN_USE = 6;    // another program has it open
constexpr int STATUS_DEVICE_SETUP = 8;     // any other failure to open or set it up
constexpr int STATUS_DEVICE_LOST = 9;      // it failed while the program ran (unplugged)

// The serial port (device.cpp), this program's from device_open until it is given back.
// Opens the port by its name (COM3, or a full \\.\ name), saves its settings and its
// time-outs (the line's speed and format are left to its user), and sets reads to wait for a byte without limit (the waits are timed
// here). Returns 0, or the status of the failure with its reason written to reason;
// nothing is left changed then.
int device_open(const char* name, char* reason, size_t size);
HANDLE device_handle();
// Gives the port back: drained first (bounded: a stalled port has its queue dropped)
// or not at all, its reads and writes cancelled, its own settings and time-outs put
// back, closed. The second call does nothing.
void device_give_back(bool drain);

// One byte at a time comes in by an overlapped read that stays in flight while the
// program waits, so that the monitor can sleep on the port and the keyboard at once.
// True when a received byte is held; otherwise a read is in flight and
// device_arrival_event is signalled when it ends.
bool device_byte_arrived();
HANDLE device_arrival_event();
// The held byte; only after device_byte_arrived gave true.
uint8_t device_take_byte();
// Starts sending one byte; true when it has gone at once, else device_write_event is
// signalled when device_byte_written can tell.
bool device_write_begin(uint8_t value);
HANDLE device_write_event();
bool device_byte_written();

// The system's words for an error, on one line, with its number.
void describe_error(DWORD error, char* out, size_t size);

// The port failed (main.cpp): gives everything back, names the port, what failed and
// the system's reason (when error is not 0), then ends with status.
[[noreturn]] void device_failed(const char* what, int status, DWORD error);

// How many milliseconds from now until clock_hundredths first gives at least elapsed
// hundredths after the reading start, rounded up; zero if it already does.
DWORD clock_millis_until(uint8_t start, uint8_t elapsed);
// The same from a reading of the performance counter, in its own ticks a second.
int64_t clock_ticks_until(int64_t now, int64_t per_second, uint8_t start, uint8_t elapsed);

// Standard input as the keyboard: keyboard.cpp for the monitor, no_keyboard.cpp for a
// program that reads no keys and leaves the console alone. True when the keys come
// from a console.
bool keyboard_setup();
// Puts the console's input mode back as it was found.
void keyboard_restore();

#endif
