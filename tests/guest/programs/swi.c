/* Software interrupt round trip: the handler decodes the SWI number from the
 * instruction before the return address, changes the caller's r0 and
 * returns with the caller's mode and flags restored. */
#include "runtime.h"

static volatile uint32_t handler_mode;

void guest_swi_handler(uint32_t *frame) {
    uint32_t return_address = frame[5];
    uint32_t instruction = *(const volatile uint32_t *)(uintptr_t)(return_address - 4);
    handler_mode = guest_read_cpsr() & 0x1F;
    frame[0] = frame[0] * 2u + (instruction & 0x00FFFFFFu);
}

/* Issues "swi 0x42" from system mode and returns to supervisor mode. No
 * stack is touched in system mode (its r13 is banked apart); r12 keeps the
 * return address because the SWI entry overwrites the supervisor r14. */
uint32_t call_swi_in_system_mode(uint32_t arg, uint32_t *mode_after);
__asm__("    .section .text.call_swi_in_system_mode, \"ax\"\n"
        "    .global call_swi_in_system_mode\n"
        "call_swi_in_system_mode:\n"
        "    mov r12, lr\n"
        "    mrs r3, cpsr\n"
        "    msr cpsr_c, #0xDF\n"
        "    swi 0x42\n"
        "    mrs r2, cpsr\n"
        "    msr cpsr_c, r3\n"
        "    and r2, r2, #0x1F\n"
        "    str r2, [r1]\n"
        "    bx r12\n");

int main(void) {
    /* The caller runs in system mode so that the SWI really changes mode. */
    uint32_t mode_after = 0;
    uint32_t result = call_swi_in_system_mode(21, &mode_after);
    GUEST_CHECK(handler_mode == 0x13, "handler not in supervisor mode");
    GUEST_CHECK(mode_after == 0x1F, "caller mode not restored");
    GUEST_CHECK(result == 21u * 2u + 0x42u, "wrong SWI result");
    guest_puts("swi result ");
    guest_put_dec(result);
    guest_puts("\n");
    guest_pass();
}
