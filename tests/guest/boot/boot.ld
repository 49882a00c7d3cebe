/* The boot loader must fit the 4 KB Steppingstone, stack included. */
ENTRY(_start)
MEMORY
{
    sram (rwx) : ORIGIN = 0x00000000, LENGTH = 0x0E00
}
SECTIONS
{
    .text : {
        KEEP(*(.vectors))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > sram
    .data : { *(.data .data.*) . = ALIGN(4); } > sram
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > sram
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
