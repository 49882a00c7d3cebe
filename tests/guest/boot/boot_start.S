/* Reset entry of the boot loader. The chip has copied the first 4 KB of flash
 * into the Steppingstone at address 0; everything here runs from there. */
    .syntax unified
    .arm
    .section .vectors, "ax"
    .global _start
_start:
    b   reset
    b   .           /* undefined instruction */
    b   .           /* software interrupt */
    b   .           /* prefetch abort */
    b   .           /* data abort */
    b   .           /* reserved */
    b   .           /* IRQ */
    b   .           /* FIQ */

reset:
    /* Supervisor mode with IRQ and FIQ off; the stack grows down from the
     * top of the Steppingstone. */
    msr cpsr_c, #0xD3
    ldr sp, =0x1000
    /* The watchdog runs after reset on the real chip: stop it first. */
    ldr r0, =0x53000000
    mov r1, #0
    str r1, [r0]
    /* Clear .bss (the loader keeps a few variables there). */
    ldr r0, =__bss_start
    ldr r1, =__bss_end
    mov r2, #0
1:  cmp r0, r1
    strlo r2, [r0], #4
    blo 1b
    bl  boot_main
    /* boot_main returns the entry point of the payload, or 0 on failure. */
    cmp r0, #0
    beq boot_failed
    mov lr, r0
    mov r0, #0
    mov r1, #0
    mov r2, #0
    bx  lr
boot_failed:
    b   boot_failed
