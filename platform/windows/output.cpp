// The Windows form's outputs: standard output and error, with each line feed as Windows
// ends a line (carriage return and line feed), written whole or by a thread of its own.
#include <stdio.h>
#include <string.h>

#include "platform/windows/windows_form.h"

namespace {

// A text written by a thread of its own, so that an output that takes nothing (a full
// pipe nobody reads) cannot keep the program waiting. Each message has a slot with its
// own copy of the text (the caller's may be gone before it is written) and waits for
// the one before it to the same output, so that they come out in order. The thread
// never returns (one that ends while the process exits can take the process down with
// it): the end of the process takes it. A slot is free again once its text is written;
// with every slot waiting on an output that takes nothing, a message is lost.
constexpr size_t MESSAGE_SIZE = 1024;
constexpr int MESSAGE_SLOTS = 4;

struct Message {
    HANDLE output;
    HANDLE before;   // written when the message before it to the same output is
    HANDLE written;  // set once the text is written; never closed, a thread may wait on it
    char text[MESSAGE_SIZE];
};

Message messages[MESSAGE_SLOTS];
Message* last_message = nullptr;

DWORD WINAPI write_message(void* parameter)
{
    Message* message = static_cast<Message*>(parameter);
    if (message->before != nullptr) {
        WaitForSingleObject(message->before, INFINITE);
    }
    report_write_lines(message->output, message->text);
    SetEvent(message->written);
    for (;;) {
        Sleep(INFINITE);
    }
}

Message* free_message()
{
    for (Message& message : messages) {
        if (message.written == nullptr ||
            WaitForSingleObject(message.written, 0) == WAIT_OBJECT_0) {
            return &message;
        }
    }
    return nullptr;
}

}  // namespace

bool report_write(HANDLE output, const char* text, size_t length)
{
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(output, text, DWORD(length), &written, nullptr) || written == 0) {
            return false;
        }
        text += written;
        length -= written;
    }
    return true;
}

bool report_write_lines(HANDLE output, const char* text)
{
    while (*text != 0) {
        const char* end = strchr(text, '\n');
        if (end == nullptr) {
            return report_write(output, text, strlen(text));
        }
        if (!report_write(output, text, size_t(end - text)) ||
            !report_write(output, "\r\n", 2)) {
            return false;
        }
        text = end + 1;
    }
    return true;
}

void report_write_within(HANDLE output, const char* text, DWORD milliseconds)
{
    Message* message = free_message();
    if (message == nullptr) {
        return;
    }
    HANDLE written = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (written == nullptr) {
        return;
    }
    // The event of a slot used before stays open: a later message may still wait on it.
    message->output = output;
    message->before = last_message != nullptr && last_message->output == output
                          ? last_message->written
                          : nullptr;
    message->written = written;
    snprintf(message->text, sizeof message->text, "%s", text);
    HANDLE writer = CreateThread(nullptr, 0, write_message, message, 0, nullptr);
    if (writer == nullptr) {
        message->written = nullptr;
        return;
    }
    CloseHandle(writer);
    last_message = message;
    WaitForSingleObject(written, milliseconds);
}

namespace {

HANDLE handle_of(int output)
{
    return GetStdHandle(output == NATIVE_ERROR ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

}  // namespace

void native_write(int output, const char* text)
{
    report_write_lines(handle_of(output), text);
}

void native_write_within(int output, const char* text, int milliseconds)
{
    report_write_within(handle_of(output), text, DWORD(milliseconds));
}
