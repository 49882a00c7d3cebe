/* Reports the handheld's buttons as a button driver sees them: every
 * external interrupt with the lines it found, and every change of the port F
 * and G data registers that a polling loop sees. EINT8 (GPG0) and EINT21
 * (GPG13) stay masked, so those two lines are seen by polling only.
 *
 * Console lines:
 *   "status <GSTATUS1> <GSTATUS2> gph8 <GPHDAT bit 8 with GPH8 an input>"
 *   "start f=<GPFDAT> g=<GPGDAT>"
 *   "irq <source> f=<GPFDAT> g=<GPGDAT>"                 (sources 0-3)
 *   "irq <source> pend <EINTPEND bits> f=<..> g=<..>"    (sources 4 and 5)
 *   "poll f=<GPFDAT> g=<GPGDAT>"
 * Port values are printed as 2 and 4 hex digits. */
#include "runtime.h"
#include "s3c2410.h"

/* EINT4-7 (GPF4-7) and EINT16-20 (GPG8-12) reach the interrupt controller. */
#define EINT_UNMASKED (0x000000F0u | (0x1Fu << 16))

static void put_hex_digits(uint32_t value, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) guest_putc(hex[(value >> shift) & 0xFu]);
}

static void put_ports(uint32_t f, uint32_t g) {
    guest_puts(" f=");
    put_hex_digits(f, 2);
    guest_puts(" g=");
    put_hex_digits(g, 4);
    guest_puts("\n");
}

void guest_irq_handler(uint32_t *frame) {
    (void)frame;
    const uint32_t source = INTOFFSET;
    guest_puts("irq ");
    guest_put_dec(source);
    if (source == INT_EINT4_7 || source == INT_EINT8_23) {
        const uint32_t group = source == INT_EINT4_7 ? 0x000000F0u : 0x00FFFF00u;
        const uint32_t pend = EINTPEND & ~EINTMASK & group;
        guest_puts(" pend ");
        guest_put_hex(pend);
        EINTPEND = pend; /* writing 1 clears */
    } else if (source > 3) {
        guest_fail("interrupt from an unexpected source");
    }
    put_ports(GPFDAT & 0xFFu, GPGDAT & 0xFFFFu);
    SRCPND = 1u << source;
    INTPND = 1u << source;
}

int main(void) {
    GPHCON &= ~(3u << 16); /* GPH8 as an input */
    guest_puts("status ");
    guest_put_hex(GSTATUS1);
    guest_puts(" ");
    guest_put_hex(GSTATUS2);
    guest_puts(" gph8 ");
    guest_put_dec((GPHDAT >> 8) & 1u);
    guest_puts("\n");

    EINTPEND = 0x00FFFFF0u;
    EINTMASK = ~EINT_UNMASKED;
    SRCPND = 0x3Fu;
    INTPND = INTPND;
    INTMSK &= ~0x3Fu;
    uint32_t f = GPFDAT & 0xFFu;
    uint32_t g = GPGDAT & 0xFFFFu;
    guest_puts("start");
    put_ports(f, g);
    guest_enable_irq();

    for (;;) {
        /* Two agreeing reads in a row: a change between the two registers'
         * reads is never reported half-seen. */
        const uint32_t f1 = GPFDAT & 0xFFu, g1 = GPGDAT & 0xFFFFu;
        const uint32_t f2 = GPFDAT & 0xFFu, g2 = GPGDAT & 0xFFFFu;
        if (f1 != f2 || g1 != g2 || (f1 == f && g1 == g)) continue;
        f = f1;
        g = g1;
        guest_disable_irq();
        guest_puts("poll");
        put_ports(f, g);
        guest_enable_irq();
    }
}
