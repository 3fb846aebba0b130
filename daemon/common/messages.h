// The daemons' one-line messages on standard error, and a text from outside escaped for
// them: host-only, ordinary C++.
#ifndef DAEMON_COMMON_MESSAGES_H
#define DAEMON_COMMON_MESSAGES_H

#include <string>

// A text from outside, for a message: printable ASCII as it is (a backslash doubled),
// every other byte as \xNN, and a long one cut after 120 bytes with its size, so that a
// message stays one line and sends nothing to the terminal. (The Linux form's rule,
// platform/native/report.cpp, written again with std::string: HACKING's "Escaping".)
std::string message_escaped(const std::string& text);

// One line on standard error: "PROGRAM: text". It waits for nothing: a standard error
// nobody reads must not hold the program, and the line is lost then.
void message_say(const char* program, const std::string& text);

#endif
