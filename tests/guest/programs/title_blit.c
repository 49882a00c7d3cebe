/* The boxing title's sprite routine at its fixed address 0x40110CC4, called
 * twice on a 16 x 8 RGB565 rectangle: first at the IIS rate the guest finds
 * after reset, then after programming 44.1 kHz. The routine placed there
 * only counts its calls, so the console tells whether the processor took
 * the call over ("native": pixels copied, routine not run) or ran the
 * guest's code ("guest"). */
#include "runtime.h"
#include "s3c2410.h"

#define TABLE_BASE 0x30004000u

#define ROUTINE 0x40110CC4u
#define WIDTH 16
#define HEIGHT 8
#define SOURCE 0x30200000u
#define DESTINATION 0x30210000u

struct pixel_format { /* the fields the routine reads */
    uint8_t pad0[5];
    uint8_t bytes_per_pixel, loss_r, loss_g, loss_b, pad9, shift_r, shift_g, shift_b, pad13[3];
    uint32_t mask_r, mask_g, mask_b;
    uint8_t pad28[8];
    uint8_t alpha, pad37[3];
};

struct blit_info {
    uint32_t source;
    int32_t width, height, source_skip;
    uint32_t destination;
    uint32_t pad20[2];
    int32_t destination_skip;
    uint32_t pad32;
    const struct pixel_format *source_format;
    uint32_t pad40;
    const struct pixel_format *destination_format;
};

static const struct pixel_format rgb565 = {
    .bytes_per_pixel = 2,
    .loss_r = 3,
    .loss_g = 2,
    .loss_b = 3,
    .shift_r = 11,
    .shift_g = 5,
    .shift_b = 0,
    .mask_r = 0xF800,
    .mask_g = 0x07E0,
    .mask_b = 0x001F,
    .alpha = 255,
};

static volatile uint32_t guest_routine_calls;

/* What the title's own code stands for here. */
void guest_routine(const struct blit_info *info) {
    (void)info;
    ++guest_routine_calls;
}

static uint32_t checksum(uint32_t address) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < WIDTH * HEIGHT; ++i) sum = sum * 31u + ((volatile uint16_t *)address)[i];
    return sum;
}

static void blit(const char *label) {
    volatile uint16_t *source = (volatile uint16_t *)SOURCE;
    volatile uint16_t *destination = (volatile uint16_t *)DESTINATION;
    for (uint32_t i = 0; i < WIDTH * HEIGHT; ++i) {
        source[i] = (uint16_t)(i * 2654435761u >> 7);
        destination[i] = 0;
    }
    static struct blit_info info;
    info.source = SOURCE;
    info.width = WIDTH;
    info.height = HEIGHT;
    info.destination = DESTINATION;
    info.source_format = &rgb565;
    info.destination_format = &rgb565;

    const uint32_t before = guest_routine_calls;
    ((void (*)(const struct blit_info *))ROUTINE)(&info);
    const int ran = guest_routine_calls != before;
    const int copied = checksum(DESTINATION) == checksum(SOURCE);
    guest_puts(label);
    guest_puts(ran ? "guest" : (copied ? "native" : "neither"));
    guest_puts("\n");
}

int main(void) {
    volatile uint32_t *table = (volatile uint32_t *)TABLE_BASE;
    guest_map_identity_sections(TABLE_BASE);
    table[0x401] = GUEST_SECTION(0x31100000u); /* the title's code section */
    guest_mmu_enable(TABLE_BASE);

    /* At the entry: ldr pc, [pc, #-4] and the address of guest_routine. */
    volatile uint32_t *entry = (volatile uint32_t *)ROUTINE;
    entry[0] = 0xE51FF004u;
    entry[1] = (uint32_t)(uintptr_t)&guest_routine;

    blit("blit at reset rate: ");

    /* 44,117 Hz: FCLK 180.7 MHz, PCLK a quarter of it, 256 fs, prescaler 3 + 1. */
    MPLLCON = (248u << 12) | (15u << 4);
    CLKDIVN = 3;
    IISPSR = (3u << 5) | 3u;
    IISMOD = (1u << 3);
    blit("blit at 44.1 kHz: ");
    guest_pass();
}
