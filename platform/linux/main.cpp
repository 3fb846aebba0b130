// The Linux form of the platform, for a panel on a serial device: a USB serial adapter
// or a built-in port.
//
// The seam is the serial layer (serial/serial.h), not the port operations: a tty has no
// registers to poll, and a line status register made up over it would keep a core busy
// for as long as a program waits. So the programs link the tty form of the serial layer
// (tty.cpp) over the device this folder holds, and the platform operations the
// main flows use from here; the main flows, the protocol and the time rules
// (serial/clock.cpp) are the shared ones. Every wait sleeps in the kernel.
//
// This file is the form's start and its words: a real main() that makes sure of the
// standard descriptors and hands the argument list to the native core (native/start.cpp),
// which takes the options, has the device opened for this program alone (device.cpp),
// runs program_main and restores the terminal and the device on every way out, the
// ending signals' too (signals.cpp).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/linux/linux.h"
#include "platform/linux/socket_client.h"

extern const NativeForm native_form = {
    "device", "PATH", "path", "the program's name and version", NATIVE_ON_LINUX, true,
    {"/dev/", "tty", nullptr},
};

namespace {

constexpr char NULL_DEVICE[] = "/dev/null";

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

}  // namespace

void native_exit(int status)
{
    exit(status);
}

void device_failed(const char* what, int status)
{
    int error = errno;
    native_device_failed(what, error != 0 ? strerror(error) : nullptr, status);
}

void device_lost(const char* what)
{
    device_failed(what, STATUS_DEVICE_LOST);
}

int main(int argc, char** argv)
{
    open_standard_descriptors();
#ifdef NATIVE_SOCKET_CLIENT
    // panelctl --socket: paneld holds the device, and this program is its client.
    if (socket_client_wanted(argc, argv)) {
        socket_client_start(argc, argv);
    }
#endif
    native_start(argc, argv);
}
