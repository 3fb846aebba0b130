// The options of a native program, and its --help, made from the program's words, the
// form's and the status table.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/native/native.h"
#include "serial/serial.h"

const char* native_device_name = nullptr;
bool native_option_given = false;

namespace {

constexpr char OPTION_DEVICE[] = "--device";
constexpr char OPTION_DEVICE_IS[] = "--device=";
constexpr char OPTION_HELP[] = "--help";
constexpr char OPTION_HELP_SHORT[] = "-h";
constexpr char OPTION_VERSION[] = "--version";
constexpr char OPTIONS_END[] = "--";

// The status table's rows, as --help reads them.
constexpr int FAILED_OPTIONS = 0;
constexpr int FAILED_STREAM = 1;
constexpr int FAILED_DEVICE = 2;

struct StatusRow {
    int number;
    int failed;  // FAILED_OPTIONS, FAILED_STREAM or FAILED_DEVICE
    const char* meaning[NATIVE_FORMS];
};

#define NATIVE_STATUS_ROW(number, name, failed, on_linux, on_windows) \
    {number, FAILED_##failed, {on_linux, on_windows}},
constexpr StatusRow STATUS_ROWS[] = {NATIVE_STATUSES(NATIVE_STATUS_ROW)};
#undef NATIVE_STATUS_ROW

// The programs' own statuses, which --help names first.
constexpr char PROGRAM_STATUSES[] = "Exit status: 0 done, 1 the panel did not answer";
// The statuses fill lines of up to this many characters (the longest --help has had).
constexpr size_t STATUS_LINE_MAX = 83;
constexpr size_t HELP_SIZE = 2048;

char help[HELP_SIZE];
size_t help_used = 0;

[[gnu::format(printf, 1, 2)]] void help_add(const char* format, ...);

void help_add(const char* format, ...)
{
    va_list parts;
    va_start(parts, format);
    int added = vsnprintf(help + help_used, sizeof help - help_used, format, parts);
    va_end(parts);
    if (added > 0) {
        help_used += size_t(added);
        if (help_used >= sizeof help) {
            help_used = sizeof help - 1;
        }
    }
}

// Every status the form can end with and its meaning: the programs' own, then the
// options' and the standard streams', then the device's on lines of their own.
void help_add_statuses()
{
    help_add("%s", PROGRAM_STATUSES);
    size_t line_start = help_used - (sizeof PROGRAM_STATUSES - 1);
    bool line_empty = false;
    bool device_begun = false;
    constexpr bool DEVICE_PART[] = {false, true};
    for (bool device_part : DEVICE_PART) {
        for (const StatusRow& row : STATUS_ROWS) {
            const char* meaning = row.meaning[native_form.status_column];
            if (meaning == nullptr || (row.failed == FAILED_DEVICE) != device_part) {
                continue;
            }
            if (device_part && !device_begun) {
                help_add("; the %s:\n", native_form.device_word);
                device_begun = true;
                line_start = help_used;
                line_empty = true;
            } else {
                help_add(",");
            }
            char piece[64];
            int length = snprintf(piece, sizeof piece, "%d %s", row.number, meaning);
            // The piece, a space before it and a comma or full stop after it.
            if (!line_empty &&
                help_used - line_start + 1 + size_t(length) + 1 > STATUS_LINE_MAX) {
                help_add("\n");
                line_start = help_used;
            } else if (!line_empty) {
                help_add(" ");
            }
            help_add("%s", piece);
            line_empty = false;
        }
    }
    help_add(".\n");
}

const char* help_text()
{
    help_used = 0;
    help_add("usage: %s %s\n%s\n", native_program.name, native_program.usage,
             native_program.purpose);
    help_add("  --device %s  the panel's serial %s (default %s)\n", native_form.device_placeholder,
             native_form.device_word, native_program.default_device);
    if (native_program.option != nullptr) {
        help_add("  %-13s  %s\n", native_program.option, native_program.option_meaning);
    }
    help_add("  -h, --help     this text\n");
    help_add("  --version      %s\n", native_form.version_meaning);
    if (native_program.takes_operands) {
        help_add("  --             ends the options: what follows is given on as it is\n");
    } else {
        help_add("  --             ends the options; this program takes no operand, so nothing\n"
                 "                 may follow it (an argument after it is refused)\n");
    }
    help_add("The %s is taken for this program alone and set to %s.\n", native_form.device_word,
             SERIAL_LINE_TEXT);
    help_add_statuses();
    return help;
}

[[noreturn]] void answer(const char* text)
{
    native_write(NATIVE_OUTPUT, text);
    native_exit(0);
}

char lower(char letter)
{
    return letter >= 'A' && letter <= 'Z' ? char(letter - 'A' + 'a') : letter;
}

// Whether an operand begins as the form's device names do.
bool looks_like_device(const char* text)
{
    for (const char* beginning : native_form.device_beginnings) {
        if (beginning == nullptr) {
            break;
        }
        size_t at = 0;
        while (beginning[at] != 0 && lower(text[at]) == lower(beginning[at])) {
            ++at;
        }
        if (beginning[at] == 0) {
            return true;
        }
    }
    return false;
}

// A program without operands refuses the first one: the device given without --device
// would otherwise be dropped and the default device opened in its place.
[[noreturn]] void operand_refused(const char* operand)
{
    if (looks_like_device(operand)) {
        report("unexpected argument %s: use --device %s", report_escaped(operand),
               native_form.device_placeholder);
    } else {
        report("unexpected argument %s: %s takes no operand (see --help)",
               report_escaped(operand), native_program.name);
    }
    native_exit(STATUS_USAGE);
}

[[noreturn]] void device_missing()
{
    report("--device needs the %s of a serial %s (see --help)", native_form.device_given_as,
           native_form.device_word);
    native_exit(STATUS_USAGE);
}

}  // namespace

int options_take(int argc, char** argv)
{
    int kept = 1;
    int at = 1;
    for (; at < argc; ++at) {
        const char* argument = argv[at];
        if (strcmp(argument, OPTIONS_END) == 0) {
            ++at;
            break;
        }
        if (strcmp(argument, OPTION_HELP) == 0 || strcmp(argument, OPTION_HELP_SHORT) == 0) {
            answer(help_text());
        }
        if (strcmp(argument, OPTION_VERSION) == 0) {
            char version[128];
            snprintf(version, sizeof version, "%s %s\n", native_program.name,
                     native_program.version);
            answer(version);
        }
        if (native_program.option != nullptr && strcmp(argument, native_program.option) == 0) {
            native_option_given = true;
            continue;
        }
        if (strcmp(argument, OPTION_DEVICE) == 0) {
            if (at + 1 == argc || argv[at + 1][0] == 0) {
                device_missing();
            }
            native_device_name = argv[++at];
            continue;
        }
        if (strncmp(argument, OPTION_DEVICE_IS, sizeof OPTION_DEVICE_IS - 1) == 0) {
            native_device_name = argument + sizeof OPTION_DEVICE_IS - 1;
            if (native_device_name[0] == 0) {
                device_missing();
            }
            continue;
        }
        // A lone "-" is no option, by the usual convention; nor is "/x", which Windows
        // programs often take for one: it is a text, as on DOS.
        if (argument[0] == '-' && argument[1] != 0) {
            report("unknown option %s (see --help)", report_escaped(argument));
            native_exit(STATUS_USAGE);
        }
        argv[kept++] = argv[at];
    }
    for (; at < argc; ++at) {
        argv[kept++] = argv[at];
    }
    argv[kept] = nullptr;
    if (kept > 1 && !native_program.takes_operands) {
        operand_refused(argv[1]);
    }
    return kept;
}
