/*
 * Holds the small helpers behind the daemons' command lines and messages: escaping and writing a
 * message, the timer clock, a device's socket path and an option's value. The functions share no
 * changing state and can be called in any order. message_say() writes its text as given, so a text
 * from outside goes through message_escaped() first.
 */
#include "daemon/common/words.h"

#include "daemon/statuses.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr std::size_t ESCAPED_MAX = 120;
constexpr char SOCKET_FOLDER[] = DAEMON_SOCKET_FOLDER;
constexpr char SOCKET_SUFFIX[] = DAEMON_SOCKET_SUFFIX;

}  // namespace

std::string message_escaped(const std::string& text)
{
    std::string out;
    for (unsigned char byte : text.substr(0, ESCAPED_MAX)) {
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += char(byte);
        } else {
            // Room for the backslash, the x, two digits and the closing null.
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    // The size told is that of the whole text, not of the part kept.
    if (text.size() > ESCAPED_MAX) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

void message_say(const char* program, const std::string& text)
{
    std::string line = std::string(program) + ": " + text + "\n";
    ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    (void)written;
}

int64_t monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Widened before the multiplication, so that a 32-bit tv_sec cannot overflow.
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::string daemon_socket_for(const std::string& device)
{
    // No slash is added between the two: the folder's text must end in its own.
    return SOCKET_FOLDER + device.substr(device.find_last_of('/') + 1) + SOCKET_SUFFIX;
}

std::optional<std::string> option_value(int argc, char** argv, int& at, const std::string& name,
                                        void (&usage_error)(const std::string&))
{
    std::string argument = argv[at];
    if (argument == name) {
        // The first test guards the second: at the last argument there is no next one to look
        // into.
        if (at + 1 == argc || argv[at + 1][0] == 0) {
            usage_error(name + " needs a value");
            return std::nullopt;
        }
        return std::string(argv[++at]);
    }
    if (argument.rfind(name + "=", 0) == 0) {
        std::string given = argument.substr(name.size() + 1);
        if (given.empty()) {
            usage_error(name + " needs a value");
            return std::nullopt;
        }
        return given;
    }
    return std::nullopt;
}
