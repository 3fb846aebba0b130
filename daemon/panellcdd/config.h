// panellcdd's options and the LCDd.conf it may read. Host-only C++.
#ifndef DAEMON_PANELLCDD_CONFIG_H
#define DAEMON_PANELLCDD_CONFIG_H

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "daemon/panellcdd/server.h"

namespace lcdd {

struct Options {
    std::string socket;                // paneld's
    std::vector<std::string> listen;   // ADDR:PORT, [ADDR]:PORT
    bool listen_given = false;
    std::optional<std::string> config;
    Settings settings;
    // The LCDd key names of a short Sw0, a short Sw1, a long Sw0, a long Sw1.
    std::array<std::string, 4> keys{"Down", "Enter", "Up", "Escape"};
    int long_ms = 1000;
    int most_clients = 32;
    std::string hello;    // LCDd.conf's Hello and GoodBye lines, joined; "" none
    std::string goodbye;
};

// Reads the [server] and [menu] keys of an LCDd.conf into options: "" when it is
// taken, else "FILE:LINE: why" (or "FILE: why").
std::string read_lcdd_conf(const std::string& path, Options& options);

// "127.0.0.1:13666", "[::1]:13666", "localhost:13666" split in host and port.
bool split_address(const std::string& text, std::string& host, int& port);

}  // namespace lcdd

#endif
