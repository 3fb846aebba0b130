// An option's value from the daemons' command lines: host-only, ordinary C++.
#ifndef DAEMON_COMMON_OPTION_VALUE_H
#define DAEMON_COMMON_OPTION_VALUE_H

#include <optional>
#include <string>

// The value of the option name at argv[at], given as "NAME VALUE" or "NAME=VALUE" (at is
// moved past the value it took), or nullopt when argv[at] is not that option. A missing
// or empty value is a usage error: usage_error is called with "NAME needs a value" and
// does not return.
std::optional<std::string> option_value(int argc, char** argv, int& at, const std::string& name,
                                        void (&usage_error)(const std::string&));

#endif
