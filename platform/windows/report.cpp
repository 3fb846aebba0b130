// What the Windows programs write: one-line messages on standard error, and texts whose
// line feeds end lines as Windows ends them, with carriage return and line feed.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/windows/windows_form.h"

namespace {

// A text from outside (a name, an option) is shown cut after this many bytes.
constexpr size_t SHOWN_MAX = 120;
constexpr size_t LINE_SIZE = 600;

// A text written by a thread of its own, so that an output that takes nothing (a full
// pipe nobody reads) cannot keep the program waiting. The thread never returns (one
// that ends while the process exits can take the process down with it): the end of
// the process takes it.
struct Message {
    HANDLE output;
    const char* text;
    HANDLE written;
};

DWORD WINAPI write_message(void* parameter)
{
    Message* message = static_cast<Message*>(parameter);
    report_write_lines(message->output, message->text);
    SetEvent(message->written);
    for (;;) {
        Sleep(INFINITE);
    }
}

}  // namespace

void report_write(HANDLE output, const char* text, size_t length)
{
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(output, text, DWORD(length), &written, nullptr) || written == 0) {
            return;
        }
        text += written;
        length -= written;
    }
}

void report_write_lines(HANDLE output, const char* text)
{
    while (*text != 0) {
        const char* end = strchr(text, '\n');
        if (end == nullptr) {
            report_write(output, text, strlen(text));
            return;
        }
        report_write(output, text, size_t(end - text));
        report_write(output, "\r\n", 2);
        text = end + 1;
    }
}

void report_write_within(HANDLE output, const char* text, DWORD milliseconds)
{
    static Message message;
    message = {output, text, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    if (message.written == nullptr) {
        return;
    }
    HANDLE writer = CreateThread(nullptr, 0, write_message, &message, 0, nullptr);
    if (writer == nullptr) {
        return;
    }
    CloseHandle(writer);
    WaitForSingleObject(message.written, milliseconds);
}

const char* report_shown(const char* text)
{
    static char out[SHOWN_MAX + 32];
    size_t used = 0;
    const char* at = text;
    for (; *at != 0 && used < SHOWN_MAX; ++at) {
        unsigned char byte = static_cast<unsigned char>(*at);
        if (byte >= 0x20 && byte < 0x7F) {
            out[used++] = char(byte);
        } else {
            used += size_t(snprintf(out + used, sizeof out - used, "\\x%02X", byte));
        }
    }
    out[used] = 0;
    if (*at != 0) {
        snprintf(out + used, sizeof out - used, "... (%u bytes)", unsigned(strlen(text)));
    }
    return out;
}

void report(const char* format, ...)
{
    char line[LINE_SIZE];
    int length = snprintf(line, sizeof line, "%s: ", windows_program_name);
    va_list parts;
    va_start(parts, format);
    vsnprintf(line + length, sizeof line - size_t(length) - 2, format, parts);
    va_end(parts);
    strcat(line, "\r\n");
    report_write(GetStdHandle(STD_ERROR_HANDLE), line, strlen(line));
}
