// The Windows form of the platform, for a panel on a COM port: a built-in port or a USB
// serial adapter (COM3, COM4, ...), in a console program.
//
// As on Linux, the seam is the serial layer: the programs link its COM form (comm.cpp)
// over the port this folder holds, and the platform operations the
// main flows use from here; the main flows, the protocol and the time rules
// (serial/clock.cpp) are the shared ones. Every wait sleeps on the port, the keyboard or
// a timer.
//
// This file is the form's start and its words: a real main() that takes the argument
// list as Windows splits the command line (arguments.cpp) and hands it to the native
// core (native/start.cpp), which takes the options, has the port opened for this
// program alone (device.cpp), runs program_main and restores the console and the port
// on every way out, the console's control events' too (control.cpp).
#include "platform/windows/windows_form.h"

extern const NativeForm native_form = {
    "port", "COMn", "name", "the program's version", NATIVE_ON_WINDOWS, false,
    {"COM", "\\\\.\\", nullptr},
};

namespace {

constexpr size_t ERROR_TEXT_SIZE = 300;

}  // namespace

void native_exit(int status)
{
    // The messages still queued for a slow output are written first, bounded as each
    // message is.
    report_write_queued(MESSAGE_WAIT_MS);
    ExitProcess(UINT(status));
}

void device_failed(const char* what, int status, DWORD error)
{
    char described[ERROR_TEXT_SIZE];
    if (error != 0) {
        describe_error(error, described, sizeof described);
    }
    native_device_failed(what, error != 0 ? described : nullptr, status);
}

int main()
{
    int count = 0;
    char** argv = arguments_take(&count);
    native_start(count, argv);
}
