// The exit statuses of the native forms' own failures, one row each: its number, the
// name the code gives it, whether the device is what failed (--help lists those after
// the others), and the words for it in --help and the manual pages on Linux and on
// Windows (nullptr where that form never ends with it). 0 and 1 are the programs' own
// (done, and the panel's silence: SERIAL_TIMEOUT_STATUS), and 2 is the DOS start-up's
// (a CPU older than a 386), so these start at 3. A new status is a new row.
//
//   3  an unknown option, --device without a value
//   4  no such device or port
//   5  it opens, but is no serial line (a file, a pty master, the program's own
//      terminal; NUL, the console)
//   6  another program holds it for itself
//   7  not allowed to open it (Windows says so to the second program that opens a
//      port: there it is 6)
//   8  any other failure to open it or set it up
//   9  it failed while the program ran (unplugged)
//  10  standard output failed: a write refused for another reason than a reader gone
//      (a full disk, an I/O error); a reader gone ends the program as SIGPIPE does
//  11  standard input failed: a read refused (a folder given as standard input, an I/O
//      error), which is not its end
#ifndef PLATFORM_NATIVE_STATUSES_H
#define PLATFORM_NATIVE_STATUSES_H

#define NATIVE_STATUSES(ROW)                                                              \
    ROW(3, STATUS_USAGE, OPTIONS, "a bad option", "a bad option")                         \
    ROW(4, STATUS_NO_DEVICE, DEVICE, "not there", "not there")                            \
    ROW(5, STATUS_NOT_SERIAL, DEVICE, "no serial device", "no serial port")               \
    ROW(6, STATUS_DEVICE_IN_USE, DEVICE, "in use", "in use")                              \
    ROW(7, STATUS_NO_PERMISSION, DEVICE, "no permission", nullptr)                        \
    ROW(8, STATUS_DEVICE_SETUP, DEVICE, "cannot be set up", "cannot be set up")           \
    ROW(9, STATUS_DEVICE_LOST, DEVICE, "failed while in use", "failed while in use")        \
    ROW(10, STATUS_OUTPUT_FAILED, STREAM, "standard output failed", "standard output failed") \
    ROW(11, STATUS_INPUT_FAILED, STREAM, "standard input failed", "standard input failed")

#define NATIVE_STATUS_NUMBER(number, name, failed, on_linux, on_windows) \
    constexpr int name = number;
NATIVE_STATUSES(NATIVE_STATUS_NUMBER)
#undef NATIVE_STATUS_NUMBER

#endif
