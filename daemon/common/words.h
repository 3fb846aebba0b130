// What paneld and panelmenu take from their command lines and say in their messages
// alike: host-only, ordinary C++.
#ifndef DAEMON_COMMON_WORDS_H
#define DAEMON_COMMON_WORDS_H

#include <cstdint>
#include <optional>
#include <string>

// A text from outside, for a message: printable ASCII as it is (a backslash doubled),
// every other byte as \xNN, and a long one cut after 120 bytes with its size, so that a
// message stays one line and sends nothing to the terminal.
std::string message_escaped(const std::string& text);

// paneld's socket for a device when none is chosen: /run/paneld/NAME.sock, NAME the last
// part of the device's path (/run/paneld/ttyUSB0.sock for /dev/ttyUSB0).
std::string daemon_socket_for(const std::string& device);

// One line on standard error: "PROGRAM: text". It waits for nothing: a standard error
// nobody reads must not hold the program, and the line is lost then.
void message_say(const char* program, const std::string& text);

// Milliseconds on the monotonic clock, for the programs' timers.
int64_t monotonic_ms();

// The value of the option name at argv[at], given as "NAME VALUE" or "NAME=VALUE" (at is
// moved past the value it took), or nullopt when argv[at] is not that option. A missing
// or empty value is a usage error: usage_error is called with "NAME needs a value" and
// does not return.
std::optional<std::string> option_value(int argc, char** argv, int& at, const std::string& name,
                                        void (&usage_error)(const std::string&));

#endif
