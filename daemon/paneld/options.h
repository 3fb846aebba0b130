// paneld's command line: the device, the socket, the checks' period; and its messages.
#ifndef DAEMON_PANELD_OPTIONS_H
#define DAEMON_PANELD_OPTIONS_H

#include <string>

namespace paneld {

constexpr char PROGRAM[] = "paneld";
constexpr char DEFAULT_DEVICE[] = "/dev/ttyS0";

constexpr int CHECK_DEFAULT_SECONDS = 5;
constexpr int CHECK_MAX_SECONDS = 3600;

struct Options {
    std::string device = DEFAULT_DEVICE;
    std::string socket;
    int check = CHECK_DEFAULT_SECONDS;
};

// The options of argv; --help and --version, and a bad option, end the program.
Options options_take(int argc, char** argv);

// One line on standard error. A standard error nobody reads must not hold the panel: the
// line is lost then.
void say(const std::string& text);

}  // namespace paneld

#endif
