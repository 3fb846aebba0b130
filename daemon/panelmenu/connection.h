// The menu's connection to paneld, on the client library: every switch event heard
// (events all); in front, its priority and its lines; behind, a fresh connection with no
// line written (or, on a paneld of its own, two empty lines); lost, connected again by
// the back-off, and its lines drawn again where it was. Host-only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/client.h"

namespace panelmenu {

// Reconnecting: the first try at once, then after a wait that doubles up to a second.
// A greeted connection that lasted that second brings the next try back to at once (the
// daemon ended, or was restarted); one lost sooner, greeted or not, waits its turn, so
// that a daemon that closes at once is never asked in a loop.
constexpr int64_t RECONNECT_FIRST_MS = 50;
constexpr int64_t RECONNECT_MAX_MS = 1000;

class DaemonLink {
public:
    using Handler = std::function<void(const paneld_protocol::Heard&)>;

    // own_daemon: the daemon has no other client, and the lines are emptied behind.
    DaemonLink(const std::string& socket, int priority, bool own_daemon);

    // In front with these lines (what changed is sent, line 1 first), or behind.
    void front(const std::array<std::string, 2>& lines, int64_t now);
    void behind(int64_t now);

    // Connects when the back-off says so.
    void tick(int64_t now);
    int64_t next_at() const;  // INT64_MAX while connected

    bool connected() const { return connection_.open(); }
    int fd() const { return connection_.fd(); }
    short poll_events() const { return connection_.poll_events(); }
    // After poll: what waits is written, what came is handed to heard line by line.
    void service(short revents, int64_t now, const Handler& heard);
    // What waits is written as far as the socket takes it, and the connection closed.
    void close();

private:
    void try_connect(int64_t now);
    void draw(int64_t now);
    void lost(int64_t now);
    void send(const std::string& text, int64_t now);

    paneld_client::Connection connection_;
    paneld_client::Backoff backoff_;
    int priority_;
    bool own_daemon_;
    bool in_front_ = false;
    std::array<std::string, 2> lines_;
    std::array<std::optional<std::string>, 2> shown_;  // what this connection sent
    bool sent_priority_ = false;
    std::string waiting_said_;  // what was said of the wait, once until connected
};

}  // namespace panelmenu
