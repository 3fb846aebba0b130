// The Linux form of the platform, for a panel on a serial device: a USB serial adapter
// or a built-in port.
//
// The seam is the serial layer (serial/serial.h), not the port operations: a tty has no
// registers to poll, and a line status register made up over it would keep a core busy
// for as long as a program waits. So the programs link the tty form of the serial layer
// (serial/tty.cpp) over the device this folder holds, and the platform operations the
// main flows use from here; the main flows, the protocol and the time rules
// (serial/clock.cpp) are the shared ones. Every wait sleeps in the kernel.
//
// This file is the start and the end: a real main() that takes the options
// (options.cpp), has the device opened for this program alone (device.cpp) and hands the
// rest of the argument list to program_main; program_exit, a failed device and every
// ending signal (signals.cpp) give the terminal and the device back.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/linux/linux.h"
#include "platform/platform.h"

namespace {

constexpr char NULL_DEVICE[] = "/dev/null";
constexpr size_t REASON_SIZE = 160;

const char* device_path = linux_default_device;

// Standard input, output or error closed at start would be the next descriptor opened
// (the device): the panel's bytes read as keys, a message sent down the line.
void open_standard_descriptors()
{
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        if (fcntl(standard, F_GETFD) == -1 && errno == EBADF) {
            int opened = open(NULL_DEVICE, standard == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened != standard) {
                // Nothing to stand in for it: better not to start than to mix them up.
                _exit(STATUS_DEVICE_SETUP);
            }
        }
    }
}

[[noreturn]] void program_end(int status, bool drain)
{
    // The last bytes leave the line before the program is gone.
    signals_give_back(drain);
    exit(status & 0xFF);
}

}  // namespace

void device_failed(const char* what, int status)
{
    int error = errno;
    signals_give_back(false);
    if (error != 0) {
        report("%s: %s: %s", report_shown(device_path), what, strerror(error));
    } else {
        report("%s: %s", report_shown(device_path), what);
    }
    exit(status);
}

void device_lost(const char* what)
{
    device_failed(what, STATUS_DEVICE_LOST);
}

void console_print(const char* text)
{
    // What the programs print is the time-out's message, on their way out (program_exit
    // follows): the terminal and the device are given back first, so that an output
    // nobody reads (a full pipe) can neither keep them nor keep the program from ending.
    signals_give_back(true);
    // A line feed ends a line here as it is; a failed write is not reported.
    report_write_within(STDOUT_FILENO, text, strlen(text), MESSAGE_WAIT_MS);
}

void program_exit(int status)
{
    program_end(status, true);
}

int main(int argc, char** argv)
{
    open_standard_descriptors();
    int count = options_take(argc, argv, &device_path);
    signals_catch();
    // Held off until the device is either this program's or refused untouched.
    sigset_t before;
    signals_hold_off(&before);
    char reason[REASON_SIZE];
    int status = device_open(device_path, reason, sizeof reason);
    if (status != 0) {
        report("%s: %s", report_shown(device_path), reason);
        exit(status);
    }
    signals_let_in(&before);
    if (keyboard_setup()) {
        report("on %s; any key ends it", report_shown(device_path));
    }
    program_exit(program_main(count, argv));
}
