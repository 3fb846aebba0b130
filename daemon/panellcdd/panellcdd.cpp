// panellcdd: LCDd's client/server protocol on TCP for the panel, as a client of paneld.
// Host-only: one loop (poll) over the listeners, the LCDproc clients, paneld's socket, the
// signals (signalfd) and the frame clock (8 frames a second, as LCDd draws).
//
// The frame is drawn on every tick and after every command; only a row that changed goes
// to paneld, and no more until paneld says the last has left its port (sync): a row that
// changed twice meanwhile goes once, as it stands. With nothing to show it writes no row,
// leaving paneld to the other clients (a fresh connection that has written none).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/protocol.h"
#include "daemon/common/words.h"
#include "daemon/panellcdd/config.h"
#include "daemon/panellcdd/server.h"

namespace {

constexpr char PROGRAM[] = "panellcdd";
constexpr int STATUS_USAGE = 3;
constexpr int STATUS_CONFIG = 15;   // the LCDd.conf cannot be read or is refused
constexpr int STATUS_LISTEN = 16;   // no address could be listened on
constexpr int WIDTH_MIN = 8;
constexpr int WIDTH_MAX = 40;
constexpr int MOST_CLIENTS_MAX = 256;
// A client's command line; a longer one is answered huh? and dropped whole.
constexpr std::size_t COMMAND_MAX = 8192;
// What waits to go to one client: a client that reads nothing is dropped past it.
constexpr std::size_t CLIENT_OUT_MAX = 256 * 1024;
constexpr std::size_t READ_CHUNK = 16384;
constexpr std::size_t CLIENT_SOCKET_BUFFER = 64 * 1024;
constexpr int64_t RECONNECT_FIRST_MS = 50;
constexpr int64_t RECONNECT_MAX_MS = 2000;
// At the end, the rows sent are waited for this long to leave paneld's port.
constexpr int64_t END_WAIT_MS = 1500;

// panellcdd's priority at paneld for the highest class on show.
int paneld_priority(lcdd::Priority priority)
{
    // The numbers leave gaps, and an open menu, which shown_priority reports as input, ranks above
    // an alert: 45 against 40. Hidden gives 0, but update_panel returns before it would send that.
    switch (priority) {
    case lcdd::Priority::hidden: return 0;
    case lcdd::Priority::background: return 10;
    case lcdd::Priority::info: return 20;
    case lcdd::Priority::foreground: return 30;
    case lcdd::Priority::alert: return 40;
    case lcdd::Priority::input: return 45;
    }
    return 20;
}

void say(const std::string& text)
{
    message_say(PROGRAM, text);
}

[[noreturn]] void usage_error(const std::string& why)
{
    say(why);
    say("usage: panellcdd [--socket PATH] [--listen ADDR:PORT]... [--width N] [--config FILE] "
        "[--keys K0,K1,L0,L1] [--long MS] [--clients N]; --help tells more");
    exit(STATUS_USAGE);
}

const char USAGE[] =
    "usage: panellcdd [--socket PATH] [--listen ADDR:PORT]... [--width N] [--config FILE]\n"
    "                 [--keys K0,K1,L0,L1] [--long MS] [--clients N]\n"
    "LCDd's client/server protocol (LCDproc's clients) on the panel, through paneld.\n"
    "  --socket PATH      paneld's socket (default /run/paneld/ttyS0.sock)\n"
    "  --listen ADDR:PORT listen there (repeatable; default 127.0.0.1:13666 and [::1]:13666)\n"
    "  --width N          the panel's cells on a row, 8 to 40 (default 16)\n"
    "  --config FILE      an LCDd.conf: its [server] and [menu] keys that apply\n"
    "  --keys K0,K1,L0,L1 the key names of a short Sw0, short Sw1, long Sw0, long Sw1\n"
    "                     (default Down,Enter,Up,Escape)\n"
    "  --long MS          a press this long is long, 100 to 10000 (default 1000)\n"
    "  --clients N        at most N LCDproc clients at once, 1 to 256 (default 32)\n"
    "  --version, --help\n";

int number_of(const std::string& name, const std::string& text, int low, int high)
{
    int value = 0;
    // from_chars takes neither leading blanks nor a plus sign, and the end pointer must reach the
    // end of the text, so "16x", "+16" and "" are all refused. A number too big for int comes back
    // as an error rather than wrapped.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        usage_error(name + " is a number from " + std::to_string(low) + " to " +
                    std::to_string(high) + ", not " + message_escaped(text));
    }
    return value;
}

