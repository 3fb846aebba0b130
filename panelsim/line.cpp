#include "panelsim/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "panelsim/messages.h"
#include "platform/linux/linux.h"
#include "platform/linux/tty_settings.h"
#include "platform/native/waits.h"
#include "serial/serial.h"

namespace panelsim {

namespace {

constexpr std::size_t REASON_MAX = 160;

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Raw at the line's rate, 8N1, no flow control, no wait for the modem lines (the Linux
// programs' own setup); reads and writes that never wait. False with errno set when
// it failed.
bool set_raw_mode(int fd)
{
    if (int error = ::tty_set_line(fd); error != 0) {
        errno = error;
        return false;
    }
    int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The drain's look on the pty: one byte time.
constexpr long LOOK_NANOS = long(serial_byte_time(1'000'000'000));

// What the PC has not read yet from its end.
long pc_unread(void* slave)
{
    int queued = 0;
    return ::ioctl(*static_cast<int*>(slave), TIOCINQ, &queued) == 0 ? queued : -1;
}

void look_once(void*)
{
    constexpr timespec LOOK = {0, LOOK_NANOS};
    ::nanosleep(&LOOK, nullptr);
}

}  // namespace

TcpListener::TcpListener(int port)
{
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) {
        throw LinkError(system_error("cannot make a socket"));
    }
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw LinkError(system_error("cannot listen on 127.0.0.1:" + std::to_string(port)));
    }
    if (::listen(fd_.get(), 1) != 0) {
        throw LinkError(system_error("cannot listen on 127.0.0.1:" + std::to_string(port)));
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
}

std::optional<Fd> TcpListener::accept()
{
    Fd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
        // The connection may have gone again before it was taken.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
            return std::nullopt;
        }
        throw LinkError(system_error("cannot accept the connection"));
    }
    int on = 1;  // every byte on its own, as on the wire
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connection;
}

SerialDevice::SerialDevice(const std::string& path)
{
    char reason[REASON_MAX];
    if (::device_open(path.c_str(), reason, sizeof reason) != 0) {
        throw LinkError("cannot open " + quote(path) + ": " + reason);
    }
    fd_ = ::device_descriptor();
    if (!set_raw_mode(fd_)) {
        const std::string why = std::strerror(errno);
        ::device_restore(false);
        throw LinkError("cannot set " + quote(path) + " to " + SERIAL_LINE_TEXT + ": " + why);
    }
    // What waits in the device was sent before this run (left in a pty pair by the run
    // before, say): it is no part of this one.
    ::tcflush(fd_, TCIFLUSH);
}

SerialDevice::~SerialDevice()
{
    // What the panel sent last still leaves the line (a quit sends what is queued); a
    // device that takes nothing more has it dropped, after a bounded wait.
    ::device_restore(true);
}

PtyAdapter::PtyAdapter(std::string link) : link_(std::move(link))
{
    struct stat found;
    if (::lstat(link_.c_str(), &found) == 0 && !S_ISLNK(found.st_mode)) {
        throw LinkError("cannot make the link " + quote(link_) +
                        ": a file that is no symbolic link is there already");
    }
    put_back();
}

PtyAdapter::~PtyAdapter()
{
    // The run's last bytes wait in the PC's end until the PC reads them, and closing
    // the pty would drop them: they are waited for while the PC takes them, as a
    // device's queue is, by the same rule (a PC that reads nothing holds the end for
    // about a second).
    if (slave_) {
        int slave = slave_.get();
        ::native_drain(&slave, pc_unread, look_once, LOOK_NANOS);
    }
    pull_out();
    char target[PATH_MAX];
    ssize_t length = ::readlink(link_.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, std::size_t(length)) == device_) {
        ::unlink(link_.c_str());
    }
}

void PtyAdapter::pull_out()
{
    // The slave first: with the master closed last, the pty goes with it.
    slave_ = Fd();
    master_ = Fd();
}

void PtyAdapter::put_back()
{
    if (master_) {
        return;
    }
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    char name[PATH_MAX];
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
        throw LinkError(system_error("cannot make a pty"));
    }
    Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!slave || !set_raw_mode(slave.get())) {
        throw LinkError(system_error("cannot set up the pty " + quote(name)));
    }
    // Made beside the link and renamed over it: the name is never missing.
    const std::string made = link_ + ".panelsim-" + std::to_string(::getpid());
    ::unlink(made.c_str());
    if (::symlink(name, made.c_str()) != 0) {
        throw LinkError(system_error("cannot make the link " + quote(link_)));
    }
    if (::rename(made.c_str(), link_.c_str()) != 0) {
        const std::string why = system_error("cannot make the link " + quote(link_));
        ::unlink(made.c_str());
        throw LinkError(why);
    }
    device_ = name;
    master_ = std::move(master);
    slave_ = std::move(slave);
}

}  // namespace panelsim
