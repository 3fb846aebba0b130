#include "client/client.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace paneld_client {

namespace {

// The statuses of the statuses table (platform/native/statuses.tsv) that a program gives
// for its way to the panel; the library's table test holds them to the table's.
constexpr int STATUS_CONNECTED = 0;
constexpr int STATUS_NO_DEVICE = 4;
constexpr int STATUS_NOT_SERIAL = 5;
constexpr int STATUS_DEVICE_IN_USE = 6;
constexpr int STATUS_NO_PERMISSION = 7;
constexpr int STATUS_DEVICE_SETUP = 8;

constexpr char LINE_END = '\n';
constexpr std::size_t READ_CHUNK = 4096;
// Reads in one service: a daemon that talks without end does not hold the program's loop.
constexpr int READS_MAX = 16;

Attempt attempt(Connect result, const std::string& path, const std::string& why)
{
    return Attempt{result, path + ": " + why};
}

// A path that leads to something that is not a socket (a file, a folder, a device): the
// kernel says only that nobody listens there.
bool is_other_than_socket(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && !S_ISSOCK(status.st_mode);
}

}  // namespace

int exit_status(Connect result)
{
    switch (result) {
    case Connect::connected:
        return STATUS_CONNECTED;
    case Connect::busy:
        return STATUS_DEVICE_IN_USE;
    case Connect::no_daemon:
    case Connect::too_long:
        return STATUS_NO_DEVICE;
    case Connect::not_a_socket:
        return STATUS_NOT_SERIAL;
    case Connect::no_permission:
        return STATUS_NO_PERMISSION;
    case Connect::failed:
        break;
    }
    return STATUS_DEVICE_SETUP;
}

Connection::Connection(std::string path) : path_(std::move(path)) {}

Connection::~Connection()
{
    close();
}

Attempt Connection::connect()
{
    close();
    incoming_.clear();
    dropping_ = false;
    greeted_ = false;
    syncs_sent_ = 0;
    syncs_answered_ = 0;
    lost_reason_.clear();

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.empty()) {
        return attempt(Connect::no_daemon, path_, "no daemon listening");
    }
    if (path_.size() >= sizeof address.sun_path || path_.find('\0') != std::string::npos) {
        return attempt(Connect::too_long, path_, "the socket's path is too long");
    }
    std::copy(path_.begin(), path_.end(), address.sun_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return attempt(Connect::failed, path_, strerror(errno));
    }
    // A Unix socket connects at once or not at all: no EINPROGRESS to wait out.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        fd_ = fd;
        return Attempt{Connect::connected, path_ + ": connected"};
    }
    int error = errno;
    ::close(fd);
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
        if (is_other_than_socket(path_)) {
            return attempt(Connect::not_a_socket, path_, "not a socket");
        }
        return attempt(Connect::no_daemon, path_, "no daemon listening");
    case ENOTSOCK:
    case EPROTOTYPE:
        return attempt(Connect::not_a_socket, path_, "not a socket");
    case EAGAIN:
    case EINTR:
        return attempt(Connect::busy, path_, "the daemon takes no more connections for now");
    case EACCES:
    case EPERM:
        return attempt(Connect::no_permission, path_,
                       "permission denied (is the user in the socket's group?)");
    case ENAMETOOLONG:
    case ELOOP:
        return attempt(Connect::too_long, path_, "the socket's path is too long");
    default:
        return attempt(Connect::failed, path_, strerror(error));
    }
}

void Connection::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    outgoing_.clear();
}

void Connection::lose(const std::string& why)
{
    if (lost_reason_.empty()) {
        lost_reason_ = why;
    }
    close();
}

short Connection::poll_events() const
{
    return short(POLLIN | (outgoing_.empty() ? 0 : POLLOUT));
}

bool Connection::send(std::string_view text)
{
    if (fd_ < 0) {
        return false;
    }
    if (text.size() > WAITING_MAX - std::min(WAITING_MAX, outgoing_.size())) {
        lose("the daemon takes nothing (" + std::to_string(outgoing_.size()) +
             " bytes waiting to go)");
        return false;
    }
    outgoing_.append(text);
    return true;
}

bool Connection::sync()
{
    std::string line(paneld_protocol::SYNC);
    line += LINE_END;
    if (!send(line)) {
        return false;
    }
    ++syncs_sent_;
    return true;
}

bool Connection::read_lines(const std::function<void(const paneld_protocol::Heard&)>& heard)
{
    char chunk[READ_CHUNK];
    for (int reads = 0; reads < READS_MAX && fd_ >= 0; ++reads) {
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (got < 0) {
            lose(std::string("the connection failed: ") + strerror(errno));
            return false;
        }
        if (got == 0) {
            lose("the daemon ended the connection");
            return false;
        }
        const char* at = chunk;
        const char* end = chunk + got;
        while (at < end && fd_ >= 0) {
            const char* line_end = std::find(at, end, LINE_END);
            if (dropping_) {
                dropping_ = line_end == end;
            } else if (incoming_.size() + std::size_t(line_end - at) > LINE_BYTES_MAX) {
                // Too long for any line of the protocol: dropped whole, to its line feed.
                incoming_.clear();
                dropping_ = line_end == end;
            } else {
                incoming_.append(at, line_end);
                if (line_end != end) {
                    paneld_protocol::Heard said = paneld_protocol::heard(incoming_);
                    incoming_.clear();
                    using Kind = paneld_protocol::Heard::Kind;
                    if (said.kind == Kind::synced) {
                        ++syncs_answered_;
                    }
                    if (said.kind == Kind::id || said.kind == Kind::id_none ||
                        said.kind == Kind::panel_gone) {
                        greeted_ = true;
                    }
                    heard(said);
                }
            }
            at = line_end == end ? end : line_end + 1;
        }
    }
    return fd_ >= 0;
}

bool Connection::write_waiting(std::string* failure)
{
    while (!outgoing_.empty()) {
        ssize_t sent = ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (sent < 0) {
            *failure = errno == EPIPE ? std::string("the daemon ended the connection")
                                      : std::string("the connection failed: ") + strerror(errno);
            return false;
        }
        outgoing_.erase(0, std::size_t(sent));
    }
    return true;
}

bool Connection::service(short revents,
                         const std::function<void(const paneld_protocol::Heard&)>& heard)
{
    if (fd_ < 0) {
        return false;
    }
    if (revents & POLLNVAL) {
        lose("the connection is no longer open");
        return false;
    }
    // Read first: the daemon's last words (a refusal, say) come before its close, and a
    // write that finds the connection gone would lose them.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && !read_lines(heard)) {
        return false;
    }
    std::string failure;
    if (fd_ >= 0 && !write_waiting(&failure)) {
        // What the daemon said before it went is read all the same.
        read_lines(heard);
        lose(failure);
        return false;
    }
    return fd_ >= 0;
}

void Backoff::failed(int64_t now)
{
    greeted_ = false;
    next_at_ = now + wait_;
    wait_ = std::min(wait_ * 2, most_);
}

void Backoff::succeeded(int64_t now)
{
    greeted_ = true;
    greeted_at_ = now;
}

void Backoff::lost(int64_t now)
{
    // At once only after a connection that lasted: a daemon that greets and closes at
    // once is tried as seldom as one that refuses.
    if (greeted_ && now - greeted_at_ >= most_) {
        greeted_ = false;
        wait_ = first_;
        next_at_ = now;
        return;
    }
    failed(now);
}

}  // namespace paneld_client