lcdd::Options parse_options(int argc, char** argv)
{
    lcdd::Options options;
    options.socket = daemon_socket_for("/dev/ttyS0");
    // Width and listen are kept aside while the arguments are read and put into options after the
    // config file, so that they win wherever --config stands on the line.
    std::optional<int> width;
    std::vector<std::string> listen;
    for (int at = 1; at < argc; ++at) {
        std::string arg = argv[at];
        auto value = [&](const char* name) { return option_value(argc, argv, at, name, usage_error); };
        if (arg == "--help") {
            fputs(USAGE, stdout);
            exit(0);
        } else if (arg == "--version") {
            printf("panellcdd %s\n", PANELLCDD_VERSION);
            exit(0);
        } else if (auto socket = value("--socket")) {
            options.socket = *socket;
        } else if (auto address = value("--listen")) {
            std::string host;
            int port = 0;
            if (!lcdd::split_address(*address, host, port)) {
                usage_error("--listen takes ADDR:PORT ([ADDR]:PORT for IPv6), not " +
                            message_escaped(*address));
            }
            listen.push_back(*address);
        } else if (auto w = value("--width")) {
            width = number_of("--width", *w, WIDTH_MIN, WIDTH_MAX);
        } else if (auto config = value("--config")) {
            options.config = *config;
        } else if (auto keys = value("--keys")) {
            std::array<std::string, 4> names;
            std::size_t n = 0;
            // The added comma ends the last name like the others, so the loop needs no special
            // case. "A,B,C,D" gives n = 4; a fifth name is counted but not stored, and n = 5 is
            // refused; "A,,C,D" has four parts but fails on the empty one.
            std::string rest = *keys + ",";
            for (std::size_t comma; (comma = rest.find(',')) != std::string::npos;) {
                if (n < 4) {
                    names[n] = rest.substr(0, comma);
                }
                ++n;
                rest = rest.substr(comma + 1);
            }
            bool empty = std::any_of(names.begin(), names.end(), [](auto& k) { return k.empty(); });
            if (n != 4 || empty) {
                usage_error("--keys takes four key names, K0,K1,L0,L1, not " + message_escaped(*keys));
            }
            options.keys = names;
        } else if (auto ms = value("--long")) {
            options.long_ms = number_of("--long", *ms, 100, 10000);
        } else if (auto most = value("--clients")) {
            options.most_clients = number_of("--clients", *most, 1, MOST_CLIENTS_MAX);
        } else {
            usage_error("unknown option " + message_escaped(arg));
        }
    }
    // The file is read once all arguments are parsed, so the last --config given is the one used.
    // A file that is refused ends the program here, before any socket is opened.
    if (options.config) {
        std::string why = lcdd::read_lcdd_conf(*options.config, options);
        if (!why.empty()) {
            say(message_escaped(why));
            exit(STATUS_CONFIG);
        }
    }
    if (!listen.empty()) {
        options.listen = listen;  // the command line over the file's Bind and Port
        options.listen_given = true;
    }
    // The default addresses apply only if listen_given is still false after both the file and the
    // command line have been taken in.
    if (!options.listen_given) {
        options.listen = {"127.0.0.1:13666", "[::1]:13666"};
    }
    if (width) {
        options.settings.width = *width;
    }
    return options;
}

