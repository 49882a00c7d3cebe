/* 441 Hz left and 661 Hz right at 22,048 Hz: FCLK 169.3 MHz (MDIV 119,
 * PDIV 7, SDIV 0), PCLK a quarter of it, 384 fs with prescaler 4 + 1. */
#include "tone.h"

int main(void) {
    static const struct tone_setup setup = {
        .name = "tone_22050",
        .mpllcon = (119u << 12) | (7u << 4),
        .clkdivn = 3,
        .iismod = (1u << 7) | (1u << 3) | (1u << 2),
        .prescaler = 4,
        .pclk = 42333333,
        .frames = 1000,
    };
    tone_play(&setup);
}
