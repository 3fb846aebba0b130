// What panelsim tells its user on standard error.
#ifndef PANELSIM_SAY_H
#define PANELSIM_SAY_H

#include <string>

namespace panelsim {

// One line, "panelsim: " and the message, in one write.
void say(const std::string& message);

}  // namespace panelsim

#endif
