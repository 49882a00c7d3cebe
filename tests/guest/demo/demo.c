/* The demo cartridge: a title screen on the LCD with colour bars, the name
 * in our own font, and a little ship that flies across the screen for ever,
 * paced by timer 4 at 50 frames per second. Only the ship's old and new
 * places are redrawn each frame. The D-pad steers the ship and A holds it
 * still; with no button held the autopilot flies. A short tune loops through
 * IIS and DMA channel 2, and the settings EEPROM counts the launches. */
#include "i2c_eeprom.h"
#include "lcd.h"
#include "runtime.h"
#include "s3c2410.h"
#include "sound.h"

#define FRAME_ADDRESS 0x30100000u
#define FRAME_LINES 160u

/* Screen layout, in lines. */
#define BARS_TOP 0
#define BARS_HEIGHT 16
#define TITLE_TOP 16
#define LANE_TOP 72
#define LANE_HEIGHT 64
#define FOOTER_TOP (LANE_TOP + LANE_HEIGHT)

/* Left edge of a string literal drawn centred in 8 x scale pixel cells. */
#define CENTRED_X(text, scale) (((int)LCD_WIDTH - (int)(sizeof(text) - 1u) * 8 * (scale)) / 2)

/* Button bits, as in the handheld's button mask. */
#define BUTTON_UP (1u << 0)
#define BUTTON_DOWN (1u << 1)
#define BUTTON_LEFT (1u << 2)
#define BUTTON_RIGHT (1u << 3)
#define BUTTON_A (1u << 4)

/* The buttons are active-low lines on ports F and G; the five the demo
 * uses each have a port F line of their own. */
static const uint8_t kButtonLines[][2] = {
    {BUTTON_UP, 1u << 2}, {BUTTON_DOWN, 1u << 7}, {BUTTON_LEFT, 1u << 3}, {BUTTON_RIGHT, 1u << 6}, {BUTTON_A, 1u << 0},
};

static uint32_t read_buttons(void) {
    /* Two agreeing reads, so a line that changes between them is taken
     * next frame rather than half-seen. */
    uint32_t port;
    do {
        port = GPFDAT & 0xFFu;
    } while (port != (GPFDAT & 0xFFu));
    uint32_t held = 0;
    for (uint32_t i = 0; i < sizeof kButtonLines / sizeof kButtonLines[0]; ++i) {
        if ((port & kButtonLines[i][1]) == 0) held |= kButtonLines[i][0];
    }
    return held;
}

/* The clocks stay as reset leaves them. */
#define PCLK_HZ 12000000u

/* Timer 4 at PCLK 12 MHz / (prescaler 1 + 1) / divider 2 = 3 MHz: 60000
 * counts are 20 ms. */
#define TIMER4_PRESCALER 1u
#define TIMER4_COUNT 60000u

#define SHIP_W 16
#define SHIP_H 12
#define SHIP_SPEED 2 /* pixels per frame under the autopilot */
#define SHIP_BOB 8   /* autopilot climbs and sinks this many lines */
/* The autopilot leaves on the right and comes back from the left, where the
 * ship starts fully off screen: 256 positions a lap. */
#define SHIP_X_MIN (-SHIP_W)
#define SHIP_X_SPAN 256

/* The ship, facing right: one hex digit per pixel, 0 for see-through and
 * otherwise the colour of ship_colour(). */
static const uint32_t kShipArt[SHIP_H][2] = {
    {0x00004440, 0x00000000}, {0x00004114, 0x40000000}, {0x00004111, 0x14400000}, {0x04444111, 0x11144400},
    {0x45551111, 0x11222240}, {0x33111111, 0x11122224}, {0x33111111, 0x11122224}, {0x45551111, 0x11222240},
    {0x04444111, 0x11144400}, {0x00004111, 0x14400000}, {0x00004114, 0x40000000}, {0x00004440, 0x00000000},
};

struct ship {
    int x, y;       /* top-left corner on screen */
    uint32_t frame; /* frames flown, for the bob and the engine flicker */
};

static struct lcd_frame screen;

/* Any other exception is a bug in the demo: say so once and stop. These
 * replace the runtime's reports, which the small cartridge has no room for. */
