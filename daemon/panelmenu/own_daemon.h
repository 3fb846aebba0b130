// --device: a paneld of the menu's own on the device, on a socket in a private folder
// under /tmp, started before the loop and ended with the menu. Host-only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

// STATUS_NO_DAEMON: paneld for --device cannot be started (its own status, 5 to 8 and 12,
// is passed on).
#include "daemon/statuses.h"

namespace panelmenu {

struct OwnDaemon {
    pid_t pid = -1;
    std::string folder;
    std::string socket;  // in folder
};

// Starts paneld (the one beside this program, or the one on PATH) and waits until it
// listens. Its refusal (the device not a tty, in use, no permission) ends the menu with
// its status, its message said; an ending signal meanwhile ends it first, then the menu.
// handled: the ending signals, blocked.
OwnDaemon own_daemon_start(const std::string& device, const sigset_t& handled);

// The private folder removed with whatever socket file a paneld left in it (one killed
// leaves its socket behind).
void own_daemon_leave(const OwnDaemon& daemon);

}  // namespace panelmenu
