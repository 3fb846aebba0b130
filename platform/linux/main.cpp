// The Linux form of the platform, for a panel on a serial device: a USB serial adapter
// or a built-in port.
//
// The seam is the serial layer (serial/serial.h), not the port operations: a tty has no
// registers to poll, and a line status register made up over it would keep a core busy
// for as long as a program waits. So this folder gives serial_setup, serial_send,
// serial_ready and serial_receive over the tty, keeping the 8250 form's order of rules,
// and the platform operations the main flows use; the main flows, the protocol and the
// time rules (serial/clock.cpp) are the shared ones. Every wait sleeps in the kernel.
//
// This file is the start and the end: a real main() that takes the options, opens the
// device for this program alone and hands the rest of the argument list to
// program_main; program_exit and the signal path give the device and the terminal back
// on every way out.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/linux/linux.h"
#include "platform/platform.h"

#if !defined(LINUX_PROGRAM_NAME) || !defined(LINUX_DEFAULT_DEVICE) || !defined(LINUX_USAGE) || \
    !defined(LINUX_PURPOSE)
#error "the build gives each program its name, default device, usage and purpose"
#endif

namespace {

constexpr char OPTION_DEVICE[] = "--device";
constexpr char OPTION_DEVICE_IS[] = "--device=";
constexpr char OPTION_HELP[] = "--help";
constexpr char OPTIONS_END[] = "--";
constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

constexpr char HELP_TEXT[] =
    "usage: " LINUX_PROGRAM_NAME " " LINUX_USAGE "\n" LINUX_PURPOSE "\n"
    "  --device PATH  the panel's serial device (default " LINUX_DEFAULT_DEVICE ")\n"
    "  --help         this text\n"
    "  --             ends the options: what follows is given on as it is\n"
    "The device is taken for this program alone and set to 1200 bit/s 8N1.\n"
    "Exit status: 0 done, 1 the panel did not answer, 3 a bad option; the device:\n"
    "4 not there, 5 no serial device, 6 in use, 7 no permission, 8 cannot be set up,\n"
    "9 failed while in use.\n";

const char* device_path = LINUX_DEFAULT_DEVICE;
volatile sig_atomic_t device = -1;

void write_all(int descriptor, const char* text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        length -= size_t(written);
    }
}

// One line on standard error, after the program's name.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...)
{
    char line[512];
    int length = snprintf(line, sizeof line, "%s: ", LINUX_PROGRAM_NAME);
    va_list parts;
    va_start(parts, format);
    vsnprintf(line + length, sizeof line - size_t(length) - 1, format, parts);
    va_end(parts);
    strcat(line, "\n");
    write_all(STDERR_FILENO, line, strlen(line));
}

[[noreturn]] void usage_error(const char* what, const char* option)
{
    report("%s%s (see --help)", what, option);
    exit(STATUS_USAGE);
}

// Takes the options out of the list; what is left, argv[0] first, stays in order.
int take_options(int argc, char** argv)
{
    int kept = 1;
    int at = 1;
    for (; at < argc; ++at) {
        const char* argument = argv[at];
        if (strcmp(argument, OPTIONS_END) == 0) {
            ++at;
            break;
        }
        if (strcmp(argument, OPTION_HELP) == 0) {
            write_all(STDOUT_FILENO, HELP_TEXT, sizeof HELP_TEXT - 1);
            exit(0);
        }
        if (strcmp(argument, OPTION_DEVICE) == 0) {
            if (at + 1 == argc || argv[at + 1][0] == 0) {
                usage_error("--device needs the path of a serial device", "");
            }
            device_path = argv[++at];
            continue;
        }
        if (strncmp(argument, OPTION_DEVICE_IS, sizeof OPTION_DEVICE_IS - 1) == 0) {
            device_path = argument + sizeof OPTION_DEVICE_IS - 1;
            if (device_path[0] == 0) {
                usage_error("--device needs the path of a serial device", "");
            }
            continue;
        }
        // A lone "-" is no option, by the usual convention.
        if (argument[0] == '-' && argument[1] != 0) {
            usage_error("unknown option ", argument);
        }
        argv[kept++] = argv[at];
    }
    for (; at < argc; ++at) {
        argv[kept++] = argv[at];
    }
    argv[kept] = nullptr;
    return kept;
}