static void __attribute__((noreturn)) crashed(uint32_t *frame) {
    (void)frame;
    guest_puts("demo: crashed\n");
    guest_exit(1);
}
void guest_fiq_handler(uint32_t *frame) { crashed(frame); }
void guest_swi_handler(uint32_t *frame) { crashed(frame); }
void guest_undef_handler(uint32_t *frame) { crashed(frame); }
void guest_prefetch_abort_handler(uint32_t *frame) { crashed(frame); }
void guest_data_abort_handler(uint32_t *frame) { crashed(frame); }
static volatile uint32_t timer_frames;

void guest_irq_handler(uint32_t *frame) {
    (void)frame;
    const uint32_t source = INTOFFSET;
    if (source == INT_TIMER4) ++timer_frames;
    if (source == INT_DMA2) sound_buffer_done();
    SRCPND = 1u << source;
    INTPND = 1u << source;
}

/* The lane behind the ship: a dusk gradient that depends on the line only,
 * so any part of it can be restored without keeping a copy. */
static uint32_t lane_rgb(int y) {
    const uint32_t t = (uint32_t)(y - LANE_TOP) * 2u; /* 0..126 */
    return (0x18u + t / 3u) << 16 | (0x10u + t / 6u) << 8 | (0x50u + t / 2u);
}

static void restore_lane(int x, int y, int w, int h) {
    for (int row = y; row < y + h; ++row) {
        if (row >= LANE_TOP && row < LANE_TOP + LANE_HEIGHT) lcd_fill_rect(&screen, x, row, w, 1, lane_rgb(row));
    }
}

static uint32_t ship_colour(uint32_t index, uint32_t frame) {
    switch (index) {
        case 1: return 0xD8D8E0u;                            /* hull */
        case 2: return 0x40D0FFu;                            /* canopy */
        case 3: return (frame & 2u) ? 0xFFE040u : 0xFF9020u; /* engine flame */
        case 4: return 0x303848u;                            /* outline */
        default: return 0xE02030u;                           /* stripe */
    }
}

static void draw_ship(const struct ship *s) {
    for (int row = 0; row < SHIP_H; ++row) {
        for (int col = 0; col < SHIP_W; ++col) {
            const uint32_t c = (kShipArt[row][col / 8] >> (28 - 4 * (col % 8))) & 0xFu;
            const int x = s->x + col;
            if (c != 0 && x >= 0 && x < (int)LCD_WIDTH) {
                lcd_put_pixel(&screen, (uint32_t)x, (uint32_t)(s->y + row), ship_colour(c, s->frame));
            }
        }
    }
}

/* Autopilot bob: a triangle wave of 4 * SHIP_BOB frames around the lane's
 * middle. */
static int autopilot_y(uint32_t frame) {
    const int phase = (int)(frame % (4u * SHIP_BOB));
    const int offset = phase < 2 * SHIP_BOB ? phase - SHIP_BOB : 3 * SHIP_BOB - phase;
    return LANE_TOP + (LANE_HEIGHT - SHIP_H) / 2 + offset;
}

/* One frame of flight. A held stops everything, the engine flicker too.
 * With no direction held the autopilot flies; a held direction steers one
 * pixel per frame (two sideways) within the lane. */
static void ship_step(struct ship *s, uint32_t buttons) {
    if (buttons & BUTTON_A) return;
    ++s->frame;
    if ((buttons & (BUTTON_UP | BUTTON_DOWN | BUTTON_LEFT | BUTTON_RIGHT)) == 0) {
        s->x += SHIP_SPEED;
        if (s->x >= SHIP_X_MIN + SHIP_X_SPAN) s->x -= SHIP_X_SPAN;
        s->y = autopilot_y(s->frame);
        return;
    }
    if ((buttons & BUTTON_LEFT) && s->x > 0) s->x -= 2;
    if ((buttons & BUTTON_RIGHT) && s->x < (int)LCD_WIDTH - SHIP_W) s->x += 2;
    if ((buttons & BUTTON_UP) && s->y > LANE_TOP) s->y -= 1;
    if ((buttons & BUTTON_DOWN) && s->y < LANE_TOP + LANE_HEIGHT - SHIP_H) s->y += 1;
}

/* ---- The tune: a square-wave melody on the left, a triangle bass an octave
 * below it on the right. */

