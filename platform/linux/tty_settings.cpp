/*
 * Picks the termios speed while compiling, then changes a tty's current settings in a local copy
 * and writes them back in one step. The old settings are not kept here, so whoever wants them back
 * must save them first.
 */
#include "platform/linux/tty_settings.h"

#include <errno.h>
#include <termios.h>

#include "serial/serial.h"

namespace {

// The termios speed for a rate in bits a second; B0 (hang up) for one it has none.
constexpr speed_t tty_speed(uint32_t bits_per_second)
{
    switch (bits_per_second) {
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B0;
    }
}

constexpr speed_t TTY_LINE_SPEED = tty_speed(SERIAL_BITS_PER_SECOND);
// A rate missing from the switch, say 14400, gives B0 and stops the build here instead of hanging
// up the line at run time.
static_assert(TTY_LINE_SPEED != B0, "a tty speed for the line's rate");

}  // namespace

int tty_set_line(int descriptor)
{
    termios line{};
    if (tcgetattr(descriptor, &line) != 0) {
        return errno;
    }
    cfmakeraw(&line);
    line.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    line.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    // This must follow cfmakeraw, which sets VMIN itself. An empty read now returns 0, which
    // serial_receive takes for a hang-up, so it waits for POLLIN before each read.
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    if (cfsetispeed(&line, TTY_LINE_SPEED) != 0 || cfsetospeed(&line, TTY_LINE_SPEED) != 0 ||
        tcsetattr(descriptor, TCSANOW, &line) != 0) {
        return errno;
    }
    return 0;
}
