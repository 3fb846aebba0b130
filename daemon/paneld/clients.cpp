/*
 * Serves the connected clients: their commands become texts for the panel link or answers, and
 * what the link reports is passed on to them. Input goes from serve() through read() and
 * take_commands() to command(); output goes through tell() into a client's pending bytes, which
 * flush() sends. A client that asks for more than it or the panel takes is held by holds(), its
 * input kept until resume(). A client that ends is only marked gone, so references and loops over
 * the table stay good; reap() closes and removes it. settle() has to run before each wait to move
 * all this on.
 */
#include "daemon/paneld/clients.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "daemon/paneld/options.h"

namespace paneld {

namespace {

std::string id_event(uint16_t id)
{
    if (id == PANEL_NO_ID) {
        return "id none\n";
    }
    return "id " + std::to_string(id) + "\n";
}

// Null for a state it does not know, so callers test the result before telling it.
const char* switch_event(uint8_t state)
{
    switch (state) {
    case SWITCH_SW0:
        return "pressed 0\n";
    case SWITCH_SW1:
        return "pressed 1\n";
    case SWITCH_NONE:
        return "released\n";
    default:
        return nullptr;
    }
}

// a before b in the front-client rule: a higher priority, or the same and a later
// connection.
bool ahead_of(const Client& a, const Client& b)
{
    return a.priority > b.priority || (a.priority == b.priority && a.order > b.order);
}

}  // namespace

Client* front_writer(const ClientTable& clients)
{
    Client* front = nullptr;
    for (const auto& client : clients) {
        // A gone client stays in the table until reap(), and must not be chosen meanwhile.
        if (!client->wrote || client->gone) {
            continue;
        }
        // With priorities 5, 5 and 2 connected in that order, the second is chosen. No two clients
        // share an order, so there are no ties.
        if (front == nullptr || ahead_of(*client, *front)) {
            front = client.get();
        }
    }
    return front;
}

Client* events_front(const ClientTable& clients)
{
    if (Client* front = front_writer(clients)) {
        return front;
    }
    Client* front = nullptr;
    for (const auto& client : clients) {
        if (client->gone) {
            continue;
        }
        if (front == nullptr || ahead_of(*client, *front)) {
            front = client.get();
        }
    }
    return front;
}

// With 4090 bytes pending, an event of 11 bytes would make 4101, over CLIENT_PENDING_MAX, and the
// client is dropped; an answer of that size is still added.
void Clients::tell(Client& client, const std::string& text, Said said)
{
    if (client.gone) {
        return;
    }
    // Answers are bounded by the commands taken (holds): only events it does not read
    // drop a client.
    if (said == Said::event && client.pending.size() + text.size() > CLIENT_PENDING_MAX) {
        // It reads nothing: it must not hold the others.
        say("a client that reads none of its events was dropped");
        client.gone = true;
        return;
    }
    // Added behind what already waits, so that the client reads everything in the order it was
    // told.
    client.pending += text;
    flush(client);
}

// Sends until the socket takes no more; the rest stays in pending and look() asks for POLLOUT.
// MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the daemon.
void Clients::flush(Client& client)
{
    while (!client.pending.empty() && !client.gone) {
        ssize_t sent = send(client.fd, client.pending.data(), client.pending.size(),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.pending.erase(0, std::size_t(sent));
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        client.gone = true;
    }
    // Its input ended and every answer it asked for sent: nothing more to say.
    if (client.pending.empty() && client.input_ended && client.syncs.empty() &&
        !client.asked_id) {
        client.gone = true;
    }
}

// One answer serves every id line asked so far. The marks are set before tell(), because its
// flush() lets a client whose input ended go only when asked_id is false.
void Clients::answer_id(Client& client, const std::string& text)
{
    client.asked_id = false;
    client.ids_answered = client.ids_asked;
    tell(client, text, Said::answer);
}

void Clients::greet(Client& client)
{
    // told stays as it was when neither branch applies, and panel_back() greets the client then.
    if (link_.state() == PanelState::present && link_.id_known()) {
        tell(client, id_event(link_.id()));
        client.told = Told::id;
        uint8_t switches = link_.switches();
        // A switch at rest is not told: a new client hears only of one held down.
        if (const char* event = switch_event(switches); event && switches != SWITCH_NONE) {
            tell(client, event);
        }
    } else if (link_.state() == PanelState::absent || link_.state() == PanelState::silent) {
        tell(client, "panel gone\n");
        client.told = Told::gone;
    }
    // Readying: the identifier follows as soon as the panel answers.
}

// Takes over fd: it is closed here on refusal, otherwise by reap() or close_all().
void Clients::add(int fd)
{
    if (clients_.size() >= std::size_t(CLIENTS_MAX)) {
        static const std::string REFUSED =
            "error too many clients (at most " + std::to_string(CLIENTS_MAX) + ")\n";
        // One try without waiting: a refused connection must not hold the daemon.
        ssize_t sent = send(fd, REFUSED.data(), REFUSED.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
        close(fd);
        return;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &CLIENT_SEND_BUFFER, sizeof CLIENT_SEND_BUFFER);
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->order = next_order_++;
    clients_.push_back(std::move(client));
    greet(*clients_.back());
}

void Clients::command(Client& client, const Command& command)
{
    switch (command.kind) {
    case CommandKind::text:
        // Kept even for a client that is behind, since front_update() hands over these lines when
        // it comes in front. The line is used as an index and must be 0 or 1.
        client.lines[std::size_t(command.line)] = command.text;
        client.wrote = true;
        // Runs after wrote is set, or front_writer() would pass over a first text, and before the
        // test of front_, which may change to this client just now.
        front_update();
        if (front_ == &client) {
            link_.queue_text(command.line, command.text);
        }
        break;
    case CommandKind::priority:
        client.priority = command.number;
        front_update();
        break;
    case CommandKind::events_all:
        client.all_events = true;
        break;
    case CommandKind::events_front:
        client.all_events = false;
        break;
    case CommandKind::id:
        // Counted before the switch, because answer_id() copies this count: an answer given at
        // once must cover this line too.
        ++client.ids_asked;
        switch (link_.state()) {
        case PanelState::present:
        case PanelState::silent: {
            // A silent panel is asked too: an answer readies it again.
            bool asked = std::any_of(clients_.begin(), clients_.end(),
                                     [](const auto& c) { return c->asked_id; });
            // Set only after the others were looked at, or the search would find this client
            // itself and the panel would not be asked. One question to the panel serves all who
            // wait, through answered().
            client.asked_id = true;
            if (!asked) {
                link_.ask_id();
            }
            break;
        }
        case PanelState::readying:
            client.asked_id = true;  // the readying's answer is told
            break;
        case PanelState::absent:
            answer_id(client, "panel gone\n");
            break;
        }
        break;
    case CommandKind::tell_front:
        client.tells_front = true;
        // Worked out anew, since front_ may still name a client that is gone. What is told here is
        // what tell_fronts() compares later changes with.
        client.told_front = front_writer(clients_) == &client;
        tell(client, client.told_front ? "front\n" : "behind\n", Said::answer);
        break;
    case CommandKind::sync:
        // Answered by shows(), once the panel shows the changes counted up to now and the id lines
        // before this one have their answers.
        client.syncs.push_back({link_.changes(), client.ids_asked});
        break;
    case CommandKind::bad:
        tell(client,
             "error line " + std::to_string(command.line_number) + ": " + command.error + "\n",
             Said::answer);
        break;
    }
}

// Each hold ends by itself: the client reads its answers, shows() answers a sync, or the link
// takes queued texts. The queue holds only the front client, as the texts of the others are not
// queued.
bool Clients::holds(const Client& client) const
{
    return client.pending.size() >= ANSWERS_HOLD || client.syncs.size() >= SYNCS_MAX ||
           (&client == front_ && link_.queued() >= QUEUED_MAX);
}

// Takes the commands of what was read, as far as the client is not held back.
bool Clients::take_commands(Client& client)
{
    Command done;
    bool took = false;
    // The hold is tested before every byte, so it takes effect right after the command that caused
    // it and the rest stays in input.
    while (client.input_at < client.input.size() && !client.gone && !holds(client)) {
        took = true;
        if (client.reader.take(client.input[client.input_at++], &done)) {
            command(client, done);
        }
    }
    // An empty input is how read(), look() and resume() know that nothing is held.
    if (client.input_at == client.input.size()) {
        client.input.clear();
        client.input_at = 0;
    }
    return took;
}

void Clients::read(Client& client)
{
    if (!client.input.empty()) {
        return;  // what was read before is still held back
    }
    char chunk[READ_CHUNK];
    ssize_t got = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            client.gone = true;
        }
        return;
    }
    // End of input. A last command the reader still has runs before input_ended is set, because
    // from then on flush() may mark the client gone; the flush() after it does so at once if no
    // answer is owed.
    if (got == 0) {
        Command done;
        if (client.reader.finish(&done)) {
            command(client, done);
        }
        client.input_ended = true;
        flush(client);
        return;
    }
    client.input.assign(chunk, std::size_t(got));
    client.input_at = 0;
    take_commands(client);
}

bool Clients::resume()
{
    bool took = false;
    for (auto& client : clients_) {
        if (!client->gone && !client->input.empty() && !holds(*client)) {
            // take_commands() stands first so that it runs even when took is already true.
            took = take_commands(*client) || took;
        }
    }
    return took;
}

pollfd Clients::look(std::size_t index, bool ending) const
{
    const Client& client = *clients_[index];
    short events = 0;
    // While the daemon is ending nothing more is read, but pending bytes are still written.
    if (!client.input_ended && !ending && client.input.empty() && !holds(client)) {
        events |= POLLIN;
    }
    if (!client.pending.empty()) {
        events |= POLLOUT;
    }
    // Held back with nothing to write: not even a hang-up is looked at until the hold
    // ends (its commands are still to be taken).
    bool held = !client.input.empty() && client.pending.empty();
    // poll() reports a hang-up whether asked to or not, and would return at once over and over for
    // a held client; it ignores a negative descriptor.
    return {held ? -1 : client.fd, events, 0};
}

void Clients::serve(std::size_t index, short revents)
{
    Client& client = *clients_[index];
    if (revents == 0 || client.gone) {
        return;
    }
    // A hang-up while its commands are held: what waits for it can go nowhere, and the
    // send that fails says so (its held commands are not read again meanwhile).
    bool hung_up_held = (revents & (POLLHUP | POLLERR)) && !client.input.empty();
    if ((revents & POLLOUT) || hung_up_held) {
        flush(client);
    }
    if (client.gone) {
        return;
    }
    if (client.input_ended) {
        // Both ways closed: nobody waits for the answers any more.
        if (revents & (POLLHUP | POLLERR)) {
            client.gone = true;
        }
    } else if (revents & (POLLIN | POLLHUP | POLLERR)) {
        // A hang-up is read too: bytes sent before it may still be in the socket, and recv() then
        // reports the end or the error.
        read(client);
    }
}

void Clients::front_update()
{
    Client* front = front_writer(clients_);
    // This may mark even the new front client gone. The pointer stays good until reap(), which
    // then picks the next.
    tell_fronts(front);
    // With nobody in front the panel keeps what it shows.
    if (front == nullptr) {
        return;
    }
    // Compared before front_ is overwritten. It is also true after reap() has set front_ to null.
    bool another = front != front_;
    front_ = front;
    link_.front(front->lines, another);
}

// The clients that asked are told front when they come in front and behind when they
// leave it, once each change: another client written or gone, a priority changed.
void Clients::tell_fronts(const Client* front)
{
    for (auto& client : clients_) {
        bool in_front = client.get() == front;
        if (client->tells_front && client->told_front != in_front) {
            client->told_front = in_front;
            tell(*client, in_front ? "front\n" : "behind\n");
        }
    }
}

bool Clients::reap()
{
    bool removed = false;
    for (auto& client : clients_) {
        if (client->gone) {
            close(client->fd);
            removed = true;
        }
    }
    if (!removed) {
        return false;
    }
    // Done before the erase, while front_ still points to a live object. The texts queued by the
    // client that left are dropped with it.
    if (front_ != nullptr && front_->gone) {
        front_ = nullptr;
        link_.queue_clear();
    }
    std::erase_if(clients_, [](const auto& client) { return client->gone; });
    // May mark further clients gone as it tells them; settle() goes round again for those, as true
    // is returned.
    front_update();
    return true;
}

// The pump comes first because it can make room in the queue, which lets resume() take held
// commands. It ends with a round in which no byte was taken and no client removed.
void settle(Link& link, Clients& clients)
{
    bool moved = true;
    while (moved) {
        link.pump();
        moved = clients.resume();
        // reap() stands first so that it is not skipped when resume() already moved something.
        moved = clients.reap() || moved;
    }
}

// Bytes still pending are not sent.
void Clients::close_all()
{
    for (auto& client : clients_) {
        close(client->fd);
    }
    clients_.clear();
    front_ = nullptr;
}

void Clients::panel_back()
{
    for (auto& client : clients_) {
        // A client that connected during the readying was not told of a loss, so it gets the
        // greeting without "panel back".
        if (client->told == Told::gone) {
            tell(*client, "panel back\n");
        }
        if (client->told != Told::id) {
            greet(*client);
        }
    }
}

void Clients::answered(uint16_t id)
{
    for (auto& client : clients_) {
        if (client->asked_id) {
            answer_id(*client, id_event(id));
        }
    }
}

// Only those with an id line waiting hear of it, and told stays as it was.
void Clients::no_answer()
{
    for (auto& client : clients_) {
        if (client->asked_id) {
            answer_id(*client, "panel gone\n");
        }
    }
}

void Clients::panel_gone()
{
    for (auto& client : clients_) {
        // A client already told is not told again, unless an id line of its own waits for an
        // answer.
        if (client->told != Told::gone) {
            client->told = Told::gone;
            if (client->asked_id) {
                // Told once: the event is its answer too.
                client->asked_id = false;
                client->ids_answered = client->ids_asked;
            }
            tell(*client, "panel gone\n");
        } else if (client->asked_id) {
            answer_id(*client, "panel gone\n");
        }
    }
}

void Clients::switched(uint8_t state)
{
    const char* event = switch_event(state);
    if (event == nullptr) {
        return;
    }
    // Chosen once before the loop: tell() can mark this client gone, and a new choice would pass
    // the same event to a second one.
    Client* front = events_front(clients_);
    for (auto& client : clients_) {
        if (client.get() == front || client->all_events) {
            tell(*client, event);
        }
    }
}

void Clients::shows(uint64_t change)
{
    for (auto& client : clients_) {
        // Syncs are answered in order, so the first one unmet holds those behind it. One with
        // change 12 and ids 3 waits through shows(11), and at shows(12) still needs ids_answered
        // to be 3.
        while (!client->syncs.empty() && client->syncs.front().change <= change &&
               client->syncs.front().ids <= client->ids_answered) {
            // Removed before tell(), so that the flush() there can let go a client whose input
            // ended and whose last answer this was.
            client->syncs.pop_front();
            tell(*client, "synced\n", Said::answer);
        }
        if (client->syncs.empty() && client->input_ended) {
            flush(*client);
        }
    }
}

}  // namespace paneld
