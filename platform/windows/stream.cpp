// The line stream of the Windows form: commands read from standard input as they come and
// events written to standard output at once, while the port is held.
//
// Standard input may be a pipe, a file, NUL or a console. A pipe's handle cannot be
// waited on (it reads as signalled for ever) and a console's is signalled by any key,
// long before its line is there; so a thread of its own reads standard input, whatever
// it is, one chunk at a time, and signals an event when a chunk (or the end) has come.
// It reads the next only once the program has taken this one. The program sleeps on that
// event and the port's together, idle at no cost, and wakes at once for either.
//
// A pipe tells no waiter that its reader has gone; a write to it fails then
// (ERROR_NO_DATA, ERROR_BROKEN_PIPE). So while the program waits on a pipe it writes
// nothing to standard output every OUTPUT_LOOK_MS, which a Windows pipe refuses as it
// refuses any write once the reader has gone. The look is as seldom as a gone reader
// allows: the port is to be given back within a second of it, and the end (the line
// drained, the port's settings put back) needs some of that second. (Under wine, a pipe
// from a Linux shell is the host's own, where a write of nothing succeeds whatever:
// there the end is seen at the next event.) On any other output it sleeps without a
// time limit.
#include <stdio.h>
#include <string.h>

#include "platform/windows/windows_form.h"

namespace {

constexpr DWORD INPUT_CHUNK_SIZE = 512;
constexpr DWORD OUTPUT_LOOK_MS = 800;
constexpr DWORD CUT_SHORT_RETRY_MS = 10;
constexpr size_t STREAM_REASON_SIZE = 300;

HANDLE input = INVALID_HANDLE_VALUE;
HANDLE chunk_came = nullptr;   // set: chunk holds bytes not yet taken, or the input ended
HANDLE chunk_taken = nullptr;  // set: the reader may read the next chunk
char chunk[INPUT_CHUNK_SIZE];
DWORD chunk_length = 0;
DWORD chunk_used = 0;
bool input_ended = false;
DWORD input_error = ERROR_SUCCESS;  // why the read failed, when it was no end
bool reader_started = false;

// A console's lines are read as the characters typed and go on as their bytes in UTF-8,
// as a command line's texts do (a pipe's or a file's bytes go on as they are). A pair of
// surrogates that a read cuts in two is joined at the next; an unpaired one, which no
// character is, fails the input.
constexpr DWORD CONSOLE_UNITS = INPUT_CHUNK_SIZE / 3 - 1;  // three bytes a unit at most
constexpr wchar_t CONSOLE_END = 0x1A;                      // Ctrl-Z begins the end
bool input_console = false;
wchar_t typed[CONSOLE_UNITS + 1];
DWORD typed_carried = 0;  // a pair's first half, kept from the read before
wchar_t input_unpaired = 0;

bool read_console(DWORD* got)
{
    DWORD units = 0;
    if (!ReadConsoleW(input, typed + typed_carried, CONSOLE_UNITS - typed_carried, &units,
                      nullptr)) {
        *got = 0;
        return false;
    }
    // Ctrl-Z at the start of a read is the end, as a console's ReadFile has it.
    if (units > 0 && typed_carried == 0 && typed[0] == CONSOLE_END) {
        *got = 0;
        return true;
    }
    units += typed_carried;
    typed_carried = 0;
    if (units > 0 && IS_HIGH_SURROGATE(typed[units - 1])) {
        typed_carried = 1;
        --units;
    }
    for (DWORD at = 0; at < units; ++at) {
        if (IS_HIGH_SURROGATE(typed[at]) && at + 1 < units && IS_LOW_SURROGATE(typed[at + 1])) {
            ++at;
        } else if (IS_HIGH_SURROGATE(typed[at]) || IS_LOW_SURROGATE(typed[at])) {
            input_unpaired = typed[at];
            *got = 0;
            return true;
        }
    }
    int length = units == 0 ? 0
                            : WideCharToMultiByte(CP_UTF8, 0, typed, int(units), chunk,
                                                  int(INPUT_CHUNK_SIZE), nullptr, nullptr);
    if (typed_carried != 0) {
        typed[0] = typed[units];
    }
    // A read of the carried half alone has more to come.
    if (units == 0 && typed_carried != 0) {
        return read_console(got);
    }
    *got = DWORD(length > 0 ? length : 0);
    return true;
}

DWORD WINAPI read_input(void*)
{
    for (;;) {
        DWORD got = 0;
        SetLastError(ERROR_SUCCESS);
        bool read = input_console ? read_console(&got)
                                  : ReadFile(input, chunk, INPUT_CHUNK_SIZE, &got, nullptr);
        // Ctrl-C cuts a console's read short, with nothing read and the read aborted
        // (whether the call says it failed or not); its control event is ending the
        // program meanwhile, with its own status, not as at the end of the commands.
        if (got == 0 && GetLastError() == ERROR_OPERATION_ABORTED) {
            Sleep(CUT_SHORT_RETRY_MS);
            continue;
        }
        // A broken pipe (the writer has gone) or no bytes at all (a file's end, NUL,
        // Ctrl-Z on a console) is the end of the commands; any other failure (a folder
        // as standard input) is no end, and is said.
        if (!read || got == 0) {
            DWORD error = read ? ERROR_SUCCESS : GetLastError();
            if (error != ERROR_SUCCESS && error != ERROR_BROKEN_PIPE &&
                error != ERROR_HANDLE_EOF) {
                input_error = error;
            }
            input_ended = true;
            SetEvent(chunk_came);
            break;
        }
        chunk_length = got;
        chunk_used = 0;
        SetEvent(chunk_came);
        WaitForSingleObject(chunk_taken, INFINITE);
    }
    // The thread stays here: one that ends while the process exits can take the process
    // down with it.
    for (;;) {
        Sleep(INFINITE);
    }
}

// The reader of standard input, started at the first wait on it. False when it cannot
// be: the input is then at its end.
bool reader_ready()
{
    if (reader_started) {
        return chunk_came != nullptr;
    }
    reader_started = true;
    input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD mode = 0;
    input_console = GetConsoleMode(input, &mode);
    chunk_came = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    chunk_taken = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE reader = chunk_came != nullptr && chunk_taken != nullptr
                        ? CreateThread(nullptr, 0, read_input, nullptr, 0, nullptr)
                        : nullptr;
    if (reader == nullptr) {
        chunk_came = nullptr;
        return false;
    }
    CloseHandle(reader);
    return true;
}

HANDLE output()
{
    return GetStdHandle(STD_OUTPUT_HANDLE);
}

// Standard output is a pipe: its reader may go, and is looked for. (Its type is read
// once; a function's static would bring the C++ run-time's guard for it along.)
bool output_type_read = false;
bool output_pipe = false;

bool output_is_pipe()
{
    if (!output_type_read) {
        output_pipe = GetFileType(output()) == FILE_TYPE_PIPE;
        output_type_read = true;
    }
    return output_pipe;
}

// Looks whether the reader of standard output has gone: a write of nothing to a pipe
// fails then, as any write does.
void output_look()
{
    DWORD written = 0;
    if (output_is_pipe() && !WriteFile(output(), "", 0, &written, nullptr) &&
        reader_gone(GetLastError())) {
        native_output_gone();
    }
}

}  // namespace

