#include "runtime.h"

#ifdef GUEST_UART_PL011
/* ARM PrimeCell UART of the Versatile board: data register at 0, flag
 * register at 0x18 with TXFF (transmit FIFO full) in bit 5. */
#define UART_BASE 0x101F1000u
static void uart_wait_ready(void) {
    while ((*(volatile uint32_t *)(UART_BASE + 0x18u) & 0x20u) != 0) {
    }
}
#define UART_DATA (*(volatile uint32_t *)(UART_BASE + 0x00u))
#else
/* S3C2410 UART0: UTRSTAT0 bit 2 says the transmitter is empty. */
#include "s3c2410.h"
static void uart_wait_ready(void) {
    while ((UTRSTAT0 & 0x4u) == 0) {
    }
}
#define UART_DATA UTXH0
#endif

void guest_putc(char c) {
    uart_wait_ready();
    UART_DATA = (uint8_t)c;
}

void guest_puts(const char *s) {
    while (*s != '\0') {
        guest_putc(*s++);
    }
}

void guest_put_hex(uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) {
        guest_putc(digits[(value >> shift) & 0xFu]);
    }
}

void guest_put_dec(uint32_t value) {
    char buf[10];
    int n = 0;
    do {
        buf[n++] = (char)('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    while (n > 0) {
        guest_putc(buf[--n]);
    }
}

static void __attribute__((noreturn)) idle_forever(void) {
    guest_disable_irq();
#ifdef GUEST_UART_PL011
    /* Under QEMU, semihosting SYS_EXIT with ADP_Stopped_ApplicationExit ends
     * the run. */
    register uint32_t op __asm__("r0") = 0x18;
    register uint32_t arg __asm__("r1") = 0x20026;
    __asm__ volatile("svc 0x123456" : : "r"(op), "r"(arg) : "memory");
#endif
    /* A plain branch to itself: it needs nothing from CP15, and with
     * interrupts masked nothing can end it. */
    for (;;) {
        __asm__ volatile("" ::: "memory");
    }
}

void guest_pass(void) {
    guest_puts("PASS\n");
    idle_forever();
}

void guest_fail(const char *why) {
    guest_puts("FAIL: ");
    guest_puts(why);
    guest_puts("\n");
    idle_forever();
}

void guest_exit(int code) {
    (void)code;
    idle_forever();
}

__attribute__((weak)) void guest_irq_handler(uint32_t *frame) {
    (void)frame;
    guest_fail("unexpected IRQ");
}

__attribute__((weak)) void guest_fiq_handler(uint32_t *frame) {
    (void)frame;
    guest_fail("unexpected FIQ");
}

__attribute__((weak)) void guest_swi_handler(uint32_t *frame) {
    (void)frame;
    guest_fail("unexpected SWI");
}

__attribute__((weak)) void guest_undef_handler(uint32_t *frame) {
    (void)frame;
    guest_fail("unexpected undefined instruction");
}

__attribute__((weak)) void guest_prefetch_abort_handler(uint32_t *frame) {
    (void)frame;
    guest_fail("unexpected prefetch abort");
}

__attribute__((weak)) void guest_data_abort_handler(uint32_t *frame) {
    (void)frame;
    guest_fail("unexpected data abort");
}
