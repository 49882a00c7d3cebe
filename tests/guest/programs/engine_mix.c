/* Work that a translating engine must get exactly right, for runs that
 * compare engines instruction for instruction: a polling loop that reads
 * the counting timer 4 between ordinary instructions, code reached through
 * a virtual page that is remapped onto other physical memory (other code,
 * then the same code at another place) and whose TLB entry is invalidated
 * without a change, and hot loops that switch between ARM and Thumb. */
#include "runtime.h"
#include "s3c2410.h"

#define TABLE_BASE 0x30004000u  /* 16 KB aligned first-level table */
#define COARSE_BASE 0x30010000u /* 1 KB aligned second-level table */
#define CODE_VA 0x90000000u     /* small page remapped between three frames */
#define FRAME_A 0x30300000u
#define FRAME_B 0x30301000u
#define FRAME_C 0x30302000u

#define COARSE(pa) (((pa)&0xFFFFFC00u) | (1u << 4) | 1u)
#define SMALL_PAGE(pa) (((pa)&0xFFFFF000u) | 0xFF0u | 2u)

typedef uint32_t (*code_fn)(uint32_t);

static uint32_t timer_samples[256];

/* Timer 4 counting down with auto-reload and no interrupt; the loop keeps
 * every value it reads, so any difference in time between engines shows in
 * memory. */
static uint32_t poll_timer4(void) {
    TCFG0 = 0;
    TCFG1 = 0;
    TCNTB4 = 97;
    TCON = 1u << 21;
    TCON = (1u << 20) | (1u << 22);
    uint32_t hash = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = TCNTO4;
        timer_samples[i] = v;
        hash = hash * 31u + v;
        for (volatile uint32_t spin = 0; spin < (i & 7u); ++spin) {
        }
    }
    TCON = 0;
    return hash;
}

/* r0 = r0 * 2 + k, a straight run of data processing long enough to be
 * compiled, then a return. */
static void write_function(uint32_t physical, uint32_t k) {
    volatile uint32_t *p = (volatile uint32_t *)(uintptr_t)physical;
    p[0] = 0xE1A01000u;     /* mov r1, r0 */
    p[1] = 0xE0811001u;     /* add r1, r1, r1 */
    p[2] = 0xE2811000u | k; /* add r1, r1, #k */
    p[3] = 0xE2811000u;     /* add r1, r1, #0 */
    p[4] = 0xE1A00001u;     /* mov r0, r1 */
    p[5] = 0xE12FFF1Eu;     /* bx lr */
}

static void map_code(uint32_t frame) {
    ((volatile uint32_t *)COARSE_BASE)[0] = SMALL_PAGE(frame);
    __asm__ volatile("mcr p15, 0, %0, c8, c7, 1" : : "r"(CODE_VA) : "memory");
}

static uint32_t call_many(uint32_t times) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < times; ++i) sum += ((code_fn)(uintptr_t)CODE_VA)(i);
    return sum;
}

static uint32_t remap_code(void) {
    volatile uint32_t *table = (volatile uint32_t *)TABLE_BASE;
    guest_map_identity_sections(TABLE_BASE);
    volatile uint32_t *coarse = (volatile uint32_t *)COARSE_BASE;
    for (uint32_t i = 0; i < 256; ++i) coarse[i] = 0;
    table[CODE_VA >> 20] = COARSE(COARSE_BASE);

    write_function(FRAME_A, 1);
    write_function(FRAME_B, 2);
    write_function(FRAME_C, 1); /* the same words as frame A */
    coarse[0] = SMALL_PAGE(FRAME_A);
    guest_mmu_enable(TABLE_BASE);

    const uint32_t a = call_many(20);
    map_code(FRAME_B);
    const uint32_t b = call_many(20);
    map_code(FRAME_C);
    const uint32_t c = call_many(20);
    map_code(FRAME_C); /* invalidated, mapping unchanged */
    const uint32_t c2 = call_many(20);
    /* sum of 2i + k over i < 20 is 380 + 20k */
    GUEST_CHECK(a == 400u && b == 420u && c == 400u && c2 == 400u, "remapped code ran stale words");

    __asm__ volatile("mrc p15, 0, r0, c1, c0, 0\n"
                     "bic r0, r0, #1\n"
                     "mcr p15, 0, r0, c1, c0, 0\n"
                     :
                     :
                     : "r0", "memory");
    return a + b + c + c2;
}

__attribute__((noinline, target("thumb"))) uint32_t thumb_step(uint32_t x, uint32_t i) {
    x ^= x << 3;
    x += i * 5u;
    return x - (x >> 7);
}

__attribute__((noinline, target("arm"))) uint32_t arm_step(uint32_t x, uint32_t i) {
    x ^= x >> 5;
    x += i | 1u;
    return x * 9u;
}

static uint32_t switch_sets(void) {
    uint32_t x = 0x1234567u;
    for (uint32_t i = 0; i < 300; ++i) x = arm_step(thumb_step(x, i), i);
    return x;
}

int main(void) {
    const uint32_t timer = poll_timer4();
    GUEST_CHECK(timer_samples[0] != timer_samples[255], "timer 4 did not count");
    const uint32_t remap = remap_code();
    const uint32_t sets = switch_sets();
    guest_puts("engine_mix: timer ");
    guest_put_hex(timer);
    guest_puts(" remap ");
    guest_put_dec(remap);
    guest_puts(" sets ");
    guest_put_hex(sets);
    guest_puts("\n");
    guest_pass();
}
