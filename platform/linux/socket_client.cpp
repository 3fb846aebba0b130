// panelctl --socket PATH: panelctl as a client of paneld's socket in place of the device,
// over the client library of paneld's protocol (client/client.h). The commands read on
// standard input go to the daemon as they come, and its lines come back as panelctl's
// own: the events on standard output, an error line for a command as the message
// panelctl gives on standard error. At the end of the commands it asks the daemon to
// answer once they have all left the port, and ends with 0 then, as panelctl ends once
// the last byte is on the line; --follow goes on with the events.
//
// With --reconnect a daemon that is not there yet, or that ends the connection (a
// restart), is connected to again with the library's back-off, and on each new
// connection the settings and the lines' last texts go first, then the syncs still
// unanswered; the events see "panel gone" for the time between.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "client/client.h"
#include "client/protocol.h"
#include "platform/linux/linux.h"
#include "platform/linux/socket_client.h"
#include "platform/platform.h"

namespace {

namespace protocol = paneld_protocol;
using paneld_client::Connect;
using Kind = protocol::Heard::Kind;

constexpr char OPTION_SOCKET[] = "--socket";
constexpr char OPTION_SOCKET_IS[] = "--socket=";
constexpr char OPTION_FOLLOW[] = "--follow";
constexpr char OPTION_RECONNECT[] = "--reconnect";
constexpr char OPTION_DEVICE[] = "--device";
constexpr char OPTIONS_END[] = "--";

constexpr char LINE_END = '\n';
constexpr char CARRIAGE_RETURN = '\r';
constexpr int CHUNK = 512;
// Room for a path escaped for a message (report_escaped cuts it to fit).
constexpr size_t ESCAPED_PATH_MAX = 200;
// A line's first bytes, kept: a text command and its 255 bytes as the daemon keeps them,
// and enough of any other to tell the words.
constexpr int KEPT_MAX = 2 + 255;
// A word command is this short; a longer line is none.
constexpr int WORD_MAX = 32;
// Standard input is read while at most this much waits to go to the daemon.
constexpr size_t SEND_ROOM = paneld_client::Connection::WAITING_MAX / 2;
constexpr size_t SYNCS_MAX = protocol::SYNCS_WAITING_MAX;
// What one chunk makes to send: its bytes, and a line begun before rebuilt whole.
constexpr size_t OUT_ROOM = CHUNK + KEPT_MAX + 2;

// The back-off between tries (--reconnect), and how long a full backlog is tried
// without it.
constexpr int64_t RETRY_FIRST_MS = 100;
constexpr int64_t RETRY_MOST_MS = 2000;
constexpr int64_t BUSY_LIMIT_MS = 2000;

const char* socket_path = nullptr;
bool reconnecting = false;
paneld_client::Connection* daemon_link = nullptr;

// Standard input: a chunk read and how far it has been taken.
char input[CHUNK];
int input_at = 0;
int input_end = 0;
bool input_open = true;
bool input_ended = false;  // its end is read, and is still to be taken

// The command line being taken.
char kept[KEPT_MAX];
int kept_length = 0;
bool line_cut = false;
bool line_begun = false;
bool return_held = false;
// Its bytes go to the daemon as they come: it began on this connection.
bool line_forwarded = false;
unsigned long lines_taken = 0;

// What a new connection is told first (--reconnect): the last priority and events
// lines, and each line's last text.
char priority_line[WORD_MAX + 1];
char events_line[WORD_MAX + 1];
std::string last_text[2];
bool text_given[2] = {false, false};

// The syncs sent and not answered yet, in order: the daemon's line number of each on
// this connection, and whether it is the one of the end (else the user's own).
struct WaitingSync {
    unsigned long daemon_line;
    bool last;
};
WaitingSync syncs[SYNCS_MAX];
size_t syncs_first = 0;
size_t syncs_count = 0;

// This connection's lines: how many were sent, how many of them came first (panelctl's
// own), and the number of the command line that the first of the rest is.
unsigned long lines_sent = 0;
unsigned long lines_own = 0;
unsigned long first_command_line = 1;

// The events as standard output has told them: the panel there (an identifier's line or
// "panel back" last), and "panel gone" told by panelctl for a lost connection, which
// the next daemon's own "panel gone" would tell twice.
bool told_there = false;
bool gone_for_the_connection = false;
bool waiting_said = false;

int64_t now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool prefix(const char* text, const char* start)
{
    return strncmp(text, start, strlen(start)) == 0;
}

bool option_with_value(const char* argument, const char* option)
{
    return strcmp(argument, option) == 0 ||
           (prefix(argument, option) && argument[strlen(option)] == '=');
}

// A message about the socket: its path and what happened, each a text from outside
// (the daemon's words too), escaped apart so that a long path keeps the reason.
void say_about_socket(const std::string& what)
{
    char path[ESCAPED_PATH_MAX];
    snprintf(path, sizeof path, "%s", report_escaped(socket_path));
    report("%s: %s", path, report_escaped(what.c_str()));
}

// The attempt's words without the path they begin with.
std::string attempt_words(const paneld_client::Attempt& attempt)
{
    std::string start = std::string(socket_path) + ": ";
    if (attempt.reason.rfind(start, 0) == 0) {
        return attempt.reason.substr(start.size());
    }
    return attempt.reason;
}

void say_line(const std::string& text)
{
    report("%s", report_escaped(text.c_str()));
}

void event(const std::string& line)
{
    native_stream_write((line + LINE_END).c_str());
}

WaitingSync& sync_at(size_t index)
{
    return syncs[(syncs_first + index) % SYNCS_MAX];
}

void daemon_send(const std::string& text)
{
    // Standard input is read only while there is room, so this holds.
    if (!daemon_link->send(text)) {
        say_about_socket(daemon_link->lost_reason());
        native_exit(STATUS_DEVICE_LOST);
    }
}

// A line of panelctl's own to the daemon (a setting again, a sync).
void send_own(const std::string& line)
{
    daemon_send(line);
    ++lines_sent;
}

void ask_sync(bool last)
{
    sync_at(syncs_count++) = WaitingSync{lines_sent + 1, last};
    send_own(std::string(protocol::SYNC) + LINE_END);
}

void keep(char byte)
{
    if (kept_length < KEPT_MAX) {
        kept[kept_length++] = byte;
    } else {
        line_cut = true;
    }
}

bool kept_is(std::string_view word)
{
    return !line_cut && std::string_view(kept, size_t(kept_length)) == word;
}

void remember(char* setting)
{
    memcpy(setting, kept, size_t(kept_length));
    setting[kept_length] = 0;
}

// A whole command line, its bytes sent already when it was forwarded, into out else.
void line_taken(std::string& out)
{
    ++lines_taken;
    bool text = kept_length >= 2 && (kept[0] == '0' || kept[0] == '1') && kept[1] == ' ';
    std::string_view line(kept, size_t(kept_length));
    if (text) {
        int number = kept[0] - '0';
        last_text[number] = protocol::text_line(number, line.substr(2));
        text_given[number] = true;
        if (!line_forwarded) {
            out += last_text[number];
        }
    } else {
        if (kept_is(protocol::SYNC)) {
            sync_at(syncs_count++) = WaitingSync{lines_sent + 1, false};
        } else if (!line_cut && kept_length <= WORD_MAX &&
                   line.rfind(protocol::PRIORITY, 0) == 0) {
            remember(priority_line);
        } else if (kept_is(protocol::EVENTS_ALL) || kept_is(protocol::EVENTS_FRONT)) {
            remember(events_line);
        }
        if (!line_forwarded) {
            // Begun on a connection that is gone: the rest of it would be a line of its
            // own on this one. As much as the daemon would read of it goes now.
            out.append(kept, size_t(kept_length));
            out += LINE_END;
        }
    }
    ++lines_sent;
    kept_length = 0;
    line_cut = false;
    line_begun = false;
    return_held = false;
}

void take_byte(char byte, std::string& out)
{
    if (!line_begun) {
        line_begun = true;
        line_forwarded = true;
    }
    if (line_forwarded) {
        out += byte;
    }
    if (byte == LINE_END) {
        // A carriage return before the line feed is no part of the line, as the daemon
        // reads it.
        line_taken(out);
        return;
    }
    if (return_held) {
        keep(CARRIAGE_RETURN);
    }
    return_held = byte == CARRIAGE_RETURN;
    if (!return_held) {
        keep(byte);
    }
}

// Takes what standard input gave while the daemon has room: never more syncs waiting
// than it takes, never more bytes waiting than the library holds.
void take_input()
{
    if (!daemon_link->open()) {
        return;
    }
    // Kept from one call to the next: its room is taken once, not for every chunk.
    static std::string out;
    out.clear();
    out.reserve(OUT_ROOM);
    while (input_at < input_end && syncs_count < SYNCS_MAX &&
           daemon_link->waiting() + out.size() < SEND_ROOM) {
        take_byte(input[input_at++], out);
    }
    if (input_at == input_end && input_ended && syncs_count < SYNCS_MAX &&
        daemon_link->waiting() + out.size() < SEND_ROOM) {
        // A last line without its line feed is a line all the same; then the answer
        // once every command has left the port.
        if (line_begun) {
            take_byte(LINE_END, out);
        }
        input_ended = false;
        if (!out.empty()) {
            daemon_send(out);
            out.clear();
        }
        if (!native_option_given) {
            ask_sync(true);
        }
    }
    if (!out.empty()) {
        daemon_send(out);
        out.clear();
    }
}

bool wants_input()
{
    return daemon_link->open() && input_open && input_at == input_end;
}

// The command line that the daemon's line number is on this connection, or 0 for one of
// panelctl's own.
unsigned long command_line_of(unsigned long daemon_line)
{
    if (daemon_line <= lines_own || daemon_line > lines_sent) {
        return 0;
    }
    return first_command_line + (daemon_line - lines_own - 1);
}

// A sync the daemon refused: it waits for nothing any more.
bool sync_refused(unsigned long daemon_line, bool* last)
{
    for (size_t index = 0; index < syncs_count; ++index) {
        if (sync_at(index).daemon_line == daemon_line) {
            *last = sync_at(index).last;
            for (; index + 1 < syncs_count; ++index) {
                sync_at(index) = sync_at(index + 1);
            }
            --syncs_count;
            return true;
        }
    }
    return false;
}

bool last_refused = false;
bool finished = false;

void heard(const protocol::Heard& line)
{
    switch (line.kind) {
    case Kind::synced: {
        if (syncs_count == 0) {
            return;
        }
        WaitingSync answered = sync_at(0);
        syncs_first = (syncs_first + 1) % SYNCS_MAX;
        --syncs_count;
        if (answered.last) {
            finished = true;
        } else {
            event(protocol::line_of(line));
        }
        if (last_refused) {
            last_refused = false;
            ask_sync(true);
        }
        return;
    }
    case Kind::error_line: {
        bool last = false;
        if (sync_refused(static_cast<unsigned long>(line.number), &last) && last) {
            // Asked again once one of those waiting is answered.
            last_refused = true;
        }
        unsigned long command = command_line_of(static_cast<unsigned long>(line.number));
        if (command != 0) {
            say_line("line " + std::to_string(command) + ": " + line.text);
        }
        return;
    }
    case Kind::refused:
        // The daemon refuses this client (as many as it takes are there); it closes the
        // connection next.
        if (!reconnecting) {
            say_about_socket(line.text);
            native_exit(STATUS_DEVICE_IN_USE);
        }
        if (!waiting_said) {
            say_about_socket(line.text + "; connecting again");
            waiting_said = true;
        }
        return;
    case Kind::panel_gone:
        told_there = false;
        if (gone_for_the_connection) {
            gone_for_the_connection = false;
            return;
        }
        break;
    case Kind::id:
    case Kind::id_none:
        if (gone_for_the_connection) {
            gone_for_the_connection = false;
            event(std::string(protocol::PANEL_BACK));
        }
        told_there = true;
        break;
    case Kind::panel_back:
        told_there = true;
        gone_for_the_connection = false;
        break;
    default:
        break;
    }
    event(protocol::line_of(line));
}

// A new connection: what it is told first.
void connected()
{
    lines_sent = 0;
    if (priority_line[0] != 0) {
        send_own(std::string(priority_line) + LINE_END);
    }
    if (events_line[0] != 0) {
        send_own(std::string(events_line) + LINE_END);
    }
    for (int number = 0; number < 2; ++number) {
        if (text_given[number]) {
            send_own(last_text[number]);
        }
    }
    size_t waiting = syncs_count;
    syncs_count = 0;
    for (size_t index = 0; index < waiting; ++index) {
        ask_sync(sync_at(index).last);
    }
    lines_own = lines_sent;
    // A line begun before goes whole once it ends.
    first_command_line = lines_taken + 1;
    line_forwarded = false;
}

// One try; false while it is to be tried again.
bool try_connect(paneld_client::Backoff& backoff, int64_t& busy_since)
{
    int64_t now = now_ms();
    paneld_client::Attempt attempt = daemon_link->connect();
    if (attempt.result == Connect::connected) {
        connected();
        return true;
    }
    bool busy = attempt.result == Connect::busy;
    if (busy && busy_since < 0) {
        busy_since = now;
    }
    bool again = reconnecting ? (busy || attempt.result == Connect::no_daemon)
                              : (busy && now - busy_since < BUSY_LIMIT_MS);
    if (!again) {
        say_about_socket(attempt_words(attempt));
        native_exit(paneld_client::exit_status(attempt.result));
    }
    if (reconnecting && !waiting_said) {
        say_about_socket(attempt_words(attempt) + "; waiting for the daemon");
        waiting_said = true;
    }
    backoff.failed(now);
    return false;
}

void connection_lost(paneld_client::Backoff& backoff)
{
    if (!reconnecting) {
        say_about_socket(daemon_link->lost_reason());
        native_exit(STATUS_DEVICE_LOST);
    }
    if (!waiting_said) {
        say_about_socket(daemon_link->lost_reason() + "; connecting again");
        waiting_said = true;
    }
    // A script told nothing yet (refused, say) is told nothing now.
    if (told_there) {
        event(std::string(protocol::PANEL_GONE));
        told_there = false;
        gone_for_the_connection = true;
    }
    backoff.lost(now_ms());
}

int client_run()
{
    static paneld_client::Connection connection(socket_path);
    daemon_link = &connection;
    paneld_client::Backoff backoff(RETRY_FIRST_MS, RETRY_MOST_MS);
    int64_t busy_since = -1;
    bool greeted = false;
    for (;;) {
        if (!connection.open() && backoff.due(now_ms())) {
            greeted = false;
            if (try_connect(backoff, busy_since)) {
                busy_since = -1;
            }
        }
        take_input();
        if (finished) {
            return 0;
        }
        int wait = -1;
        if (!connection.open()) {
            wait = int(std::max<int64_t>(0, backoff.next_at() - now_ms()));
        }
        pollfd waits[3] = {{wants_input() ? STDIN_FILENO : -1, POLLIN, 0},
                           {connection.fd(), connection.poll_events(), 0},
                           {STDOUT_FILENO, 0, 0}};
        if (poll(waits, 3, wait) < 0) {
            if (errno == EINTR) {
                continue;
            }
            report("cannot wait: %s", strerror(errno));
            return STATUS_DEVICE_LOST;
        }
        if (waits[2].revents & (POLLERR | POLLHUP)) {
            native_output_gone();
        }
        if (connection.open() && waits[1].revents != 0) {
            bool open = connection.service(waits[1].revents, heard);
            if (connection.greeted() && !greeted) {
                greeted = true;
                backoff.succeeded(now_ms());
                // Told once an outage is over: the next is told again.
                waiting_said = false;
            }
            if (finished) {
                return 0;
            }
            if (!open) {
                connection_lost(backoff);
                continue;
            }
        }
        if (waits[0].revents != 0) {
            int got = native_stream_read(input, CHUNK);
            if (got > 0) {
                input_at = 0;
                input_end = got;
            } else if (got == 0) {
                input_open = false;
                input_ended = true;
            }
        }
    }
}

}  // namespace

