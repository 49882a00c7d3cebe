/* Sweeps through a 240x240 RGB565 frame (115200 bytes at 0x30100000) the way
 * a video player does, in five phases that a host capturing only complete
 * sweeps must count as:
 *   a-full       frame 0 written from its first byte to its last: 1 coherent
 *   b-half       frame 1's first half
 *   b-restarted  frame 1 again from byte 0 (the half sweep is abandoned) to
 *                its end: 2 coherent, 1 partial
 *   c-tail-head  frame 2's second half before its first byte, then its first
 *                half from byte 0: the tail came before the sweep began, so
 *                the frame is not complete yet
 *   c-complete   frame 2's second half again: 3 coherent, 1 partial
 * Lines are written with word, halfword, byte and block stores, one kind per
 * line in rotation, so each store path reaches the frame.
 *
 * After each phase the program prints "sweeps: <phase> coherent <n> partial
 * <n> pause <address>" and spins for a while in a loop of its own at that
 * address, so a periodic snapshot taken during the pause can be tied to the
 * phase through its PC. */
#include "lcd.h"
#include "runtime.h"

#define FRAME_ADDRESS 0x30100000u
#define FRAME_LINES 240u
#define LINE_BYTES (LCD_WIDTH * 2u)
#define PAUSE_ITERATIONS 200000u

enum store_kind { STORE_WORD, STORE_HALFWORD, STORE_BYTE, STORE_BLOCK };

/* Pixel x, y of frame k. */
static uint32_t sweep_pixel(uint32_t x, uint32_t y, uint32_t k) {
    return ((x + 3u * k) & 31u) << 11 | ((y + 5u * k) & 63u) << 5 | ((x ^ y ^ k) & 31u);
}

static void write_line(uint32_t y, uint32_t k, enum store_kind kind) {
    volatile uint8_t *line = (volatile uint8_t *)(uintptr_t)(FRAME_ADDRESS + y * LINE_BYTES);
    switch (kind) {
        case STORE_WORD:
            for (uint32_t x = 0; x < LCD_WIDTH; x += 2) {
                *(volatile uint32_t *)(line + 2u * x) = sweep_pixel(x, y, k) | sweep_pixel(x + 1u, y, k) << 16;
            }
            break;
        case STORE_HALFWORD:
            for (uint32_t x = 0; x < LCD_WIDTH; ++x) {
                *(volatile uint16_t *)(line + 2u * x) = (uint16_t)sweep_pixel(x, y, k);
            }
            break;
        case STORE_BYTE:
            for (uint32_t x = 0; x < LCD_WIDTH; ++x) {
                const uint32_t p = sweep_pixel(x, y, k);
                line[2u * x] = (uint8_t)p;
                line[2u * x + 1u] = (uint8_t)(p >> 8);
            }
            break;
        case STORE_BLOCK:
            /* Eight pixels per STM of four registers. */
            for (uint32_t x = 0; x < LCD_WIDTH; x += 8) {
                uint32_t words[4];
                for (uint32_t i = 0; i < 4; ++i) {
                    words[i] = sweep_pixel(x + 2u * i, y, k) | sweep_pixel(x + 2u * i + 1u, y, k) << 16;
                }
                __asm__ volatile("ldmia %1, {r4-r7}\n"
                                 "stmia %0, {r4-r7}\n"
                                 :
                                 : "r"(line + 2u * x), "r"(words)
                                 : "r4", "r5", "r6", "r7", "memory");
            }
            break;
    }
}

/* Lines first..last-1 of frame k; the store kind rotates per line, starting
 * at `rotation` for line 0. */
static void write_lines(uint32_t first, uint32_t last, uint32_t k, uint32_t rotation) {
    for (uint32_t y = first; y < last; ++y) {
        write_line(y, k, (enum store_kind)((y + rotation) & 3u));
    }
}

/* One spin loop per phase, each on its own 32-byte boundary. r0 counts down. */
#define DEFINE_PAUSE(name)                          \
    void name(uint32_t iterations);                 \
    __asm__("    .section .text." #name ",\"ax\"\n" \
            "    .global " #name "\n"               \
            "    .balign 32\n" #name ":\n"          \
            "    subs r0, r0, #1\n"                 \
            "    bne " #name "\n"                   \
            "    bx lr\n")

DEFINE_PAUSE(pause_a_full);
DEFINE_PAUSE(pause_b_half);
DEFINE_PAUSE(pause_b_restarted);
DEFINE_PAUSE(pause_c_tail_head);
DEFINE_PAUSE(pause_c_complete);

static void report(const char *phase, uint32_t coherent, uint32_t partial, void (*pause)(uint32_t)) {
    guest_puts("sweeps: ");
    guest_puts(phase);
    guest_puts(" coherent ");
    guest_put_dec(coherent);
    guest_puts(" partial ");
    guest_put_dec(partial);
    guest_puts(" pause ");
    guest_put_hex((uint32_t)(uintptr_t)pause);
    guest_puts("\n");
    pause(PAUSE_ITERATIONS);
}

int main(void) {
    struct lcd_frame frame;
    lcd_setup(&frame, FRAME_ADDRESS, FRAME_LINES, LCD_RGB565);
    GUEST_CHECK(frame.stride * frame.height == 115200u, "frame size");

    write_lines(0, FRAME_LINES, 0, STORE_WORD);
    report("a-full", 1, 0, pause_a_full);

    write_lines(0, FRAME_LINES / 2u, 1, STORE_HALFWORD);
    report("b-half", 1, 0, pause_b_half);
    write_lines(0, FRAME_LINES, 1, STORE_BYTE);
    report("b-restarted", 2, 1, pause_b_restarted);

    write_lines(FRAME_LINES / 2u, FRAME_LINES, 2, STORE_BLOCK);
    write_lines(0, FRAME_LINES / 2u, 2, STORE_BLOCK);
    report("c-tail-head", 2, 1, pause_c_tail_head);
    write_lines(FRAME_LINES / 2u, FRAME_LINES, 2, STORE_WORD);
    report("c-complete", 3, 1, pause_c_complete);

    guest_pass();
}
