/* Tiny freestanding runtime for guest test programs: serial console output
 * and pass/fail reporting. Test harnesses look for a final "PASS" or
 * "FAIL: ..." line on the console. */
#ifndef ZELMORVANT_GUEST_RUNTIME_H
#define ZELMORVANT_GUEST_RUNTIME_H

#include <stdint.h>

void guest_putc(char c);
void guest_puts(const char *s);
void guest_put_hex(uint32_t value); /* eight lower-case digits */
void guest_put_dec(uint32_t value);

/* Prints "PASS" and idles for good. */
void guest_pass(void) __attribute__((noreturn));
/* Prints "FAIL: <why>" and idles for good. */
void guest_fail(const char *why) __attribute__((noreturn));
/* Spins with interrupts masked; called when main returns. */
void guest_exit(int code) __attribute__((noreturn));

void guest_wait_for_interrupt(void);

#define GUEST_CHECK(cond, why) \
    do {                       \
        if (!(cond)) {         \
            guest_fail(why);   \
        }                      \
    } while (0)

/* Exception handlers, weak in the runtime (the defaults report a failure).
 * frame points at the saved {r0, r1, r2, r3, r12, return address}. */
void guest_irq_handler(uint32_t *frame);
void guest_fiq_handler(uint32_t *frame);
void guest_swi_handler(uint32_t *frame);
void guest_undef_handler(uint32_t *frame);
void guest_prefetch_abort_handler(uint32_t *frame);
void guest_data_abort_handler(uint32_t *frame);

static inline uint32_t guest_read_cpsr(void) {
    uint32_t v;
    __asm__ volatile("mrs %0, cpsr" : "=r"(v));
    return v;
}

static inline void guest_enable_irq(void) {
    __asm__ volatile("mrs r0, cpsr\n"
                     "bic r0, r0, #0x80\n"
                     "msr cpsr_c, r0\n" ::
                         : "r0", "memory");
}

static inline void guest_disable_irq(void) {
    __asm__ volatile("mrs r0, cpsr\n"
                     "orr r0, r0, #0x80\n"
                     "msr cpsr_c, r0\n" ::
                         : "r0", "memory");
}

/* A first-level section descriptor mapping the megabyte at pa: read and
 * write for every mode, domain 0, uncached. */
#define GUEST_SECTION(pa) (((pa)&0xFFF00000u) | (3u << 10) | (1u << 4) | 2u)

/* Empties the first-level table at table_base and maps onto themselves
 * the section holding the exception vectors, all 32 MB of SDRAM and the
 * device registers, which every program that turns the MMU on needs. */
static inline void guest_map_identity_sections(uint32_t table_base) {
    volatile uint32_t *table = (volatile uint32_t *)(uintptr_t)table_base;
    for (uint32_t i = 0; i < 4096; ++i) table[i] = 0;
    table[0] = GUEST_SECTION(0u);
    for (uint32_t mb = 0; mb < 32; ++mb) table[0x300 + mb] = GUEST_SECTION(0x30000000u + (mb << 20));
    for (uint32_t mb = 0x480; mb < 0x5C0; ++mb) table[mb] = GUEST_SECTION(mb << 20);
}

/* Turns the MMU on over the first-level table at table_base: domain 0 a
 * client, the TLBs emptied first. */
static inline void guest_mmu_enable(uint32_t table_base) {
    __asm__ volatile("mcr p15, 0, %0, c2, c0, 0\n" /* translation table base */
                     "mcr p15, 0, %1, c3, c0, 0\n" /* domain 0: client */
                     "mcr p15, 0, %2, c8, c7, 0\n" /* invalidate TLBs */
                     "mrc p15, 0, r0, c1, c0, 0\n"
                     "orr r0, r0, #1\n"
                     "mcr p15, 0, r0, c1, c0, 0\n" /* MMU on */
                     :
                     : "r"(table_base), "r"(1u), "r"(0u)
                     : "r0", "memory");
}

#endif
