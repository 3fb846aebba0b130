#include "daemon/paneld/options.h"

#include <stdio.h>
#include <unistd.h>

#include <charconv>

#include "daemon/common/words.h"
#include "platform/linux/linux.h"
#include "serial/serial.h"

namespace paneld {

namespace {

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
    "Exit status: 3 a bad option, 12 the socket cannot be made; the device:\n"
    "5 no serial device, 6 in use, 7 no permission, 8 cannot be set up.\n"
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
            int seconds = -1;
            auto [end, failed] = std::from_chars(check->data(), check->data() + check->size(),
                                                 seconds);
            if (failed != std::errc() || end != check->data() + check->size() || seconds < 0 ||
                seconds > CHECK_MAX_SECONDS) {
                usage_error("--check takes a whole number of seconds from 0 to 3600, not " +
                            message_escaped(*check));
            }
            options.check = seconds;
        } else {
            usage_error(argument.rfind('-', 0) == 0 ? "unknown option " + message_escaped(argument)
                                                    : "no operands are taken: " +
                                                          message_escaped(argument));
        }
    }
    if (!socket_given) {
        options.socket = daemon_socket_for(options.device);
    }
    return options;
}

}  // namespace paneld
