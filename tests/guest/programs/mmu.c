/* MMU on with a first-level table of sections and one coarse table of
 * small pages: a remapped section and a remapped page must reach the right
 * physical memory, and accesses to unmapped sections and pages must raise
 * data aborts with the right fault status and address, which the handler
 * records and skips. */
#include "runtime.h"

#define TABLE_BASE 0x30004000u  /* 16 KB aligned first-level table */
#define COARSE_BASE 0x30010000u /* 1 KB aligned second-level table */

#define COARSE(pa) (((pa)&0xFFFFFC00u) | (1u << 4) | 1u)
#define SMALL_PAGE(pa) (((pa)&0xFFFFF000u) | 0xFF0u | 2u)

static volatile uint32_t aborts;
static volatile uint32_t last_status;
static volatile uint32_t last_address;

void guest_data_abort_handler(uint32_t *frame) {
    uint32_t fsr, far;
    __asm__ volatile("mrc p15, 0, %0, c5, c0, 0" : "=r"(fsr));
    __asm__ volatile("mrc p15, 0, %0, c6, c0, 0" : "=r"(far));
    ++aborts;
    last_status = fsr & 0xFu;
    last_address = far;
    frame[5] += 4; /* skip the aborted access */
}

static void map_section(uint32_t va, uint32_t pa) { ((volatile uint32_t *)TABLE_BASE)[va >> 20] = GUEST_SECTION(pa); }

static uint32_t read_word(uint32_t va) { return *(volatile uint32_t *)(uintptr_t)va; }
static void write_word(uint32_t va, uint32_t v) { *(volatile uint32_t *)(uintptr_t)va = v; }

int main(void) {
    volatile uint32_t *table = (volatile uint32_t *)TABLE_BASE;
    guest_map_identity_sections(TABLE_BASE);
    map_section(0x80000000u, 0x30100000u);

    volatile uint32_t *coarse = (volatile uint32_t *)COARSE_BASE;
    for (uint32_t i = 0; i < 256; ++i) coarse[i] = 0;
    coarse[1] = SMALL_PAGE(0x30200000u); /* 0x90001000 -> 0x30200000 */
    table[0x900] = COARSE(COARSE_BASE);

    guest_mmu_enable(TABLE_BASE);

    write_word(0x80000010u, 0x5EC71011u);
    GUEST_CHECK(read_word(0x30100010u) == 0x5EC71011u, "section remap");
    write_word(0x90001004u, 0xC0A45E00u);
    GUEST_CHECK(read_word(0x30200004u) == 0xC0A45E00u, "small page remap");
    GUEST_CHECK(aborts == 0, "abort on a mapped address");

    (void)read_word(0xA0000000u);
    GUEST_CHECK(aborts == 1 && last_status == 5u && last_address == 0xA0000000u, "section translation fault");
    (void)read_word(0x90002008u);
    GUEST_CHECK(aborts == 2 && last_status == 7u && last_address == 0x90002008u, "page translation fault");

    guest_puts("mmu: remaps ok, aborts ");
    guest_put_dec(aborts);
    guest_puts("\n");
    guest_pass();
}