// Returns a non-blocking listening socket that the caller must close, or -1 with the reason in
// why. The first address found that can be both bound and listened on is used; if all fail, why
// holds the last failure.
int listen_on(const std::string& address, std::string& why)
{
    std::string host;
    int port = 0;
    lcdd::split_address(address, host, port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (error != 0) {
        why = gai_strerror(error);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        int one = 1;
        // Lets a restarted daemon bind its port while connections of the previous run linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (a->ai_family == AF_INET6) {
            // An IPv6 socket that also took IPv4 could clash with an IPv4 listener on the same
            // port, so each family keeps to its own. This must be set before bind.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 16) == 0) {
            break;
        }
        // The reason is taken before close, which may change errno. Setting fd back to -1 makes
        // the function report failure if this was the last address.
        why = strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// The socket side of one LCDproc client. Its protocol side, with the output waiting for it, is
// held by server_ under number. Setting closing only marks the connection; run drops it at the end
// of the round.
struct Connection {
    int fd = -1;
    int number = 0;
    std::string in;
    bool dropping = false;  // inside a line too long, till its end
    bool closing = false;
};

// Ties three parties together on one thread: LCDproc clients feed commands to server_, server_
// draws the frame, and paneld_ carries changed rows out and switch presses back. The fields on
// paneld describe the current connection and start afresh with each new one, so they must be reset
// in connect_paneld.
class Program {
public:
    // server_ and paneld_ are built from options_, which works because options_ is declared before
    // them; members are initialised in order of declaration.
    explicit Program(lcdd::Options options)
        : options_(std::move(options)), server_(options_.settings), paneld_(options_.socket),
          backoff_(RECONNECT_FIRST_MS, RECONNECT_MAX_MS)
    {
    }
    int run();

private:
    void accept_from(int listener);
    void read_from(Connection& c);
    void write_to(Connection& c);
    void drop(Connection& c);
    void heard(const paneld_protocol::Heard& line);
    void connect_paneld(int64_t now);
    void paneld_lost(int64_t now);
    void update_panel();
    void notice_front();
    void press_key(int which, bool long_press);
    void say_goodbye();

    lcdd::Options options_;
    lcdd::Server server_;
    std::vector<int> listeners_;
    std::map<int, Connection> connections_;  // by fd
    paneld_client::Connection paneld_;
    paneld_client::Backoff backoff_;
    bool panel_here_ = false;
    bool wrote_rows_ = false;  // on this connection to paneld
    // The rows last sent on this connection, against which update_panel compares each new frame.
    std::string sent_[lcdd::HEIGHT];
    // -1 matches no value of paneld_priority, so the first update on a connection sends the
    // priority line.
    int priority_sent_ = -1;
    bool paneld_front_ = false;   // what paneld said last: front or behind
    uint64_t first_rows_sync_ = 0;  // the sync after this connection's first rows
    int down_ = -1;            // the switch held, or -1
    int64_t down_at_ = 0;
    bool press_spent_ = false;  // its long press has acted
    bool ending_ = false;
};

void Program::accept_from(int listener)
{
    // Takes connections until accept4 fails, normally because none is left. The listeners must be
    // non-blocking, or the last call would stall the whole loop.
    while (true) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        int one = 1;
        // Replies are short lines, and without this Nagle's algorithm could hold one back until
        // the client acknowledges the one before.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The kernel's share of what waits for a client stays small, so that one that
        // reads nothing fills its own bounded buffer and is dropped, rather than holding
        // megabytes of the machine's.
        int send_buffer = int(CLIENT_SOCKET_BUFFER);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        // With a limit of 32 the 33rd client gets one attempt at a refusal line and is closed
        // without ever being added to server_. The send does not wait, so a slow peer cannot hold
        // up the loop.
        if (int(connections_.size()) >= options_.most_clients) {
            std::string refusal = "huh? Too many clients (at most " +
                                  std::to_string(options_.most_clients) + ")\n";
            ssize_t ignored = send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            close(fd);
            continue;
        }
        Connection c;
        c.fd = fd;
        c.number = server_.add_client();
        connections_[fd] = std::move(c);
    }
}

void Program::drop(Connection& c)
{
    // Ends both halves of a client, but leaves the entry in connections_ to the caller. It must go
    // before the next accept, because the kernel can give the same descriptor number, which is the
    // map's key, to a new client.
    server_.remove_client(c.number);
    close(c.fd);
    c.fd = -1;
}

// Cuts the byte stream into lines and runs each through server_.command. An unfinished line stays
// in c.in for the next read, so a command may arrive in any number of pieces. Nothing is sent from
// here: output gathers in the client's out until write_to.
void Program::read_from(Connection& c)
{
    char chunk[READ_CHUNK];
    // At most a few chunks a turn, so that one client's flood leaves the others their
    // turns.
    for (int turn = 0; turn < 4; ++turn) {
        ssize_t got = recv(c.fd, chunk, sizeof chunk, 0);
        // The peer has finished sending. A last line without its newline is never run.
        if (got == 0) {
            c.closing = true;
            return;
        }
        if (got < 0) {
            // These three only mean there is nothing to read just now; any other error ends the
            // connection.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                c.closing = true;
            }
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            char byte = chunk[i];
            if (byte == '\n') {
                // The newline that ends an overlong line only ends the skipping; nothing of that
                // line is run.
                if (!c.dropping) {
                    server_.command(c.number, c.in);
                }
                c.in.clear();
                c.dropping = false;
                // The command just run may have removed the client or marked it closing, so it is
                // looked up again. The commands behind it in the chunk are then discarded.
                lcdd::Client* client = server_.client(c.number);
                if (!client || client->closing) {
                    return;
                }
                continue;
            }
            if (c.dropping) {
                continue;
            }
            // A NUL becomes a blank, so the command text handed to server_ never has one inside.
            if (byte == '\0') {
                byte = ' ';
            }
            c.in += byte;
            // With 8192 bytes held the line is still good; the 8193rd brings the huh?. As dropping
            // is then set, a line gets this answer once, however long it runs on.
            if (c.in.size() > COMMAND_MAX) {
                if (lcdd::Client* client = server_.client(c.number)) {
                    client->out += "huh? Command line too long (at most " +
                                   std::to_string(COMMAND_MAX) + " bytes)\n";
                }
                c.in.clear();
                c.dropping = true;
            }
        }
    }
}

