// Start-up of a .COM program. DOS loads the image at offset 0x100 of one segment,
// with CS = DS = ES = SS = that segment (the PSP's), and SP near the segment's top.
#include "platform/dos/arguments.h"
#include "platform/platform.h"

extern "C" {
extern char __bss_start[];
extern char __bss_end[];
[[noreturn, gnu::used]] void dos_start();
}

// The code g++ makes for 16-bit mode addresses the stack through all of ESP, so its
// upper half must be zero; DOS does not zero .bss.
asm(R"(
    .section .startup, "ax"
    .code16gcc
    .globl _start
_start:
    cld
    movzwl %sp, %esp
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    calll dos_start
)");

void dos_start()
{
    char** arguments;
    int count = dos_arguments(&arguments);
    program_exit(program_main(count, arguments));
}
