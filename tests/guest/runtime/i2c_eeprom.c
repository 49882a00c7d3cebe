#include "i2c_eeprom.h"

#include "s3c2410.h"

#define IICCON_ACK (1u << 7)
#define IICCON_INT_ENABLE (1u << 5)
#define IICCON_PENDING (1u << 4)
#define IICCON_SETUP (IICCON_ACK | IICCON_INT_ENABLE | 0xFu) /* IICCLK/16/16 */
#define IICSTAT_MASTER_TX 0xC0u
#define IICSTAT_MASTER_RX 0x80u
#define IICSTAT_START 0x20u
#define IICSTAT_OUTPUT 0x10u
#define IICSTAT_NO_ACK 0x01u

/* A byte on the wire takes microseconds; this many polls mean the
 * controller is stuck. */
#define PENDING_SPINS 100000u
/* Acknowledge polls while the part programs a page (a few milliseconds). */
#define BUSY_POLLS 1000u

void i2c_eeprom_init(void) {
    IICCON = IICCON_SETUP;
    IICSTAT = IICSTAT_OUTPUT;
}

static int wait_pending(void) {
    for (uint32_t spins = 0; spins < PENDING_SPINS; ++spins) {
        if (IICCON & IICCON_PENDING) return 1;
    }
    return 0;
}

/* Clears the pending bit, which lets the next byte go; for a byte that the
 * master receives, `ack` says whether the master acknowledges it. */
static void next_byte(int ack) {
    uint32_t con = IICCON & ~(IICCON_PENDING | IICCON_ACK);
    if (ack) con |= IICCON_ACK;
    IICCON = con;
}

static int acknowledged(void) { return (IICSTAT & IICSTAT_NO_ACK) == 0; }

/* START (or a repeated START) with a slave address byte; 1 when a slave
 * acknowledged it. */
static int start(uint32_t address_byte) {
    const uint32_t mode = (address_byte & 1u) ? IICSTAT_MASTER_RX : IICSTAT_MASTER_TX;
    IICDS = address_byte;
    IICSTAT = mode | IICSTAT_START | IICSTAT_OUTPUT;
    /* A repeated START: the previous byte still holds the bus until released. */
    if (IICCON & IICCON_PENDING) next_byte(1);
    return wait_pending() && acknowledged();
}

static int send(uint32_t value) {
    IICDS = value;
    next_byte(1);
    return wait_pending() && acknowledged();
}

static void stop(void) {
    IICSTAT = (IICSTAT & 0xC0u) | IICSTAT_OUTPUT; /* START bit clear: STOP */
    next_byte(1);
}

static uint32_t slave_for(uint32_t address) { return 0xA0u | ((address >> 7) & 0x0Eu); }

/* Slave address and word address for a transfer at `address`. */
static int address_phase(uint32_t address) { return start(slave_for(address)) && send(address & 0xFFu); }

int i2c_eeprom_read(uint32_t address, uint8_t *out, uint32_t length) {
    int ok = address_phase(address) && start(slave_for(address) | 1u);
    for (uint32_t i = 0; ok && i < length; ++i) {
        /* The last byte goes unacknowledged: that ends the part's sending. */
        next_byte(i + 1 < length);
        ok = wait_pending();
        if (ok) out[i] = (uint8_t)IICDS;
    }
    stop();
    return ok;
}

int i2c_eeprom_write(uint32_t address, const uint8_t *data, uint32_t length) {
    int ok = address_phase(address);
    for (uint32_t i = 0; ok && i < length; ++i) ok = send(data[i]);
    stop();
    if (!ok) return 0;
    /* The part ignores its address until the page is programmed. */
    for (uint32_t polls = 0; polls < BUSY_POLLS; ++polls) {
        const int ready = start(slave_for(address));
        stop();
        if (ready) return 1;
    }
    return 0;
}
