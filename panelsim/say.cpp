/*
 * Sends one prefixed line straight to standard error; a failed write goes unreported.
 */
#include "panelsim/say.h"

#include <unistd.h>

namespace panelsim {

void say(const std::string& message)
{
    std::string line = "panelsim: " + message + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace panelsim
