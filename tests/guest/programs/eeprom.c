/* Drives the settings EEPROM (a 24C16-style part: eight 256-byte blocks at
 * slave addresses 0x50-0x57, 16-byte pages) through the I2C controller as
 * master, the way S3C2410 board software does, and reports what it reads.
 * The writes depend on a run counter kept in the EEPROM itself, so two runs
 * with one NVRAM file show the first run's data in the second.
 *
 * Run N (N = 1 when the counter byte at 0x7F0 is erased) first prints what it
 * finds, then writes:
 *   0x2F0-0x2FF  page write of (N << 4) | i
 *   0x01E        twenty bytes i + 0x20 * N (i = 1..20), wrapping inside page 0x010
 *   0x0FC-0x0FF  0xC0 + N + i; 0x100-0x103  0xD0 + N + i
 *   0x134, 0x135 0x50 + N, 0x60 + N
 *   0x350        two bytes staged and dropped by a repeated START
 *   0x7F0        N
 * then reads everything back, tries a slave that is not there (0x3C) and
 * runs one ADC conversion. */
#include "runtime.h"
#include "s3c2410.h"

#define IICCON_ACK (1u << 7)
#define IICCON_INT_ENABLE (1u << 5)
#define IICCON_PENDING (1u << 4)
#define IICCON_SETUP (IICCON_ACK | IICCON_INT_ENABLE | 0xFu) /* prescaler IICCLK/16/16 */
#define IICSTAT_MASTER_TX 0xC0u
#define IICSTAT_MASTER_RX 0x80u
#define IICSTAT_START 0x20u
#define IICSTAT_OUTPUT 0x10u
#define IICSTAT_NO_ACK 0x01u

static void put_byte(uint32_t value) {
    static const char hex[] = "0123456789abcdef";
    guest_putc(hex[(value >> 4) & 0xFu]);
    guest_putc(hex[value & 0xFu]);
}

static void put_address(uint32_t value) {
    static const char hex[] = "0123456789abcdef";
    guest_putc(hex[(value >> 8) & 0xFu]);
    put_byte(value);
}

static void wait_pending(void) {
    for (uint32_t spins = 0; (IICCON & IICCON_PENDING) == 0; ++spins) {
        GUEST_CHECK(spins < 100000u, "I2C byte never completed");
    }
}

/* Releases the bus for the next byte: clears the pending bit, with or without
 * the master's acknowledge for a byte it receives. */
static void next_byte(int ack) {
    uint32_t con = IICCON & ~(IICCON_PENDING | IICCON_ACK);
    if (ack) con |= IICCON_ACK;
    IICCON = con;
}

/* START (or repeated START) with a slave address byte; 1 when acknowledged. */
static int i2c_start(uint32_t address_byte) {
    const uint32_t mode = (address_byte & 1u) ? IICSTAT_MASTER_RX : IICSTAT_MASTER_TX;
    IICDS = address_byte;
    IICSTAT = mode | IICSTAT_START | IICSTAT_OUTPUT;
    if (IICCON & IICCON_PENDING) next_byte(1); /* repeated START: the last byte still holds the bus */
    wait_pending();
    return (IICSTAT & IICSTAT_NO_ACK) == 0;
}

static int i2c_send(uint32_t value) {
    IICDS = value;
    next_byte(1);
    wait_pending();
    return (IICSTAT & IICSTAT_NO_ACK) == 0;
}

static uint32_t i2c_receive(int ack) {
    next_byte(ack);
    wait_pending();
    return IICDS & 0xFFu;
}

static void i2c_stop(void) {
    const uint32_t mode = IICSTAT & 0xC0u;
    IICSTAT = mode | IICSTAT_OUTPUT; /* START bit clear: STOP condition */
    next_byte(1);
}

static uint32_t slave_for(uint32_t address) { return 0xA0u | ((address >> 7) & 0x0Eu); }

static void eeprom_write(uint32_t address, const uint8_t *data, uint32_t length) {
    GUEST_CHECK(i2c_start(slave_for(address)), "EEPROM did not answer a write");
    GUEST_CHECK(i2c_send(address & 0xFFu), "word address not acknowledged");
    for (uint32_t i = 0; i < length; ++i) GUEST_CHECK(i2c_send(data[i]), "data byte not acknowledged");
    i2c_stop();
    /* Acknowledge polling: the part ignores its address while it programs the page. */
    for (uint32_t tries = 0;; ++tries) {
        GUEST_CHECK(tries < 1000u, "EEPROM stayed busy");
        const int ready = i2c_start(slave_for(address));
        i2c_stop();
        if (ready) break;
    }
}