[[noreturn]] void device_error(int status, const char* reason, const char* detail = "")
{
    report("%s: %s%s", device_path, reason, detail);
    exit(status);
}

int status_of_open_error(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return STATUS_NO_DEVICE;
    case EACCES:
    case EPERM:
        return STATUS_NO_PERMISSION;
    case EBUSY:
        return STATUS_DEVICE_IN_USE;
    case EISDIR:
    case ENOTTY:
        return STATUS_NOT_A_TTY;
    default:
        return STATUS_DEVICE_SETUP;
    }
}

const char* reason_of_status(int status, int error)
{
    switch (status) {
    case STATUS_NO_DEVICE:
        return "no such device";
    case STATUS_NO_PERMISSION:
        return "permission denied (is the user in the dialout group?)";
    case STATUS_DEVICE_IN_USE:
        return "in use by another program";
    case STATUS_NOT_A_TTY:
        return "not a serial device";
    default:
        return strerror(error);
    }
}

// Gives the device back: the exclusive flag stays on a tty that something else holds
// open (the other end of a pty, say) until it is cleared, and would lock the next
// program out. Async-signal-safe.
void device_release()
{
    int descriptor = device;
    if (descriptor >= 0) {
        ioctl(descriptor, TIOCNXCL);
        close(descriptor);
        device = -1;
    }
}

void on_end_signal(int signal)
{
    keyboard_restore();
    device_release();
    // The handler was reset to the default action when it was entered, and the signal
    // is not blocked (SA_RESETHAND, SA_NODEFER): this ends the process as the signal does.
    raise(signal);
}

void catch_end_signals()
{
    struct sigaction action = {};
    action.sa_handler = on_end_signal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : END_SIGNALS) {
        sigaction(signal, &action, nullptr);
    }
    // Standard output closed early (a pipe into a program that has quit) must not end
    // the program past the way out that gives everything back: the write fails instead,
    // unreported as on DOS.
    signal(SIGPIPE, SIG_IGN);
}

// Opens the device for this program alone, raw at 1200 bit/s 8N1 with no flow control
// and no wait for the modem lines, or ends the program naming it and the reason.
void device_open()
{
    int descriptor = open(device_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        int error = errno;
        int status = status_of_open_error(error);
        device_error(status, reason_of_status(status, error));
    }
    if (!isatty(descriptor)) {
        close(descriptor);
        device_error(STATUS_NOT_A_TTY, reason_of_status(STATUS_NOT_A_TTY, ENOTTY));
    }
    device = descriptor;
    termios line;
    if (ioctl(descriptor, TIOCEXCL) != 0 || tcgetattr(descriptor, &line) != 0) {
        int error = errno;
        device_release();
        device_error(STATUS_DEVICE_SETUP, strerror(error));
    }
    cfmakeraw(&line);
    line.c_iflag &= ~(IXON | IXOFF | IXANY);
    line.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    if (cfsetispeed(&line, B1200) != 0 || cfsetospeed(&line, B1200) != 0 ||
        tcsetattr(descriptor, TCSANOW, &line) != 0) {
        int error = errno;
        device_release();
        device_error(STATUS_DEVICE_SETUP, "cannot set 1200 bit/s 8N1: ", strerror(error));
    }
}

[[noreturn]] void program_end(int status, bool drain)
{
    keyboard_restore();
    // The last bytes leave the line before the program is gone.
    if (drain && device >= 0) {
        tcdrain(device);
    }
    device_release();
    exit(status & 0xFF);
}

}  // namespace

int device_descriptor()
{
    return device;
}

void device_lost(const char* what)
{
    if (errno != 0) {
        report("%s: %s: %s", device_path, what, strerror(errno));
    } else {
        report("%s: %s", device_path, what);
    }
    program_end(STATUS_DEVICE_LOST, false);
}

void console_print(const char* text)
{
    // A line feed ends a line here as it is; a failed write is not reported.
    write_all(STDOUT_FILENO, text, strlen(text));
}

void program_exit(int status)
{
    program_end(status, true);
}

int main(int argc, char** argv)
{
    int count = take_options(argc, argv);
    catch_end_signals();
    device_open();
    keyboard_setup();
    program_exit(program_main(count, argv));
}
