#include "daemon/paneld/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "daemon/common/words.h"
#include "daemon/paneld/options.h"
#include "platform/linux/linux.h"

namespace paneld {

namespace {

// The default socket's folder, as paneld@.socket makes it (DirectoryMode=0755).
constexpr mode_t SOCKET_FOLDER_MODE = 0755;
constexpr char REFUSED_NO_DESCRIPTORS[] = "error too many clients (no descriptors left)\n";

int spare_open()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The folder a path names its file in, with its last slash ("." for a bare name).
std::string folder_part(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

}  // namespace

Listener::Listener() : spare_(spare_open()) {}

Listener::~Listener()
{
    if (spare_ >= 0) {
        close(spare_);
    }
}

void Listener::fail(const std::string& text)
{
    say(text);
    give_back();
    _exit(STATUS_SOCKET);
}

int Listener::answers(const sockaddr_un& address, int signals)
{
    // A daemon that runs and answers nobody (stopped, its backlog full) is in use all the
    // same; the wait for it is bounded, and an ending signal ends it.
    int64_t deadline = monotonic_ms() + PROBE_LIMIT_MS;
    for (;;) {
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int done = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        int error = errno;
        close(probe);
        if (done == 0) {
            return 1;
        }
        if (error != EAGAIN || monotonic_ms() >= deadline) {
            return error == EAGAIN ? 1 : 0;
        }
        pollfd ending{signals, POLLIN, 0};
        if (poll(&ending, 1, int(PROBE_RETRY_MS)) > 0) {
            signalfd_siginfo info;
            if (read(signals, &info, sizeof info) == sizeof info) {
                return -int(info.ssi_signo);
            }
        }
    }
}

int Listener::take(const std::string& path, bool given, int backlog, int signals)
{
    path_ = path;
    int handed = sd_listen_fds(1);
    if (handed > 1) {
        fail("more than one socket handed over; one is taken");
    }
    if (handed == 1) {
        fd_ = SD_LISTEN_FDS_START;
        if (sd_is_socket_unix(fd_, SOCK_STREAM, 1, nullptr, 0) <= 0) {
            fail("the socket handed over is no listening Unix stream socket");
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return 0;
    }
    const std::string named = message_escaped(path_);
    // Without --socket, what to give when the default will not do.
    const std::string hint = given ? "" : " (give --socket PATH)";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) {
        fail(named + ": the socket's path is too long");
    }
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        fail(std::string("cannot make a socket: ") + strerror(errno));
    }
    // A socket left by a daemon that did not end cleanly is taken over; one that answers
    // belongs to a daemon that runs.
    struct stat found;
    if (lstat(path_.c_str(), &found) == 0 && S_ISSOCK(found.st_mode)) {
        int answer = answers(address, signals);
        if (answer < 0) {
            return -answer;
        }
        if (answer > 0) {
            fail(named + ": in use by another daemon");
        }
        unlink(path_.c_str());
    }
    if (!given) {
        // The default's folder, made as the socket unit makes it where this user may
        // (root, by hand); one that is there is left as it is.
        std::string folder = folder_part(path_);
        if (mkdir(folder.c_str(), SOCKET_FOLDER_MODE) == 0) {
            chmod(folder.c_str(), SOCKET_FOLDER_MODE);  // whatever the umask
        }
    }
    // Never world-writable, not even for a moment: the mode is set before the name exists.
    mode_t was = umask(0117);
    int bound = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int error = errno;
    umask(was);
    if (bound != 0) {
        fail(named + ": " + strerror(error) + hint);
    }
    ours_ = true;
    if (chmod(path_.c_str(), 0660) != 0 || listen(fd_, backlog) != 0) {
        fail(named + ": " + strerror(errno) + hint);
    }
    return 0;
}

int Listener::accept_one()
{
    for (;;) {
        int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) {
            return fd;
        }
        // No descriptor left for it: the spare one is given up for a moment to take the
        // client and tell it so; else the listener would stay readable for ever.
        if (spare_ < 0) {
            full_ = true;
            return -1;
        }
        // (With no descriptor free, accept fails so whether or not a client waits.)
        close(spare_);
        fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ssize_t sent = send(fd, REFUSED_NO_DESCRIPTORS, sizeof REFUSED_NO_DESCRIPTORS - 1,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)sent;
            close(fd);
        }
        spare_ = spare_open();
        if (fd < 0) {
            return -1;  // none waited
        }
    }
}

void Listener::room()
{
    full_ = false;
    if (spare_ < 0) {
        spare_ = spare_open();
    }
}

void Listener::give_back()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    // A socket the service manager handed over is its to remove.
    if (ours_) {
        unlink(path_.c_str());
        ours_ = false;
    }
}

}  // namespace paneld
