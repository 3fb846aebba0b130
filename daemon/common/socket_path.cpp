/*
 * Builds a device's socket path from its last part; without a slash, npos + 1 is 0: all of it.
 */
#include "daemon/common/socket_path.h"

#include "daemon/statuses.h"

namespace {

constexpr char SOCKET_FOLDER[] = DAEMON_SOCKET_FOLDER;
constexpr char SOCKET_SUFFIX[] = DAEMON_SOCKET_SUFFIX;

}  // namespace

std::string daemon_socket_for(const std::string& device)
{
    return SOCKET_FOLDER + device.substr(device.find_last_of('/') + 1) + SOCKET_SUFFIX;
}
