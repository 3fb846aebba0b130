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
#include <poll.h>
#include <string>
#include <vector>

#include "daemon/paneld/commands.h"
#include "daemon/paneld/link.h"

namespace paneld {

constexpr int CLIENTS_MAX = 16;
// Events waiting for a client that does not read them; one more and it is dropped.
constexpr std::size_t CLIENT_PENDING_MAX = 4096;
// Answers to a client's own commands never drop it: once this much waits for it, its
// commands are taken no further until it has read some, as a writer waits for a reader.
constexpr std::size_t ANSWERS_HOLD = CLIENT_PENDING_MAX / 2;
// What a client's socket buffers in the kernel before the daemon's own buffer fills.
constexpr int CLIENT_SEND_BUFFER = 4096;
// sync lines waiting for one client: once this many wait, its commands are taken no
// further until one is answered.
constexpr std::size_t SYNCS_MAX = 64;
constexpr std::size_t READ_CHUNK = 4096;
// The front client's texts wait in order for the line, as panelctl's go out one by one.
// Once this many wait, its commands are taken no further until the line has taken some:
// it waits as a writer to a device waits, and the others are read meanwhile.
constexpr std::size_t QUEUED_MAX = 16;

enum class Told { nothing, gone, id };

struct Client {
    int fd = -1;
    uint64_t order = 0;  // later connections have higher numbers
    int priority = PRIORITY_DEFAULT;
    bool wrote = false;  // has written a line: takes part in who is in front
    bool all_events = false;
    bool tells_front = false;  // asked to be told front and behind
    bool told_front = false;   // what it was told last
    std::array<std::string, 2> lines;
    CommandReader reader;
    std::string input;         // read, its commands not all taken yet (held back)
    std::size_t input_at = 0;  // the first byte of input not taken
    std::string pending;       // events and answers not yet taken by the socket
    Told told = Told::nothing;
    struct Sync {
        uint64_t change;  // the changes count it waits for
        uint64_t ids;     // and the id lines asked before it
    };
    std::deque<Sync> syncs;
    bool asked_id = false;  // an id line waits for the panel's answer
    uint64_t ids_asked = 0;
    uint64_t ids_answered = 0;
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
    // What poll() is to look for on the client at index: read (POLLIN), written
    // (POLLOUT); the descriptor -1 while it is held with nothing to write.
    pollfd look(std::size_t index, bool ending) const;
    // Takes the commands held back that may go on now; true if it took any.
    bool resume();
    std::size_t size() const { return clients_.size(); }
    int fd(std::size_t index) const { return clients_[index]->fd; }
    // Closes and removes the clients that are gone; true if there were any.
    bool reap();
    // Closes every client (the end).
    void close_all();

    // What the panel link reports, told to the clients.
    void panel_back();
    void panel_gone();
    void answered(uint16_t id);
    void no_answer();
    void switched(uint8_t state);
    void shows(uint64_t change);

private:
    enum class Said { event, answer };

    void read(Client& client);
    bool take_commands(Client& client);
    bool holds(const Client& client) const;
    void command(Client& client, const Command& command);
    void flush(Client& client);
    void tell(Client& client, const std::string& text, Said said = Said::event);
    void answer_id(Client& client, const std::string& text);
    void greet(Client& client);
    void front_update();
    void tell_fronts(const Client* front);

    Link& link_;
    ClientTable clients_;
    const Client* front_ = nullptr;  // whose texts are queued
    uint64_t next_order_ = 0;
};

// What the loop does before it waits: the link writes what is due, the commands held
// back that may go on are taken, the clients that are gone are removed (the next front
// client's lines go out at once), until nothing moves.
void settle(Link& link, Clients& clients);

}  // namespace paneld

#endif
