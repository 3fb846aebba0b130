// The Windows form of the platform, for a panel on a COM port: a built-in port or a USB
// serial adapter (COM3, COM4, ...), in a console program.
//
// As on Linux, the seam is the serial layer: the programs link its Windows form
// (serial/comm.cpp) over the port this folder holds, and the platform operations the
// main flows use from here; the main flows, the protocol and the time rules
// (serial/clock.cpp) are the shared ones. Every wait sleeps on the port, the keyboard or
// a timer.
//
// This file is the start and the end: the argument list as Windows splits the command
// line and the options (options.cpp), the port opened for this program alone
// (device.cpp), the rest of the list handed to program_main; program_exit, a failed
// port and the console's control events (control.cpp) give the console and the port
// back.
#include <string.h>

#include "platform/platform.h"
#include "platform/windows/windows_form.h"

namespace {

constexpr size_t REASON_SIZE = 400;
constexpr size_t ERROR_TEXT_SIZE = 300;

const char* device_name = windows_default_device;

[[noreturn]] void program_end(int status, bool drain)
{
    // The last bytes leave the line before the program is gone.
    control_give_back(drain);
    ExitProcess(UINT(status & 0xFF));
}

}  // namespace

void device_failed(const char* what, int status, DWORD error)
{
    control_give_back(false);
    if (error != 0) {
        char described[ERROR_TEXT_SIZE];
        describe_error(error, described, sizeof described);
        report("%s: %s: %s", report_shown(device_name), what, described);
    } else {
        report("%s: %s", report_shown(device_name), what);
    }
    ExitProcess(UINT(status));
}

void console_print(const char* text)
{
    // What the programs print is the time-out's message, on their way out (program_exit
    // follows): the console and the port are given back first, so that an output
    // nobody reads can neither keep them nor keep the program from ending.
    control_give_back(true);
    report_write_within(GetStdHandle(STD_OUTPUT_HANDLE), text, MESSAGE_WAIT_MS);
}

void program_exit(int status)
{
    program_end(status, true);
}

int main()
{
    int count = 0;
    char** argv = arguments_take(&count);
    count = options_take(count, argv, &device_name);
    control_catch();
    char reason[REASON_SIZE];
    int status = device_open(device_name, reason, sizeof reason);
    if (status != 0) {
        report("%s: %s", report_shown(device_name), reason);
        ExitProcess(UINT(status));
    }
    if (keyboard_setup()) {
        report("on %s; any key ends it", report_shown(device_name));
    }
    program_exit(program_main(count, argv));
}
