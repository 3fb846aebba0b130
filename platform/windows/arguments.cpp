// The argument list of a Windows program, from its wide command line.
#include <stdio.h>

#include "platform/windows/windows_form.h"

#include <shellapi.h>

namespace {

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

char argument_bytes[COMMAND_LINE_MAX + ARGUMENTS_MAX];
char* arguments[ARGUMENTS_MAX + 1];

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
        snprintf(argument_bytes, sizeof argument_bytes, "%s", native_program.name);
        arguments[0] = argument_bytes;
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
