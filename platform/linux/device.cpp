// The serial device, owned the way a program that takes a tty for itself owns it:
// looked at before it is opened (what is no character device, a pty master and the
// program's own terminal are refused untouched), held for this program alone, its
// settings saved, and restored on every way out: drained, its settings put back, and
// the exclusive hold cleared only when it was this program's. What the line is set to
// while it is held is the serial layer's business (its tty form, tty.cpp), as the
// 8250's divisor is on DOS.
//
// Held twice over. First an advisory lock on the open device (flock), which the kernel
// grants to one open at a time: of two programs that open the device at the same
// moment exactly one gets it, and the lock goes with the descriptor however the program
// ends (its close, its exit, a kill). Then the tty's exclusive hold (TIOCEXCL), looked
// for and taken, for the programs that do not lock; looking and taking are two steps,
// which the lock, taken first, closes between programs that lock.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/linux/linux.h"
#include "platform/native/waits.h"

namespace {

// The tty driver's own devices: the controlling terminal (/dev/tty) and the pty master
// multiplexer (/dev/ptmx, /dev/pts/ptmx), whose every open makes a new pty.
constexpr unsigned TTY_AUX_MAJOR = 5;
constexpr unsigned TTY_AUX_CONTROLLING = 0;
constexpr unsigned TTY_AUX_PTY_MASTER = 2;

// The drain (platform/native/waits.h) looks once a byte time.
constexpr long DRAIN_LOOK_NANOS = long(serial_byte_time(1'000'000'000));
constexpr timespec DRAIN_LOOK = {0, DRAIN_LOOK_NANOS};

constexpr char REASON_NO_DEVICE[] = "no such device";
constexpr char REASON_NO_PERMISSION[] = "permission denied (is the user in the dialout group?)";
constexpr char REASON_IN_USE[] = "in use by another program";
constexpr char REASON_NOT_A_TTY[] = "not a serial device";
constexpr char REASON_PTY_MASTER[] = "a pty master, not a serial device";
constexpr char REASON_OWN_TERMINAL[] = "the program's own terminal, not a serial device";

volatile sig_atomic_t device = -1;
volatile sig_atomic_t device_held = 0;  // the exclusive hold is this program's
termios device_saved;                   // as found, put back when restored

int refuse(int status, const char* text, char* reason, size_t size)
{
    snprintf(reason, size, "%s", text);
    return status;
}

int refuse_with(int status, const char* what, int error, char* reason, size_t size)
{
    snprintf(reason, size, "%s%s", what, strerror(error));
    return status;
}

// What the path's lookup failing means: a path that cannot lead to a device (a loop of
// links, a name too long, a file where a folder should be) is no device, with the
// system's reason.
int refuse_path(int error, char* reason, size_t size)
{
    switch (error) {
    case ENOENT:
        return refuse(STATUS_NO_DEVICE, REASON_NO_DEVICE, reason, size);
    case ELOOP:
    case ENAMETOOLONG:
    case ENOTDIR:
        return refuse_with(STATUS_NO_DEVICE, "", error, reason, size);
    case EACCES:
        return refuse(STATUS_NO_PERMISSION, REASON_NO_PERMISSION, reason, size);
    default:
        return refuse_with(STATUS_DEVICE_SETUP, "", error, reason, size);
    }
}

int refuse_open(int error, char* reason, size_t size)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return refuse(STATUS_NO_DEVICE, REASON_NO_DEVICE, reason, size);
    case EACCES:
    case EPERM:
        return refuse(STATUS_NO_PERMISSION, REASON_NO_PERMISSION, reason, size);
    case EBUSY:
        return refuse(STATUS_DEVICE_IN_USE, REASON_IN_USE, reason, size);
    default:
        return refuse_with(STATUS_DEVICE_SETUP, "", error, reason, size);
    }
}

// The terminal on standard input, output or error, or /dev/tty: setting it raw would
// take the user's own terminal away.
bool own_terminal(dev_t number)
{
    if (number == makedev(TTY_AUX_MAJOR, TTY_AUX_CONTROLLING)) {
        return true;
    }
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        struct stat found;
        if (isatty(standard) && fstat(standard, &found) == 0 && S_ISCHR(found.st_mode) &&
            found.st_rdev == number) {
            return true;
        }
    }
    return false;
}

