// panelctl --socket PATH: panelctl as a client of paneld's socket in place of the device.
// The commands read on standard input go to the daemon as they come, and its lines come
// back as panelctl's own: the events on standard output, an error line for a command as
// the message panelctl gives on standard error. At the end of the commands it asks the
// daemon to answer once they have all left the port, and ends with 0 then, as panelctl
// ends once the last byte is on the line; --follow goes on with the events.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/linux/linux.h"
#include "platform/linux/socket_client.h"
#include "platform/platform.h"

namespace {

constexpr char OPTION_SOCKET[] = "--socket";
constexpr char OPTION_SOCKET_IS[] = "--socket=";
constexpr char OPTION_FOLLOW[] = "--follow";
constexpr char OPTION_DEVICE[] = "--device";
constexpr char OPTIONS_END[] = "--";

constexpr char SYNC[] = "sync";
constexpr char SYNCED[] = "synced";
constexpr char ERROR_LINE[] = "error line ";
constexpr char ERROR_OTHER[] = "error ";
constexpr char LINE_END = '\n';
constexpr char CARRIAGE_RETURN = '\r';

constexpr int CHUNK = 512;
// The longest line of the daemon's that is kept; the rest of a longer one is dropped.
constexpr int DAEMON_LINE_MAX = 256;

int daemon_socket = -1;
const char* socket_path = nullptr;

// The command line being read: enough of it to tell a "sync" of the user's own, whose
// answer is theirs, from the one sent at the end.
char command_start[8];
int command_length = 0;
bool command_begun = false;
unsigned long syncs_asked = 0;

char daemon_line[DAEMON_LINE_MAX + 2];
int daemon_length = 0;
unsigned long synced_seen = 0;

bool prefix(const char* text, const char* start)
{
    return strncmp(text, start, strlen(start)) == 0;
}

bool option_with_value(const char* argument, const char* option)
{
    return strcmp(argument, option) == 0 ||
           (prefix(argument, option) && argument[strlen(option)] == '=');
}

// Writes all of it to the daemon, or ends the program as a device that failed ends it.
void daemon_send(const char* data, size_t length)
{
    while (length > 0) {
        ssize_t sent = send(daemon_socket, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            report("%s: the daemon took no more: %s", report_escaped(socket_path), strerror(errno));
            native_exit(STATUS_DEVICE_LOST);
        }
        data += sent;
        length -= size_t(sent);
    }
}

void command_bytes(const char* data, int length)
{
    for (int i = 0; i < length; ++i) {
        char byte = data[i];
        if (byte == LINE_END) {
            // "sync" with or without a carriage return, as the daemon reads it.
            if (command_length > 0 && command_start[command_length - 1] == CARRIAGE_RETURN) {
                --command_length;
            }
            if (command_length == int(sizeof SYNC - 1) &&
                memcmp(command_start, SYNC, sizeof SYNC - 1) == 0) {
                ++syncs_asked;
            }
            command_length = 0;
            command_begun = false;
            continue;
        }
        command_begun = true;
        if (command_length < int(sizeof command_start)) {
            command_start[command_length++] = byte;
        } else {
            command_length = int(sizeof command_start);  // longer than any word
        }
    }
    daemon_send(data, size_t(length));
}

// One whole line from the daemon: true once the last answer has come and the program
// may end.
bool daemon_said(const char* line, bool input_open)
{
    if (strcmp(line, SYNCED) == 0) {
        ++synced_seen;
        if (synced_seen <= syncs_asked) {
            native_stream_write("synced\n");
            return false;
        }
        return !input_open && !native_option_given;
    }
    if (prefix(line, ERROR_LINE)) {
        report("%s", report_escaped(line + sizeof ERROR_OTHER - 1));
        return false;
    }
    if (prefix(line, ERROR_OTHER)) {
        // The daemon refuses this client (as many as it takes are there).
        report("%s: %s", report_escaped(socket_path), report_escaped(line + sizeof ERROR_OTHER - 1));
        native_exit(STATUS_DEVICE_IN_USE);
    }
    char event[DAEMON_LINE_MAX + 2];
    size_t length = strlen(line);
    memcpy(event, line, length);
    event[length] = LINE_END;
    event[length + 1] = 0;
    native_stream_write(event);
    return false;
}

bool daemon_read(bool input_open)
{
    char chunk[CHUNK];
    ssize_t got = recv(daemon_socket, chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return false;
    }
    if (got <= 0) {
        report("%s: the daemon ended the connection", report_escaped(socket_path));
        native_exit(STATUS_DEVICE_LOST);
    }
    for (ssize_t i = 0; i < got; ++i) {
        if (chunk[i] != LINE_END) {
            if (daemon_length < DAEMON_LINE_MAX) {
                daemon_line[daemon_length++] = chunk[i];
            }
            continue;
        }
        daemon_line[daemon_length] = 0;
        daemon_length = 0;
        if (daemon_said(daemon_line, input_open)) {
            return true;
        }
    }
    return false;
}

int daemon_connect()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(socket_path) >= sizeof address.sun_path) {
        report("%s: the socket's path is too long", report_escaped(socket_path));
        return STATUS_NO_DEVICE;
    }
    strcpy(address.sun_path, socket_path);
    daemon_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (daemon_socket >= 0 &&
        connect(daemon_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return 0;
    }
    int error = errno;
    switch (error) {
    case ENOENT:
    case ECONNREFUSED:
        report("%s: no daemon listening", report_escaped(socket_path));
        return STATUS_NO_DEVICE;
    case EACCES:
    case EPERM:
        report("%s: permission denied (is the user in the socket's group?)",
               report_escaped(socket_path));
        return STATUS_NO_PERMISSION;
    case ENOTSOCK:
    case EPROTOTYPE:
        report("%s: not a socket", report_escaped(socket_path));
        return STATUS_NOT_SERIAL;
    default:
        report("%s: %s", report_escaped(socket_path), strerror(error));
        return STATUS_DEVICE_SETUP;
    }
}

