/* Thumb code called from ARM and calling back into ARM: the same functions
 * compiled for both instruction sets must agree. */
#include "runtime.h"

/* Checks that Thumb code agrees with ARM code: BOTH emits each body twice, as an ARM function and
   a Thumb function, and main compares each pair's results on the same inputs. The callback pair
   calls an ARM-only helper, so the Thumb version must switch state and back on each call; main
   finally checks the T bit is clear. */
#define BOTH(name, body)                                                                                         \
    __attribute__((noinline, target("arm"))) uint32_t name##_arm body __attribute__((noinline, target("thumb"))) \
    uint32_t name##_thumb body

__attribute__((noinline, target("arm"))) uint32_t arm_helper(uint32_t x) { return x * 2654435761u + 7u; }

BOTH(
    mix, (const uint32_t *p, uint32_t n) {
        uint32_t h = 0x811C9DC5u;
        for (uint32_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 16777619u;
            h += (h >> 7) | (h << 25);
            /* The signed test branches only when bit 31 is set, so both builds must treat the sign
               bit alike. */
            if ((int32_t)h < 0) h -= p[i] >> 3;
        }
        return h;
    })

BOTH(
    callback, (uint32_t x) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < 4; ++i) sum += arm_helper(x + i) >> (i + 1);
        return sum;
    })

BOTH(
    bytes, (const uint8_t *p, uint32_t n) {
        int32_t acc = 0;
        /* The int8_t cast sign-extends bytes from 128 up, e.g. 0xF0 counts as -16, so signed byte
           loads are exercised. */
        for (uint32_t i = 0; i < n; ++i) acc += (int8_t)p[i] * (int32_t)(i + 1);
        return (uint32_t)acc;
    })

int main(void) {
    static uint32_t data[37];
    static uint8_t raw[53];
    for (uint32_t i = 0; i < 37; ++i) data[i] = i * 0x9E3779B9u;
    for (uint32_t i = 0; i < 53; ++i) raw[i] = (uint8_t)(i * 37u + 11u);

    GUEST_CHECK(mix_thumb(data, 37) == mix_arm(data, 37), "thumb mix differs");
    GUEST_CHECK(callback_thumb(1234) == callback_arm(1234), "thumb-to-arm calls differ");
    GUEST_CHECK(bytes_thumb(raw, 53) == bytes_arm(raw, 53), "thumb byte loads differ");
    GUEST_CHECK((guest_read_cpsr() & 0x20u) == 0, "still in Thumb state");
    guest_puts("thumb: ");
    guest_put_hex(mix_thumb(data, 37));
    guest_puts("\n");
    guest_pass();
}
