// The argument list and the options of a Windows program, built into each with its
// name, default port, usage, purpose and version (WINDOWS_PROGRAM_NAME,
// WINDOWS_DEFAULT_DEVICE, WINDOWS_USAGE, WINDOWS_PURPOSE, WINDOWS_VERSION).
#include <string.h>

#include "platform/windows/windows_form.h"

#include <shellapi.h>

#if !defined(WINDOWS_PROGRAM_NAME) || !defined(WINDOWS_DEFAULT_DEVICE) || \
    !defined(WINDOWS_USAGE) || !defined(WINDOWS_PURPOSE) || !defined(WINDOWS_VERSION)
#error "the build gives each program its name, default port, usage, purpose and version"
#endif

extern const char windows_program_name[] = WINDOWS_PROGRAM_NAME;
extern const char windows_default_device[] = WINDOWS_DEFAULT_DEVICE;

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
// The panel's texts are 8-bit: Latin-1, whose codes are the first 256 of UTF-16's. A
// character beyond it goes as this.
constexpr wchar_t LATIN1_LAST = 0xFF;
constexpr char UNSHOWABLE = '?';
constexpr wchar_t HIGH_SURROGATE_FIRST = 0xD800;
constexpr wchar_t HIGH_SURROGATE_LAST = 0xDBFF;
constexpr wchar_t LOW_SURROGATE_FIRST = 0xDC00;
constexpr wchar_t LOW_SURROGATE_LAST = 0xDFFF;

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

char argument_bytes[COMMAND_LINE_MAX + ARGUMENTS_MAX];
char* arguments[ARGUMENTS_MAX + 1];
char own_name[] = WINDOWS_PROGRAM_NAME;

[[noreturn]] void answer(const char* text, size_t length)
{
    report_write(GetStdHandle(STD_OUTPUT_HANDLE), text, length);
    ExitProcess(0);
}

[[noreturn]] void usage_error(const char* what, const char* option)
{
    report("%s%s (see --help)", what, option);
    ExitProcess(STATUS_USAGE);
}

bool surrogate_pair(const wchar_t* unit)
{
    return unit[0] >= HIGH_SURROGATE_FIRST && unit[0] <= HIGH_SURROGATE_LAST &&
           unit[1] >= LOW_SURROGATE_FIRST && unit[1] <= LOW_SURROGATE_LAST;
}

}  // namespace

char** arguments_take(int* count)
{
    int found = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &found);
    if (wide == nullptr) {
        arguments[0] = own_name;
        arguments[1] = nullptr;
        *count = 1;
        return arguments;
    }
    size_t used = 0;
    int kept = 0;
    for (int at = 0; at < found && size_t(kept) < ARGUMENTS_MAX; ++at) {
        arguments[kept++] = argument_bytes + used;
        for (const wchar_t* unit = wide[at]; *unit != 0 && used + 1 < sizeof argument_bytes;
             ++unit) {
            if (surrogate_pair(unit)) {
                ++unit;  // one character, and beyond Latin-1
            }
            argument_bytes[used++] = *unit <= LATIN1_LAST ? char(*unit) : UNSHOWABLE;
        }
        argument_bytes[used++] = 0;
    }
    arguments[kept] = nullptr;
    LocalFree(wide);
    *count = kept;
    return arguments;
}

int options_take(int argc, char** argv, const char** device_name)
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
            answer(HELP_TEXT, sizeof HELP_TEXT - 1);
        }
        if (strcmp(argument, OPTION_VERSION) == 0) {
            answer(VERSION_TEXT, sizeof VERSION_TEXT - 1);
        }
        if (strcmp(argument, OPTION_DEVICE) == 0) {
            if (at + 1 == argc || argv[at + 1][0] == 0) {
                usage_error("--device needs the name of a serial port", "");
            }
            *device_name = argv[++at];
            continue;
        }
        if (strncmp(argument, OPTION_DEVICE_IS, sizeof OPTION_DEVICE_IS - 1) == 0) {
            *device_name = argument + sizeof OPTION_DEVICE_IS - 1;
            if ((*device_name)[0] == 0) {
                usage_error("--device needs the name of a serial port", "");
            }
            continue;
        }
        // A lone "-" is no option, by the usual convention; nor is "/x", which Windows
        // programs often take for one: it is a text, as on DOS.
        if (argument[0] == '-' && argument[1] != 0) {
            usage_error("unknown option ", report_shown(argument));
        }
        argv[kept++] = argv[at];
    }
    for (; at < argc; ++at) {
        argv[kept++] = argv[at];
    }
    argv[kept] = nullptr;
    return kept;
}
