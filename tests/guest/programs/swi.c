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

static uint32_t call_swi(uint32_t arg) {
    register uint32_t r0 __asm__("r0") = arg;
    __asm__ volatile("swi 0x42" : "+r"(r0) : : "r1", "r2", "r3", "r12", "lr", "memory", "cc");
    return r0;
}

int main(void) {
    /* Run the caller in system mode so that the SWI really changes mode. */
    __asm__ volatile("msr cpsr_c, #0xDF" ::: "memory");
    uint32_t result = call_swi(21);
    uint32_t mode_after = guest_read_cpsr() & 0x1F;
    GUEST_CHECK(handler_mode == 0x13, "handler not in supervisor mode");
    GUEST_CHECK(mode_after == 0x1F, "caller mode not restored");
    GUEST_CHECK(result == 21u * 2u + 0x42u, "wrong SWI result");
    guest_puts("swi result ");
    guest_put_dec(result);
    guest_puts("\n");
    guest_pass();
}
