/* 441 Hz left and 662 Hz right at 44,117 Hz: FCLK 180.7 MHz (MDIV 248,
 * PDIV 15, SDIV 0), PCLK a quarter of it, 256 fs with prescaler 3 + 1. */
#include "tone.h"

int main(void) {
    static const struct tone_setup setup = {
        .name = "tone_44100",
        .mpllcon = (248u << 12) | (15u << 4),
        .clkdivn = 3,
        .iismod = (1u << 7) | (1u << 3),
        .prescaler = 3,
        .pclk = 45176470,
        .frames = 2000,
    };
    tone_play(&setup);
}
