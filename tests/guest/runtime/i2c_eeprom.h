/* The settings EEPROM, a 24C16-style part: 2048 bytes in eight 256-byte
 * blocks at slave addresses 0x50-0x57 (address bits 8-10 travel in the slave
 * address), written in 16-byte pages. Driven through the I2C controller as
 * bus master, one byte at a time by polling the controller's pending bit. */
#ifndef ZELMORVANT_GUEST_I2C_EEPROM_H
#define ZELMORVANT_GUEST_I2C_EEPROM_H

#include <stdint.h>

#define I2C_EEPROM_BYTES 2048u
#define I2C_EEPROM_PAGE 16u

/* Sets the controller up as master; call once before the others. */
void i2c_eeprom_init(void);

/* Sequential read of `length` bytes from `address`. 1 on success, 0 when
 * the part did not answer (the bytes are then left as they were). */
int i2c_eeprom_read(uint32_t address, uint8_t *out, uint32_t length);

/* Page write of `length` bytes (1 to 16) that must lie in one 16-byte page;
 * waits until the part has programmed them. 1 on success, 0 on a missing
 * acknowledge or a part that stays busy. */
int i2c_eeprom_write(uint32_t address, const uint8_t *data, uint32_t length);

#endif
