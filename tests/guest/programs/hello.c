/* Smallest end-to-end program: the boot loader brought us here, the
 * console works, and .data/.bss were set up by the runtime. */
#include "runtime.h"

static uint32_t zeroed[4];
static uint32_t preset = 0x12345678u;

int main(void) {
    guest_puts("hello from SDRAM\n");
    GUEST_CHECK(zeroed[0] == 0 && zeroed[3] == 0, "bss not cleared");
    GUEST_CHECK(preset == 0x12345678u, "data not loaded");
    uint32_t pc;
    __asm__ volatile("mov %0, pc" : "=r"(pc));
    GUEST_CHECK(pc >= 0x30000000u && pc < 0x32000000u, "not running from SDRAM");
    guest_pass();
}
