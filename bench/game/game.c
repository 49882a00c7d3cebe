/* A game-like frame loop for the benchmark: 64 bouncing, colliding
 * entities drawn as 16x16 RGB565 sprites over a scrolling tiled background
 * into a 240x240 frame buffer in SDRAM, paced by timer 4 at 60 frames a
 * second as a handheld game waits for its next frame.
 *
 * The game code is compiled as Thumb and calls the ARM runtime (LCD set-up,
 * serial output) through interworking veneers. At the default instruction
 * ratio a frame's work takes about 85% of the frame; the rest is spent
 * polling TCNTO4. After GAME_FRAMES frames (0: never) it prints
 * "game: frames <n> checksum <hex>" over the entities and the frame buffer,
 * then DONE. */
#include "lcd.h"
#include "runtime.h"
#include "s3c2410.h"

#ifndef GAME_FRAMES
#define GAME_FRAMES 0
#endif

#pragma GCC target("thumb")

#define FRAME_ADDRESS 0x30400000u
#define SCREEN_W 240
#define SCREEN_H 240
#define SPRITE 16
#define ENTITIES 64
#define SPRITE_KINDS 4
#define FIX 16 /* 16.16 fixed point */

/* Timer 4 counts PCLK / (prescaler + 1) / 2: 12 MHz / 25 / 2 = 240 kHz,
 * so 4000 counts are one 60 Hz frame. */
#define TIMER_PRESCALER 24u
#define TIMER_COUNTS 4000u

struct entity {
    int32_t x, y;   /* top-left corner, 16.16 */
    int32_t vx, vy; /* per frame, 16.16 */
    uint16_t kind;
    uint16_t hits;
};

static struct entity entities[ENTITIES];
static uint16_t sprites[SPRITE_KINDS][SPRITE * SPRITE];
static uint32_t tile_rows[16][SCREEN_W / 2]; /* two pixels a word */
static uint32_t rng_state = 0x6D2B79F5u;

static uint32_t __attribute__((noinline)) next_random(void) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

