/* Our cartridge payload (load address and stacks as runtime/payload.ld),
 * with .data and .bss on a 64 KiB boundary: no page that holds code is
 * written while the program runs, as in programs built for an MMU system. */
ENTRY(_start)
MEMORY
{
    sdram (rwx) : ORIGIN = 0x30008000, LENGTH = 0x01E00000
}
SECTIONS
{
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > sdram
    .data ALIGN(0x10000) : { *(.data .data.*) . = ALIGN(4); } > sdram
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > sdram
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }

    /* Exception stacks at the top of the 32 MB SDRAM. */
    __svc_stack_top = 0x32000000;
    __irq_stack_top = 0x31FF0000;
    __abt_stack_top = 0x31FE0000;
    __und_stack_top = 0x31FD0000;
}
