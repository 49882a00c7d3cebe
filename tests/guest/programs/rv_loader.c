/* Maps a shared object the way a dynamic loader does: MMU on, a section of
 * SDRAM at virtual 0x40000000, and the object's loadable segments copied to
 * 0x40010000 + their virtual addresses with the rest of each segment zeroed.
 * The object is linked into this program as raw bytes. Writes the marker
 * 0x600DF00D to physical 0x30000100 when the object is in place. */
#include "runtime.h"

#define TABLE_BASE 0x30004000u
#define LOAD_BASE 0x40010000u
#define DONE_MARKER ((volatile uint32_t *)0x30000100u)

extern const uint8_t rv_library_start[];
extern const uint8_t rv_library_end[];

static uint32_t word_at(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
static uint32_t half_at(const uint8_t *p) { return p[0] | (p[1] << 8); }

int main(void) {
    *DONE_MARKER = 0;
    volatile uint32_t *table = (volatile uint32_t *)TABLE_BASE;
    guest_map_identity_sections(TABLE_BASE);
    table[0x400] = GUEST_SECTION(0x31000000u); /* the shared-library area */
    guest_mmu_enable(TABLE_BASE);

    const uint8_t *file = rv_library_start;
    const uint32_t size = (uint32_t)(rv_library_end - rv_library_start);
    GUEST_CHECK(word_at(file) == 0x464C457Fu, "ELF magic");
    const uint32_t phoff = word_at(file + 28);
    const uint32_t phentsize = half_at(file + 42);
    const uint32_t phnum = half_at(file + 44);
    uint32_t segments = 0;
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint8_t *ph = file + phoff + i * phentsize;
        if (word_at(ph) != 1) continue; /* PT_LOAD */
        const uint32_t offset = word_at(ph + 4), vaddr = word_at(ph + 8);
        const uint32_t filesz = word_at(ph + 16), memsz = word_at(ph + 20);
        GUEST_CHECK(offset + filesz <= size, "segment inside the file");
        volatile uint8_t *to = (volatile uint8_t *)(LOAD_BASE + vaddr);
        for (uint32_t k = 0; k < memsz; ++k) to[k] = k < filesz ? file[offset + k] : 0;
        ++segments;
    }
    GUEST_CHECK(segments != 0, "loadable segments");
    guest_puts("rv: mapped ");
    guest_put_dec(segments);
    guest_puts(" segments at 40010000\n");
    *DONE_MARKER = 0x600DF00Du;
    guest_pass();
}
