// The argument list from the PSP: entry 0 the program's path, then the command
// tail's texts.
#include "platform/dos/arguments.h"

#include "platform/dos/command_tail.h"

extern "C" {
extern const uint8_t dos_command_tail[];  // PSP 0x80
extern const uint16_t dos_environment[];  // PSP 0x2C: segment of the environment block
}

namespace {

constexpr uint16_t ENVIRONMENT_MAX = 0x8000;  // DOS keeps the block below 32 KiB
constexpr int PROGRAM_PATH_MAX = 127;

char program_path[PROGRAM_PATH_MAX + 1];
char text_store[COMMAND_TAIL_STORE_SIZE];
char* entries[1 + COMMAND_TAIL_TEXTS_MAX + 1];

uint8_t far_peek(uint16_t segment, uint16_t offset)
{
    uint8_t value;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%k2), %b0"
                 : "=q"(value)
                 : "r"(segment), "r"(uint32_t(offset)));
    return value;
}

// DOS 3 and later put the program's path after the environment's strings: an empty
// string ends them, a word count of 1 follows, then the path. Older versions, and a
// block that is not so laid out, leave the path empty.
void read_program_path()
{
    uint16_t segment = dos_environment[0];
    if (segment == 0) {
        return;
    }
    uint16_t at = 0;
    while (far_peek(segment, at) != 0) {
        while (far_peek(segment, at) != 0) {
            if (++at == ENVIRONMENT_MAX - 4) {
                return;
            }
        }
        ++at;
    }
    if (far_peek(segment, at + 1) == 0) {
        return;
    }
    at += 3;
    for (int i = 0; i < PROGRAM_PATH_MAX; ++i, ++at) {
        char c = char(far_peek(segment, at));
        if (c == 0) {
            break;
        }
        program_path[i] = c;
    }
}

}  // namespace

int dos_arguments(char*** list)
{
    read_program_path();
    entries[0] = program_path;
    *list = entries;
    return 1 + command_tail_split(dos_command_tail, text_store, entries + 1);
}
