// paneld's listening socket: made at its path (a stale one taken over), or handed over
// by the service manager; connections taken from it; removed at the end when it is ours.
#ifndef DAEMON_PANELD_LISTENER_H
#define DAEMON_PANELD_LISTENER_H

#include <sys/un.h>

#include <cstdint>
#include <string>

#include "daemon/statuses.h"

namespace paneld {

// How long a daemon whose backlog is full is asked whether it runs, and how often.
constexpr int64_t PROBE_LIMIT_MS = 1000;
constexpr int64_t PROBE_RETRY_MS = 50;

class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Takes the socket the service manager handed over, or makes it at path (given: named
    // by --socket; else the default, whose folder is made where this user may); a failure
    // ends the program with STATUS_SOCKET. backlog: the connections it holds unaccepted.
    // An ending signal on signals (a signalfd) while a stalled daemon is asked: its
    // number, for the caller to end by; else 0.
    int take(const std::string& path, bool given, int backlog, int signals);
    // A new connection's descriptor (non-blocking), or -1 when none waits. One that comes
    // when no descriptor is left is told so and closed here.
    int accept_one();
    // Closes it and removes its file when it made it.
    void give_back();
    // The descriptor to poll, -1 while nothing could be taken (no descriptor left, not
    // even the spare one) until room() says a client has gone.
    int fd() const { return full_ ? -1 : fd_; }
    void room();

private:
    [[noreturn]] void fail(const std::string& text);
    // Whether a daemon answers at the path: 1 it runs, 0 nobody, or an ending signal's
    // number as its negative.
    int answers(const sockaddr_un& address, int signals);

    std::string path_;
    int fd_ = -1;
    bool ours_ = false;
    int spare_ = -1;  // given up for a moment to refuse a client when none is left
    bool full_ = false;
};

}  // namespace paneld

#endif
