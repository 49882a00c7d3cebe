/* How long DMA channel 2 takes to feed the IIS FIFO, measured with timer 4:
 * for each transfer of a table, the timer counts down from 65535 while the
 * channel runs, and the counts it took are reported over UART together with
 * the sample rate the clocks and the IIS prescaler give. Meanwhile DSTAT2
 * must count down the units still to move, never up.
 *
 * Timer 4 runs at PCLK / (prescaler + 1) / 4; a transfer of B bytes at rate
 * R lasts B / (4 R) seconds, since one stereo frame takes four bytes. */
#include "runtime.h"
#include "s3c2410.h"

#define SOURCE 0x30200000u

struct transfer {
    uint32_t tc;
    uint32_t dsz; /* 0 bytes, 1 halfwords, 2 words */
};

struct clocking {
    const char *name;
    int program_iis; /* 0: IISPSR untouched, the interface's default rate */
    uint32_t mpllcon;
    uint32_t clkdivn;
    uint32_t iismod;
    uint32_t prescaler;
    uint32_t timer_prescaler;
};

static const struct transfer transfers[] = {{64, 1}, {600, 1}, {150, 2}, {333, 0}, {1, 2}};

static const struct clocking clockings[] = {
    /* 12 MHz PCLK straight from the crystal, IIS at its default rate. */
    {"default", 0, 0, 0, 0, 0, 0},
    /* PCLK 45.18 MHz, 256 fs, prescaler 3: 44,117 Hz. */
    {"44117", 1, (248u << 12) | (15u << 4), 3, (1u << 7) | (1u << 3), 3, 1},
};

static uint32_t measure(const struct transfer *t, uint32_t *dstat_ok) {
    const uint32_t units = t->tc;
    DISRC2 = SOURCE;
    DISRCC2 = 0;
    DIDST2 = IISFIFO_ADDR;
    DIDSTC2 = 3;
    DCON2 = (1u << 31) | (1u << 30) | (1u << 29) | (1u << 27) | (1u << 23) | (1u << 22) | (t->dsz << 20) | t->tc;
    SRCPND = 1u << INT_DMA2;

    TCNTB4 = 65535;
    TCON = 1u << 21; /* manual update */
    TCON = 1u << 20; /* start, one-shot */
    DMASKTRIG2 = 2;
    uint32_t last = units;
    while (!(SRCPND & (1u << INT_DMA2))) {
        const uint32_t left = DSTAT2;
        if (left > last) *dstat_ok = 0;
        last = left;
    }
    const uint32_t remaining = TCNTO4;
    TCON = 0;
    if (DSTAT2 != 0) *dstat_ok = 0;
    SRCPND = 1u << INT_DMA2;
    return 65535u - remaining;
}

int main(void) {
    uint32_t dstat_ok = 1;
    for (uint32_t c = 0; c < sizeof clockings / sizeof clockings[0]; ++c) {
        const struct clocking *k = &clockings[c];
        if (k->program_iis) {
            MPLLCON = k->mpllcon;
            CLKDIVN = k->clkdivn;
            IISPSR = (k->prescaler << 5) | k->prescaler;
            IISMOD = k->iismod;
            IISCON = (1u << 5) | (1u << 1) | 1u;
        }
        TCFG0 = k->timer_prescaler << 8; /* prescaler 1 drives timer 4 */
        TCFG1 = 1u << 16;                /* timer 4 divider 1/4 */
        for (uint32_t i = 0; i < sizeof transfers / sizeof transfers[0]; ++i) {
            const uint32_t counts = measure(&transfers[i], &dstat_ok);
            guest_puts("dma ");
            guest_puts(k->name);
            guest_puts(" tc ");
            guest_put_dec(transfers[i].tc);
            guest_puts(" dsz ");
            guest_put_dec(transfers[i].dsz);
            guest_puts(" counts ");
            guest_put_dec(counts);
            guest_puts("\n");
        }
    }
    GUEST_CHECK(dstat_ok, "DSTAT2 counted up or stayed non-zero");
    guest_pass();
}
