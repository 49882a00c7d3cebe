/*
 * Programs the LCD controller for one contiguous frame and draws into it. lcd_setup must run
 * first, since every drawing call reads the base, stride, height and format it stores in the
 * frame. Drawing reduces a 0xRRGGBB colour once with lcd_pack, then stores it per pixel through
 * lcd_put_packed. Text is built from clipped lcd_fill_rect blocks, and each character's returned x
 * chains into the next.
 */
#include "lcd.h"

#include "s3c2410.h"

/* LCDCON1 fields */
#define LCDCON1_ENVID 1u
#define LCDCON1_BPPMODE(m) ((uint32_t)(m) << 1)
#define LCDCON1_PNRMODE(m) ((uint32_t)(m) << 5)
#define LCDCON1_CLKVAL(v) ((uint32_t)(v) << 8)
#define BPPMODE_STN_12BPP 4u
#define BPPMODE_TFT_16BPP 12u
#define PNRMODE_STN_8BIT_SINGLE 2u
#define PNRMODE_TFT 3u

/* LCDCON2: vertical timing around LINEVAL (lines - 1) */
#define LCDCON2_VALUE(lines) ((1u << 24) | (((lines)-1u) << 14) | (1u << 6) | 1u)
/* LCDCON3: HOZVAL (pixels - 1) between the horizontal porches */
#define LCDCON3_VALUE ((3u << 19) | ((LCD_WIDTH - 1u) << 8) | 3u)
#define LCDCON4_VALUE 5u
/* LCDCON5: 5:6:5 output with the halfwords of a word in little-endian order */
#define LCDCON5_FRM565 (1u << 11)
#define LCDCON5_HWSWP 1u

void lcd_setup(struct lcd_frame *frame, uint32_t address, uint32_t height, enum lcd_format format) {
#ifdef LCD_RGB565_ONLY
    format = LCD_RGB565;
#endif
    const int rgb565 = format == LCD_RGB565;
    /* For 240 pixels, RGB565 takes 480 bytes a line and the 12-bit format 360, three bytes per
       pixel pair. */
    const uint32_t stride = rgb565 ? LCD_WIDTH * 2u : LCD_WIDTH * 3u / 2u;
    /* One past the frame's last byte; e.g. 320 lines of 480 bytes end at address + 153600. */
    const uint32_t end = address + stride * height;

    frame->base = (volatile uint8_t *)(uintptr_t)address;
    frame->stride = stride;
    frame->height = height;
    frame->format = format;

    /* Video output is stopped before timing and addresses change; ENVID returns only in the final
       LCDCON1 write. */
    LCDCON1 &= ~LCDCON1_ENVID;
    LCDCON2 = LCDCON2_VALUE(height);
    LCDCON3 = LCDCON3_VALUE;
    LCDCON4 = LCDCON4_VALUE;
    LCDCON5 = rgb565 ? (LCDCON5_FRM565 | LCDCON5_HWSWP) : 0u;
    /* LCDBANK:LCDBASEU and LCDBASEL hold address bits 30..1 and 21..1. */
    LCDSADDR1 = (address >> 1) & 0x3FFFFFFFu;
    /* Only address bits 21..1 of the end are kept. */
    LCDSADDR2 = (end >> 1) & 0x1FFFFFu;
    /* PAGEWIDTH in halfwords, OFFSIZE 0: lines follow each other directly. */
    LCDSADDR3 = (0u << 11) | (stride / 2u);
    LCDCON1 = LCDCON1_CLKVAL(4) |
              (rgb565 ? LCDCON1_PNRMODE(PNRMODE_TFT) | LCDCON1_BPPMODE(BPPMODE_TFT_16BPP)
                      : LCDCON1_PNRMODE(PNRMODE_STN_8BIT_SINGLE) | LCDCON1_BPPMODE(BPPMODE_STN_12BPP)) |
              LCDCON1_ENVID;
}

/* A program that only ever draws RGB565 defines LCD_RGB565_ONLY to leave
 * the 12-bit paths out and keep its cartridge small. */
