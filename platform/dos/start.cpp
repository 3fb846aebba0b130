// Start-up of a .COM program. DOS loads the image at offset 0x100 of one segment,
// with CS = DS = ES = SS = that segment (the PSP's), and SP near the segment's top.
#include "platform/dos/arguments.h"
#include "platform/platform.h"

extern "C" {
extern char __bss_start[];
extern char __bss_end[];
[[noreturn, gnu::used]] void dos_start();
}

// The code g++ makes needs a 386, so the start-up first tells the CPU by its FLAGS
// register, in 8086 code: bits 12 to 15 always read as set on an 8086, 8088 or 80186,
// and as clear on a 286 in real mode, while a 386 keeps bits 12 to 14 as written and
// bit 15 clear. An older CPU gets the message and status 2, before the UART is touched.
//
// That code addresses the stack through all of ESP, so its upper half must be zero;
// DOS does not zero .bss.
asm(R"(
    .section .startup, "ax"
    .code16
    .globl _start
_start:
    cld
    pushfw
    popw %ax
    movw %ax, %cx
    orw $0x7000, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    pushw %cx
    popfw
    andb $0xF0, %ah
    jz 1f
    jns 2f
1:
    movb $0x09, %ah
    movw $cpu_refusal, %dx
    int $0x21
    movw $0x4C02, %ax
    int $0x21
cpu_refusal:
    .ascii "This program needs a 386 or later\r\n$"
2:
    .code16gcc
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
    int status = program_main(count, arguments);
    // Every normal end comes here. The time-outs and a missing port end where they are
    // met, without this wait: a receive's time-out comes nine tenths of a second after
    // the last byte was written, a send's would only come again, and a missing port was
    // never sent to.
    serial_drain();
    program_exit(status);
}
