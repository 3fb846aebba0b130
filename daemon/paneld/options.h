// paneld's command line: the device, the socket, the checks' period; and its messages.
#ifndef DAEMON_PANELD_OPTIONS_H
#define DAEMON_PANELD_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

namespace paneld {

constexpr char PROGRAM[] = "paneld";
constexpr char DEFAULT_DEVICE[] = "/dev/ttyS0";

// --check in milliseconds: seconds with up to three decimals, 0 for none.
constexpr int64_t CHECK_DEFAULT_MS = 5000;
constexpr int64_t CHECK_MIN_MS = 100;
constexpr int64_t CHECK_MAX_MS = 3'600'000;
constexpr std::size_t CHECK_DECIMALS_MAX = 3;

struct Options {
    std::string device = DEFAULT_DEVICE;
    std::string socket;
    bool socket_given = false;  // else the default, /run/paneld/NAME.sock
    int64_t check_ms = CHECK_DEFAULT_MS;  // 0: no checks
};

// The options of argv; --help and --version, and a bad option, end the program.
Options options_take(int argc, char** argv);

// --check's value: seconds as digits with up to three decimals ("5", "0.5", "2.25"), in
// milliseconds: 0, or CHECK_MIN_MS to CHECK_MAX_MS; nullopt for anything else.
std::optional<int64_t> check_ms_of(const std::string& text);

// A period for a message: "5 s", "0.5 s", "2.25 s".
std::string seconds_text(int64_t ms);

// One line on standard error. A standard error nobody reads must not hold the panel: the
// line is lost then.
void say(const std::string& text);

}  // namespace paneld

#endif