static uint16_t rgb565(uint32_t r, uint32_t g, uint32_t b) {
    return (uint16_t)((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

/* Round sprites with a shaded rim; 0 is transparent. */
static void __attribute__((noinline)) make_sprites(void) {
    static const uint8_t colours[SPRITE_KINDS][3] = {{255, 80, 40}, {60, 220, 90}, {80, 120, 255}, {240, 220, 60}};
    for (int k = 0; k < SPRITE_KINDS; ++k) {
        for (int y = 0; y < SPRITE; ++y) {
            for (int x = 0; x < SPRITE; ++x) {
                const int dx = 2 * x - 15, dy = 2 * y - 15;
                const int d = dx * dx + dy * dy;
                uint16_t c = 0;
                if (d < 225) {
                    const uint32_t shade = d < 100 ? 255u : 160u;
                    c = rgb565(colours[k][0] * shade / 255u, colours[k][1] * shade / 255u,
                               colours[k][2] * shade / 255u);
                    if (c == 0) c = 1;
                }
                sprites[k][y * SPRITE + x] = c;
            }
        }
    }
}

static void __attribute__((noinline)) make_tiles(void) {
    for (int r = 0; r < 16; ++r) {
        for (int x = 0; x < SCREEN_W / 2; ++x) {
            const uint32_t checker = ((x >> 3) ^ (r >> 3)) & 1u;
            const uint16_t a = checker ? rgb565(20, 24, 60) : rgb565(28, 36, 80);
            const uint16_t b = (r == 0 || (x & 7) == 0) ? rgb565(50, 60, 110) : a;
            tile_rows[r][x] = (uint32_t)b << 16 | a;
        }
    }
}

static void __attribute__((noinline)) spawn_entities(void) {
    for (int i = 0; i < ENTITIES; ++i) {
        struct entity *e = &entities[i];
        e->x = (int32_t)(next_random() % (SCREEN_W - SPRITE)) << FIX;
        e->y = (int32_t)(next_random() % (SCREEN_H - SPRITE)) << FIX;
        e->vx = (int32_t)(next_random() & 0x3FFFFu) - 0x20000;
        e->vy = (int32_t)(next_random() & 0x3FFFFu) - 0x20000;
        e->kind = (uint16_t)(i & (SPRITE_KINDS - 1));
        e->hits = 0;
    }
}

/* The background scrolls down one line a frame. */
static void __attribute__((noinline)) draw_background(volatile uint32_t *frame, uint32_t scroll) {
    for (int y = 0; y < SCREEN_H; ++y) {
        const uint32_t *src = tile_rows[(y + scroll) & 15u];
        volatile uint32_t *dst = frame + y * (SCREEN_W / 2);
        for (int x = 0; x < SCREEN_W / 2; x += 4) {
            dst[x] = src[x];
            dst[x + 1] = src[x + 1];
            dst[x + 2] = src[x + 2];
            dst[x + 3] = src[x + 3];
        }
    }
}

static int32_t __attribute__((noinline)) bounce(int32_t *pos, int32_t *vel, int32_t limit) {
    *pos += *vel;
    if (*pos < 0) {
        *pos = -*pos;
        *vel = -*vel;
        return 1;
    }
    if (*pos > limit) {
        *pos = 2 * limit - *pos;
        *vel = -*vel;
        return 1;
    }
    return 0;
}

static void __attribute__((noinline)) move_entities(void) {
    for (int i = 0; i < ENTITIES; ++i) {
        struct entity *e = &entities[i];
        e->vy += 0x800; /* a little gravity */
        e->hits += (uint16_t)bounce(&e->x, &e->vx, (SCREEN_W - SPRITE) << FIX);
        e->hits += (uint16_t)bounce(&e->y, &e->vy, (SCREEN_H - SPRITE) << FIX);
    }
}

static int __attribute__((noinline)) overlap(const struct entity *a, const struct entity *b) {
    const int32_t dx = (a->x - b->x) >> FIX, dy = (a->y - b->y) >> FIX;
    return dx > -SPRITE && dx < SPRITE && dy > -SPRITE && dy < SPRITE;
}

/* Overlapping entities moving towards each other exchange velocities. */
static void __attribute__((noinline)) collide_entities(void) {
    for (int i = 0; i < ENTITIES; ++i) {
        for (int j = i + 1; j < ENTITIES; ++j) {
            struct entity *a = &entities[i], *b = &entities[j];
            if (!overlap(a, b)) continue;
            const int32_t approach =
                ((b->x - a->x) >> 8) * ((a->vx - b->vx) >> 8) + ((b->y - a->y) >> 8) * ((a->vy - b->vy) >> 8);
            if (approach <= 0) continue;
            const int32_t vx = a->vx, vy = a->vy;
            a->vx = b->vx;
            a->vy = b->vy;
            b->vx = vx;
            b->vy = vy;
            ++a->hits;
            ++b->hits;
        }
    }
}

/* Sprites are always on screen: positions stay within the bounce limits. */
static void __attribute__((noinline)) blit_sprite(volatile uint16_t *frame, const uint16_t *sprite, int x, int y) {
    volatile uint16_t *dst = frame + y * SCREEN_W + x;
    for (int row = 0; row < SPRITE; ++row) {
        for (int col = 0; col < SPRITE; ++col) {
            const uint16_t c = sprite[col];
            if (c != 0) dst[col] = c;
        }
        sprite += SPRITE;
        dst += SCREEN_W;
    }
}

static void __attribute__((noinline)) draw_entities(volatile uint16_t *frame) {
    for (int i = 0; i < ENTITIES; ++i) {
        const struct entity *e = &entities[i];
        blit_sprite(frame, sprites[e->kind], e->x >> FIX, e->y >> FIX);
    }
}

static void timer_setup(void) {
    TCFG0 = TIMER_PRESCALER << 8; /* prescaler 1: timers 2-4 */
    TCFG1 = 0;                    /* timer 4: divider 1/2 */
    TCNTB4 = TIMER_COUNTS - 1u;
    TCON = 1u << 21;                /* manual update: load TCNTB4 */
    TCON = (1u << 20) | (1u << 22); /* start, auto-reload */
}

/* Waits for the timer's next reload: TCNTO4 counts down, so a value above
 * the last one read means a new period began. */
static void __attribute__((noinline)) wait_frame(uint32_t *last) {
    for (;;) {
        const uint32_t now = TCNTO4;
        const uint32_t before = *last;
        *last = now;
        if (now > before) return;
    }
}

static uint32_t __attribute__((noinline)) checksum(const volatile uint32_t *frame) {
    uint32_t h = 0x811C9DC5u;
    for (int i = 0; i < ENTITIES; ++i) {
        const struct entity *e = &entities[i];
        h = (h ^ (uint32_t)e->x) * 16777619u;
        h = (h ^ (uint32_t)e->y) * 16777619u;
        h = (h ^ (uint32_t)e->vx) * 16777619u;
        h = (h ^ (uint32_t)e->vy) * 16777619u;
        h = (h ^ e->hits) * 16777619u;
    }
    for (int i = 0; i < SCREEN_W * SCREEN_H / 2; ++i) h = (h ^ frame[i]) * 16777619u;
    return h;
}

int main(void) {
    struct lcd_frame lcd;
    lcd_setup(&lcd, FRAME_ADDRESS, SCREEN_H, LCD_RGB565);
    make_sprites();
    make_tiles();
    spawn_entities();
    timer_setup();
    guest_puts("game: start\n");

    volatile uint32_t *frame32 = (volatile uint32_t *)FRAME_ADDRESS;
    volatile uint16_t *frame16 = (volatile uint16_t *)FRAME_ADDRESS;
    uint32_t last = TCNTO4;
    uint32_t frames = 0;
    for (;;) {
        move_entities();
        collide_entities();
        draw_background(frame32, frames);
        draw_entities(frame16);
        ++frames;
        if (GAME_FRAMES != 0 && frames == GAME_FRAMES) break;
        wait_frame(&last);
    }
    guest_puts("game: frames ");
    guest_put_dec(frames);
    guest_puts(" checksum ");
    guest_put_hex(checksum(frame32));
    guest_puts("\nDONE\n");
    return 0;
}
