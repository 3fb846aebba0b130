// What the Windows form offers beyond platform.h: the COM port as a resource held for
// this program alone, and the clock's waits, for its serial form (serial/comm.cpp); and
// what its own files share.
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

// The program's name and default port, as the build gives them (options.cpp).
extern const char windows_program_name[];
extern const char windows_default_device[];

// The argument list as Windows splits the command line (CommandLineToArgvW's rules),
// each argument in the panel's 8-bit characters: Latin-1, every character from U+0000
// to U+00FF as its own byte, any other as '?' (a pair of surrogates is one character).
// Entry 0 is the program's own path; the count goes to *count.
char** arguments_take(int* count);
// Takes the options out of the argument list (--help and --version answer and end the
// program, a bad option ends it with STATUS_USAGE); what is left, argv[0] first, stays
// in order, and the count is returned. --device sets *device_name.
int options_take(int argc, char** argv, const char** device_name);

// Messages (report.cpp). One line on standard error, after the program's name, ended
// with CR LF, written as report_write_within writes: while the port is held the
// program waits for nothing, else for MESSAGE_WAIT_MS.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...);
// A text from outside as a message shows it: printable ASCII as it is (a backslash too,
// the separator of every Windows path), any other byte as \xNN, and a long one cut with
// "..." and its size, so that the message stays one line, sends nothing to the console
// and keeps its reason. The text stays valid until the next call.
const char* report_shown(const char* text);
// All of text to the output; a failed write is not reported. _lines: each line feed as
// CR LF. _within: the same (a text of up to 1023 bytes) on a thread of its own, after the
// texts before it to the same output, waited for no longer than milliseconds (0: not at
// all); the thread goes on writing it while the program runs.
void report_write(HANDLE output, const char* text, size_t length);
void report_write_lines(HANDLE output, const char* text);
void report_write_within(HANDLE output, const char* text, DWORD milliseconds);
// What a message (and the time-out's) waits at most for an output that takes nothing.
constexpr DWORD MESSAGE_WAIT_MS = 1000;

// The console's control events (control.cpp): Ctrl-C, Ctrl-Break, the window closed,
// log-off and shut-down give everything back, then end the process as Ctrl-C does
// (STATUS_CONTROL_C_EXIT).
void control_catch();
// Gives the console and the port back, once, whichever thread comes first; every way
// out comes here.
void control_give_back(bool drain);

// The serial port (device.cpp), this program's from device_open until it is given back.
// Opens the port by its name (COM3, or a full \\.\ name), saves its settings and its
// time-outs (the line's speed and format are left to its user), and sets reads to wait
// for a byte without limit (the waits are timed here). Returns 0, or the status of the
// failure with its reason written to reason; nothing is left changed then, and the
// console's names (CON, CONIN$, CONOUT$) are not even opened.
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
