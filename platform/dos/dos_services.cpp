// The DOS services the programs use, each one int 21h call. The function number is
// loaded inside the asm as a 16-bit move; the compiler would use a 32-bit one.
#include "platform/platform.h"
#include "platform/dos/console.h"

namespace {

constexpr uint16_t DOS_GET_TIME = 0x2C00;         // CH hour, CL minute, DH second, DL hundredths
constexpr uint16_t DOS_INPUT_STATUS = 0x0B00;     // AL 0xFF waiting, 0x00 none
constexpr uint16_t DOS_INPUT_NO_ECHO = 0x0700;    // AL character
constexpr uint16_t DOS_WRITE_HANDLE = 0x4000;     // BX handle, CX count, DS:DX data
constexpr uint8_t DOS_END_PROCESS = 0x4C;         // in AH; AL exit status
constexpr uint16_t DOS_STDOUT = 1;

// AX after int 21h with AX = function.
template <uint16_t function>
uint16_t dos_call()
{
    uint16_t ax;
    asm volatile("movw %1, %%ax\n\tint $0x21" : "=a"(ax) : "i"(function) : "cx", "dx", "cc");
    return ax;
}

void write_stdout_byte(char c)
{
    asm volatile("movw %0, %%ax\n\tmovw %1, %%bx\n\tmovw %1, %%cx\n\tint $0x21"
                 : : "i"(DOS_WRITE_HANDLE), "i"(DOS_STDOUT), "d"(&c)
                 : "ax", "bx", "cx", "cc", "memory");
}

}  // namespace

uint8_t clock_hundredths()
{
    uint16_t dx;
    asm volatile("movw %1, %%ax\n\tint $0x21" : "=d"(dx) : "i"(DOS_GET_TIME) : "ax", "cx", "cc");
    return uint8_t(dx);
}

// DOS has nothing to sleep on: the wait polls the clock.
void clock_idle_until(uint8_t, uint8_t)
{
}

bool key_waiting()
{
    return uint8_t(dos_call<DOS_INPUT_STATUS>()) != 0;
}

uint8_t key_read()
{
    return uint8_t(dos_call<DOS_INPUT_NO_ECHO>());
}

void dos_print(const char* text)
{
    for (; *text != 0; ++text) {
        if (*text == '\n') {
            write_stdout_byte('\r');
        }
        write_stdout_byte(*text);
    }
}

void program_exit(int status)
{
    asm volatile("movb %1, %%ah\n\tint $0x21" : : "a"(uint8_t(status)), "i"(DOS_END_PROCESS));
    __builtin_unreachable();
}

void program_exit_with_message(const char* text, int status)
{
    dos_print(text);
    program_exit(status);
}