int native_stream_wait(bool watch_input, bool sleep)
{
    bool input_watched = watch_input && reader_ready();
    for (;;) {
        output_look();
        int woke = 0;
        if (input_watched && WaitForSingleObject(chunk_came, 0) == WAIT_OBJECT_0) {
            woke |= NATIVE_WOKE_INPUT;
        }
        // A port that has failed ends the program in this look.
        if (device_byte_arrived()) {
            woke |= NATIVE_WOKE_DEVICE;
        }
        if (woke != 0 || !sleep) {
            return woke;
        }
        HANDLE waits[2];
        DWORD count = 0;
        waits[count++] = device_arrival_event();
        if (input_watched) {
            waits[count++] = chunk_came;
        }
        WaitForMultipleObjects(count, waits, FALSE,
                               output_is_pipe() ? OUTPUT_LOOK_MS : INFINITE);
    }
}

int native_stream_read(char* buffer, int size)
{
    if (!reader_ready()) {
        return 0;
    }
    if (WaitForSingleObject(chunk_came, 0) != WAIT_OBJECT_0) {
        return -1;
    }
    if (input_ended) {
        char reason[STREAM_REASON_SIZE];
        if (input_unpaired != 0) {
            snprintf(reason, sizeof reason,
                     "an unpaired surrogate (U+%04X) typed, which is no character",
                     unsigned(input_unpaired));
            native_stream_failed(NATIVE_INPUT, reason);
        }
        if (input_error != ERROR_SUCCESS) {
            describe_error(input_error, reason, sizeof reason);
            native_stream_failed(NATIVE_INPUT, reason);
        }
        return 0;
    }
    DWORD count = chunk_length - chunk_used;
    if (count > DWORD(size)) {
        count = DWORD(size);
    }
    memcpy(buffer, chunk + chunk_used, count);
    chunk_used += count;
    if (chunk_used == chunk_length) {
        ResetEvent(chunk_came);
        SetEvent(chunk_taken);
    }
    return int(count);
}

void native_stream_write(const char* text)
{
    // Each line feed as CR LF, by the writer of the form's other outputs.
    if (!report_write_lines(output(), text)) {
        stream_write_failed(GetLastError());
    }
}