// Sends as much of the client's output as the kernel takes now. The rest stays in out, and while
// out is not empty run asks poll for POLLOUT.
void Program::write_to(Connection& c)
{
    lcdd::Client* client = server_.client(c.number);
    if (!client) {
        return;
    }
    while (!client->out.empty()) {
        ssize_t put = send(c.fd, client->out.data(), client->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0) {
            // A full socket buffer leaves the loop instead of the function, so that the size check
            // below still runs.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            // Nothing more can reach this peer, so the output is thrown away and the connection
            // marked for dropping.
            client->out.clear();
            c.closing = true;
            return;
        }
        client->out.erase(0, std::size_t(put));
    }
    // Measured after sending, so only what the kernel would not take counts towards the 256 KiB.
    if (client->out.size() > CLIENT_OUT_MAX) {
        say("client " + std::to_string(c.number) + " dropped: it reads nothing (" +
            std::to_string(client->out.size()) + " bytes waiting)");
        client->out.clear();
        c.closing = true;
    }
}

void Program::press_key(int which, bool long_press)
{
    // The names lie as short 0, short 1, long 0, long 1: a long press of switch 1 is index 1 + 2 =
    // 3, Escape by default.
    const std::string& name = options_.keys[std::size_t(which + (long_press ? 2 : 0))];
    server_.key(name);
}

// Called from paneld_.service with the lines paneld sends. It only updates state and passes on
// keys and front changes; rows are left to update_panel later in the round.
void Program::heard(const paneld_protocol::Heard& line)
{
    using Kind = paneld_protocol::Heard::Kind;
    switch (line.kind) {
    case Kind::id:
    case Kind::id_none:
        panel_here_ = true;
        break;
    case Kind::panel_gone:
        panel_here_ = false;
        // A held switch is forgotten with the panel, or run would turn it into a long press once
        // its time was up.
        down_ = -1;
        break;
    case Kind::panel_back:
        // paneld readies the panel and draws the front client's rows again itself: the
        // line's time goes to nothing sent twice.
        panel_here_ = true;
        break;
    case Kind::pressed:
        // Only switches 0 and 1 have key names. A new press replaces the one held, so one switch
        // is followed at a time.
        if (line.number == 0 || line.number == 1) {
            down_ = int(line.number);
            down_at_ = monotonic_ms();
            press_spent_ = false;
        }
        break;
    case Kind::released:
        // A short press acts on release. With long_ms at 1000, letting go after 300 ms gives the
        // short key. A release read at 1000 ms or later, before run's own check has acted, still
        // gives the long one; if that check has acted, press_spent_ stops a second key.
        if (down_ >= 0 && !press_spent_) {
            press_key(down_, monotonic_ms() - down_at_ >= options_.long_ms);
        }
        down_ = -1;
        break;
    case Kind::refused:
        say("paneld refused the connection: " + message_escaped(line.text));
        break;
    case Kind::error_line:
        say("paneld: error line " + std::to_string(line.number) + ": " + message_escaped(line.text));
        break;
    case Kind::front:
    case Kind::behind:
        paneld_front_ = line.kind == Kind::front;
        notice_front();
        break;
    case Kind::synced:
        // This answer may be the one that first_rows_sync_ waits for, in which case the front or
        // behind heard earlier can now be passed on.
        notice_front();
        break;
    default:
        break;
    }
}

