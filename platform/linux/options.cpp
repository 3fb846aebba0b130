// The options of a Linux program, built into each with its name, default device,
// usage, purpose and version (LINUX_PROGRAM_NAME, LINUX_DEFAULT_DEVICE, LINUX_USAGE,
// LINUX_PURPOSE, LINUX_VERSION).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/linux/linux.h"

#if !defined(LINUX_PROGRAM_NAME) || !defined(LINUX_DEFAULT_DEVICE) || !defined(LINUX_USAGE) || \
    !defined(LINUX_PURPOSE) || !defined(LINUX_VERSION)
#error "the build gives each program its name, default device, usage, purpose and version"
#endif

// Takes a program's own options out of its argument list and leaves the rest, packed in place, for
// the program. One pass over argv answers --help and --version by printing and exiting, ends on a
// bad option through usage_error, and stores a device path through the caller's pointer. The texts
// are joined from the build's macros at compile time, so each macro must be a string literal.
extern const char linux_program_name[] = LINUX_PROGRAM_NAME;
// Without extern, a const at namespace scope would be local to this file and other files could not
// link to it.
extern const char linux_default_device[] = LINUX_DEFAULT_DEVICE;

namespace {

constexpr char OPTION_DEVICE[] = "--device";
constexpr char OPTION_DEVICE_IS[] = "--device=";
constexpr char OPTION_HELP[] = "--help";
constexpr char OPTION_VERSION[] = "--version";
constexpr char OPTIONS_END[] = "--";

// The exit statuses are typed in by hand here: keep them in step with the STATUS_ constants.
constexpr char HELP_TEXT[] =
    "usage: " LINUX_PROGRAM_NAME " " LINUX_USAGE "\n" LINUX_PURPOSE "\n"
    "  --device PATH  the panel's serial device (default " LINUX_DEFAULT_DEVICE ")\n"
    "  --help         this text\n"
    "  --version      the program's name and version\n"
    "  --             ends the options: what follows is given on as it is\n"
    "The device is taken for this program alone and set to 1200 bit/s 8N1.\n"
    "Exit status: 0 done, 1 the panel did not answer, 3 a bad option; the device:\n"
    "4 not there, 5 no serial device, 6 in use, 7 no permission, 8 cannot be set up,\n"
    "9 failed while in use.\n";
constexpr char VERSION_TEXT[] = LINUX_PROGRAM_NAME " " LINUX_VERSION "\n";

[[noreturn]] void usage_error(const char* what, const char* option)
{
    report("%s%s (see --help)", what, option);
    exit(STATUS_USAGE);
}

}  // namespace

// With "prog --device /dev/ttyS0 x -- --help", argv becomes "prog x --help" and 3 is returned.
// *device_path stays untouched when no --device is given, the last one wins, and it points into
// argv's strings.
int options_take(int argc, char** argv, const char** device_path)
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
            report_write(STDOUT_FILENO, HELP_TEXT, sizeof HELP_TEXT - 1);
            exit(0);
        }
        if (strcmp(argument, OPTION_VERSION) == 0) {
            report_write(STDOUT_FILENO, VERSION_TEXT, sizeof VERSION_TEXT - 1);
            exit(0);
        }
        if (strcmp(argument, OPTION_DEVICE) == 0) {
            // The count is tested first, so that a missing value is never dereferenced. A value
            // starting with a dash is still taken as the path.
            if (at + 1 == argc || argv[at + 1][0] == 0) {
                usage_error("--device needs the path of a serial device", "");
            }
            *device_path = argv[++at];
            continue;
        }
        if (strncmp(argument, OPTION_DEVICE_IS, sizeof OPTION_DEVICE_IS - 1) == 0) {
            *device_path = argument + sizeof OPTION_DEVICE_IS - 1;
            if ((*device_path)[0] == 0) {
                usage_error("--device needs the path of a serial device", "");
            }
            continue;
        }
        // A lone "-" is no option, by the usual convention.
        if (argument[0] == '-' && argument[1] != 0) {
            usage_error("unknown option ", report_shown(argument));
        }
        // kept never passes at, so no argument is overwritten before it is read.
        argv[kept++] = argv[at];
    }
    for (; at < argc; ++at) {
        argv[kept++] = argv[at];
    }
    argv[kept] = nullptr;
    return kept;
}

