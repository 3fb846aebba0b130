// paneld's clients: the table of connections, who is in front, who hears the switch
// events, the syncs, what each is told and the greeting. Each client is a connected Unix
// stream socket; what the panel should show goes to the panel link.
#ifndef DAEMON_PANELD_CLIENTS_H
#define DAEMON_PANELD_CLIENTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "daemon/paneld/commands.h"
#include "daemon/paneld/link.h"

namespace paneld {

constexpr int CLIENTS_MAX = 16;
// Events waiting for a client that does not read them; one more and it is dropped.
constexpr std::size_t CLIENT_PENDING_MAX = 4096;
// What a client's socket buffers in the kernel before the daemon's own buffer fills.
constexpr int CLIENT_SEND_BUFFER = 4096;
// sync lines waiting for one client.
constexpr std::size_t SYNCS_MAX = 64;
constexpr std::size_t READ_CHUNK = 4096;
// The front client's texts wait in order for the line, as panelctl's go out one by one.
// Once this many wait, nothing more is read from that client until the line has taken
// some: it waits as a writer to a device waits, and the others are read meanwhile. (One
// read's commands may go past it: READ_CHUNK bounds them.)
constexpr std::size_t QUEUED_MAX = 16;

enum class Told { nothing, gone, id };

struct Client {
    int fd = -1;
    uint64_t order = 0;  // later connections have higher numbers
    int priority = PRIORITY_DEFAULT;
    bool wrote = false;  // has written a line: takes part in who is in front
    bool all_events = false;
    std::array<std::string, 2> lines;
    CommandReader reader;
    std::string pending;  // events not yet taken by the socket
    Told told = Told::nothing;
    std::deque<uint64_t> syncs;  // the changes count each sync waits for
    bool asked_id = false;
    bool input_ended = false;
    bool gone = false;  // to be closed and removed
};

using ClientTable = std::vector<std::unique_ptr<Client>>;

// The client in front: the highest priority among those that have written a line, the
// last to connect between equals; nullptr when none has written.
Client* front_writer(const ClientTable& clients);
// Who hears the switch events besides those that asked for all: the front writer, or
// while nobody has written, the highest priority, the last to connect between equals.
Client* events_front(const ClientTable& clients);

class Clients {
public:
    explicit Clients(Link& link) : link_(link) {}

    // A new connection, greeted; refused (told why, and closed) when the table is full.
    void add(int fd);
    // The socket of the client at index has something: revents as poll gave them.
    void serve(std::size_t index, short revents);
    // Whether the client at index is to be read (POLLIN) and written (POLLOUT).
    short looks_for(std::size_t index, bool ending) const;
    std::size_t size() const { return clients_.size(); }
    int fd(std::size_t index) const { return clients_[index]->fd; }
    // Closes and removes the clients that are gone.
    void reap();
    // Closes every client (the end).
    void close_all();

    // What the panel link reports, told to the clients.
    void panel_back();
    void panel_gone();
    void answered(uint16_t id);
    void switched(uint8_t state);
    void shows(uint64_t change);

private:
    void read(Client& client);
    void command(Client& client, const Command& command);
    void flush(Client& client);
    void tell(Client& client, const std::string& text);
    void greet(Client& client);
    void front_update();

    Link& link_;
    ClientTable clients_;
    const Client* front_ = nullptr;  // whose texts are queued
    uint64_t next_order_ = 0;
};

}  // namespace paneld

#endif
