// The core of the native forms of the platform (platform/linux/, platform/windows/):
// what a Linux and a Windows program do alike around the main flow, written once. The
// options and --help, the status table (statuses.tsv, which the build writes out as
// statuses.h), the messages and the escaping of a text from outside in them, and the
// order of the start and the end: the options taken, the ways out caught, the device
// opened for this program alone, the keyboard set up, the main flow run, and everything
// restored on every way out.
//
// A form gives the core what differs (below: its words, its outputs, its ways out, its
// device and keyboard); its own header adds what its serial form takes from it.
#ifndef PLATFORM_NATIVE_NATIVE_H
#define PLATFORM_NATIVE_NATIVE_H

#include <stddef.h>

#include "platform/native/statuses.h"

// The program, as the build gives it (program.cpp, built into each program).
struct NativeProgram {
    const char* name;
    const char* default_device;
    const char* usage;    // --help: after the name
    const char* purpose;  // --help: under the usage
    const char* version;
    // One option of the program's own (nullptr: none) and its words in --help; given or
    // not, native_option_given says.
    const char* option;
    const char* option_meaning;
    // Standard output carries the program's own stream (panelctl's events): what the
    // programs print otherwise (the time-out's message) goes to standard error then.
    bool output_is_stream;
    // The arguments that are no options are the program's (paneltext's texts); a
    // program without them refuses one.
    bool takes_operands;
};
extern const NativeProgram native_program;
extern bool native_option_given;

// The columns of the status table.
constexpr int NATIVE_ON_LINUX = 0;
constexpr int NATIVE_ON_WINDOWS = 1;
constexpr int NATIVE_FORMS = 2;

// Where the forms differ in words and rules; each form defines native_form.
struct NativeForm {
    const char* device_word;         // what --device names: "device", "port"
    const char* device_placeholder;  // its value in --help: "PATH", "COMn"
    const char* device_given_as;     // "path", "name": --device needs the path of a ...
    const char* version_meaning;     // --help's words for --version
    int status_column;               // NATIVE_ON_LINUX or NATIVE_ON_WINDOWS
    // A backslash in a text from outside doubled when escaped (Linux), or left alone
    // (Windows, where it separates every path).
    bool backslash_escaped;
    // How the names of devices begin ("/dev/", "COM"; nullptr ends the list), compared
    // without case: an operand that begins so was meant for --device.
    const char* device_beginnings[3];
};
extern const NativeForm native_form;

// --- What the core offers the forms (and their serial forms) ---

// The start (start.cpp), called by the form's main() with the argument list: takes the
// options, catches the ways out, opens the device (a refusal ends the program with its
// status and reason), sets up the keyboard, and ends the process with the status of
// program_main. The device named by --device, or the default, is native_device_name.
[[noreturn]] void native_start(int argc, char** argv);
extern const char* native_device_name;

// Takes the options out of the argument list (options.cpp): --help (-h) and --version
// answer and end the program, a bad option ends it with STATUS_USAGE, as does an operand
// for a program that takes none; what is left, argv[0] first, stays in order, and the
// count is returned. --device sets native_device_name; given again, the last one counts.
int options_take(int argc, char** argv);

// One line on standard error, after the program's name (report.cpp). While the device
// is open it waits for nothing, else for MESSAGE_WAIT_MS, for an output that takes
// nothing: the line is lost then, not the program.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...);
// A text from outside, escaped for a message: printable ASCII as it is (a backslash
// doubled where native_form says so), any other byte as \xNN, and a long one cut with
// "..." and its size, so that the message stays one line, sends nothing to the terminal
// and keeps its reason. The text stays valid until the next call.
const char* report_escaped(const char* text);
// What a message (and the time-out's) waits at most for an output that takes nothing.
constexpr int MESSAGE_WAIT_MS = 1000;

// The device failed (start.cpp): restores everything, names the device, what failed
// and the system's reason (when not nullptr), then ends with status.
[[noreturn]] void native_device_failed(const char* what, const char* reason, int status);

// A standard stream refused a read or a write (not its end, not a reader gone):
// restores everything (the device drained, so that what was sent is on the line), names
// the stream and the system's reason, then ends with its status, STATUS_INPUT_FAILED or
// STATUS_OUTPUT_FAILED.
constexpr int NATIVE_INPUT = 0;
[[noreturn]] void native_stream_failed(int stream, const char* reason);

// --- What each form gives the core ---

// The standard outputs, each line feed as the system ends a line. native_write writes
// all of text, waiting as long as the output does; a standard output whose reader has
// gone ends the program as native_output_gone does, one that refuses the text for
// another reason as native_stream_failed does. native_write_within waits no longer than
// milliseconds (0: not at all) for an output that takes nothing, and gives up silently.
constexpr int NATIVE_OUTPUT = 1;
constexpr int NATIVE_ERROR = 2;
void native_write(int output, const char* text);
void native_write_within(int output, const char* text, int milliseconds);
// Ends the process with status, at once.
[[noreturn]] void native_exit(int status);

// The ways out from outside (Linux: the ending signals; Windows: the console's control
// events): caught to restore everything and then end as they would have. Blocked while
// the device is opened, so that it is either this program's or refused untouched when
// one comes, and while a frame goes out (the serial form's serial_frame_begin/end), so
// that the frame is whole on the line first; unblocked after. The pairs may nest.
void native_catch_endings();
void native_block_endings();
void native_unblock_endings();
// Restores the terminal or console and the device, drained first or not at all; once,
// whichever way out comes first. Every way out comes here.
void native_restore(bool drain);

// The serial device, this program's from device_open until it is restored. Opens it by
// its path or name and saves its settings; the line's speed and format are left to its
// user. Returns 0, or the status of the failure with its reason written to reason;
// nothing is left changed then.
int device_open(const char* name, char* reason, size_t size);
bool device_is_open();
// Restores the device: drained first (bounded: a stalled device has its queue dropped)
// or not at all, its own settings put back, its hold ended, closed. The second call
// does nothing.
void device_restore(bool drain);

// Standard input as the keyboard: keyboard.cpp for the monitor, no_keyboard.cpp for a
// program that reads no keys and leaves the terminal or console alone. True when the
// keys come from a terminal or console.
bool keyboard_setup();
// Restores the terminal or the console's input mode as it was found.
void keyboard_restore();

// --- The line stream: for a program that reads commands on standard input and writes
// events on standard output while it holds the line (panelctl) ---

// What woke native_stream_wait: bits of these.
constexpr int NATIVE_WOKE_INPUT = 1;   // standard input has bytes, or has ended
constexpr int NATIVE_WOKE_DEVICE = 2;  // the device has a byte (or has failed)
// Sleeps until standard input can be read (when watch_input), the device has a byte, or
// the reader of standard output has gone; the last ends the program as native_output_gone
// does, at once, however long the rest stays quiet. The ending signals end it as they end
// any wait. With sleep false it only looks: 0 when nothing is there.
int native_stream_wait(bool watch_input, bool sleep);
// Reads what standard input has, at most size bytes, without waiting once
// native_stream_wait has woken for it: the count, 0 at its end, -1 for nothing now. A
// read that fails is no end: it ends the program as native_stream_failed does.
int native_stream_read(char* buffer, int size);
// Writes the text to standard output at once, each line feed as the system ends a line;
// an output whose reader has gone ends the program as native_output_gone does, one that
// fails otherwise as native_stream_failed does.
void native_stream_write(const char* text);
// Nobody reads standard output any more: restores everything (the device drained) and
// ends the process as the system ends a writer into a pipe without a reader.
[[noreturn]] void native_output_gone();

#endif
