/* PWM timer 4 interrupts taken and acknowledged through the interrupt
 * controller: five expiries of an auto-reloading timer, each seen as
 * INTOFFSET 14 and cleared in SRCPND and INTPND. */
#include "runtime.h"
#include "s3c2410.h"

#define WANTED_IRQS 5u

static volatile uint32_t irq_count;
static volatile uint32_t wrong_source;

void guest_irq_handler(uint32_t *frame) {
    (void)frame;
    uint32_t source = INTOFFSET;
    if (source == INT_TIMER4) {
        ++irq_count;
    } else {
        wrong_source = source + 1;
    }
    /* Acknowledge: source pending first, then the interrupt pending bit. */
    SRCPND = 1u << source;
    INTPND = 1u << source;
}

int main(void) {
    TCFG0 = 0; /* prescaler 0 for timers 2-4 */
    TCFG1 = 0; /* timer 4 divider 1/2 */
    TCNTB4 = 600;
    TCON = 1u << 21;                /* manual update: load TCNTB4 */
    TCON = (1u << 20) | (1u << 22); /* start, auto-reload */
    SRCPND = 1u << INT_TIMER4;
    INTPND = 1u << INT_TIMER4;
    INTMSK &= ~(1u << INT_TIMER4);
    guest_enable_irq();

    for (uint32_t spins = 0; irq_count < WANTED_IRQS; ++spins) {
        GUEST_CHECK(spins < 5000000u, "timer 4 interrupt never came");
    }
    guest_disable_irq();
    GUEST_CHECK(wrong_source == 0, "interrupt from another source");
    guest_puts("timer 4 interrupts: ");
    guest_put_dec(irq_count);
    guest_puts("\n");
    guest_pass();
}
