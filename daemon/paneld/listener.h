// paneld's listening socket: made at its path (a stale one taken over), or handed over
// by the service manager; connections taken from it; removed at the end when it is ours.
#ifndef DAEMON_PANELD_LISTENER_H
#define DAEMON_PANELD_LISTENER_H

#include <string>

namespace paneld {

// The daemon's own status beyond the table's: the socket could not be made or taken.
constexpr int STATUS_SOCKET = 12;

class Listener {
public:
    // Takes the socket the service manager handed over, or makes it at path; a failure
    // ends the program with STATUS_SOCKET. backlog: the connections it holds unaccepted.
    void take(const std::string& path, int backlog);
    // A new connection's descriptor (non-blocking), or -1 when none waits.
    int accept_one();
    // Closes it and removes its file when it made it.
    void give_back();
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
    bool ours_ = false;
};

}  // namespace paneld

#endif
