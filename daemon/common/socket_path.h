// paneld's socket for a device: host-only, ordinary C++.
#ifndef DAEMON_COMMON_SOCKET_PATH_H
#define DAEMON_COMMON_SOCKET_PATH_H

#include <string>

// paneld's socket for a device when none is chosen: /run/paneld/NAME.sock, NAME the last
// part of the device's path (/run/paneld/ttyUSB0.sock for /dev/ttyUSB0). The folder is
// the host programs' table's (cmake/programs.cmake, PANELTOOLS_SOCKET_FOLDER).
std::string daemon_socket_for(const std::string& device);

#endif
