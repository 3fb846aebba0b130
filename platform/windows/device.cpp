// The serial port, owned as a program that takes a COM port for itself owns it: opened
// for this program alone (Windows refuses a second open of a port, in the open itself:
// of two programs that open it at the same moment one gets it), its line settings
// and time-outs saved, and restored on every way out: drained, its reads and writes
// cancelled, its own settings put back (closing a port does not), closed.
#include <stdio.h>
#include <string.h>

#include "platform/native/waits.h"
#include "platform/windows/windows_form.h"

namespace {

// The name as CreateFile takes it: \\.\COM10 and above work only so, and the short
// ones too.
constexpr char DEVICE_NAMESPACE[] = "\\\\.\\";
constexpr size_t NAME_SIZE = 300;

// The drain (platform/native/waits.h) looks once a byte time, rounded up to Sleep's
// milliseconds.
constexpr DWORD DRAIN_LOOK_MS = serial_byte_time_up(1000);
constexpr int64_t NANOS_PER_MILLI = 1'000'000;
// A read or write cancelled at the end is waited for no longer than this.
constexpr DWORD CANCEL_WAIT_MS = 1000;
// A read whose byte the port already holds ends within this.
constexpr DWORD ARRIVAL_WAIT_MS = 1000;

constexpr char REASON_NO_DEVICE[] = "no such port";
constexpr char REASON_IN_USE[] = "in use by another program";
constexpr char REASON_NOT_A_PORT[] = "not a serial port";

HANDLE port = INVALID_HANDLE_VALUE;
DCB saved_settings;
COMMTIMEOUTS saved_timeouts;

OVERLAPPED reading;
bool read_in_flight = false;
bool byte_held = false;
uint8_t read_byte;

OVERLAPPED writing;
bool write_in_flight = false;
uint8_t write_byte;

int refuse(int status, const char* text, char* reason, size_t size)
{
    snprintf(reason, size, "%s", text);
    return status;
}

// The console's own names, which open the program's console (or fail oddly) and never
// a line: as the name is given, or in the device namespace.
constexpr const char* CONSOLE_NAMES[] = {"CON", "CONIN$", "CONOUT$"};
constexpr const char* NAMESPACE_PREFIXES[] = {"\\\\.\\", "\\\\?\\"};

bool same_ignoring_case(const char* a, const char* b)
{
    for (; *a != 0 && *b != 0; ++a, ++b) {
        char x = *a >= 'a' && *a <= 'z' ? char(*a - 'a' + 'A') : *a;
        char y = *b >= 'a' && *b <= 'z' ? char(*b - 'a' + 'A') : *b;
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

bool console_name(const char* name)
{
    for (const char* prefix : NAMESPACE_PREFIXES) {
        if (strncmp(name, prefix, strlen(prefix)) == 0) {
            name += strlen(prefix);
            break;
        }
    }
    for (const char* console : CONSOLE_NAMES) {
        if (same_ignoring_case(name, console)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void describe_error(DWORD error, char* out, size_t size)
{
    char text[256] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        text[--length] = 0;
    }
    for (DWORD at = 0; at < length; ++at) {
        if (text[at] == '\r' || text[at] == '\n') {
            text[at] = ' ';
        }
    }
    if (length == 0) {
        snprintf(out, size, "error %lu", static_cast<unsigned long>(error));
    } else {
        snprintf(out, size, "%s (error %lu)", text, static_cast<unsigned long>(error));
    }
}

namespace {

int refuse_with(int status, const char* what, DWORD error, char* reason, size_t size)
{
    char described[300];
    describe_error(error, described, sizeof described);
    snprintf(reason, size, "%s%s", what, described);
    return status;
}

int refuse_open(DWORD error, char* reason, size_t size)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return refuse(STATUS_NO_DEVICE, REASON_NO_DEVICE, reason, size);
    // What Windows says to the second program that opens a port.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return refuse(STATUS_DEVICE_IN_USE, REASON_IN_USE, reason, size);
    default:
        return refuse_with(STATUS_DEVICE_SETUP, "", error, reason, size);
    }
}

long drain_queued(void* handle)
{
    DWORD errors;
    COMSTAT status;
    return ClearCommError(handle, &errors, &status) ? long(status.cbOutQue) : -1;
}

void drain_look(void*)
{
    Sleep(DRAIN_LOOK_MS);
}

// Lets what is queued leave the line, and drops it once the line has stopped taking it.
void device_drain(HANDLE handle)
{
    if (!native_drain(handle, drain_queued, drain_look, DRAIN_LOOK_MS * NANOS_PER_MILLI)) {
        PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
    }
    // A send still in flight (a port that took nothing) is what the drain gave up on.
    if (write_in_flight && WaitForSingleObject(writing.hEvent, 0) != WAIT_OBJECT_0) {
        PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
    }
}

// True when the port's queue holds a received byte that no read has taken yet.
bool byte_waiting()
{
    DWORD errors;
    COMSTAT status;
    return ClearCommError(port, &errors, &status) && status.cbInQue > 0;
}

void end_in_flight(HANDLE handle, OVERLAPPED& operation, bool& in_flight)
{
    if (!in_flight) {
        return;
    }
    WaitForSingleObject(operation.hEvent, CANCEL_WAIT_MS);
    DWORD done;
    GetOverlappedResult(handle, &operation, &done, FALSE);
    in_flight = false;
}

}  // namespace

int device_open(const char* name, char* reason, size_t size)
{
    // Not even opened: the console is the program's keyboard and screen.
    if (console_name(name)) {
        return refuse(STATUS_NOT_SERIAL, REASON_NOT_A_PORT, reason, size);
    }
    char full[NAME_SIZE];
    // A name given whole (\\.\COM3, \\?\...) is taken as it is.
    const char* prefix = strncmp(name, "\\\\", 2) == 0 ? "" : DEVICE_NAMESPACE;
    if (snprintf(full, sizeof full, "%s%s", prefix, name) >= int(sizeof full)) {
        return refuse(STATUS_NO_DEVICE, REASON_NO_DEVICE, reason, size);
    }
    HANDLE handle = CreateFileA(full, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return refuse_open(GetLastError(), reason, size);
    }
    int status = 0;
    saved_settings.DCBlength = sizeof saved_settings;
    if (!GetCommState(handle, &saved_settings)) {
        // NUL, a file, a printer port: opened, but no line to set.
        status = refuse(STATUS_NOT_SERIAL, REASON_NOT_A_PORT, reason, size);
    } else if (!GetCommTimeouts(handle, &saved_timeouts)) {
        status = refuse_with(STATUS_DEVICE_SETUP, "", GetLastError(), reason, size);
    } else {
        // All zero: a read waits until its byte has come, a write until it has gone;
        // every wait on them is timed by the serial layer, which can then sleep on the
        // port and the keyboard at once.
        COMMTIMEOUTS none = {};
        if (!SetCommTimeouts(handle, &none)) {
            status = refuse_with(STATUS_DEVICE_SETUP, "", GetLastError(), reason, size);
        }
    }
    if (status == 0) {
        reading.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        writing.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (reading.hEvent == nullptr || writing.hEvent == nullptr) {
            status = refuse_with(STATUS_DEVICE_SETUP, "", GetLastError(), reason, size);
            SetCommTimeouts(handle, &saved_timeouts);
        }
    }
    if (status != 0) {
        CloseHandle(handle);
        return status;
    }
    port = handle;
    return 0;
}

HANDLE device_handle()
{
    return port;
}

bool device_is_open()
{
    return port != INVALID_HANDLE_VALUE;
}

void device_restore(bool drain)
{
    // Taken once: the console's control handler runs on a thread of its own.
    HANDLE handle = InterlockedExchangePointer(&port, INVALID_HANDLE_VALUE);
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    if (drain) {
        device_drain(handle);
    } else {
        // A port that failed takes nothing more; nothing must keep the end waiting.
        PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
    }
    CancelIoEx(handle, nullptr);
    end_in_flight(handle, reading, read_in_flight);
    end_in_flight(handle, writing, write_in_flight);
    SetCommState(handle, &saved_settings);
    SetCommTimeouts(handle, &saved_timeouts);
    CloseHandle(handle);
}

bool device_byte_arrived()
{
    while (!byte_held) {
        if (!read_in_flight) {
            bool waiting = byte_waiting();
            if (!ReadFile(port, &read_byte, 1, nullptr, &reading) &&
                GetLastError() != ERROR_IO_PENDING) {
                device_failed("cannot receive", STATUS_DEVICE_LOST, GetLastError());
            }
            read_in_flight = true;
            // A read begun while the queue held a byte ends with it: under wine it can
            // take the byte and still say it is pending, seen to end only once the
            // thread waits for it.
            if (waiting) {
                WaitForSingleObject(reading.hEvent, ARRIVAL_WAIT_MS);
            }
        }
        DWORD got;
        if (!GetOverlappedResult(port, &reading, &got, FALSE)) {
            if (GetLastError() != ERROR_IO_INCOMPLETE) {
                read_in_flight = false;
                device_failed("cannot receive", STATUS_DEVICE_LOST, GetLastError());
            }
            // Likewise a read in flight when a byte came: under wine it takes the byte
            // only while the thread waits, so a look alone would miss a byte that came
            // long ago. It is waited for while the queue holds a byte it will take.
            if (!byte_waiting() ||
                WaitForSingleObject(reading.hEvent, ARRIVAL_WAIT_MS) != WAIT_OBJECT_0) {
                return false;
            }
            continue;
        }
        read_in_flight = false;
        if (got == 1) {
            byte_held = true;
        } else {
            // A read that ends with nothing is the end of the line, not a byte to come.
            device_failed("the line hung up", STATUS_DEVICE_LOST, 0);
        }
    }
    return true;
}

HANDLE device_arrival_event()
{
    return reading.hEvent;
}

uint8_t device_take_byte()
{
    byte_held = false;
    return read_byte;
}

bool device_write_begin(uint8_t value)
{
    write_byte = value;
    if (!WriteFile(port, &write_byte, 1, nullptr, &writing) && GetLastError() != ERROR_IO_PENDING) {
        device_failed("cannot send", STATUS_DEVICE_LOST, GetLastError());
    }
    write_in_flight = true;
    return device_byte_written();
}

HANDLE device_write_event()
{
    return writing.hEvent;
}

bool device_byte_written()
{
    DWORD sent;
    if (!GetOverlappedResult(port, &writing, &sent, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) {
            return false;
        }
        write_in_flight = false;
        device_failed("cannot send", STATUS_DEVICE_LOST, GetLastError());
    }
    write_in_flight = false;
    if (sent != 1) {
        device_failed("cannot send", STATUS_DEVICE_LOST, 0);
    }
    return true;
}
