#include "panelsim/device.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "panelsim/link.h"
#include "panelsim/quote.h"
#include "platform/linux/linux.h"

namespace panelsim {

namespace {

constexpr std::size_t REASON_MAX = 160;

// Raw at 1200 bit/s 8N1, no flow control, no wait for the modem lines; reads and writes
// that never wait.
bool set_line(int fd)
{
    termios line{};
    if (::tcgetattr(fd, &line) != 0) {
        return false;
    }
    ::cfmakeraw(&line);
    line.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    line.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    int flags = ::fcntl(fd, F_GETFL);
    return ::cfsetispeed(&line, B1200) == 0 && ::cfsetospeed(&line, B1200) == 0 &&
           ::tcsetattr(fd, TCSANOW, &line) == 0 && flags != -1 &&
           ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

SerialDevice::SerialDevice(const std::string& path)
{
    char reason[REASON_MAX];
    if (::device_open(path.c_str(), reason, sizeof reason) != 0) {
        throw LinkError("cannot open " + mention(path) + ": " + reason);
    }
    fd_ = ::device_descriptor();
    if (!set_line(fd_)) {
        const std::string why = std::strerror(errno);
        ::device_restore(false);
        throw LinkError("cannot set " + mention(path) + " to 1200 bit/s 8N1: " + why);
    }
}

SerialDevice::~SerialDevice()
{
    // What the panel sent last still leaves the line (a quit sends what is queued); a
    // device that takes nothing more has it dropped, after a bounded wait.
    ::device_restore(true);
}

}  // namespace panelsim
