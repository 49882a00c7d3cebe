/* Code churn: writes far more distinct code into SDRAM than a translator
 * keeps at once, then runs through all of it several times.
 *
 * 102,400 ARM blocks (1.56 MiB) and 16,384 Thumb blocks (128 KiB), each a
 * counter increment, two data-processing instructions drawn from a seeded
 * generator and a branch to the next block. Consecutive blocks sit on
 * alternate 1 KiB pages (block j of a 2 KiB chunk on page j & 1), so every
 * branch leaves its page and no block runs on into the next one.
 *
 * First each ARM group of 128 blocks (one 2 KiB chunk), then the Thumb
 * section, runs four times in a row: enough visits for a translator to
 * compile it, and the 800 groups compile far more blocks than a cache of
 * 65,536 holds. Then two sweeps run everything once in order, which a
 * cache of least recently used blocks never holds. r7 counts the blocks run;
 * r0-r6 mix the generated arithmetic (shifts by 0 and 32, RRX, carries,
 * conditions). Nothing depends on a flag that the architecture leaves
 * unpredictable. */
#include "runtime.h"

#define ARM_BASE 0x30200000u
#define ARM_BLOCK_BYTES 16u
#define ARM_BLOCKS_PER_CHUNK 128u /* 2 pages x 64 blocks */
#define ARM_BLOCKS 102400u
#define ARM_GROUP_BLOCKS 128u
#define ARM_GROUPS (ARM_BLOCKS / ARM_GROUP_BLOCKS)

#define THUMB_BASE 0x303A0000u
#define THUMB_BLOCK_BYTES 8u
#define THUMB_BLOCKS_PER_CHUNK 256u /* 2 pages x 128 blocks */
#define THUMB_BLOCKS 16384u

#define REPEATS 4u
#define SWEEPS 2u

/* Runs generated code from `entry` (bit 0 set: Thumb) with r0-r7 loaded
 * from regs[0..7], and stores them back when the chain ends: ARM chains
 * branch to churn_exit, Thumb chains return with BX LR. */
void churn_run(uint32_t entry, uint32_t *regs);
extern const char churn_exit[];
__asm__("    .section .text.churn_run, \"ax\"\n"
        "    .arm\n"
        "    .global churn_run\n"
        "    .global churn_exit\n"
        "churn_run:\n"
        "    stmfd sp!, {r1, r4-r11, lr}\n"
        "    mov r12, r0\n"
        "    ldmia r1, {r0-r7}\n"
        "    adr lr, churn_exit\n"
        "    bx r12\n"
        "churn_exit:\n"
        "    ldr r12, [sp], #4\n"
        "    stmia r12, {r0-r7}\n"
        "    ldmfd sp!, {r4-r11, lr}\n"
        "    bx lr\n");

static uint32_t rng_state = 0x9E3779B9u;

static uint32_t next_random(void) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

/* Every generated instruction updates one of r0-r6 from itself and another
 * register, reversibly (add, subtract, exclusive or, rotate, reverse
 * subtract, with or without carry), so the registers never collapse to a
 * constant and their final values depend on every block that ran and on
 * the order. r7, the block counter, is only read. */
static const uint8_t kDest[8] = {0, 1, 2, 3, 4, 5, 6, 3};
static const uint8_t kStep[8] = {1, 2, 3, 4, 5, 6, 7, 1}; /* source = dest + step, mod 8 */
/* EQ, NE, CS, CC, MI, PL, HI, GE */
static const uint8_t kCond[8] = {0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x8, 0xA};

enum { EOR = 1, SUB = 2, RSB = 3, ADD = 4, ADC = 5, SBC = 6 };
enum { LSL = 0, LSR = 1, ASR = 2, ROR = 3 };

static uint32_t arm_dp_reg(uint32_t op, uint32_t s, uint32_t rd, uint32_t rm, uint32_t type, uint32_t amount) {
    return 0xE0000000u | op << 21 | s << 20 | rd << 16 | rd << 12 | amount << 7 | type << 5 | rm;
}

/* One data-processing instruction. A shift amount of 0 encodes LSR/ASR #32
 * and, with ROR, RRX: the generator keeps those on purpose. */
