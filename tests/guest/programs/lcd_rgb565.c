/* Draws the test picture into a 240x160 RGB565 frame at 0x30100000 and
 * leaves it there for the host to show or dump. */
#include "lcd.h"
#include "lcd_picture.h"
#include "runtime.h"

#define FRAME_ADDRESS 0x30100000u

int main(void) {
    struct lcd_frame frame;
    lcd_setup(&frame, FRAME_ADDRESS, PICTURE_HEIGHT, LCD_RGB565);
    for (uint32_t y = 0; y < PICTURE_HEIGHT; ++y) {
        for (uint32_t x = 0; x < LCD_WIDTH; ++x) {
            lcd_put_pixel(&frame, x, y, picture_rgb(x, y));
        }
    }
    for (uint32_t i = 0; i < sizeof picture_markers / sizeof picture_markers[0]; ++i) {
        lcd_put_pixel(&frame, picture_markers[i].x, picture_markers[i].y, picture_markers[i].rgb);
    }
    /* Read back one pixel of each primary: the frame is plain SDRAM. */
    const volatile uint16_t *last_line = (const volatile uint16_t *)(frame.base + 159u * frame.stride);
    GUEST_CHECK(last_line[10] == 0xF800u && last_line[12] == 0x07E0u && last_line[13] == 0x001Fu,
                "marker pixels read back wrong");
    guest_puts("lcd565: drawn\n");
    guest_pass();
}
