// --password-file: the broker's password, the first line of a file no group or other may
// read. Host-only.
#pragma once

#include <string>

namespace panelmqtt {

// The first line of the file, once its mode is checked; a file refused is said and ends
// the program (STATUS_PASSWORD_FILE).
std::string password_read(const std::string& path);

}  // namespace panelmqtt
