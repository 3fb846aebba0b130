// panelmenu's command line, read whole before anything is done.
#include "daemon/panelmenu/options.h"

#include <sys/un.h>

#include <charconv>

#include "client/protocol.h"
#include "daemon/common/words.h"

namespace panelmenu {
namespace {

// Turns the arguments into a Reading: options to run with, a request for help or version, or a
// usage error. options_take walks the arguments once, and then makes the checks that need all of
// them, such as a missing file or two options that exclude each other. A fault at any depth is
// thrown as UsageError and becomes Ask::usage in options_read, so callers see a result and not
// this exception.
constexpr char DEFAULT_DEVICE[] = "/dev/ttyS0";

// A usage error found while reading: thrown by the reader's helpers, caught once.
struct UsageError {
    std::string text;
};

// Does not return. number_of and options_take rely on that, going on as if the fault were ruled
// out; it is also handed to option_value as its way to report.
void usage_error(const std::string& text)
{
    throw UsageError{text};
}

// The number in text, with low and high both allowed. The whole text must be the number: "10s"
// stops at the s and is refused. The word in what says in the message what is counted.
int number_of(const std::string& name, const std::string& text, int low, int high,
              const char* what)
{
    int value = 0;
    auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || failed != std::errc() || end != text.data() + text.size() ||
        value < low || value > high) {
        usage_error(name + " takes " + what + " from " + std::to_string(low) + " to " +
                    std::to_string(high) + ", not " + message_escaped(text));
    }
    return value;
}

Options options_take(int argc, char** argv, Reading::Ask& ask)
{
    Options options;
    bool options_end = false;
    for (int at = 1; at < argc; ++at) {
        std::string argument = argv[at];
        auto value = [&](const std::string& name) {
            return option_value(argc, argv, at, name, usage_error);
        };
        // A lone "-" is taken as a file name, and after "--" so is everything, even a name that
        // begins with a dash. The test for empty stands before the look at the first byte.
        if (options_end || argument.empty() || argument[0] != '-' || argument == "-") {
            // A file that is not empty means one was already given, which holds because an empty
            // name is refused just below.
            if (!options.file.empty()) {
                usage_error("one menu file is taken, not also " + message_escaped(argument));
            }
            if (argument.empty()) {
                usage_error("the menu file's name is empty");
            }
            options.file = argument;
            continue;
        }
        if (argument == "--") {
            options_end = true;
        } else if (argument == "--help") {
            // Returns at once: later arguments are not looked at and no file is needed. A fault in
            // an earlier argument still comes first, as it has already thrown.
            ask = Reading::Ask::help;
            return options;
        } else if (argument == "--version") {
            ask = Reading::Ask::version;
            return options;
        } else if (auto socket = value("--socket")) {
            options.socket = *socket;
        } else if (auto device = value("--device")) {
            options.device = *device;
        } else if (auto long_ms = value("--long")) {
            options.long_ms = number_of("--long", *long_ms, LONG_MIN_MS, LONG_MAX_MS,
                                        "milliseconds");
        } else if (auto idle = value("--idle")) {
            options.idle_seconds = number_of("--idle", *idle, 1, IDLE_MAX_SECONDS, "seconds");
        } else if (auto priority = value("--priority")) {
            options.priority = number_of("--priority", *priority, PRIORITY_MIN,
                                         paneld_protocol::PRIORITY_MAX, "a priority");
        } else {
            usage_error("unknown option " + message_escaped(argument));
        }
    }
    if (options.file.empty()) {
        usage_error("no menu file given");
    }
    if (!options.socket.empty() && !options.device.empty()) {
        usage_error("--socket and --device exclude each other");
    }
    // With --device the socket stays empty here, since the paneld started for it gets a socket of
    // its own.
    if (options.socket.empty() && options.device.empty()) {
        options.socket = daemon_socket_for(DEFAULT_DEVICE);
    }
    // One byte is kept for the ending null, so a path as long as the field is already too long. On
    // Linux the field has 108 bytes, and 107 is the longest path taken.
    if (options.socket.size() >= sizeof(sockaddr_un::sun_path)) {
        usage_error("--socket takes a path of at most " +
                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes, not " +
                    std::to_string(options.socket.size()));
    }
    return options;
}

}  // namespace

// The ranges and defaults are written out by hand, so a change to the constants in options.h must
// be made here too.
const char HELP[] =
    "usage: panelmenu [--socket PATH | --device PATH] [--long MS] [--idle SECONDS]\n"
    "                 [--priority N] FILE\n"
    "A menu on the panel's two switches, from the menu file FILE, shown in front of\n"
    "paneld's other clients from the first press until the idle time.\n"
    "Sw0 next item, Sw1 select, a long press back.\n"
    "  --socket PATH     paneld's socket (default /run/paneld/ttyS0.sock)\n"
    "  --device PATH     runs a paneld of its own on this device instead\n"
    "  --long MS         a press this long goes back, 100 to 10000 (default 1000)\n"
    "  --idle SECONDS    behind again after this long without a press, 1 to 3600\n"
    "                    (default 30)\n"
    "  --priority N      the priority in front, 1 to 99 (default 50)\n"
    "  --help            this text\n"
    "  --version         shows the program's name and version\n"
    PANELMENU_HELP_STATUSES
    "An ending signal ends it as it ends any program.\n";

Reading options_read(int argc, char** argv)
{
    Reading reading;
    try {
        // When options_take throws, nothing is assigned and the options keep their defaults; the
        // handler then sets ask.
        reading.options = options_take(argc, argv, reading.ask);
    } catch (const UsageError& error) {
        reading.ask = Reading::Ask::usage;
        reading.error = error.text;
    }
    return reading;
}

}  // namespace panelmenu
