// The DOS services the programs use, each one int 21h call.
#include "platform/platform.h"

namespace {

constexpr uint16_t DOS_GET_TIME = 0x2C00;         // CH hour, CL minute, DH second, DL hundredths
constexpr uint16_t DOS_INPUT_STATUS = 0x0B00;     // AL 0xFF waiting, 0x00 none
constexpr uint16_t DOS_INPUT_NO_ECHO = 0x0700;    // AL character
constexpr uint16_t DOS_WRITE_HANDLE = 0x4000;     // BX handle, CX count, DS:DX data
constexpr uint16_t DOS_END_PROCESS = 0x4C00;      // AL exit status
constexpr uint16_t DOS_STDOUT = 1;

void write_stdout_byte(char c)
{
    uint16_t ax = DOS_WRITE_HANDLE;
    asm volatile("int $0x21"
                 : "+a"(ax)
                 : "b"(DOS_STDOUT), "c"(uint16_t(1)), "d"(&c)
                 : "cc", "memory");
}

}  // namespace

uint8_t clock_hundredths()
{
    uint16_t ax = DOS_GET_TIME;
    uint16_t cx;
    uint16_t dx;
    asm volatile("int $0x21" : "+a"(ax), "=c"(cx), "=d"(dx) : : "cc");
    return uint8_t(dx);
}

bool key_waiting()
{
    uint16_t ax = DOS_INPUT_STATUS;
    asm volatile("int $0x21" : "+a"(ax) : : "cc");
    return uint8_t(ax) != 0;
}

uint8_t key_read()
{
    uint16_t ax = DOS_INPUT_NO_ECHO;
    asm volatile("int $0x21" : "+a"(ax) : : "cc");
    return uint8_t(ax);
}

void console_print(const char* text)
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
    asm volatile("int $0x21" : : "a"(uint16_t(DOS_END_PROCESS | (status & 0xFF))));
    __builtin_unreachable();
}
