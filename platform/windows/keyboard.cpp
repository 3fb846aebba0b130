// Standard input as the monitor's keyboard. A console's input is read as key events,
// so that one key is there at once and unseen, as a key is on DOS; its mode is set to
// drop line editing and echo and to pass no mouse or window events (Ctrl-C stays the
// interrupt), and put back at the end. When standard input is no console (a pipe, a
// file, NUL), a byte arriving on it is the key, and its end is none; a read that fails
// (a folder as standard input) ends the program, said, as any failed standard stream.
//
// A console's input handle can be waited on with the port; a pipe's cannot (it reads as
// signalled for ever), nor can it be asked whether a byte waits. So a thread of its own
// reads one byte from it and signals an event when it comes. That thread never returns:
// one that ends while the process exits can take the process down with it.
#include "platform/platform.h"
#include "platform/windows/windows_form.h"

namespace {

constexpr DWORD KEYS_MODE = ENABLE_PROCESSED_INPUT;
constexpr DWORD EVENTS_AT_ONCE = 16;
constexpr size_t READ_REASON_SIZE = 300;

HANDLE input = INVALID_HANDLE_VALUE;
bool keys_from_console = false;
DWORD saved_mode = 0;
volatile LONG mode_changed = 0;

// A non-console input: the reader thread's byte and the event it signals.
HANDLE byte_came = nullptr;
uint8_t byte_read = 0;

bool key_held = false;   // a key that key_read has not given
uint8_t key_code = 0;
bool second_code = false;  // a key without a character code: its second code comes next
uint8_t second_code_value = 0;

// Why the reader's read failed, when it was neither a key nor the end of input.
DWORD read_error = ERROR_SUCCESS;

DWORD WINAPI read_one_byte(void*)
{
    DWORD got = 0;
    bool read = ReadFile(input, &byte_read, 1, &got, nullptr);
    DWORD error = read ? ERROR_SUCCESS : GetLastError();
    if (read && got == 1) {
        SetEvent(byte_came);
    } else if (error != ERROR_SUCCESS && error != ERROR_BROKEN_PIPE &&
               error != ERROR_HANDLE_EOF) {
        // A failed read (a folder as standard input) is neither a key nor the end.
        read_error = error;
        SetEvent(byte_came);
    }
    // The end of input (or NUL) is no key; either way the thread stays here.
    for (;;) {
        Sleep(INFINITE);
    }
}

// Keys that are no keystroke alone, as on DOS.
bool shift_key(WORD key)
{
    switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
        return true;
    default:
        return false;
    }
}

// Takes the console's waiting events; the first key pressed becomes the held key, the
// other events (key releases, focus, size) are dropped.
void take_console_events()
{
    while (!key_held) {
        INPUT_RECORD events[EVENTS_AT_ONCE];
        DWORD count = 0;
        if (!GetNumberOfConsoleInputEvents(input, &count) || count == 0) {
            return;
        }
        // Looked at first, so that only events up to the key are taken.
        if (!PeekConsoleInputA(input, events, EVENTS_AT_ONCE, &count) || count == 0) {
            return;
        }
        DWORD used = 0;
        while (used < count && !key_held) {
            const INPUT_RECORD& event = events[used++];
            if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown ||
                shift_key(event.Event.KeyEvent.wVirtualKeyCode)) {
                continue;
            }
            key_code = uint8_t(event.Event.KeyEvent.uChar.AsciiChar);
            key_held = true;
            if (key_code == 0) {
                second_code_value = uint8_t(event.Event.KeyEvent.wVirtualScanCode);
            }
        }
        INPUT_RECORD dropped[EVENTS_AT_ONCE];
        DWORD taken = 0;
        ReadConsoleInputA(input, dropped, used, &taken);
    }
}

// Sleeps until a key comes or, when watched, a byte from the port. True when the port
// woke it with no key held.
bool input_wait(bool watch_port)
{
    if (keys_from_console) {
        take_console_events();
    } else if (byte_came != nullptr && WaitForSingleObject(byte_came, 0) == WAIT_OBJECT_0) {
        if (read_error != ERROR_SUCCESS) {
            char reason[READ_REASON_SIZE];
            describe_error(read_error, reason, sizeof reason);
            native_stream_failed(NATIVE_INPUT, reason);
        }
        ResetEvent(byte_came);
        key_code = byte_read;
        key_held = true;
    }
    if (key_held) {
        return false;
    }
    if (watch_port && device_byte_arrived()) {
        return true;
    }
    HANDLE waits[2];
    DWORD count = 0;
    if (watch_port) {
        waits[count++] = device_arrival_event();
    }
    if (keys_from_console) {
        waits[count++] = input;
    } else if (byte_came != nullptr) {
        waits[count++] = byte_came;
    }
    if (count == 0) {
        // No key can come and nothing else is watched: as DOS waits for a key that
        // never comes.
        Sleep(INFINITE);
    }
    WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    return false;
}

}  // namespace

bool keyboard_setup()
{
    input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (GetConsoleMode(input, &saved_mode)) {
        keys_from_console = true;
        InterlockedExchange(&mode_changed, 1);
        SetConsoleMode(input, KEYS_MODE);
        return true;
    }
    byte_came = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (byte_came == nullptr) {
        return false;
    }
    HANDLE reader = CreateThread(nullptr, 0, read_one_byte, nullptr, 0, nullptr);
    if (reader == nullptr) {
        CloseHandle(byte_came);
        byte_came = nullptr;
        return false;
    }
    CloseHandle(reader);
    return false;
}

void keyboard_restore()
{
    if (InterlockedExchange(&mode_changed, 0) != 0) {
        SetConsoleMode(input, saved_mode);
    }
}

bool key_waiting()
{
    // The monitor asks for a key and then whether a byte has come from the panel, back
    // to back and nothing else in between. So this question sleeps on both at once and
    // answers when either has come; a byte from the panel is then serial_ready's.
    while (!key_held && !second_code) {
        if (input_wait(true)) {
            return false;
        }
    }
    return true;
}

uint8_t key_read()
{
    if (second_code) {
        second_code = false;
        return second_code_value;
    }
    while (!key_held) {
        input_wait(false);
    }
    key_held = false;
    if (key_code == 0 && keys_from_console) {
        second_code = true;
    }
    return key_code;
}
