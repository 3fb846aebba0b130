// The menu's connection to paneld.
#include "daemon/panelmenu/connection.h"

#include <vector>

#include "daemon/common/words.h"
#include "daemon/panelmenu/options.h"

namespace panelmenu {

using paneld_protocol::Heard;

namespace {

// The library's reason begins with the path as it was given: escaped here, the rest
// being the library's own words.
std::string shown_reason(const std::string& reason, const std::string& path)
{
    if (reason.compare(0, path.size(), path) == 0) {
        return message_escaped(path) + reason.substr(path.size());
    }
    return message_escaped(reason);
}

}  // namespace

DaemonLink::DaemonLink(const std::string& socket, int priority, bool own_daemon)
    : connection_(socket),
      backoff_(RECONNECT_FIRST_MS, RECONNECT_MAX_MS),
      priority_(priority),
      own_daemon_(own_daemon)
{
}

void DaemonLink::try_connect(int64_t now)
{
    paneld_client::Attempt attempt = connection_.connect();
    if (attempt.result != paneld_client::Connect::connected) {
        // Said once, and again only when the reason changes: a wrong path is seen at
        // once, and a daemon that is late fills no log.
        if (attempt.result != paneld_client::Connect::busy && attempt.reason != waiting_said_) {
            message_say(PROGRAM, shown_reason(attempt.reason, connection_.path()) +
                                     "; waiting for paneld there");
            waiting_said_ = attempt.reason;
        }
        backoff_.failed(now);
        return;
    }
    shown_ = {};
    sent_priority_ = false;
    send(std::string(paneld_protocol::EVENTS_ALL) + "\n", now);
    draw(now);
}

void DaemonLink::tick(int64_t now)
{
    if (!connected() && backoff_.due(now)) {
        try_connect(now);
    }
}

int64_t DaemonLink::next_at() const
{
    return connected() ? INT64_MAX : backoff_.next_at();
}

void DaemonLink::lost(int64_t now)
{
    connection_.close();
    backoff_.lost(now);
    // A daemon that went after a while (ended, restarted) is waited for afresh: what it
    // waits for is said again.
    if (backoff_.due(now)) {
        waiting_said_.clear();
    }
}

void DaemonLink::send(const std::string& text, int64_t now)
{
    if (connected() && !connection_.send(text)) {
        message_say(PROGRAM, "the daemon takes nothing: connecting again");
        lost(now);
    }
}

void DaemonLink::draw(int64_t now)
{
    if (!connected()) {
        return;
    }
    std::string text;
    if (in_front_) {
        if (!sent_priority_) {
            text += paneld_protocol::priority_line(priority_);
            sent_priority_ = true;
        }
        // Line 1 first: it is the one a press changes, and the one waited for.
        for (int line : {1, 0}) {
            if (shown_[line] != lines_[line]) {
                text += paneld_protocol::text_line(line, lines_[line]);
                shown_[line] = lines_[line];
            }
        }
    } else if (own_daemon_) {
        // A paneld of our own has no other client to show: the lines are emptied.
        for (int line : {0, 1}) {
            if (shown_[line] != std::string()) {
                text += paneld_protocol::text_line(line, "");
                shown_[line] = std::string();
            }
        }
    }
    if (!text.empty()) {
        send(text, now);
    }
}

void DaemonLink::front(const std::array<std::string, 2>& lines, int64_t now)
{
    in_front_ = true;
    lines_ = lines;
    draw(now);
}

void DaemonLink::behind(int64_t now)
{
    in_front_ = false;
    if (own_daemon_) {
        draw(now);
        return;
    }
    // A connection that has written lines keeps them in the daemon: a fresh one has none.
    if (connected()) {
        connection_.close();
        try_connect(now);
    }
}

void DaemonLink::service(short revents, int64_t now, const DaemonLink::Handler& heard)
{
    if (!connected()) {
        return;
    }
    // The lines are handed on once the library is done with them: what they lead to
    // may send.
    std::vector<Heard> lines;
    bool greeted = connection_.greeted();
    bool open = connection_.service(revents, [&](const Heard& line) { lines.push_back(line); });
    if (!greeted && connection_.greeted()) {
        backoff_.succeeded(now);
    }
    for (const Heard& line : lines) {
        if (line.kind == Heard::Kind::refused && waiting_said_ != line.text) {
            message_say(PROGRAM, "paneld refused the connection: " +
                                     message_escaped(line.text) +
                                     "; asking again later");
            waiting_said_ = line.text;
        }
    }
    if (!open) {
        lost(now);
    }
    for (const Heard& line : lines) {
        heard(line);
    }
}

void DaemonLink::close()
{
    if (connected()) {
        connection_.service(POLLOUT, [](const Heard&) {});
        connection_.close();
    }
}

}  // namespace panelmenu