bool socket_client_wanted(int argc, char** argv)
{
    bool wanted = false;
    for (int at = 1; at < argc && strcmp(argv[at], OPTIONS_END) != 0; ++at) {
        if (strcmp(argv[at], "--help") == 0 || strcmp(argv[at], "-h") == 0 ||
            strcmp(argv[at], "--version") == 0) {
            return false;
        }
        // --reconnect is this client's alone: without --socket it is told so here.
        wanted = wanted || option_with_value(argv[at], OPTION_SOCKET) ||
                 strcmp(argv[at], OPTION_RECONNECT) == 0;
    }
    return wanted;
}

void socket_client_start(int argc, char** argv)
{
    bool device_given = false;
    for (int at = 1; at < argc; ++at) {
        const char* argument = argv[at];
        if (strcmp(argument, OPTIONS_END) == 0) {
            if (at + 1 < argc) {
                report("no operands are taken: %s (see --help)", report_escaped(argv[at + 1]));
                native_exit(STATUS_USAGE);
            }
            break;
        }
        if (strcmp(argument, OPTION_SOCKET) == 0) {
            if (at + 1 == argc || argv[at + 1][0] == 0) {
                report("--socket needs the path of paneld's socket (see --help)");
                native_exit(STATUS_USAGE);
            }
            socket_path = argv[++at];
        } else if (prefix(argument, OPTION_SOCKET_IS)) {
            socket_path = argument + sizeof OPTION_SOCKET_IS - 1;
            if (socket_path[0] == 0) {
                report("--socket needs the path of paneld's socket (see --help)");
                native_exit(STATUS_USAGE);
            }
        } else if (strcmp(argument, OPTION_FOLLOW) == 0) {
            native_option_given = true;
        } else if (strcmp(argument, OPTION_RECONNECT) == 0) {
            reconnecting = true;
        } else if (option_with_value(argument, OPTION_DEVICE)) {
            device_given = true;
            if (at + 1 < argc && strcmp(argument, OPTION_DEVICE) == 0) {
                ++at;
            }
        } else if (argument[0] == '-' && argument[1] != 0) {
            report("unknown option %s (see --help)", report_escaped(argument));
            native_exit(STATUS_USAGE);
        } else {
            report("no operands are taken: %s (see --help)", report_escaped(argument));
            native_exit(STATUS_USAGE);
        }
    }
    if (socket_path == nullptr) {
        report("--reconnect goes with --socket PATH (see --help)");
        native_exit(STATUS_USAGE);
    }
    if (device_given) {
        report("--device and --socket are two ways to the panel: give one (see --help)");
        native_exit(STATUS_USAGE);
    }
    native_catch_endings();
    program_exit(client_run());
}
