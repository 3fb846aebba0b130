// panelsim's command line and what it ends with.
#ifndef PANELSIM_OPTIONS_H
#define PANELSIM_OPTIONS_H

#include <optional>
#include <stdexcept>
#include <string>

#include "sim/panel/panel_model.h"

namespace panelsim {

enum Status {
    STATUS_OK = 0,
    STATUS_USAGE = 1,
    STATUS_BAD_SCRIPT = 2,
    STATUS_SCRIPT_FAILED = 3,
    STATUS_PEER_GONE = 4,
    STATUS_LINK = 5,
    STATUS_NO_CONNECTION = 6,
    STATUS_TIME_LIMIT = 7,
    STATUS_FILE = 8,
    STATUS_TERMINAL = 9,
};

constexpr int DEFAULT_PORT = 5555;
constexpr unsigned DEFAULT_ID = 42;
constexpr double DEFAULT_CONNECT_LIMIT = 60;  // seconds
constexpr double LIMIT_MAX = 86'400;          // a day, for both limits
constexpr std::size_t WRONG_REPLY_MAX = 4096;

struct Options {
    int port = DEFAULT_PORT;
    std::string device;
    std::string pty_link;  // --pty: a line of panelsim's own, its PC's end named by this link
    std::string port_file;
    sim::PanelConfig panel;
    std::string script;
    std::string json_log;
    std::string text_log;
    std::string capture;  // both wires at the bit level, as a Value Change Dump
    bool headless = false;
    double connect_limit = DEFAULT_CONNECT_LIMIT;
    double time_limit = 0;  // never
};

// A bad command line; the message names the option or argument and says why.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The options, or nothing once the help has been printed. Throws UsageError.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace panelsim

#endif