long drain_queued(void* descriptor)
{
    int queued = 0;
    return ioctl(*static_cast<int*>(descriptor), TIOCOUTQ, &queued) == 0 ? queued : -1;
}

void drain_look(void*)
{
    nanosleep(&DRAIN_LOOK, nullptr);
}

// Lets what is queued leave the line, and drops it once the line has stopped taking it.
void device_drain(int descriptor)
{
    if (!native_drain(&descriptor, drain_queued, drain_look, DRAIN_LOOK_NANOS)) {
        tcflush(descriptor, TCOFLUSH);
        return;
    }
    // What the UART itself still holds; the drivers bound this wait.
    tcdrain(descriptor);
}

}  // namespace

int device_open(const char* path, char* reason, size_t size)
{
    // Looked at before it is opened: opening a pty master makes a pty, and opening what
    // is no device tells nothing true about it (a file is "permission denied").
    struct stat found;
    if (stat(path, &found) != 0) {
        return refuse_path(errno, reason, size);
    }
    if (!S_ISCHR(found.st_mode)) {
        return refuse(STATUS_NOT_SERIAL, REASON_NOT_A_TTY, reason, size);
    }
    if (found.st_rdev == makedev(TTY_AUX_MAJOR, TTY_AUX_PTY_MASTER)) {
        return refuse(STATUS_NOT_SERIAL, REASON_PTY_MASTER, reason, size);
    }
    if (own_terminal(found.st_rdev)) {
        return refuse(STATUS_NOT_SERIAL, REASON_OWN_TERMINAL, reason, size);
    }

    int descriptor = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return refuse_open(errno, reason, size);
    }
    int status = 0;
    int held = 0;
    // Root may open a tty that another program holds for itself; it is still that
    // program's line, so the hold is asked for, not only met at open.
    if (!isatty(descriptor)) {
        status = refuse(STATUS_NOT_SERIAL, REASON_NOT_A_TTY, reason, size);
    } else if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        status = errno == EWOULDBLOCK ? refuse(STATUS_DEVICE_IN_USE, REASON_IN_USE, reason, size)
                                      : refuse_with(STATUS_DEVICE_SETUP, "", errno, reason, size);
    } else if (ioctl(descriptor, TIOCGEXCL, &held) != 0) {
        status = refuse_with(STATUS_DEVICE_SETUP, "", errno, reason, size);
    } else if (held) {
        status = refuse(STATUS_DEVICE_IN_USE, REASON_IN_USE, reason, size);
    } else if (tcgetattr(descriptor, &device_saved) != 0 || ioctl(descriptor, TIOCEXCL) != 0) {
        status = refuse_with(STATUS_DEVICE_SETUP, "", errno, reason, size);
    }
    if (status != 0) {
        // The lock, if it was taken, goes with the descriptor.
        close(descriptor);
        return status;
    }
    device_held = 1;
    device = descriptor;
    return 0;
}

int device_descriptor()
{
    return device;
}

bool device_is_open()
{
    return device >= 0;
}

void device_restore(bool drain)
{
    int descriptor = device;
    if (descriptor < 0) {
        return;
    }
    device = -1;
    if (drain) {
        device_drain(descriptor);
    } else {
        // A device that failed takes nothing more; nothing must keep close() waiting.
        tcflush(descriptor, TCOFLUSH);
    }
    tcsetattr(descriptor, TCSANOW, &device_saved);
    // A hold stays on a tty that something else keeps open (the other end of a pty) and
    // would lock the next program out; one that was not ours is not ours to clear.
    if (device_held) {
        ioctl(descriptor, TIOCNXCL);
        device_held = 0;
    }
    // The lock goes with the last descriptor of the open device, which this is.
    close(descriptor);
}