static void eeprom_read(uint32_t address, uint8_t *out, uint32_t length) {
    GUEST_CHECK(i2c_start(slave_for(address)), "EEPROM did not answer a read");
    GUEST_CHECK(i2c_send(address & 0xFFu), "word address not acknowledged");
    GUEST_CHECK(i2c_start(slave_for(address) | 1u), "EEPROM did not answer the repeated START");
    for (uint32_t i = 0; i < length; ++i) out[i] = (uint8_t)i2c_receive(i + 1 < length);
    i2c_stop();
}

static void report(const char *what, uint32_t address, uint32_t length) {
    uint8_t bytes[16];
    eeprom_read(address, bytes, length);
    guest_puts(what);
    guest_puts(" ");
    put_address(address);
    guest_puts(":");
    for (uint32_t i = 0; i < length; ++i) {
        guest_puts(" ");
        put_byte(bytes[i]);
    }
    guest_puts("\n");
}

static void report_all(const char *when) {
    guest_puts(when);
    guest_puts("\n");
    report("page", 0x2F0, 16);
    report("wrap", 0x010, 16);
    report("seq", 0x0FC, 8); /* runs from block 0 into block 1 */
    report("random", 0x134, 2);
    report("dropped", 0x350, 1);
}

int main(void) {
    IICCON = IICCON_SETUP;
    IICSTAT = IICSTAT_OUTPUT;

    uint8_t counter;
    eeprom_read(0x7F0, &counter, 1);
    const uint32_t n = counter == 0xFFu ? 1u : counter + 1u;
    guest_puts("run ");
    guest_put_dec(n);
    guest_puts("\n");
    report_all("before");

    uint8_t data[20];
    for (uint32_t i = 0; i < 16; ++i) data[i] = (uint8_t)((n << 4) | i);
    eeprom_write(0x2F0, data, 16);
    for (uint32_t i = 0; i < 20; ++i) data[i] = (uint8_t)(i + 1 + 0x20u * n);
    eeprom_write(0x01E, data, 20);
    for (uint32_t i = 0; i < 4; ++i) data[i] = (uint8_t)(0xC0u + n + i);
    eeprom_write(0x0FC, data, 4);
    for (uint32_t i = 0; i < 4; ++i) data[i] = (uint8_t)(0xD0u + n + i);
    eeprom_write(0x100, data, 4);
    data[0] = (uint8_t)(0x50u + n);
    data[1] = (uint8_t)(0x60u + n);
    eeprom_write(0x134, data, 2);

    /* Two bytes staged for 0x350, then a repeated START to read instead:
     * the part drops the staged page write. */
    GUEST_CHECK(i2c_start(0xA6), "block 3 did not answer");
    GUEST_CHECK(i2c_send(0x50), "word address not acknowledged");
    GUEST_CHECK(i2c_send(0xEE), "data byte not acknowledged");
    GUEST_CHECK(i2c_send(0xEE), "data byte not acknowledged");
    GUEST_CHECK(i2c_start(0xA7), "block 3 did not answer the repeated START");
    (void)i2c_receive(0);
    i2c_stop();

    counter = (uint8_t)n;
    eeprom_write(0x7F0, &counter, 1);
    report_all("after");

    /* A slave that is not on the bus: no acknowledge, reads of 0xFF. */
    const int write_ack = i2c_start(0x3Cu << 1);
    i2c_stop();
    const int read_ack = i2c_start((0x3Cu << 1) | 1u);
    const uint32_t floating = i2c_receive(0);
    i2c_stop();
    guest_puts("slave 3c: ack ");
    guest_put_dec((uint32_t)write_ack);
    guest_puts(" ");
    guest_put_dec((uint32_t)read_ack);
    guest_puts(" reads ");
    put_byte(floating);
    guest_puts("\n");
    guest_puts("iic interrupt pending ");
    guest_put_dec((SRCPND >> INT_IIC) & 1u);
    guest_puts("\n");

    /* One conversion, finished when the ADC sub-interrupt shows pending. */
    INTSUBMSK &= ~SUBINT_ADC;
    ADCCON = (1u << 14) | (49u << 6) | 1u; /* prescaler 49, channel 0, start */
    for (uint32_t spins = 0; (SUBSRCPND & SUBINT_ADC) == 0; ++spins) {
        GUEST_CHECK(spins < 100000u, "ADC conversion never finished");
    }
    guest_puts("adc ");
    guest_put_dec(ADCDAT0 & 0x3FFu);
    guest_puts(" adccon ");
    guest_put_hex(ADCCON);
    guest_puts(" int ");
    guest_put_dec((SRCPND >> INT_ADC) & 1u);
    guest_puts("\n");
    SUBSRCPND = SUBINT_ADC;
    SRCPND = 1u << INT_ADC;
    guest_pass();
}