int client_run()
{
    int status = daemon_connect();
    if (status != 0) {
        return status;
    }
    bool input_open = true;
    for (;;) {
        pollfd waits[3] = {{input_open ? STDIN_FILENO : -1, POLLIN, 0},
                           {daemon_socket, POLLIN, 0},
                           {STDOUT_FILENO, 0, 0}};
        if (poll(waits, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            report("cannot wait: %s", strerror(errno));
            return STATUS_DEVICE_LOST;
        }
        if (waits[2].revents & (POLLERR | POLLHUP)) {
            native_output_gone();
        }
        if (waits[1].revents != 0 && daemon_read(input_open)) {
            return 0;
        }
        if (waits[0].revents != 0) {
            char chunk[CHUNK];
            int got = native_stream_read(chunk, CHUNK);
            if (got > 0) {
                command_bytes(chunk, got);
            } else if (got == 0) {
                // A last line without its line feed is a line all the same; then the
                // answer once every command has left the port.
                if (command_begun) {
                    command_bytes("\n", 1);
                }
                daemon_send("sync\n", 5);
                input_open = false;
            }
        }
    }
}

}  // namespace

bool socket_client_wanted(int argc, char** argv)
{
    bool wanted = false;
    for (int at = 1; at < argc && strcmp(argv[at], OPTIONS_END) != 0; ++at) {
        if (strcmp(argv[at], "--help") == 0 || strcmp(argv[at], "--version") == 0) {
            return false;
        }
        wanted = wanted || option_with_value(argv[at], OPTION_SOCKET);
    }
    return wanted;
}

void socket_client_start(int argc, char** argv)
{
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
        } else if (option_with_value(argument, OPTION_DEVICE)) {
            report("--device and --socket are two ways to the panel: give one (see --help)");
            native_exit(STATUS_USAGE);
        } else if (argument[0] == '-' && argument[1] != 0) {
            report("unknown option %s (see --help)", report_escaped(argument));
            native_exit(STATUS_USAGE);
        } else {
            report("no operands are taken: %s (see --help)", report_escaped(argument));
            native_exit(STATUS_USAGE);
        }
    }
    native_catch_endings();
    program_exit(client_run());
}
