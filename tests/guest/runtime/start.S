/* Entry of a guest program loaded into SDRAM by the boot loader: sets up the
 * exception stacks, installs the exception vectors at address 0 (the
 * Steppingstone, writable SRAM), clears .bss and calls main. */
    .syntax unified
    .arm
    .section .text.start, "ax"
    .global _start
_start:
    /* One stack per exception mode, each with IRQ and FIQ masked on entry. */
    msr cpsr_c, #0xD2           /* IRQ */
    ldr sp, =__irq_stack_top
    msr cpsr_c, #0xD7           /* abort */
    ldr sp, =__abt_stack_top
    msr cpsr_c, #0xDB           /* undefined */
    ldr sp, =__und_stack_top
    msr cpsr_c, #0xD3           /* supervisor */
    ldr sp, =__svc_stack_top

#ifndef GUEST_NO_VECTORS
    /* The vector table uses "ldr pc, [pc, #24]" so that the table and its
     * literal pool (16 words) can be copied anywhere. */
    ldr r0, =guest_vector_table
    mov r1, #0
    mov r2, #16
1:  ldr r3, [r0], #4
    str r3, [r1], #4
    subs r2, r2, #1
    bne 1b
#endif

    ldr r0, =__bss_start
    ldr r1, =__bss_end
    mov r2, #0
2:  cmp r0, r1
    strlo r2, [r0], #4
    blo 2b

    bl  main
    bl  guest_exit
3:  b   3b

    .global guest_vector_table
    .balign 4
guest_vector_table:
    ldr pc, [pc, #24]
    ldr pc, [pc, #24]
    ldr pc, [pc, #24]
    ldr pc, [pc, #24]
    ldr pc, [pc, #24]
    ldr pc, [pc, #24]
    ldr pc, [pc, #24]
    ldr pc, [pc, #24]
    .word _start
    .word undef_entry
    .word swi_entry
    .word prefetch_abort_entry
    .word data_abort_entry
    .word _start
    .word irq_entry
    .word fiq_entry

/* Each entry saves the caller-saved registers, hands the C handler a pointer
 * to the saved frame {r0-r3, r12, lr}, and returns the way the exception
 * requires. Handlers may change the saved registers, including the return
 * address (frame[5]). */
irq_entry:
    sub lr, lr, #4
    stmfd sp!, {r0-r3, r12, lr}
    mov r0, sp
    bl  guest_irq_handler
    ldmfd sp!, {r0-r3, r12, pc}^

fiq_entry:
    sub lr, lr, #4
    stmfd sp!, {r0-r3, r12, lr}
    mov r0, sp
    bl  guest_fiq_handler
    ldmfd sp!, {r0-r3, r12, pc}^

swi_entry:
    stmfd sp!, {r0-r3, r12, lr}
    mov r0, sp
    bl  guest_swi_handler
    ldmfd sp!, {r0-r3, r12, pc}^

undef_entry:
    stmfd sp!, {r0-r3, r12, lr}
    mov r0, sp
    bl  guest_undef_handler
    ldmfd sp!, {r0-r3, r12, pc}^

prefetch_abort_entry:
    sub lr, lr, #4
    stmfd sp!, {r0-r3, r12, lr}
    mov r0, sp
    bl  guest_prefetch_abort_handler
    ldmfd sp!, {r0-r3, r12, pc}^

data_abort_entry:
    /* lr points 8 bytes past the aborted instruction; the saved return
     * address is the instruction itself, and the handler decides whether to
     * retry it or skip it. */
    sub lr, lr, #8
    stmfd sp!, {r0-r3, r12, lr}
    mov r0, sp
    bl  guest_data_abort_handler
    ldmfd sp!, {r0-r3, r12, pc}^

/* Wait-for-interrupt through CP15 c7 (the ARM920T has no WFI instruction). */
    .section .text.guest_wait_for_interrupt, "ax"
    .global guest_wait_for_interrupt
guest_wait_for_interrupt:
    mov r0, #0
    mcr p15, 0, r0, c7, c0, 4
    bx  lr
