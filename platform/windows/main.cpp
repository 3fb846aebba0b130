// The Windows form of the platform, for a panel on a COM port: a built-in port or a USB
// serial adapter (COM3, COM4, ...), in a console program.
//
// As on Linux, the seam is the serial layer: serial/comm.cpp is its form over the port
// that device.cpp owns, and this folder gives the platform operations the main flows
// use; the main flows, the protocol and the time rules (serial/clock.cpp) are the
// shared ones. Every wait sleeps on the port, the keyboard or a timer.
//
// This file is the start and the end: the argument list as Windows splits the command
// line, the options, the port opened for this program alone, the rest of the list
// handed to program_main; program_exit, a failing port and the console's control
// events (Ctrl-C, Ctrl-Break, the window closed) give the console and the port back.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "platform/windows/windows_form.h"

#include <shellapi.h>

#if !defined(WINDOWS_PROGRAM_NAME) || !defined(WINDOWS_DEFAULT_DEVICE) || \
    !defined(WINDOWS_USAGE) || !defined(WINDOWS_PURPOSE) || !defined(WINDOWS_VERSION)
#error "the build gives each program its name, default port, usage, purpose and version"
#endif

namespace {

constexpr char OPTION_DEVICE[] = "--device";
constexpr char OPTION_DEVICE_IS[] = "--device=";
constexpr char OPTION_HELP[] = "--help";
constexpr char OPTION_VERSION[] = "--version";
constexpr char OPTIONS_END[] = "--";

// The longest command line Windows passes is 32,767 UTF-16 units: as many bytes and a
// terminator for each argument hold every argument list.
constexpr size_t COMMAND_LINE_MAX = 32767;
constexpr size_t ARGUMENTS_MAX = COMMAND_LINE_MAX / 2 + 2;
// A character the panel's 8-bit texts cannot hold (beyond Latin-1) goes as this.
constexpr char UNSHOWABLE = '?';
constexpr wchar_t LATIN1_LAST = 0xFF;

// A text from outside (a name, an option) is shown cut after this many bytes.
constexpr size_t SHOWN_MAX = 120;
constexpr size_t REASON_SIZE = 400;
// The time-out's message waits no longer than this for an output that takes nothing.
constexpr DWORD MESSAGE_WAIT_MS = 1000;

constexpr char HELP_TEXT[] =
    "usage: " WINDOWS_PROGRAM_NAME " " WINDOWS_USAGE "\r\n" WINDOWS_PURPOSE "\r\n"
    "  --device COMn  the panel's serial port (default " WINDOWS_DEFAULT_DEVICE ")\r\n"
    "  --help         this text\r\n"
    "  --version      the program's version\r\n"
    "  --             ends the options: what follows is given on as it is\r\n"
    "The port is taken for this program alone and set to 1200 bit/s 8N1.\r\n"
    "Exit status: 0 done, 1 the panel did not answer, 3 a bad option; the port:\r\n"
    "4 not there, 5 no serial port, 6 in use, 8 cannot be set up, 9 failed while in use.\r\n";
constexpr char VERSION_TEXT[] = WINDOWS_PROGRAM_NAME " " WINDOWS_VERSION "\r\n";

const char* device_name = WINDOWS_DEFAULT_DEVICE;

char argument_bytes[COMMAND_LINE_MAX + ARGUMENTS_MAX];
char* arguments[ARGUMENTS_MAX + 1];

// Who is giving everything back: the main thread or the console's control handler.
volatile LONG ending = 0;
volatile DWORD ender = 0;

void write_all(HANDLE output, const char* text, size_t length)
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

// The text with each line feed as carriage return and line feed.
void write_lines(HANDLE output, const char* text)
{
    while (*text != 0) {
        const char* end = strchr(text, '\n');
        if (end == nullptr) {
            write_all(output, text, strlen(text));
            return;
        }
        write_all(output, text, size_t(end - text));
        write_all(output, "\r\n", 2);
        text = end + 1;
    }
}

// The time-out's message goes through a thread of its own, so that an output that
// takes nothing (a full pipe nobody reads) cannot keep the program from ending. The
// thread never returns; the process's end takes it.
struct Message {
    HANDLE output;
    const char* text;
    HANDLE written;
};

DWORD WINAPI write_message(void* parameter)
{
    Message* message = static_cast<Message*>(parameter);
    write_lines(message->output, message->text);
    SetEvent(message->written);
    for (;;) {
        Sleep(INFINITE);
    }
}

void write_within(HANDLE output, const char* text, DWORD milliseconds)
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

// A text from outside as a message shows it: printable ASCII as it is (a backslash too,
// the separator of every Windows path), any other byte as \xNN, and a long one cut with
// "..." and its size, so that the message stays one line, sends nothing to the console
// and keeps its reason.
const char* shown(const char* text)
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

// One line on standard error, after the program's name.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...)
{
    char line[600];
    int length = snprintf(line, sizeof line, "%s: ", WINDOWS_PROGRAM_NAME);
    va_list parts;
    va_start(parts, format);
    vsnprintf(line + length, sizeof line - size_t(length) - 2, format, parts);
    va_end(parts);
    strcat(line, "\r\n");
    write_all(GetStdHandle(STD_ERROR_HANDLE), line, strlen(line));
}

[[noreturn]] void usage_error(const char* what, const char* option)
{
    report("%s%s (see --help)", what, option);
    ExitProcess(STATUS_USAGE);
}

// The argument list as Windows splits the command line (the rules of
// CommandLineToArgvW), each argument in the panel's 8-bit characters: Latin-1, every
// character from U+0000 to U+00FF as its own byte, any other as '?' (a pair of
// surrogates is one character).
int take_arguments()
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        static char own_name[] = WINDOWS_PROGRAM_NAME;
        arguments[0] = own_name;
        arguments[1] = nullptr;
        return 1;
    }
    size_t used = 0;
    int kept = 0;
    for (int at = 0; at < count && size_t(kept) < ARGUMENTS_MAX; ++at) {
        arguments[kept++] = argument_bytes + used;
        for (const wchar_t* unit = wide[at]; *unit != 0 && used + 1 < sizeof argument_bytes;
             ++unit) {
            if (*unit >= 0xD800 && *unit <= 0xDBFF && unit[1] >= 0xDC00 && unit[1] <= 0xDFFF) {
                ++unit;
            }
            argument_bytes[used++] = *unit <= LATIN1_LAST ? char(*unit) : UNSHOWABLE;
        }
        argument_bytes[used++] = 0;
    }
    arguments[kept] = nullptr;
    LocalFree(wide);
    return kept;
}