#define SOUND_BUFFERS 0x30200000u
#define SOUND_FRAMES 1172u /* 50 ms a buffer at 23,437 Hz */
#define NOTE_BUFFERS 5u    /* a quarter of a second a note */
#define MELODY_AMPLITUDE 3000
#define BASS_AMPLITUDE 4000

/* The melody's notes in Hz: E5 G5 A5 G5 E5 D5 C5 D5, then again. */
static const uint16_t kMelodyHz[] = {659, 784, 880, 784, 659, 587, 523, 587};
#define MELODY_NOTES (sizeof kMelodyHz / sizeof kMelodyHz[0])

static struct {
    uint32_t rate;
    uint32_t note;         /* index into kMelodyHz */
    uint32_t buffers_left; /* of the note */
    uint32_t period;       /* melody period in frames; the bass has twice that */
    uint32_t bass_step;    /* bass change per frame */
    uint32_t melody_phase, bass_phase;
} tune;

static void tune_next_note(void) {
    const uint32_t hz = kMelodyHz[tune.note];
    tune.period = (tune.rate + hz / 2u) / hz;
    /* The bass rises from -A to +A over one melody period and falls back
     * over the next. */
    tune.bass_step = 2u * BASS_AMPLITUDE / tune.period;
    tune.melody_phase = 0;
    tune.bass_phase = 0;
    tune.buffers_left = NOTE_BUFFERS;
}

static void tune_fill(int16_t *out, uint32_t frames) {
    if (tune.buffers_left == 0) {
        tune.note = (tune.note + 1u) % MELODY_NOTES;
        tune_next_note();
    }
    --tune.buffers_left;
    const uint32_t period = tune.period;
    const uint32_t high = period / 2u;
    uint32_t m = tune.melody_phase, b = tune.bass_phase;
    for (uint32_t i = 0; i < frames; ++i) {
        out[2 * i] = (int16_t)(m < high ? MELODY_AMPLITUDE : -MELODY_AMPLITUDE);
        out[2 * i + 1] = (int16_t)(b < period ? -BASS_AMPLITUDE + (int32_t)(b * tune.bass_step)
                                              : BASS_AMPLITUDE - (int32_t)((b - period) * tune.bass_step));
        if (++m == period) m = 0;
        if (++b == 2u * period) b = 0;
    }
    tune.melody_phase = m;
    tune.bass_phase = b;
}

static void start_tune(void) {
    static const struct sound_setup setup = {
        .buffers = SOUND_BUFFERS,
        .frames = SOUND_FRAMES,
        .iismod = (1u << 7) | (1u << 3), /* transmit, 16-bit, 256 fs */
        .prescaler = 1,                  /* 12 MHz / 256 / 2 */
        .fill = tune_fill,
    };
    tune.rate = sound_rate(&setup, PCLK_HZ);
    tune.note = 0;
    tune_next_note();
    sound_start(&setup);
}

/* ---- The launch counter in the settings EEPROM: a marker byte, then the
 * count as a little-endian halfword. Byte 0 belongs to the language
 * setting, so the counter keeps to the last page. */

#define SAVE_ADDRESS 0x7E0u
#define SAVE_MARKER 0x5Au

/* Counts this launch; returns the new count, or 0 without a working EEPROM. */
static uint32_t count_launch(void) {
    uint8_t save[3];
    i2c_eeprom_init();
    if (!i2c_eeprom_read(SAVE_ADDRESS, save, sizeof save)) return 0;
    uint32_t count = save[0] == SAVE_MARKER ? (uint32_t)save[1] | (uint32_t)save[2] << 8 : 0u;
    count = count == 0xFFFFu ? count : count + 1u;
    save[0] = SAVE_MARKER;
    save[1] = (uint8_t)count;
    save[2] = (uint8_t)(count >> 8);
    return i2c_eeprom_write(SAVE_ADDRESS, save, sizeof save) ? count : 0u;
}

/* Decimal digits of v, 0 terminated; buf holds six characters. */
static const char *decimal(uint32_t v, char *buf) {
    char *p = buf + 5;
    *p = '\0';
    do {
        *--p = (char)('0' + v % 10u);
        v /= 10u;
    } while (v != 0 && p != buf);
    return p;
}

