/* Touches device registers a known number of times, for the MMIO access
 * profile: word, halfword and byte accesses of registers that neither the
 * boot loader nor the runtime use, and a register no device answers. A
 * halfword read is two byte reads of the containing word; a byte write is a
 * read of the word and a write of the merged word. */
#include "runtime.h"
#include "s3c2410.h"

#define REG16(addr) (*(volatile uint16_t *)(uintptr_t)(addr))

int main(void) {
    guest_puts("mmio profile start\n");
    for (int i = 0; i < 5; ++i) {
        (void)REG32(0x5B000000); /* no device here: 5 reads */
    }
    REG32(0x5B000000) = 1; /* 2 writes */
    REG32(0x5B000000) = 2;
    INTPND = 0;                 /* INTPND: 1 write */
    (void)REG8(0x4A000011);     /* 1 read of 0x4A000010 */
    (void)REG16(0x4A000012);    /* 2 reads of 0x4A000010 */
    REG8(0x51000025) = 0x12;    /* TCNTB2: 1 read, 1 write */
    REG16(0x51000032) = 0x3456; /* TCNTB3: 2 reads, 2 writes */
    guest_puts("mmio profile done\n");
    guest_pass();
}
