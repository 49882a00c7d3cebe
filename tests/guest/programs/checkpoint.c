/* Parks the processor with a register pattern a checkpoint must show: r0-r12
 * hold 0xC0DE0000 + n, and r15 stays on the branch-to-self at park_loop,
 * whose address is printed first. */
#include "runtime.h"

extern char park_loop[];
void park_with_pattern(void) __attribute__((noreturn));

__asm__("    .section .text.park_with_pattern, \"ax\"\n"
        "    .global park_with_pattern\n"
        "    .global park_loop\n"
        "park_with_pattern:\n"
        "    ldr r0, =0xC0DE0000\n"
        "    add r1, r0, #1\n"
        "    add r2, r0, #2\n"
        "    add r3, r0, #3\n"
        "    add r4, r0, #4\n"
        "    add r5, r0, #5\n"
        "    add r6, r0, #6\n"
        "    add r7, r0, #7\n"
        "    add r8, r0, #8\n"
        "    add r9, r0, #9\n"
        "    add r10, r0, #10\n"
        "    add r11, r0, #11\n"
        "    add r12, r0, #12\n"
        "park_loop:\n"
        "    b park_loop\n"
        "    .ltorg\n");

int main(void) {
    guest_puts("park at ");
    guest_put_hex((uint32_t)(uintptr_t)park_loop);
    guest_puts("\n");
    park_with_pattern();
}
