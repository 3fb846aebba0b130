// The native forms' messages: one line each on standard error, after the program's
// name, with every text from outside escaped so that the line stays one line.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/native/native.h"

namespace {

// A text from outside (a path, a name, an option) is escaped and cut after this many
// bytes.
constexpr size_t ESCAPED_MAX = 120;
constexpr size_t LINE_SIZE = 600;

}  // namespace

const char* report_escaped(const char* text)
{
    static char out[ESCAPED_MAX + 32];
    size_t used = 0;
    const char* at = text;
    for (; *at != 0 && used < ESCAPED_MAX; ++at) {
        unsigned char byte = static_cast<unsigned char>(*at);
        if (byte == '\\' && native_form.backslash_escaped) {
            used += size_t(snprintf(out + used, sizeof out - used, "\\\\"));
        } else if (byte >= 0x20 && byte < 0x7F) {
            out[used++] = char(byte);
        } else {
            used += size_t(snprintf(out + used, sizeof out - used, "\\x%02X", byte));
        }
    }
    out[used] = 0;
    if (*at != 0) {
        snprintf(out + used, sizeof out - used, "... (%lu bytes)",
                 static_cast<unsigned long>(strlen(text)));
    }
    return out;
}

void report(const char* format, ...)
{
    char line[LINE_SIZE];
    int length = snprintf(line, sizeof line, "%s: ", native_program.name);
    va_list parts;
    va_start(parts, format);
    vsnprintf(line + length, sizeof line - size_t(length) - 1, format, parts);
    va_end(parts);
    strcat(line, "\n");
    // A standard error that takes nothing (a full pipe nobody reads) loses the line, not
    // the program: while the device is open the line waits for nothing, since the panel
    // and the keys wait meanwhile; otherwise as long as the time-out's message.
    native_write_within(NATIVE_ERROR, line, device_is_open() ? 0 : MESSAGE_WAIT_MS);
}