static uint32_t arm_random_op(void) {
    const uint32_t r = next_random();
    const uint32_t rd = kDest[(r >> 3) & 7u], rm = (rd + kStep[(r >> 6) & 7u]) & 7u;
    const uint32_t amount = (r >> 12) & 31u, imm = (r >> 17) & 0xFFu, rot = (r >> 25) & 15u;
    switch (r & 7u) {
        case 0: return 0xE2000000u | ADD << 21 | rd << 16 | rd << 12 | rot << 8 | imm;
        case 1: return arm_dp_reg(EOR, 0, rd, rm, ROR, amount);
        case 2: return arm_dp_reg(SUB, 0, rd, rm, LSL, amount);
        case 3: return arm_dp_reg(ADD, 1, rd, rm, ASR, amount);
        case 4: return arm_dp_reg(ADC, 0, rd, rm, LSR, amount);
        case 5: /* conditional on whatever set the flags last, maybe blocks ago */
            return 0x02000000u | EOR << 21 | rd << 16 | rd << 12 | rot << 8 | imm | (uint32_t)kCond[r >> 29] << 28;
        case 6: return arm_dp_reg(SBC, 1, rd, rm, ROR, amount);
        default: return arm_dp_reg(RSB, 0, rd, rm, LSR, amount);
    }
}

static uint16_t thumb_random_op(void) {
    const uint32_t r = next_random();
    const uint32_t rd = kDest[(r >> 3) & 7u], rm = (rd + kStep[(r >> 6) & 7u]) & 7u;
    switch (r & 7u) {
        case 0: return (uint16_t)(0x1800u | rm << 6 | rd << 3 | rd);       /* ADDS rd, rd, rm */
        case 1: return (uint16_t)(0x1A00u | rm << 6 | rd << 3 | rd);       /* SUBS rd, rd, rm */
        case 2: return (uint16_t)(0x3000u | rd << 8 | ((r >> 9) & 0xFFu)); /* ADDS rd, #imm8 */
        case 3: return (uint16_t)(0x4040u | rm << 3 | rd);                 /* EORS rd, rm */
        case 4: return (uint16_t)(0x4140u | rm << 3 | rd);                 /* ADCS rd, rm */
        case 5: return (uint16_t)(0x41C0u | rm << 3 | rd);                 /* RORS rd, rm */
        case 6: return (uint16_t)(0x4180u | rm << 3 | rd);                 /* SBCS rd, rm */
        default: return (uint16_t)(0x4280u | rm << 3 | rd);                /* CMP rd, rm */
    }
}

static uint32_t arm_block_address(uint32_t i) {
    const uint32_t j = i % ARM_BLOCKS_PER_CHUNK;
    return ARM_BASE + (i / ARM_BLOCKS_PER_CHUNK) * 2048u + (j & 1u) * 1024u + (j >> 1) * ARM_BLOCK_BYTES;
}

/* Each block takes its two instructions from a pool of generated ones, by
 * one random number, so that writing a block costs some 40 instructions
 * and the whole program passes within about 7.5 million steps. */
#define POOL 256u
static uint32_t arm_pool[POOL];
static uint16_t thumb_pool[POOL];

static void generate_arm(void) {
    uint32_t left_in_group = ARM_GROUP_BLOCKS;
    uint32_t address = ARM_BASE;
    for (uint32_t i = 0; i < ARM_BLOCKS; ++i) {
        volatile uint32_t *block = (volatile uint32_t *)(uintptr_t)address;
        /* Next block: the other page of the chunk; from the second page,
         * the first page's next slot (or the next chunk's first block). */
        address += (i & 1u) ? ARM_BLOCK_BYTES - 1024u : 1024u;
        if ((i & 1u) && ((i + 1) % ARM_BLOCKS_PER_CHUNK) == 0) address += 1024u;
        uint32_t next = address;
        /* The last block of each group ends the chain. */
        if (--left_in_group == 0) {
            next = (uint32_t)(uintptr_t)churn_exit;
            left_in_group = ARM_GROUP_BLOCKS;
        }
        const uint32_t r = next_random();
        block[0] = 0xE2877001u; /* add r7, r7, #1 */
        block[1] = arm_pool[r & (POOL - 1u)];
        block[2] = arm_pool[(r >> 8) & (POOL - 1u)];
        block[3] = 0xEA000000u | (((next - ((uint32_t)(uintptr_t)&block[3] + 8u)) >> 2) & 0x00FFFFFFu);
    }
}

