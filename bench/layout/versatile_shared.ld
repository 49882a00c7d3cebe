/* QEMU's Versatile/PB board: RAM from 0, the image loaded at 0x10000.
 * Shared layout: .data and .bss follow the code directly, so the last code
 * page also holds data the program writes all the time. */
ENTRY(_start)
MEMORY
{
    ram (rwx) : ORIGIN = 0x00010000, LENGTH = 0x07F00000
}
SECTIONS
{
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > ram
    .data : { *(.data .data.*) . = ALIGN(4); } > ram
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > ram
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }

    __svc_stack_top = 0x08000000;
    __irq_stack_top = 0x07FF0000;
    __abt_stack_top = 0x07FE0000;
    __und_stack_top = 0x07FD0000;
}
