#include "sound.h"

#include "s3c2410.h"

static struct sound_setup current;
static uint32_t playing; /* index of the buffer the channel reads */
static volatile uint32_t played;

static uint32_t buffer_address(uint32_t index) { return current.buffers + index * current.frames * 4u; }

uint32_t sound_rate(const struct sound_setup *setup, uint32_t pclk) {
    const uint32_t fs = (setup->iismod & 0x4u) ? 384u : 256u;
    return pclk / (fs * (setup->prescaler + 1u));
}

void sound_start(const struct sound_setup *setup) {
    current = *setup;
    playing = 0;
    played = 0;
    current.fill((int16_t *)buffer_address(0), current.frames);
    current.fill((int16_t *)buffer_address(1), current.frames);

    IISPSR = (current.prescaler << 5) | current.prescaler;
    IISMOD = current.iismod;
    IISFCON = (1u << 15) | (1u << 13); /* transmit FIFO on, filled by DMA */

    DISRC2 = buffer_address(0);
    DISRCC2 = 0; /* system bus, incrementing */
    DIDST2 = IISFIFO_ADDR;
    DIDSTC2 = 3; /* peripheral bus, fixed */
    /* Handshake, PCLK sync, interrupt, single unit, whole service, IIS
     * request, auto-reload, halfwords; TC counts halfwords. */
    DCON2 = (1u << 31) | (1u << 30) | (1u << 29) | (1u << 27) | (1u << 23) | (1u << 20) | (2u * current.frames);

    SRCPND = 1u << INT_DMA2;
    INTPND = 1u << INT_DMA2;
    INTMSK &= ~(1u << INT_DMA2);

    DMASKTRIG2 = 2;                      /* channel on: buffer 0 plays */
    DISRC2 = buffer_address(1);          /* and buffer 1 follows */
    IISCON = (1u << 5) | (1u << 1) | 1u; /* transmit DMA, prescaler, interface on */
}

void sound_buffer_done(void) {
    const uint32_t finished = playing;
    playing ^= 1u;
    DISRC2 = buffer_address(finished);
    current.fill((int16_t *)buffer_address(finished), current.frames);
    ++played;
}

uint32_t sound_buffers_played(void) { return played; }
