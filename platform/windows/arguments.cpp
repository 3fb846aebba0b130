// The argument list of a Windows program, from its wide command line.
#include <stdio.h>

#include "platform/windows/windows_form.h"

#include <shellapi.h>

namespace {

// The longest command line Windows passes is 32,767 UTF-16 units. In UTF-8 a unit takes
// at most three bytes (a pair of surrogates, two units, four), and each argument a
// terminator: that holds every argument list.
constexpr size_t COMMAND_LINE_MAX = 32767;
constexpr size_t ARGUMENTS_MAX = COMMAND_LINE_MAX / 2 + 2;
constexpr size_t UTF8_PER_UNIT = 3;

char argument_bytes[COMMAND_LINE_MAX * UTF8_PER_UNIT + ARGUMENTS_MAX];
char* arguments[ARGUMENTS_MAX + 1];

// The first unit of an unpaired surrogate in the argument, or 0: the one thing of
// UTF-16 that UTF-8 cannot carry.
wchar_t unpaired_surrogate(const wchar_t* argument)
{
    for (const wchar_t* unit = argument; *unit != 0; ++unit) {
        if (IS_HIGH_SURROGATE(unit[0]) && IS_LOW_SURROGATE(unit[1])) {
            ++unit;
        } else if (IS_HIGH_SURROGATE(unit[0]) || IS_LOW_SURROGATE(unit[0])) {
            return unit[0];
        }
    }
    return 0;
}

}  // namespace

char** arguments_take(int* count)
{
    int found = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &found);
    if (wide == nullptr) {
        snprintf(argument_bytes, sizeof argument_bytes, "%s", native_program.name);
        arguments[0] = argument_bytes;
        arguments[1] = nullptr;
        *count = 1;
        return arguments;
    }
    size_t used = 0;
    int kept = 0;
    for (int at = 0; at < found && size_t(kept) < ARGUMENTS_MAX; ++at) {
        // A text is sent as the bytes its characters are in UTF-8, as a Linux
        // terminal hands them over; a character that has none is refused, not
        // replaced.
        wchar_t surrogate = unpaired_surrogate(wide[at]);
        if (surrogate != 0) {
            report("argument %d holds an unpaired surrogate (U+%04X), which is no "
                   "character: nothing sent",
                   at, unsigned(surrogate));
            native_exit(STATUS_USAGE);
        }
        arguments[kept++] = argument_bytes + used;
        int length = WideCharToMultiByte(CP_UTF8, 0, wide[at], -1, argument_bytes + used,
                                         int(sizeof argument_bytes - used), nullptr, nullptr);
        used += length > 0 ? size_t(length) : 0;
        if (length <= 0) {
            argument_bytes[used++] = 0;
        }
    }
    arguments[kept] = nullptr;
    LocalFree(wide);
    *count = kept;
    return arguments;
}
