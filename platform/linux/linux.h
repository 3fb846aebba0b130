// What the Linux form offers beyond platform.h: the serial device as a resource held for
// this program alone, and the clock's waits. The tty form of the serial layer
// (serial/tty.cpp) and panelsim take the device from here.
#ifndef PLATFORM_LINUX_LINUX_H
#define PLATFORM_LINUX_LINUX_H

#include <signal.h>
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

// The program's name and default device, as the build gives them (options.cpp).
extern const char linux_program_name[];
extern const char linux_default_device[];

// Takes the options out of the argument list (--help answers and ends the program, a bad
// option ends it with STATUS_USAGE); what is left, argv[0] first, stays in order, and
// the count is returned. --device sets *device_path.
int options_take(int argc, char** argv, const char** device_path);

// Messages (report.cpp). One line on standard error, after the program's name, written
// as report_write_within writes: an output that takes nothing loses it. While the
// device is held it waits for nothing, else for MESSAGE_WAIT_MS.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...);
// A text from outside as a message shows it: printable ASCII as it is, a backslash
// doubled, any other byte as \xNN, and a long one cut with "..." and its size, so that
// the message stays one line, sends nothing to the terminal and keeps its reason. The
// text stays valid until the next call.
const char* report_shown(const char* text);
// All of text to the descriptor; a failed write is not reported.
void report_write(int descriptor, const char* text, size_t length);
// The same with a bound on each wait for the output to take more (0: what it takes at
// once); the rest is lost when the bound runs out.
void report_write_within(int descriptor, const char* text, size_t length, int milliseconds);
// What a message (and the time-out's) waits at most for an output that takes nothing.
constexpr int MESSAGE_WAIT_MS = 1000;

// The ending signals (signals.cpp): caught, unless ignored at start, to give everything
// back and then end as the signal would have; SIGPIPE ignored; SIGTTOU and SIGTTIN held
// off for good.
void signals_catch();
// Holds the ending signals off, keeping the mask before; and lets them in again.
void signals_hold_off(sigset_t* before);
void signals_let_in(const sigset_t* before);
// Gives the terminal and the device back, with the ending signals held off so that no
// signal's way out starts it again halfway. Async-signal-safe; every way out comes here.
void signals_give_back(bool drain);

// The serial device (device.cpp), held for this program alone from device_open until it
// is given back: locked (flock), so that of programs that open it at once only one
// gets it, and held exclusively (TIOCEXCL) against programs that do not lock.
// Opens the device at path for this program alone and saves its settings; the line's
// speed and format are left to its user. Returns 0, or the status of the failure with
// its reason written to reason (STATUS_DEVICE_IN_USE when another program has it locked
// or held); nothing is left changed then, and what is no serial device (a file, a pty
// master, the program's own terminal) is not even opened.
int device_open(const char* path, char* reason, size_t size);
int device_descriptor();
// Gives the device back: drained first (bounded: a stalled device has its queue
// dropped) or not at all, then its own settings, the exclusive hold cleared when it was
// this program's, and closed, which ends the lock. Async-signal-safe; the second call
// does nothing.
void device_give_back(bool drain);

// The device failed (main.cpp): gives everything back, names the device, what failed
// and errno's reason (when not 0), then ends with status. device_lost is the failure
// while in use, STATUS_DEVICE_LOST.
[[noreturn]] void device_failed(const char* what, int status);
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
