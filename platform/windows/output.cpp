// The Windows form's outputs: standard output and error, with each line feed as Windows
// ends a line (carriage return and line feed), written whole or by a thread of its own;
// and what a failed write to standard output does, which the line stream (stream.cpp)
// takes from here too.
#include <stdio.h>
#include <string.h>

#include "platform/windows/windows_form.h"

namespace {

// Texts written by a thread of their own, so that an output that takes nothing (a full
// pipe nobody reads, a console whose output is paused) cannot keep the program waiting.
// They wait in a queue, each with its own copy of the text (the caller's may be gone
// before it is written), and one writer thread writes them in the order they came, to
// whichever output each is for. A burst of texts fills the queue faster than an output
// takes them: a text then waits for room as long as the writer moves, and is lost only
// when the first text in the queue has waited MESSAGE_WAIT_MS to be written (an output
// that takes nothing), at once from then on. The thread never returns (one that ends while the
// process exits can take the process down with it): the end of the process takes it.
constexpr size_t MESSAGE_SIZE = 1024;
constexpr unsigned MESSAGE_SLOTS = 16;

struct Message {
    HANDLE output;
    char text[MESSAGE_SIZE];
};

Message queue[MESSAGE_SLOTS];
// Counts since the start; the queue holds the texts from written to queued.
unsigned long queued = 0;
unsigned long written = 0;
// Since when the oldest text not yet written has been first in the queue: queued into
// an empty queue, or taken by the writer.
DWORD first_since = 0;
bool writer_started = false;
SRWLOCK queue_lock = SRWLOCK_INIT;
CONDITION_VARIABLE text_queued = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE text_written = CONDITION_VARIABLE_INIT;

DWORD WINAPI write_queue(void*)
{
    AcquireSRWLockExclusive(&queue_lock);
    for (;;) {
        while (written == queued) {
            SleepConditionVariableSRW(&text_queued, &queue_lock, INFINITE, 0);
        }
        const Message& message = queue[written % MESSAGE_SLOTS];
        first_since = GetTickCount();
        ReleaseSRWLockExclusive(&queue_lock);
        report_write_lines(message.output, message.text);
        AcquireSRWLockExclusive(&queue_lock);
        ++written;
        WakeAllConditionVariable(&text_written);
    }
}

// Waits, with the queue's lock held, for the writer to write one more text, while
// milliseconds since start have not passed; false once they have.
bool wait_for_writer(DWORD start, DWORD milliseconds)
{
    DWORD passed = GetTickCount() - start;
    if (passed >= milliseconds) {
        return false;
    }
    SleepConditionVariableSRW(&text_written, &queue_lock, milliseconds - passed, 0);
    return true;
}

bool writer_ready()
{
    if (!writer_started) {
        HANDLE writer = CreateThread(nullptr, 0, write_queue, nullptr, 0, nullptr);
        if (writer == nullptr) {
            return false;
        }
        CloseHandle(writer);
        writer_started = true;
    }
    return true;
}

}  // namespace

bool report_write(HANDLE output, const char* text, size_t length)
{
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(output, text, DWORD(length), &written, nullptr)) {
            return false;
        }
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);  // took nothing, and said no reason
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
    DWORD start = GetTickCount();
    AcquireSRWLockExclusive(&queue_lock);
    if (!writer_ready()) {
        ReleaseSRWLockExclusive(&queue_lock);
        return;
    }
    while (queued - written == MESSAGE_SLOTS) {
        if (!wait_for_writer(first_since, MESSAGE_WAIT_MS)) {
            ReleaseSRWLockExclusive(&queue_lock);
            return;
        }
    }
    if (queued == written) {
        first_since = GetTickCount();
    }
    Message& message = queue[queued % MESSAGE_SLOTS];
    message.output = output;
    snprintf(message.text, sizeof message.text, "%s", text);
    unsigned long mine = ++queued;
    WakeConditionVariable(&text_queued);
    while (long(mine - written) > 0 && wait_for_writer(start, milliseconds)) {
    }
    ReleaseSRWLockExclusive(&queue_lock);
}

void report_write_queued(DWORD milliseconds)
{
    DWORD start = GetTickCount();
    AcquireSRWLockExclusive(&queue_lock);
    while (written != queued && wait_for_writer(start, milliseconds)) {
    }
    ReleaseSRWLockExclusive(&queue_lock);
}

namespace {

constexpr size_t OUTPUT_REASON_SIZE = 300;

HANDLE handle_of(int output)
{
    return GetStdHandle(output == NATIVE_ERROR ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

}  // namespace

void native_write(int output, const char* text)
{
    // Standard error has nowhere to say that it failed.
    if (!report_write_lines(handle_of(output), text) && output == NATIVE_OUTPUT) {
        stream_write_failed(GetLastError());
    }
}

void native_write_within(int output, const char* text, int milliseconds)
{
    report_write_within(handle_of(output), text, DWORD(milliseconds));
}

bool reader_gone(DWORD error)
{
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ||
           error == ERROR_PIPE_NOT_CONNECTED;
}

void stream_write_failed(DWORD error)
{
    // The reader gone leaves nobody to get the events; any other failure (a full disk)
    // is said.
    if (reader_gone(error)) {
        native_output_gone();
    }
    char reason[OUTPUT_REASON_SIZE];
    describe_error(error, reason, sizeof reason);
    native_stream_failed(NATIVE_OUTPUT, reason);
}

void native_output_gone()
{
    native_restore(true);
    // Windows has no signal for it: a reader that has gone is the end the script meant
    // (grep has found its line), so the status is that of an end of input.
    native_exit(0);
}
