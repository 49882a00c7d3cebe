/* Work in the processor modes no other program stays in: FIQ (with its own
 * r8-r14), undefined (entered through an undefined instruction) and user
 * (left again through a SWI). Each stay is a counted loop of a few thousand
 * instructions, long enough for a save point chosen by step count to land
 * inside it on either engine. Every loop's result is checked against the
 * same arithmetic done in supervisor mode. */
#include "runtime.h"

#define FIQ_ROUNDS 3000u
#define UNDEF_ROUNDS 3000u
#define USER_ROUNDS 3000u
#define SWI_BACK_TO_SUPERVISOR 0x10u

static volatile uint32_t undef_rounds = UNDEF_ROUNDS;
static volatile uint32_t undef_mode;
static volatile uint32_t undef_result;
static volatile uint32_t undef_count;
static volatile uint32_t swi_caller_mode;

/* The loop keeps its state in r8-r14, the registers FIQ mode banks, and
 * interrupts stay masked. The caller's r8-r11 are saved all the same: a core
 * without the FIQ bank (the one this emulator models has none for r8-r12)
 * must not take main's registers with it. */
uint32_t run_in_fiq_mode(uint32_t rounds, uint32_t *mode);
__asm__("    .section .text.run_in_fiq_mode, \"ax\"\n"
        "    .global run_in_fiq_mode\n"
        "run_in_fiq_mode:\n"
        "    stmfd sp!, {r8-r11}\n"
        "    mrs r3, cpsr\n"
        "    msr cpsr_c, #0xD1\n"
        "    mrs r2, cpsr\n"
        "    and r2, r2, #0x1F\n"
        "    str r2, [r1]\n"
        "    mov r8, r0\n"
        "    mov r9, #1\n"
        "    mov r10, #0\n"
        "    mov r11, #3\n"
        "    mov r12, #0\n"
        "    mov r13, #5\n"
        "    mov r14, #0\n"
        "1:  add r10, r10, r9\n"
        "    eor r11, r11, r10, ror #7\n"
        "    add r12, r12, r11\n"
        "    add r13, r13, r12, lsr #3\n"
        "    eor r14, r14, r13\n"
        "    add r9, r9, #1\n"
        "    subs r8, r8, #1\n"
        "    bne 1b\n"
        "    add r0, r10, r11\n"
        "    add r0, r0, r12\n"
        "    add r0, r0, r13\n"
        "    add r0, r0, r14\n"
        "    msr cpsr_c, r3\n"
        "    ldmfd sp!, {r8-r11}\n"
        "    bx lr\n");

static uint32_t fiq_reference(uint32_t rounds) {
    uint32_t r9 = 1, r10 = 0, r11 = 3, r12 = 0, r13 = 5, r14 = 0;
    for (; rounds != 0; --rounds) {
        r10 += r9;
        r11 ^= (r10 >> 7) | (r10 << 25);
        r12 += r11;
        r13 += r12 >> 3;
        r14 ^= r13;
        ++r9;
    }
    return r10 + r11 + r12 + r13 + r14;
}

static uint32_t mix(uint32_t rounds) {
    uint32_t acc = 0x12345678u;
    for (uint32_t i = 0; i < rounds; ++i) acc = acc * 33u + (i ^ (acc >> 11));
    return acc;
}

/* Runs in undefined mode; the entry returns to the instruction after the
 * undefined one. */
void guest_undef_handler(uint32_t *frame) {
    (void)frame;
    undef_mode = guest_read_cpsr() & 0x1F;
    undef_result = mix(undef_rounds);
    undef_count = undef_count + 1;
}

/* "swi 0x10" from user mode returns to supervisor mode: the handler rewrites
 * the saved status so that the exception return lands there. */
void guest_swi_handler(uint32_t *frame) {
    uint32_t instruction = *(const volatile uint32_t *)(uintptr_t)(frame[5] - 4);
    uint32_t spsr;
    __asm__ volatile("mrs %0, spsr" : "=r"(spsr));
    swi_caller_mode = spsr & 0x1F;
    if ((instruction & 0x00FFFFFFu) != SWI_BACK_TO_SUPERVISOR) guest_fail("unexpected SWI");
    spsr = (spsr & ~0x1Fu) | 0x13u;
    __asm__ volatile("msr spsr_cxsf, %0" : : "r"(spsr));
}

/* Drops to user mode (interrupts masked), loops there and comes back with
 * "swi 0x10". r12 keeps the return address: the SWI entry overwrites the
 * supervisor lr, and the frame restores r12. */
uint32_t run_in_user_mode(uint32_t rounds);
__asm__("    .section .text.run_in_user_mode, \"ax\"\n"
        "    .global run_in_user_mode\n"
        "run_in_user_mode:\n"
        "    mov r12, lr\n"
        "    msr cpsr_c, #0xD0\n"
        "    mov r1, #0\n"
        "    mov r2, #1\n"
        "1:  add r1, r1, r2\n"
        "    eor r2, r2, r1, lsl #1\n"
        "    add r2, r2, #7\n"
        "    subs r0, r0, #1\n"
        "    bne 1b\n"
        "    add r0, r1, r2\n"
        "    swi 0x10\n"
        "    bx r12\n");

static uint32_t user_reference(uint32_t rounds) {
    uint32_t r1 = 0, r2 = 1;
    for (; rounds != 0; --rounds) {
        r1 += r2;
        r2 ^= r1 << 1;
        r2 += 7;
    }
    return r1 + r2;
}

int main(void) {
    uint32_t fiq_mode = 0;
    uint32_t fiq = run_in_fiq_mode(FIQ_ROUNDS, &fiq_mode);
    GUEST_CHECK(fiq_mode == 0x11, "loop not in FIQ mode");
    GUEST_CHECK((guest_read_cpsr() & 0x1F) == 0x13, "not back in supervisor mode after FIQ");
    GUEST_CHECK(fiq == fiq_reference(FIQ_ROUNDS), "wrong FIQ mode result");

    /* A coprocessor operation for coprocessor 7, which this processor lacks. */
    __asm__ volatile(".word 0xEE000700" ::: "memory");
    GUEST_CHECK(undef_count == 1, "undefined instruction not trapped once");
    GUEST_CHECK(undef_mode == 0x1B, "handler not in undefined mode");
    GUEST_CHECK(undef_result == mix(UNDEF_ROUNDS), "wrong undefined mode result");

    uint32_t user = run_in_user_mode(USER_ROUNDS);
    GUEST_CHECK(swi_caller_mode == 0x10, "SWI not issued from user mode");
    GUEST_CHECK((guest_read_cpsr() & 0x1F) == 0x13, "not back in supervisor mode after user");
    GUEST_CHECK(user == user_reference(USER_ROUNDS), "wrong user mode result");

    guest_puts("modes checksum ");
    guest_put_hex(fiq ^ undef_result ^ user);
    guest_puts("\n");
    guest_pass();
}