#ifdef LCD_RGB565_ONLY
#define IS_RGB565(frame) ((void)(frame), 1)
#else
#define IS_RGB565(frame) ((frame)->format == LCD_RGB565)
#endif

uint32_t lcd_pack(const struct lcd_frame *frame, uint32_t rgb) {
    const uint32_t r = (rgb >> 16) & 0xFFu;
    const uint32_t g = (rgb >> 8) & 0xFFu;
    const uint32_t b = rgb & 0xFFu;
    if (IS_RGB565(frame)) {
        /* E.g. 0xFF8040: 31 << 11 | 32 << 5 | 8 = 0xFC08. */
        return (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
    }
    /* The same colour packs to 0xF84. */
    return (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4);
}

void lcd_put_packed(const struct lcd_frame *frame, uint32_t x, uint32_t y, uint32_t value) {
    volatile uint8_t *line = frame->base + y * frame->stride;
    if (IS_RGB565(frame)) {
        *(volatile uint16_t *)(line + x * 2u) = (uint16_t)value;
        return;
    }
    /* The pair's middle byte holds the low nibble of the even pixel and the
     * high nibble of the odd one. */
    volatile uint8_t *pair = line + (x >> 1) * 3u;
    /* E.g. 0xF84 at an even x stores 0xF8 in pair[0] and 4 in pair[1]'s high nibble; at an odd x
       it stores 0xF in the low nibble and 0x84 in pair[2]. */
    if ((x & 1u) == 0) {
        pair[0] = (uint8_t)(value >> 4);
        /* Read-modify-write keeps the neighbouring pixel's nibble in the shared byte. */
        pair[1] = (uint8_t)((pair[1] & 0x0Fu) | (value & 0xFu) << 4);
    } else {
        pair[1] = (uint8_t)((pair[1] & 0xF0u) | ((value >> 8) & 0xFu));
        pair[2] = (uint8_t)value;
    }
}

void lcd_put_pixel(const struct lcd_frame *frame, uint32_t x, uint32_t y, uint32_t rgb) {
    lcd_put_packed(frame, x, y, lcd_pack(frame, rgb));
}

void lcd_fill_rect(const struct lcd_frame *frame, int x, int y, int w, int h, uint32_t rgb) {
    /* Exclusive ends are taken before clamping, so zero or negative sizes leave the loops empty. */
    int x1 = x + w;
    int y1 = y + h;
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    if (x1 > (int)LCD_WIDTH) x1 = (int)LCD_WIDTH;
    if (y1 > (int)frame->height) y1 = (int)frame->height;
    /* Packed once, not per pixel. */
    const uint32_t value = lcd_pack(frame, rgb);
    for (int row = y; row < y1; ++row) {
        for (int col = x; col < x1; ++col) {
            lcd_put_packed(frame, (uint32_t)col, (uint32_t)row, value);
        }
    }
}

int lcd_draw_char(const struct lcd_frame *frame, int x, int y, char c, uint32_t rgb, int scale) {
    /* Going through unsigned char makes bytes above 0x7F land past the glyph range instead of
       below zero. */
    const int index = (int)(unsigned char)c - LCD_FONT_FIRST;
    if (index >= 0 && index < LCD_FONT_GLYPHS) {
        const uint8_t *glyph = lcd_font8x8[index];
        for (int col = 0; col < LCD_FONT_COLUMNS; ++col) {
            for (int row = 0; row < 8; ++row) {
                /* Bit row of column col is one font pixel, drawn as a scale-sized block. */
                if (glyph[col] & (1u << row)) {
                    lcd_fill_rect(frame, x + col * scale, y + row * scale, scale, scale, rgb);
                }
            }
        }
    }
    /* The cell is eight pixels wide although a glyph has five columns, which leaves the gap
       between characters. */
    return x + 8 * scale;
}

int lcd_draw_text(const struct lcd_frame *frame, int x, int y, const char *text, uint32_t rgb, int scale) {
    while (*text != '\0') {
        x = lcd_draw_char(frame, x, y, *text++, rgb, scale);
    }
    return x;
}