// Takes the options out of the list; what is left, argv[0] first, stays in order.
int take_options(int argc, char** argv)
{
    int kept = 1;
    int at = 1;
    for (; at < argc; ++at) {
        const char* argument = argv[at];
        if (strcmp(argument, OPTIONS_END) == 0) {
            ++at;
            break;
        }
        if (strcmp(argument, OPTION_HELP) == 0) {
            write_all(GetStdHandle(STD_OUTPUT_HANDLE), HELP_TEXT, sizeof HELP_TEXT - 1);
            ExitProcess(0);
        }
        if (strcmp(argument, OPTION_VERSION) == 0) {
            write_all(GetStdHandle(STD_OUTPUT_HANDLE), VERSION_TEXT, sizeof VERSION_TEXT - 1);
            ExitProcess(0);
        }
        if (strcmp(argument, OPTION_DEVICE) == 0) {
            if (at + 1 == argc || argv[at + 1][0] == 0) {
                usage_error("--device needs the name of a serial port", "");
            }
            device_name = argv[++at];
            continue;
        }
        if (strncmp(argument, OPTION_DEVICE_IS, sizeof OPTION_DEVICE_IS - 1) == 0) {
            device_name = argument + sizeof OPTION_DEVICE_IS - 1;
            if (device_name[0] == 0) {
                usage_error("--device needs the name of a serial port", "");
            }
            continue;
        }
        // A lone "-" is no option, by the usual convention.
        if (argument[0] == '-' && argument[1] != 0) {
            usage_error("unknown option ", shown(argument));
        }
        argv[kept++] = argv[at];
    }
    for (; at < argc; ++at) {
        argv[kept++] = argv[at];
    }
    argv[kept] = nullptr;
    return kept;
}

// Gives the console and the port back, once: the thread that comes second (the main
// thread while the control handler gives back, or the handler while the main thread
// does) waits there for the first to end the process.
void give_back(bool drain)
{
    DWORD self = GetCurrentThreadId();
    if (InterlockedCompareExchange(&ending, 1, 0) != 0) {
        if (ender == self) {
            return;
        }
        for (;;) {
            Sleep(INFINITE);
        }
    }
    ender = self;
    keyboard_restore();
    device_give_back(drain);
}

BOOL WINAPI on_control(DWORD)
{
    // Ctrl-C, Ctrl-Break, the console window closed, a log-off or shut-down: drained as
    // at the end, so that the panel is not left in the middle of a frame that would
    // swallow the next program's first bytes; then ended as Ctrl-C ends a program.
    give_back(true);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

[[noreturn]] void program_end(int status, bool drain)
{
    give_back(drain);
    ExitProcess(UINT(status & 0xFF));
}

}  // namespace

void device_failed(const char* what, int status, DWORD error)
{
    give_back(false);
    if (error != 0) {
        char described[300];
        describe_error(error, described, sizeof described);
        report("%s: %s: %s", shown(device_name), what, described);
    } else {
        report("%s: %s", shown(device_name), what);
    }
    ExitProcess(UINT(status));
}

void console_print(const char* text)
{
    // What the programs print is the time-out's message, on their way out (program_exit
    // follows): the console and the port are given back first, so that an output
    // nobody reads can neither keep them nor keep the program from ending.
    give_back(true);
    write_within(GetStdHandle(STD_OUTPUT_HANDLE), text, MESSAGE_WAIT_MS);
}

void program_exit(int status)
{
    program_end(status, true);
}

int main()
{
    int count = take_options(take_arguments(), arguments);
    SetConsoleCtrlHandler(on_control, TRUE);
    char reason[REASON_SIZE];
    int status = device_open(device_name, reason, sizeof reason);
    if (status != 0) {
        report("%s: %s", shown(device_name), reason);
        ExitProcess(UINT(status));
    }
    if (keyboard_setup()) {
        report("on %s; any key ends it", shown(device_name));
    }
    program_exit(program_main(count, arguments));
}
