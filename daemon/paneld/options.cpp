/*
 * Turns the command line into an Options value and gives the daemon its message helpers.
 * options_take walks argv once; the value of --check goes through check_ms_of, and --help,
 * --version and a bad argument end the process there, so a caller that gets its Options back has a
 * complete set. The default socket is worked out from the device after the walk. Messages go out
 * through say, which hands them on with the program's name.
 */
#include "daemon/paneld/options.h"

#include <stdio.h>
#include <unistd.h>


#include "daemon/common/words.h"
#include "daemon/statuses.h"
#include "platform/linux/linux.h"
#include "serial/serial.h"

namespace paneld {

namespace {

// A printf format: its one %s takes SERIAL_LINE_TEXT, so a percent sign meant as text must be
// doubled, in PANELD_HELP_STATUSES as well.
const char HELP[] =
    "usage: paneld [--device PATH] [--socket PATH] [--check SECONDS]\n"
    "Holds the panel for the clients of a Unix socket, each with its own two lines, and\n"
    "brings the panel back after a replug or a power cycle.\n"
    "  --device PATH    the panel's serial device (default /dev/ttyS0)\n"
    "  --socket PATH    the socket (default /run/paneld/NAME.sock, NAME the device's)\n"
    "  --check SECONDS  asks the panel's identifier this often, 0 never (default 5)\n"
    "  --help           this text\n"
    "  --version        shows the program's name and version\n"
    "The device is taken for this program alone and set to %s.\n"
    PANELD_HELP_STATUSES
    "An ending signal ends it as it ends any program.\n";

[[noreturn]] void usage_error(const std::string& text)
{
    say(text + " (see --help)");
    _exit(STATUS_USAGE);
}

}  // namespace

void say(const std::string& text)
{
    message_say(PROGRAM, text);
}

Options options_take(int argc, char** argv)
{
    Options options;
    bool socket_given = false;
    for (int at = 1; at < argc; ++at) {
        std::string argument = argv[at];
        auto value = [&](const std::string& name) {
            return option_value(argc, argv, at, name, usage_error);
        };
        if (argument == "--help") {
            printf(HELP, SERIAL_LINE_TEXT);
            // _exit does not flush stdio, so without this the text could be lost when standard
            // output is a pipe or a file.
            fflush(stdout);
            _exit(0);
        }
        if (argument == "--version") {
            printf("%s %s\n", PROGRAM, PANELD_VERSION);
            fflush(stdout);
            _exit(0);
        }
        if (auto device = value("--device")) {
            options.device = *device;
        } else if (auto socket = value("--socket")) {
            options.socket = *socket;
            socket_given = true;
        } else if (auto check = value("--check")) {
            auto ms = check_ms_of(*check);
            if (!ms) {
                usage_error("--check takes seconds from 0.1 to 3600 (0.5, say), or 0 for none, "
                            "not " + message_escaped(*check));
            }
            options.check_ms = *ms;
        } else {
            usage_error(argument.rfind('-', 0) == 0 ? "unknown option " + message_escaped(argument)
                                                    : "no operands are taken: " +
                                                          message_escaped(argument));
        }
    }
    options.socket_given = socket_given;
    // Done after the loop, so that a --device given after other options still names the socket.
    if (!socket_given) {
        options.socket = daemon_socket_for(options.device);
    }
    return options;
}

std::optional<int64_t> check_ms_of(const std::string& text)
{
    // At most seven digits before the point: 3600 is the most, and stoll stays in range.
    constexpr std::size_t WHOLE_DIGITS_MAX = 7;
    std::size_t point = text.find('.');
    std::string whole = text.substr(0, point);
    std::string decimals = point == std::string::npos ? "" : text.substr(point + 1);
    auto digits = [](const std::string& part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    };
    // Both sides of a point need digits: "5." and ".5" are refused, as is a sign.
    if (!digits(whole) || (point != std::string::npos && !digits(decimals)) ||
        decimals.size() > CHECK_DECIMALS_MAX || whole.size() > WHOLE_DIGITS_MAX) {
        return std::nullopt;
    }
    // Zeros on the right make the decimals thousandths: "2.25" gives "250", so 2 * 1000 + 250 =
    // 2250.
    decimals.resize(CHECK_DECIMALS_MAX, '0');
    int64_t ms = std::stoll(whole) * 1000 + std::stoll(decimals);
    if (ms != 0 && (ms < CHECK_MIN_MS || ms > CHECK_MAX_MS)) {
        return std::nullopt;
    }
    return ms;
}

std::string seconds_text(int64_t ms)
{
    std::string text = std::to_string(ms / 1000);
    if (int64_t part = ms % 1000; part != 0) {
        // The added 1000 keeps the leading zeros: 2050 has part 50, "1050" without its 1 is "050",
        // and the trimmed text is "2.05 s".
        std::string decimals = std::to_string(1000 + part).substr(1);
        decimals.erase(decimals.find_last_not_of('0') + 1);
        text += "." + decimals;
    }
    return text + " s";
}

}  // namespace paneld
