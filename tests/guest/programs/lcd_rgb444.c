/* Draws the test picture into a 240x160 frame of 12-bit packed pixels (three
 * bytes per pixel pair, 360 bytes per line) at 0x30200000. */
#include "lcd.h"
#include "lcd_picture.h"
#include "runtime.h"

#define FRAME_ADDRESS 0x30200000u

int main(void) {
    struct lcd_frame frame;
    lcd_setup(&frame, FRAME_ADDRESS, PICTURE_HEIGHT, LCD_RGB444_PACKED);
    for (uint32_t y = 0; y < PICTURE_HEIGHT; ++y) {
        for (uint32_t x = 0; x < LCD_WIDTH; ++x) {
            lcd_put_pixel(&frame, x, y, picture_rgb(x, y));
        }
    }
    for (uint32_t i = 0; i < sizeof picture_markers / sizeof picture_markers[0]; ++i) {
        lcd_put_pixel(&frame, picture_markers[i].x, picture_markers[i].y, picture_markers[i].rgb);
    }
    /* Red and white at columns 10 and 11 of the last line: pair 5. */
    const volatile uint8_t *pair = frame.base + 159u * frame.stride + 5u * 3u;
    GUEST_CHECK(pair[0] == 0xF0u && pair[1] == 0x0Fu && pair[2] == 0xFFu, "red/white pair packed wrong");
    guest_puts("lcd444: drawn\n");
    guest_pass();
}
