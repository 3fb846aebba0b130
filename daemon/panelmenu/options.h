// panelmenu's command line: what it takes, its help, and the reading of it. Host-only.
#pragma once

#include <string>

#include "daemon/statuses.h"

namespace panelmenu {

constexpr char PROGRAM[] = "panelmenu";

constexpr int LONG_DEFAULT_MS = 1000;
constexpr int LONG_MIN_MS = 100;
constexpr int LONG_MAX_MS = 10000;
constexpr int IDLE_DEFAULT_SECONDS = 30;
constexpr int IDLE_MAX_SECONDS = 3600;
// In front, above the other clients: priority 0 is the daemon's default, the one of a
// client that asked for none, so the menu takes 1 at the least.
constexpr int PRIORITY_DEFAULT = 50;
constexpr int PRIORITY_MIN = 1;

struct Options {
    std::string file;
    std::string socket;
    std::string device;  // --device: a paneld of its own
    int long_ms = LONG_DEFAULT_MS;
    int idle_seconds = IDLE_DEFAULT_SECONDS;
    int priority = PRIORITY_DEFAULT;
};

// What the command line asks: to run with the options, to show the help or the version,
// or nothing, for a usage error (its text then, without the " (see --help)").
struct Reading {
    enum class Ask { run, help, version, usage } ask = Ask::run;
    Options options;
    std::string error;
};

Reading options_read(int argc, char** argv);

extern const char HELP[];

}  // namespace panelmenu