static void draw_title_screen(uint32_t launches) {
    static const uint32_t bars[] = {0xFFFFFFu, 0xFFE000u, 0x00E0FFu, 0x00E040u,
                                    0xFF30C0u, 0xFF2020u, 0x2040FFu, 0x202020u};
    for (int i = 0; i < 8; ++i) lcd_fill_rect(&screen, i * 30, BARS_TOP, 30, BARS_HEIGHT, bars[i]);

    /* Night-blue backdrop that brightens towards the lane. */
    for (int y = TITLE_TOP; y < LANE_TOP; ++y) {
        const uint32_t t = (uint32_t)(y - TITLE_TOP);
        lcd_fill_rect(&screen, 0, y, (int)LCD_WIDTH, 1,
                      (0x08u + t / 4u) << 16 | (0x08u + t / 6u) << 8 | (0x30u + t / 2u));
    }
    static const char title[] = "ZELMORVANT";
    static const char subtitle[] = "digiBLAST demo";
    lcd_draw_text(&screen, CENTRED_X(title, 2) + 2, TITLE_TOP + 12 + 2, title, 0x000010u, 2); /* shadow */
    lcd_draw_text(&screen, CENTRED_X(title, 2), TITLE_TOP + 12, title, 0xFFD040u, 2);
    lcd_draw_text(&screen, CENTRED_X(subtitle, 1), TITLE_TOP + 38, subtitle, 0xA0F0FFu, 1);

    restore_lane(0, LANE_TOP, (int)LCD_WIDTH, LANE_HEIGHT);

    static const char controls[] = "D-PAD STEERS * HOLD A: PAUSE";
    static const char chip[] = "S3C2410 240x160";
    lcd_fill_rect(&screen, 0, FOOTER_TOP, (int)LCD_WIDTH, (int)FRAME_LINES - FOOTER_TOP, 0x181818u);
    lcd_fill_rect(&screen, 0, FOOTER_TOP, (int)LCD_WIDTH, 1, 0x606060u);
    lcd_draw_text(&screen, CENTRED_X(controls, 1), FOOTER_TOP + 4, controls, 0xC0C0C0u, 1);
    char digits[6];
    const int x = lcd_draw_text(&screen, 8, FOOTER_TOP + 14, "LAUNCH ", 0x80E080u, 1);
    lcd_draw_text(&screen, x, FOOTER_TOP + 14, launches != 0 ? decimal(launches, digits) : "-", 0x80E080u, 1);
    lcd_draw_text(&screen, (int)LCD_WIDTH - 8 - (int)(sizeof chip - 1u) * 8, FOOTER_TOP + 14, chip, 0xC0C0C0u, 1);
}

static void start_frame_timer(void) {
    TCFG0 = TIMER4_PRESCALER << 8; /* prescaler 1 serves timers 2 to 4 */
    TCFG1 = 0;                     /* timer 4 divider 1/2 */
    TCNTB4 = TIMER4_COUNT;
    TCON = 1u << 21;                /* manual update: load TCNTB4 */
    TCON = (1u << 20) | (1u << 22); /* start, auto-reload */
    SRCPND = 1u << INT_TIMER4;
    INTPND = 1u << INT_TIMER4;
    INTMSK &= ~(1u << INT_TIMER4);
}

int main(void) {
    guest_puts("Hello from the digiBLAST! This demo cartridge runs on Zelmorvant.\n");

    const uint32_t launches = count_launch();
    guest_puts("demo: launch ");
    guest_put_dec(launches);
    guest_puts("\n");

    lcd_setup(&screen, FRAME_ADDRESS, FRAME_LINES, LCD_RGB565);
    draw_title_screen(launches);

    struct ship ship = {SHIP_X_MIN, autopilot_y(0), 0};
    draw_ship(&ship);

    start_frame_timer();
    start_tune();
    guest_enable_irq();
    uint32_t frames_done = 0;
    for (;;) {
        guest_wait_for_interrupt();
        const uint32_t due = timer_frames;
        if (due == frames_done) continue;
        const struct ship old = ship;
        /* Catch up on any frame the drawing missed, so the pace stays even. */
        const uint32_t buttons = read_buttons();
        while (frames_done != due) {
            ship_step(&ship, buttons);
            ++frames_done;
        }
        /* A held ship looks the same: leave it be rather than flicker. */
        if (ship.x == old.x && ship.y == old.y && ship.frame == old.frame) continue;
        restore_lane(old.x, old.y, SHIP_W, SHIP_H);
        draw_ship(&ship);
    }
}