// Called by run when no connection is open and its wait is over, and by update_panel to swap a
// connection that has written rows for a fresh one. Success does not reset backoff_; run does that
// once paneld has greeted.
void Program::connect_paneld(int64_t now)
{
    paneld_client::Attempt attempt = paneld_.connect();
    if (attempt.result != paneld_client::Connect::connected) {
        backoff_.failed(now);
        return;
    }
    wrote_rows_ = false;
    priority_sent_ = -1;
    // A placeholder unlike a drawn row, so the first update on this connection sends the rows even
    // if they have not changed since the last one.
    sent_[0] = sent_[1] = std::string(1, '\x01');
    paneld_front_ = false;
    first_rows_sync_ = 0;
    paneld_.send(std::string(paneld_protocol::TELL_FRONT) + "\n");
}

// The screen on show is told ignore while paneld shows a client of its own in front of
// panellcdd, and listen again once panellcdd is back in front. A connection that has
// written nothing yet is behind at paneld whatever comes: what it is told counts from
// the answer to its first rows' sync on (paneld tells a new front before that answer).
void Program::notice_front()
{
    // If the first rows went out with the 1st sync, everything heard while 0 are answered is only
    // remembered in paneld_front_.
    if (!wrote_rows_ || paneld_.syncs_answered() < first_rows_sync_) {
        return;
    }
    server_.set_in_front(paneld_front_);
}

void Program::paneld_lost(int64_t now)
{
    // A connection that got as far as the greeting counts as lost, one that never did as a failed
    // attempt. In both cases backoff_ sets when run tries again.
    if (paneld_.greeted()) {
        backoff_.lost(now);
    } else {
        backoff_.failed(now);
    }
    paneld_.close();
    panel_here_ = false;
    down_ = -1;
}

// Sends what differs between the frame now and what this connection was last sent, as one batch
// closed by a sync. It can be called at any time: with no connection, no change or a sync
// outstanding it sends nothing.
void Program::update_panel()
{
    if (!paneld_.open()) {
        return;
    }
    lcdd::Priority shown = server_.shown_priority();
    if (shown == lcdd::Priority::hidden) {
        // A successful reconnect clears wrote_rows_, so the later rounds with nothing to show pass
        // here without connecting again.
        if (wrote_rows_) {
            // Nothing to show: a fresh connection that writes nothing leaves the panel to
            // paneld's other clients.
            connect_paneld(monotonic_ms());
        }
        return;
    }
    if (paneld_.syncs_answered() < paneld_.syncs_sent()) {
        return;  // the last rows are still on their way: the newest go after
    }
    int priority = paneld_priority(shown);
    std::string text;
    // A changed priority goes ahead of the rows in the same batch, and by itself if no row has
    // changed.
    if (priority != priority_sent_) {
        text += paneld_protocol::priority_line(priority);
        priority_sent_ = priority;
    }
    lcdd::Frame frame = server_.frame();
    for (int row = 0; row < lcdd::HEIGHT; ++row) {
        if (frame.rows[row] != sent_[row]) {
            text += paneld_protocol::text_line(row, frame.rows[row]);
            sent_[row] = frame.rows[row];
        }
    }
    // Returning before the sync matters: a sync for nothing would hold back a real change until it
    // was answered.
    if (text.empty()) {
        return;
    }
    bool first = !wrote_rows_;
    wrote_rows_ = true;
    // The sync's answer opens the gate above for the next batch. For the first rows its number is
    // kept as well, since notice_front trusts nothing paneld says before that answer.
    if (paneld_.send(text)) {
        paneld_.sync();
        if (first) {
            first_rows_sync_ = paneld_.syncs_sent();
        }
    }
}

