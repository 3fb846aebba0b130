/* A flat .COM image: DOS loads it at offset 0x100 of the PSP's segment. */
OUTPUT_FORMAT(binary)
ENTRY(_start)

dos_environment = 0x2C;
dos_command_tail = 0x80;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.startup))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        __bss_end = .;
    }
    /* Nothing runs before the main flow: no static constructors. */
    .constructors (NOLOAD) : { *(.init_array*) *(.ctors*) }
    /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}
ASSERT(SIZEOF(.constructors) == 0, "static constructors would never run in a .COM")
ASSERT(__bss_end <= 0xF000, "the program and its data must leave room for the stack")
