/*
 * Escapes outside text for messages and writes each message as one line to standard error.
 */
#include "daemon/common/messages.h"

#include <stdio.h>
#include <unistd.h>

namespace {

// Counts bytes of the text, not of the result: 120 unprintable bytes become 480 characters.
constexpr std::size_t ESCAPED_MAX = 120;

}  // namespace

std::string message_escaped(const std::string& text)
{
    std::string out;
    // Unsigned, or bytes from 0x80 could turn negative and print as more than two digits.
    for (unsigned char byte : text.substr(0, ESCAPED_MAX)) {
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += char(byte);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    if (text.size() > ESCAPED_MAX) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

void message_say(const char* program, const std::string& text)
{
    std::string line = std::string(program) + ": " + text + "\n";
    ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    (void)written;
}
