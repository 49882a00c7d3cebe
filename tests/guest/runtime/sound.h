/* Endless sound output the way the handheld's sound driver plays: two
 * buffers of 16-bit stereo frames in SDRAM, DMA channel 2 feeding the IIS
 * FIFO with auto-reload, and INT_DMA2 at the end of every buffer.
 *
 * On reload the channel takes its next source from DISRC2, so DISRC2 always
 * names the buffer that is to follow the one playing. When a buffer ends,
 * the channel has already moved on to the other one; the finished buffer is
 * then refilled and queued behind it. */
#ifndef ZELMORVANT_GUEST_SOUND_H
#define ZELMORVANT_GUEST_SOUND_H

#include <stdint.h>

/* Writes `frames` stereo frames to `out`: left, right, left, right... */
typedef void (*sound_fill_fn)(int16_t *out, uint32_t frames);

struct sound_setup {
    uint32_t buffers;   /* SDRAM address of the two buffers, one after the other */
    uint32_t frames;    /* frames per buffer */
    uint32_t iismod;    /* transmit mode, 16-bit, 256 or 384 fs */
    uint32_t prescaler; /* value of IIS prescalers A and B */
    sound_fill_fn fill;
};

/* Sample rate that `setup` gives at the given PCLK. */
uint32_t sound_rate(const struct sound_setup *setup, uint32_t pclk);

/* Fills both buffers, programs IIS and DMA channel 2, unmasks INT_DMA2 and
 * starts playing. The caller enables IRQs and passes INT_DMA2 on to
 * sound_buffer_done(). */
void sound_start(const struct sound_setup *setup);

/* From the IRQ handler on INT_DMA2: refills the buffer that just finished. */
void sound_buffer_done(void);

/* Buffers finished so far. */
uint32_t sound_buffers_played(void);

#endif
