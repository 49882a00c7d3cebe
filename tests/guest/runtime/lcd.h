/* LCD helpers for the guest programs: controller set-up for a 240-pixel-wide
 * frame in SDRAM, and pixel, rectangle and text drawing in the two pixel
 * formats the handheld's software uses.
 *
 * Colours are given as 0xRRGGBB and reduced to the frame's format by dropping
 * low bits:
 *  - RGB565: one little-endian halfword per pixel, R in bits 15-11, G in
 *    10-5, B in 4-0; 480 bytes per line.
 *  - 12-bit packed: two pixels in three bytes b0 b1 b2, the even pixel being
 *    b0 << 4 | b1 >> 4 and the odd one (b1 & 0xF) << 8 | b2, each pixel with
 *    R in bits 11-8, G in 7-4, B in 3-0; 360 bytes per line. */
#ifndef ZELMORVANT_GUEST_LCD_H
#define ZELMORVANT_GUEST_LCD_H

#include <stdint.h>

#define LCD_WIDTH 240u

enum lcd_format {
    LCD_RGB565,
    LCD_RGB444_PACKED,
};

struct lcd_frame {
    volatile uint8_t *base;
    uint32_t stride; /* bytes per line */
    uint32_t height; /* lines */
    enum lcd_format format;
};

/* Programs the controller for a frame of `height` lines at `address` and
 * fills in `frame`. The frame is contiguous (no line padding); ENVID is set
 * last, after the addresses, as the controller wants them valid before the
 * video output starts. */
void lcd_setup(struct lcd_frame *frame, uint32_t address, uint32_t height, enum lcd_format format);

/* The colour as stored in the frame: the 16-bit RGB565 value or the 12-bit
 * packed value. */
uint32_t lcd_pack(const struct lcd_frame *frame, uint32_t rgb);

void lcd_put_pixel(const struct lcd_frame *frame, uint32_t x, uint32_t y, uint32_t rgb);
/* Stores an already packed value (see lcd_pack). */
void lcd_put_packed(const struct lcd_frame *frame, uint32_t x, uint32_t y, uint32_t value);
/* Clipped to the frame. */
void lcd_fill_rect(const struct lcd_frame *frame, int x, int y, int w, int h, uint32_t rgb);

/* Text in lcd_font8x8, each font pixel drawn as a scale x scale block, so a
 * character takes an (8 * scale)-pixel square cell. Only the set glyph bits
 * are drawn: the background shows through. Characters outside 0x20-0x7E
 * draw nothing but still take their cell. Returns the x after the text. */
int lcd_draw_char(const struct lcd_frame *frame, int x, int y, char c, uint32_t rgb, int scale);
int lcd_draw_text(const struct lcd_frame *frame, int x, int y, const char *text, uint32_t rgb, int scale);

#define LCD_FONT_FIRST 0x20
#define LCD_FONT_GLYPHS 95
#define LCD_FONT_COLUMNS 5
/* Each glyph as its columns from left to right, bit 0 the top row. */
extern const uint8_t lcd_font8x8[LCD_FONT_GLYPHS][LCD_FONT_COLUMNS];

#endif
