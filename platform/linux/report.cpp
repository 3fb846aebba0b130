// The Linux form's messages: one line each on standard error, after the program's name,
// with every text from outside shown so that the line stays one line.
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/linux/linux.h"

namespace {

// A text from outside (a path, an option) is shown cut after this many bytes.
constexpr size_t SHOWN_MAX = 120;
constexpr size_t LINE_SIZE = 512;

}  // namespace

void report_write(int descriptor, const char* text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        length -= size_t(written);
    }
}

void report_write_within(int descriptor, const char* text, size_t length, int milliseconds)
{
    while (length > 0) {
        pollfd output = {descriptor, POLLOUT, 0};
        if (poll(&output, 1, milliseconds) <= 0) {
            return;
        }
        ssize_t written = write(descriptor, text, length);
        if (written <= 0) {
            return;
        }
        text += written;
        length -= size_t(written);
    }
}

const char* report_shown(const char* text)
{
    static char out[SHOWN_MAX + 32];
    size_t used = 0;
    const char* at = text;
    for (; *at != 0 && used < SHOWN_MAX; ++at) {
        unsigned char byte = static_cast<unsigned char>(*at);
        if (byte == '\\') {
            used += size_t(snprintf(out + used, sizeof out - used, "\\\\"));
        } else if (byte >= 0x20 && byte < 0x7F) {
            out[used++] = char(byte);
        } else {
            used += size_t(snprintf(out + used, sizeof out - used, "\\x%02X", byte));
        }
    }
    out[used] = 0;
    if (*at != 0) {
        snprintf(out + used, sizeof out - used, "... (%zu bytes)", strlen(text));
    }
    return out;
}

void report(const char* format, ...)
{
    char line[LINE_SIZE];
    int length = snprintf(line, sizeof line, "%s: ", linux_program_name);
    va_list parts;
    va_start(parts, format);
    vsnprintf(line + length, sizeof line - size_t(length) - 1, format, parts);
    va_end(parts);
    strcat(line, "\n");
    // A standard error that takes nothing (a full pipe nobody reads) loses the line, not
    // the program: while the device is held the line waits for nothing, since the panel
    // and the keys wait meanwhile; otherwise as long as the time-out's message.
    int wait = device_descriptor() >= 0 ? 0 : MESSAGE_WAIT_MS;
    report_write_within(STDERR_FILENO, line, strlen(line), wait);
}
