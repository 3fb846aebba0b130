// panelmqtt's name, and its line on standard error. Host-only.
#pragma once

#include <string>

#include "daemon/common/words.h"

namespace panelmqtt {

constexpr char PROGRAM[] = "panelmqtt";

inline void say(const std::string& text)
{
    message_say(PROGRAM, text);
}

}  // namespace panelmqtt