// LCDd.conf's GoodBye lines, when it has any, are the last rows panellcdd writes.
void Program::say_goodbye()
{
    // Unlike update_panel this does not wait for an earlier sync. Its own sync is what run waits
    // for before it exits.
    if (options_.goodbye.empty() || !paneld_.open()) {
        return;
    }
    std::string rows[lcdd::HEIGHT];
    std::size_t at = 0;
    // Lines beyond the panel's height are left out, and rows without a line stay empty here and
    // are blanked below.
    for (int row = 0; row < lcdd::HEIGHT && at != std::string::npos; ++row) {
        std::size_t end = options_.goodbye.find('\n', at);
        rows[row] = options_.goodbye.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? end : end + 1;
    }
    std::string text;
    for (int row = 0; row < lcdd::HEIGHT; ++row) {
        // Each row is cut or padded to the full width, so that it overwrites the old text: "Bye"
        // at width 16 goes out as 3 letters and 13 blanks.
        std::string cells = rows[row].substr(0, std::size_t(options_.settings.width));
        cells.resize(std::size_t(options_.settings.width), ' ');
        text += paneld_protocol::text_line(row, cells);
    }
    if (paneld_.send(text)) {
        paneld_.sync();
    }
}

// Each round takes signals, new clients, paneld's lines, client commands and the long press, then
// ticks, updates the panel and writes replies. This order lets a command read in a round be drawn
// and answered in that same round. Returns the exit status.
int Program::run()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // The signals must be blocked, or their default action would end the process instead of
    // leaving them to be read from signalfd.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a peer that has gone then fails with EPIPE instead of killing the daemon.
    signal(SIGPIPE, SIG_IGN);
    int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    // Sockets handed over by systemd replace the configured addresses altogether. The argument 1
    // clears the environment variables, so no child process would take them for its own; a
    // negative result is an error and counts as none.
    int handed = sd_listen_fds(1);
    for (int i = 0; i < std::max(0, handed); ++i) {
        int fd = SD_LISTEN_FDS_START + i;
        // accept_from needs non-blocking listeners, and systemd's sockets may not be.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        listeners_.push_back(fd);
    }
    if (listeners_.empty()) {
        for (const std::string& address : options_.listen) {
            std::string why;
            int fd = listen_on(address, why);
            // One address failing is not fatal: on a host without IPv6 the daemon still serves
            // 127.0.0.1.
            if (fd < 0) {
                say("cannot listen on " + message_escaped(address) + ": " + why);
                continue;
            }
            listeners_.push_back(fd);
        }
    }
    if (listeners_.empty()) {
        say("no address to listen on");
        return STATUS_LISTEN;
    }
    // Sent once clients can connect, without waiting for paneld, which may come up later.
    sd_notify(0, "READY=1");

    int64_t next_frame = monotonic_ms() + lcdd::FRAME_MS;
    int64_t end_by = 0;
    while (true) {
        int64_t now = monotonic_ms();
        if (!ending_ && !paneld_.open() && backoff_.due(now)) {
            connect_paneld(now);
        }
        // The list is rebuilt each round in a fixed order: the signals, the listeners, paneld, the
        // clients. The indexes noted on the way tell the parts apart after poll.
        std::vector<pollfd> fds;
        fds.push_back({signal_fd, POLLIN, 0});
        std::size_t first_listener = fds.size();
        if (!ending_) {
            for (int fd : listeners_) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        std::size_t paneld_at = fds.size();
        // The entry is there even without a connection, so the indexes hold; poll skips a negative
        // descriptor.
        fds.push_back({paneld_.open() ? paneld_.fd() : -1, paneld_.poll_events(), 0});
        std::size_t first_client = fds.size();
        for (auto& [fd, c] : connections_) {
            lcdd::Client* client = server_.client(c.number);
            short events = POLLIN;
            // Asked for only with output waiting, because a socket with room is nearly always
            // writable and poll would return at once every time.
            if (client && !client->out.empty()) {
                events |= POLLOUT;
            }
            fds.push_back({fd, events, 0});
        }
        // The loop sleeps until the nearest deadline: if the next frame is 90 ms off and a held
        // switch turns long in 40, the timeout is 40. A deadline already past gives 0.
        int64_t wake = next_frame;
        if (!paneld_.open() && !ending_) {
            wake = std::min(wake, backoff_.next_at());
        }
        if (down_ >= 0 && !press_spent_) {
            wake = std::min(wake, down_at_ + options_.long_ms);
        }
        if (ending_) {
            wake = std::min(wake, end_by);
        }
        int timeout = int(std::clamp<int64_t>(wake - now, 0, 1000));
        int ready = poll(fds.data(), fds.size(), timeout);
        // After an interrupted poll the round goes on with revents still zero, so only the clock's
        // work is done.
        if (ready < 0 && errno != EINTR) {
            say(std::string("poll: ") + strerror(errno));
            return 1;
        }
        now = monotonic_ms();

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            // Reads the queue empty, or poll would keep waking. Only the first signal starts the
            // ending; more of them neither extend the wait nor repeat the goodbye.
            while (read(signal_fd, &info, sizeof info) == sizeof info) {
                if (!ending_) {
                    ending_ = true;
                    end_by = now + END_WAIT_MS;
                    for (int fd : listeners_) {
                        close(fd);
                    }
                    listeners_.clear();
                    say_goodbye();
                }
            }
        }
        if (ending_) {
            // With no connection or no sync outstanding the loop ends at once; otherwise it goes
            // on serving connected clients until the answer comes or END_WAIT_MS is over.
            bool rows_out = !paneld_.open() || paneld_.syncs_answered() >= paneld_.syncs_sent();
            if (rows_out || now >= end_by) {
                break;
            }
        }
        // The check on ending_ matters in the round where the signal arrives: fds then still lists
        // listeners that have just been closed.
        for (std::size_t i = first_listener; i < paneld_at && !ending_; ++i) {
            if (fds[i].revents & POLLIN) {
                accept_from(fds[i].fd);
            }
        }
        // The events belong to the descriptor that was polled, so they are used only if paneld_
        // still has that one.
        if (paneld_.open() && fds[paneld_at].fd == paneld_.fd() && fds[paneld_at].revents) {
            bool kept = paneld_.service(fds[paneld_at].revents,
                                        [this](const paneld_protocol::Heard& h) { heard(h); });
            if (!kept) {
                paneld_lost(now);
            } else if (paneld_.greeted()) {
                backoff_.succeeded(now);
            }
        }
        // Clients accepted in this round are not in fds and get their turn in the next. Hangups
        // and errors are read too, as recv then reports the end or the error and read_from marks
        // the connection closing.
        for (std::size_t i = first_client; i < fds.size(); ++i) {
            auto found = connections_.find(fds[i].fd);
            if (found == connections_.end()) {
                continue;
            }
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                read_from(found->second);
            }
        }
        if (down_ >= 0 && !press_spent_ && now >= down_at_ + options_.long_ms) {
            // A long press acts once it is long, before the switch is let go.
            press_spent_ = true;
            press_key(down_, true);
        }
        // Late frames are made up one tick each, because the screens' durations and timeouts are
        // counted in ticks. Only when more than a second behind are the rest skipped.
        while (now >= next_frame) {
            server_.tick();
            next_frame += lcdd::FRAME_MS;
            if (next_frame < now - 1000) {
                next_frame = now + lcdd::FRAME_MS;  // after a stop: no burst of frames
            }
        }
        // No more frames are sent once ending, so the goodbye rows stay the last.
        if (!ending_) {
            update_panel();
        }
        // Tries to send what this round queued now rather than after the next poll.
        if (paneld_.open() && paneld_.waiting() > 0) {
            if (!paneld_.service(POLLOUT, [this](const paneld_protocol::Heard& h) { heard(h); })) {
                paneld_lost(now);
            }
        }
        for (auto at = connections_.begin(); at != connections_.end();) {
            Connection& c = at->second;
            write_to(c);
            lcdd::Client* client = server_.client(c.number);
            // A client that the server is closing stays until its last output is sent, while a
            // broken connection goes at once. The erase follows drop directly, so no entry keeps a
            // closed descriptor.
            bool done = c.closing || !client || (client->closing && client->out.empty());
            if (done) {
                drop(c);
                at = connections_.erase(at);
            } else {
                ++at;
            }
        }
    }
    for (auto& [fd, c] : connections_) {
        drop(c);
    }
    connections_.clear();
    paneld_.close();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    lcdd::Options options = parse_options(argc, argv);
    Program program(std::move(options));
    return program.run();
}
