// A client of paneld's socket, for every program that is one: the connection with its
// statuses, what is sent and waits to go, the daemon's lines as they come, syncs, and a
// back-off to reconnect. It never blocks and owns no loop: the program polls fd() for
// poll_events() in its own loop and hands the result to service(). Host-only C++.
#ifndef CLIENT_CLIENT_H
#define CLIENT_CLIENT_H

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/protocol.h"

namespace paneld_client {

// How a connection attempt ended; each but connected and busy is a status of the
// statuses table for a program that ends on it.
enum class Connect {
    connected,
    busy,           // the daemon's backlog is full: try again later
    no_daemon,      // nothing listens there (no file, or a socket nobody holds)
    not_a_socket,   // the path is a file, a folder, a device
    no_permission,  // the socket's group, say
    too_long,       // no socket's path can be this long
    failed,         // another reason: see the text
};

struct Attempt {
    Connect result = Connect::failed;
    // "PATH: no daemon listening", for a message; the path as it was given, so a program
    // escapes the line before it goes to a terminal.
    std::string reason;
};

// The status a program ends with when it gives up on this attempt.
int exit_status(Connect result);

class Connection {
public:
    explicit Connection(std::string path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& path() const { return path_; }

    // One attempt, which never waits; connected leaves the connection open.
    Attempt connect();
    void close();
    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    short poll_events() const;  // POLLIN, and POLLOUT while something waits to go

    // Queues text to go (whole lines): it goes in service(). False, and the connection
    // closed, when it would make more than WAITING_MAX bytes wait: a daemon that takes
    // nothing. False too when not open.
    bool send(std::string_view text);
    bool sync();  // sends "sync"; syncs_answered() counts the answers
    std::size_t waiting() const { return outgoing_.size(); }

    // After poll: reads what came and hands on every whole line (without its line feed;
    // a line longer than LINE_BYTES_MAX is dropped whole), then writes what waits. False
    // once the connection is lost (closed by the daemon, an error): it is closed then,
    // and every line the daemon sent before it went has been handed on. The handler may
    // send, and may close the connection (service returns false then).
    bool service(short revents, const std::function<void(const paneld_protocol::Heard&)>& heard);
    // Why the connection was lost, for a message ("the daemon ended the connection");
    // empty while open and after a close() of the program's own.
    const std::string& lost_reason() const { return lost_reason_; }

    uint64_t syncs_sent() const { return syncs_sent_; }
    uint64_t syncs_answered() const { return syncs_answered_; }
    // Its first line came: "id N", "id none" or "panel gone" (a panel being readied
    // greets when its identifier comes). Reset by connect().
    bool greeted() const { return greeted_; }

    static constexpr std::size_t WAITING_MAX = 65536;
    // Not LINE_MAX: <limits.h> makes that a macro.
    static constexpr std::size_t LINE_BYTES_MAX = 4096;

private:
    void lose(const std::string& why);
    bool read_lines(const std::function<void(const paneld_protocol::Heard&)>& heard);
    bool write_waiting(std::string* failure);

    std::string path_;
    int fd_ = -1;
    std::string outgoing_;
    std::string incoming_;
    bool dropping_ = false;
    bool greeted_ = false;
    uint64_t syncs_sent_ = 0;
    uint64_t syncs_answered_ = 0;
    std::string lost_reason_;
};

// When to try again: the first try at once, then after a wait that doubles from first_ms
// up to most_ms. A greeted connection that lasted at least most_ms brings the next try
// back to at once and the wait back to first_ms; one lost sooner (a daemon that greets
// and closes) counts as a failed try, so the waits hold whatever the daemon does.
class Backoff {
public:
    Backoff(int64_t first_ms, int64_t most_ms)
        : first_(first_ms), most_(most_ms), wait_(first_ms) {}
    int64_t next_at() const { return next_at_; }
    bool due(int64_t now) const { return now >= next_at_; }
    void failed(int64_t now);     // not connected, or closed before the greeting
    void succeeded(int64_t now);  // greeted, at now
    void lost(int64_t now);       // at once after a lasting greeted connection, else failed()

private:
    int64_t first_;
    int64_t most_;
    int64_t wait_;
    int64_t next_at_ = 0;
    int64_t greeted_at_ = 0;
    bool greeted_ = false;
};

}  // namespace paneld_client

#endif
