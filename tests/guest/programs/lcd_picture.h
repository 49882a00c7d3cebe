/* The test picture that lcd_rgb565 and lcd_rgb444 draw, as 0xRRGGBB per
 * pixel of a 240x160 frame. Every band is chosen to show a distinct fault:
 * the colour bars a channel swap, the ramps a wrong bit position within a
 * channel, the product pattern a wrong line or column, and the single
 * primary pixels at the edges an off-by-one. */
#ifndef ZELMORVANT_GUEST_LCD_PICTURE_H
#define ZELMORVANT_GUEST_LCD_PICTURE_H

#include <stdint.h>

#define PICTURE_HEIGHT 160u

static inline uint32_t picture_rgb(uint32_t x, uint32_t y) {
    if (y < 40u) {
        /* Eight 30-pixel bars: bar i has red, green and blue on as bits 2,
         * 1 and 0 of 7 - i, from white down to black. */
        const uint32_t on = 7u - x / 30u;
        return ((on & 4u) ? 0xFF0000u : 0u) | ((on & 2u) ? 0x00FF00u : 0u) | ((on & 1u) ? 0x0000FFu : 0u);
    }
    if (y < 60u) return x << 16;                 /* red ramp */
    if (y < 80u) return x << 8;                  /* green ramp */
    if (y < 100u) return x;                      /* blue ramp */
    if (y < 120u) return (255u - x) * 0x010101u; /* falling grey ramp */
    return ((x * y) & 0xFFu) << 16 | ((x + 2u * y) & 0xFFu) << 8 | ((x ^ y) & 0xFFu);
}

struct picture_marker {
    uint16_t x, y;
    uint32_t rgb;
};

/* Drawn over the picture. Red then white at an even column packs into the
 * bytes F0 0F FF in the 12-bit format; green then blue into 0F 00 0F. */
static const struct picture_marker picture_markers[] = {
    {10, 159, 0xFF0000u}, {11, 159, 0xFFFFFFu},  {12, 159, 0x00FF00u},  {13, 159, 0x0000FFu},
    {0, 120, 0xFF0000u},  {239, 120, 0x00FF00u}, {239, 159, 0x0000FFu}, {0, 159, 0xFFFFFFu},
};

#endif
