/* Waits for timer 4 interrupts with the CP15 wait-for-interrupt operation.
 * Under automatic timing the emulator fast-forwards the idle time; under the
 * legacy model the operation does nothing and the loop simply polls. */
#include "runtime.h"
#include "s3c2410.h"

#define WANTED_IRQS 3u

static volatile uint32_t irq_count;

void guest_irq_handler(uint32_t *frame) {
    (void)frame;
    uint32_t source = INTOFFSET;
    if (source == INT_TIMER4) ++irq_count;
    SRCPND = 1u << source;
    INTPND = 1u << source;
}

int main(void) {
    TCFG0 = 0;
    TCFG1 = 0;
    TCNTB4 = 60000; /* 10 ms at 6 MHz (12 MHz PCLK, divider 1/2) */
    TCON = 1u << 21;
    TCON = (1u << 20) | (1u << 22);
    SRCPND = 1u << INT_TIMER4;
    INTPND = 1u << INT_TIMER4;
    INTMSK &= ~(1u << INT_TIMER4);
    guest_enable_irq();

    uint32_t waits = 0;
    while (irq_count < WANTED_IRQS) {
        guest_wait_for_interrupt();
        ++waits;
        GUEST_CHECK(waits < 10000000u, "no wake-up");
    }
    guest_disable_irq();
    guest_puts("woke after ");
    guest_put_dec(irq_count);
    guest_puts(" timer interrupts\n");
    guest_pass();
}
