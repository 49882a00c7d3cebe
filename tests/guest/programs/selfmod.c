/* Code written at run time: a buffer of generated functions that is
 * rewritten and called again, and a routine that rewrites an instruction
 * just ahead of itself, first with one word and then, once that word has
 * run, with another. Every call must run the words as they are now. */
#include "runtime.h"

/* A page of its own for the generated code. */
static uint32_t generated[16] __attribute__((aligned(4096)));

typedef uint32_t (*generated_fn)(uint32_t);

/* Rewrites the instruction at its label 1 with r0, then returns what that
 * instruction put in r1. */
uint32_t patch_ahead(uint32_t instruction);
__asm__("    .section .text.patch_ahead, \"ax\"\n"
        "    .global patch_ahead\n"
        "patch_ahead:\n"
        "    mov r1, #0\n"
        "    adr r2, 1f\n"
        "    str r0, [r2]\n"
        "1:  mov r1, #1\n"
        "    mov r0, r1\n"
        "    bx lr\n");

int main(void) {
    uint32_t sum = 0;
    for (uint32_t k = 1; k <= 50; ++k) {
        generated[0] = 0xE2800000u | k; /* add r0, r0, #k */
        generated[1] = 0xE12FFF1Eu;     /* bx lr */
        sum += ((generated_fn)(uintptr_t)generated)(1000);
    }
    GUEST_CHECK(sum == 50u * 1000u + 1275u, "generated code ran stale words");

    const uint32_t first = patch_ahead(0xE3A01007u);  /* mov r1, #7 */
    const uint32_t second = patch_ahead(0xE3A01009u); /* mov r1, #9 */
    GUEST_CHECK(first == 7 && second == 9, "patched instruction ran stale");

    guest_puts("selfmod: sum ");
    guest_put_dec(sum);
    guest_puts(", patched ");
    guest_put_dec(first);
    guest_puts(" ");
    guest_put_dec(second);
    guest_puts("\n");
    guest_pass();
}
