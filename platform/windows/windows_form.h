// What the Windows form offers beyond platform.h and the native core (native.h): the COM
// port's handle, its overlapped reads and writes and its failures, and the clock's
// waits, for its serial form (comm.cpp); and what its own files share.
#ifndef PLATFORM_WINDOWS_WINDOWS_FORM_H
#define PLATFORM_WINDOWS_WINDOWS_FORM_H

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "platform/native/native.h"

// The argument list as Windows splits the command line (CommandLineToArgvW's rules),
// each argument as the bytes of its characters in UTF-8 (a pair of surrogates is one
// character); an argument that holds an unpaired surrogate, which has none, ends the
// program with STATUS_USAGE. Entry 0 is the program's own path; the count goes to
// *count.
char** arguments_take(int* count);

// The outputs (output.cpp): all of text to the output; false when a write failed (the
// messages do not report it). _lines: each line feed as CR LF. _within: the same (a text
// of up to 1023 bytes) queued for a thread of its own, which writes the queue in order,
// waited for no longer than milliseconds (0: not at all); a text is lost only when the
// queue is full for that long. _queued: waits no longer than milliseconds for the queue
// to be written, before the process ends.
// A write that fails leaves its reason for GetLastError. stream_write_failed: standard
// output refused a write for that reason: a reader gone (reader_gone: the error a pipe
// gives once its reader has gone) ends the program as native_output_gone does, any
// other failure as native_stream_failed does. The outputs' failures are here, below the
// line stream (stream.cpp), which writes through them.
bool report_write(HANDLE output, const char* text, size_t length);
bool reader_gone(DWORD error);
[[noreturn]] void stream_write_failed(DWORD error);
bool report_write_lines(HANDLE output, const char* text);
void report_write_within(HANDLE output, const char* text, DWORD milliseconds);
void report_write_queued(DWORD milliseconds);

// The console's control events (control.cpp): Ctrl-C, Ctrl-Break, the window closed,
// log-off and shut-down restore everything, then end the process as Ctrl-C does
// (STATUS_CONTROL_C_EXIT). native_restore runs once, whichever thread comes first.

// The serial port (device.cpp), this program's from device_open until it is restored.
// device_open takes the port by its name (COM3, or a full \\.\ name), saves its
// time-outs with its settings, and sets reads to wait for a byte without limit (the
// waits are timed here); the console's names (CON, CONIN$, CONOUT$) are not even opened.
// device_restore also cancels the port's reads and writes and puts its time-outs back.
HANDLE device_handle();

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

// The port failed (main.cpp): restores everything, names the port, what failed and
// the system's reason (when error is not 0), then ends with status.
[[noreturn]] void device_failed(const char* what, int status, DWORD error);

// How many milliseconds from now until clock_hundredths first gives at least elapsed
// hundredths after the reading start, rounded up; zero if it already does
// (clock_ticks_until over the performance counter's ticks).
DWORD clock_millis_until(uint8_t start, uint8_t elapsed);

#endif
