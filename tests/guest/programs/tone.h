/* A steady two-tone test signal played the way the handheld's sound driver
 * plays: the clocks and the IIS prescaler set for the wanted sample rate,
 * one buffer of 16-bit stereo frames in SDRAM, DMA channel 2 feeding the
 * IIS FIFO with auto-reload, and INT_DMA2 counting the buffers played.
 *
 * The buffer holds a whole number of cycles of both tones, so the replayed
 * buffer joins without a click: left LEFT_CYCLES and right RIGHT_CYCLES
 * cycles per TONE_FRAMES frames, i.e. rate x cycles / frames Hz. */
#ifndef ZELMORVANT_GUEST_TONE_H
#define ZELMORVANT_GUEST_TONE_H

#include "runtime.h"
#include "s3c2410.h"

#define TONE_BUFFER 0x30200000u
#define TONE_AMPLITUDE 8000
#define LEFT_CYCLES 20u
#define RIGHT_CYCLES 30u
#define REPORT_AFTER 10u

struct tone_setup {
    const char *name;
    uint32_t mpllcon;
    uint32_t clkdivn;
    uint32_t iismod;    /* transmit mode, 16-bit, 256 or 384 fs */
    uint32_t prescaler; /* value of prescalers A and B */
    uint32_t pclk;      /* what mpllcon and clkdivn give, for the report */
    uint32_t frames;    /* frames per buffer */
};

static volatile uint32_t tone_transfers;

void guest_irq_handler(uint32_t *frame) {
    (void)frame;
    uint32_t source = INTOFFSET;
    if (source == INT_DMA2) ++tone_transfers;
    SRCPND = 1u << source;
    INTPND = 1u << source;
}

/* Sine of one cycle position (phase / period) scaled to amplitude, with
 * Bhaskara's rational approximation on each half cycle: no floating point
 * and harmonics more than 50 dB down. */
static int16_t tone_sine(uint32_t phase, uint32_t period, int32_t amplitude) {
    const uint32_t half = period / 2;
    const int negative = phase >= half;
    const int64_t a = negative ? phase - half : phase;
    const int64_t h = half;
    const int64_t p = a * (h - a);
    const int64_t value = (int64_t)amplitude * 16 * p / (5 * h * h - 4 * p);
    return (int16_t)(negative ? -value : value);
}

static uint32_t tone_rate(const struct tone_setup *s) {
    const uint32_t fs = (s->iismod & 0x4) ? 384u : 256u;
    return s->pclk / (fs * (s->prescaler + 1));
}

__attribute__((noreturn)) static void tone_play(const struct tone_setup *s) {
    /* Clocks first, as a boot loader does: the table below is then computed at full speed. */
    MPLLCON = s->mpllcon;
    CLKDIVN = s->clkdivn;

    volatile int16_t *buffer = (volatile int16_t *)TONE_BUFFER;
    for (uint32_t i = 0; i < s->frames; ++i) {
        buffer[2 * i] = tone_sine(i * LEFT_CYCLES % s->frames, s->frames, TONE_AMPLITUDE);
        buffer[2 * i + 1] = tone_sine(i * RIGHT_CYCLES % s->frames, s->frames, TONE_AMPLITUDE);
    }

    IISPSR = (s->prescaler << 5) | s->prescaler;
    IISMOD = s->iismod;
    IISFCON = (1u << 15) | (1u << 13); /* transmit FIFO on, filled by DMA */

    DISRC2 = TONE_BUFFER;
    DISRCC2 = 0; /* system bus, incrementing */
    DIDST2 = IISFIFO_ADDR;
    DIDSTC2 = 3; /* peripheral bus, fixed */
    /* Handshake, PCLK sync, interrupt, single unit, whole service, IIS
     * request, auto-reload, halfwords; TC counts halfwords. */
    DCON2 = (1u << 31) | (1u << 30) | (1u << 29) | (1u << 27) | (1u << 23) | (1u << 20) | (2 * s->frames);

    SRCPND = 1u << INT_DMA2;
    INTPND = 1u << INT_DMA2;
    INTMSK &= ~(1u << INT_DMA2);
    guest_enable_irq();

    const uint32_t rate = tone_rate(s);
    guest_puts(s->name);
    guest_puts(": rate ");
    guest_put_dec(rate);
    guest_puts(" Hz, left ");
    guest_put_dec(rate * LEFT_CYCLES / s->frames);
    guest_puts(" Hz, right ");
    guest_put_dec(rate * RIGHT_CYCLES / s->frames);
    guest_puts(" Hz\n");

    DMASKTRIG2 = 2;                      /* channel on */
    IISCON = (1u << 5) | (1u << 1) | 1u; /* transmit DMA, prescaler, interface on */

    /* Guest time of the buffers between the first INT_DMA2 and the last one
     * awaited, on timer 4 at PCLK / 256 / 16 counting down from 65535: the
     * rate the interface and DMA really play at, whatever the rate above says.
     * The wake-up after each interrupt costs the same at both ends. */
    while (tone_transfers < 1) guest_wait_for_interrupt();
    TCFG0 = 255u << 8; /* prescaler 1 drives timer 4 */
    TCFG1 = 3u << 16;  /* timer 4 divider 1/16 */
    TCNTB4 = 65535;
    TCON = 1u << 21; /* manual update */
    TCON = 1u << 20; /* start, one-shot */
    while (tone_transfers < REPORT_AFTER) guest_wait_for_interrupt();
    const uint32_t counts = 65535u - TCNTO4;
    TCON = 0;
    guest_puts(s->name);
    guest_puts(": ");
    guest_put_dec(tone_transfers);
    guest_puts(" buffers played\n");
    guest_puts(s->name);
    guest_puts(": ");
    guest_put_dec(REPORT_AFTER - 1);
    guest_puts(" buffers in ");
    guest_put_dec(counts);
    guest_puts(" timer 4 counts\n");
    /* The tone plays on for as long as the machine runs. */
    for (;;) guest_wait_for_interrupt();
}

#endif