static void generate_thumb(void) {
    uint32_t address = THUMB_BASE;
    for (uint32_t i = 0; i < THUMB_BLOCKS; ++i) {
        volatile uint16_t *block = (volatile uint16_t *)(uintptr_t)address;
        const uint32_t branch = address + 6u;
        address += (i & 1u) ? THUMB_BLOCK_BYTES - 1024u : 1024u;
        if ((i & 1u) && ((i + 1) % THUMB_BLOCKS_PER_CHUNK) == 0) address += 1024u;
        const uint32_t r = next_random();
        block[0] = 0x3701u; /* adds r7, #1 */
        block[1] = thumb_pool[r & (POOL - 1u)];
        block[2] = thumb_pool[(r >> 8) & (POOL - 1u)];
        if (i + 1 == THUMB_BLOCKS) {
            block[3] = 0x4770u; /* bx lr */
        } else {
            /* Neighbours are at most 1 KiB apart: well inside B's +-2 KiB. */
            block[3] = (uint16_t)(0xE000u | (((address - (branch + 4u)) >> 1) & 0x7FFu));
        }
    }
}

static void run_arm_group(uint32_t group, uint32_t *regs) {
    churn_run(arm_block_address(group * ARM_GROUP_BLOCKS), regs);
}

static void run_thumb(uint32_t *regs) { churn_run(THUMB_BASE | 1u, regs); }

static uint32_t thumb_block_address(uint32_t i) {
    const uint32_t j = i % THUMB_BLOCKS_PER_CHUNK;
    return THUMB_BASE + (i / THUMB_BLOCKS_PER_CHUNK) * 2048u + (j & 1u) * 1024u + (j >> 1) * THUMB_BLOCK_BYTES;
}

static uint32_t checksum(const uint32_t *regs) {
    uint32_t h = 0x811C9DC5u;
    for (uint32_t i = 0; i < 8; ++i) {
        h = (h ^ regs[i]) * 16777619u;
    }
    return h;
}

/* The layout the generators walk incrementally, checked at a few blocks of
 * each chunk position. */
static void check_layout(void) {
    static const uint32_t samples[] = {0, 1, 2, 127, 128, 129, 255, 256, 12799, 12800, 102399};
    for (uint32_t k = 0; k < sizeof samples / sizeof samples[0]; ++k) {
        const uint32_t i = samples[k];
        const uint32_t word = *(volatile uint32_t *)(uintptr_t)arm_block_address(i);
        GUEST_CHECK(word == 0xE2877001u, "ARM block not where the layout puts it");
        if (i < THUMB_BLOCKS) {
            GUEST_CHECK(*(volatile uint16_t *)(uintptr_t)thumb_block_address(i) == 0x3701u,
                        "Thumb block not where the layout puts it");
        }
    }
}

int main(void) {
    for (uint32_t k = 0; k < POOL; ++k) {
        arm_pool[k] = arm_random_op();
        thumb_pool[k] = thumb_random_op();
    }
    generate_arm();
    generate_thumb();
    check_layout();
    /* Written code reaches the instruction side only through an emptied
     * instruction cache (a no-op with the caches off, as after reset). */
    __asm__ volatile("mcr p15, 0, %0, c7, c5, 0" : : "r"(0u) : "memory");

    uint32_t regs[8] = {0x01234567u, 0x89ABCDEFu, 0xDEADBEEFu, 0x0BADF00Du, 0x13579BDFu, 0x2468ACE0u, 0xCAFEBABEu, 0};
    for (uint32_t group = 0; group < ARM_GROUPS; ++group) {
        for (uint32_t k = 0; k < REPEATS; ++k) run_arm_group(group, regs);
    }
    for (uint32_t k = 0; k < REPEATS; ++k) run_thumb(regs);
    guest_puts("churn: repeats ");
    guest_put_hex(checksum(regs));
    for (uint32_t k = 0; k < SWEEPS; ++k) {
        for (uint32_t group = 0; group < ARM_GROUPS; ++group) run_arm_group(group, regs);
        run_thumb(regs);
    }
    guest_puts(" sweeps ");
    guest_put_hex(checksum(regs));
    guest_puts(" blocks run ");
    guest_put_dec(regs[7]);
    guest_puts("\n");
    GUEST_CHECK(regs[7] == (REPEATS + SWEEPS) * (ARM_BLOCKS + THUMB_BLOCKS), "a block ran a wrong number of times");
    guest_pass();
}
