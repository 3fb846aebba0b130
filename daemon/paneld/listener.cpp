#include "daemon/paneld/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "daemon/common/words.h"
#include "daemon/paneld/options.h"

namespace paneld {

void Listener::take(const std::string& path, int backlog)
{
    path_ = path;
    int handed = sd_listen_fds(1);
    if (handed > 1) {
        say("more than one socket handed over; one is taken");
        _exit(STATUS_SOCKET);
    }
    if (handed == 1) {
        fd_ = SD_LISTEN_FDS_START;
        if (sd_is_socket_unix(fd_, SOCK_STREAM, 1, nullptr, 0) <= 0) {
            say("the socket handed over is no listening Unix stream socket");
            _exit(STATUS_SOCKET);
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) {
        say(message_escaped(path_) + ": the socket's path is too long");
        _exit(STATUS_SOCKET);
    }
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        say(std::string("cannot make a socket: ") + strerror(errno));
        _exit(STATUS_SOCKET);
    }
    // A socket left by a daemon that did not end cleanly is taken over; one that answers
    // belongs to a daemon that runs.
    struct stat found;
    if (lstat(path_.c_str(), &found) == 0 && S_ISSOCK(found.st_mode)) {
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool answers = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (answers) {
            say(message_escaped(path_) + ": in use by another daemon");
            _exit(STATUS_SOCKET);
        }
        unlink(path_.c_str());
    }
    // Never world-writable, not even for a moment: the mode is set before the name exists.
    mode_t was = umask(0117);
    int bound = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int error = errno;
    umask(was);
    if (bound != 0) {
        say(message_escaped(path_) + ": " + strerror(error));
        _exit(STATUS_SOCKET);
    }
    ours_ = true;
    if (chmod(path_.c_str(), 0660) != 0 || listen(fd_, backlog) != 0) {
        error = errno;
        unlink(path_.c_str());
        say(message_escaped(path_) + ": " + strerror(error));
        _exit(STATUS_SOCKET);
    }
}

int Listener::accept_one()
{
    return accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
