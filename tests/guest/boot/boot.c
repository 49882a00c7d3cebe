/* Boot loader: reads the payload named by the header in page 8 from NAND
 * through the controller registers into SDRAM, checks every page against the
 * ECC in its spare area and the whole payload against its CRC-32, and hands
 * back the entry point. */
#include <stdint.h>

#include "s3c2410.h"

static void putc_uart(char c) {
    while ((UTRSTAT0 & 0x4u) == 0) {
    }
    UTXH0 = (uint8_t)c;
}

static void puts_uart(const char *s) {
    while (*s != '\0') {
        if (*s == '\n') {
            putc_uart('\r');
        }
        putc_uart(*s++);
    }
}

static void puthex_uart(uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) {
        putc_uart(digits[(v >> shift) & 0xFu]);
    }
}

static void fail(const char *what, uint32_t value) {
    puts_uart("boot: FAIL ");
    puts_uart(what);
    puts_uart(" ");
    puthex_uart(value);
    puts_uart("\n");
}

/* Small-page read: command 0x00, column, then three page-address cycles; the
 * chip streams 512 data bytes followed by the 16 spare bytes. */
static void read_page(uint32_t page, uint8_t *data, uint8_t *spare) {
    NFCMD = 0x00;
    NFADDR = 0;
    NFADDR = page & 0xFFu;
    NFADDR = (page >> 8) & 0xFFu;
    NFADDR = (page >> 16) & 0xFFu;
    while ((NFSTAT & 1u) == 0) {
    }
    for (int i = 0; i < 512; ++i) {
        data[i] = NFDATA8;
    }
    for (int i = 0; i < 16; ++i) {
        spare[i] = NFDATA8;
    }
}

static uint32_t parity8(uint32_t v) {
    v ^= v >> 4;
    v ^= v >> 2;
    v ^= v >> 1;
    return v & 1u;
}

/* Samsung's 256-byte Hamming code: six column parities over the bits of every
 * byte, and line parities from the indices of the bytes with odd parity. */
static void ecc256(const uint8_t *d, uint8_t out[3]) {
    static const uint8_t masks[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};
    uint32_t r1 = 0, r2 = 0, r3 = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t b = d[i];
        for (int k = 0; k < 6; ++k) {
            r1 ^= parity8(b & masks[k]) << k;
        }
        if (parity8(b)) {
            r2 ^= ~i;
            r3 ^= i;
        }
    }
    out[0] = (uint8_t)~r1;
    out[1] = (uint8_t)~r2;
    out[2] = (uint8_t)~r3;
}

static int page_ecc_ok(const uint8_t *data, const uint8_t *spare) {
    uint8_t ecc[3];
    for (int half = 0; half < 2; ++half) {
        ecc256(data + 256 * half, ecc);
        for (int k = 0; k < 3; ++k) {
            if (ecc[k] != spare[3 * half + k]) {
                return 0;
            }
        }
    }
    return 1;
}

static uint32_t crc32_update(uint32_t crc, const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc;
}

static uint8_t page_buffer[512];
static uint8_t spare_buffer[16];

uint32_t boot_main(void) {
    INTMSK = 0xFFFFFFFFu;
    INTSUBMSK = 0x7FFu;
    ULCON0 = 0x3;  /* 8 data bits, no parity, one stop bit */
    UCON0 = 0x5;   /* transmit and receive by polling */
    UFCON0 = 0;
    UMCON0 = 0;
    UBRDIV0 = 26;  /* 115200 baud from a 50 MHz PCLK */
    NFCONF = 0xF830; /* controller on, chip selected, slow-enough strobes */

    read_page(PAYLOAD_HEADER_PAGE, page_buffer, spare_buffer);
    if (!page_ecc_ok(page_buffer, spare_buffer)) {
        fail("ecc page", PAYLOAD_HEADER_PAGE);
        return 0;
    }
    const uint32_t *header = (const uint32_t *)page_buffer;
    if (header[0] != PAYLOAD_MAGIC) {
        fail("magic", header[0]);
        return 0;
    }
    uint32_t load = header[1];
    uint32_t length = header[2];
    uint32_t entry = header[3];
    uint32_t expected_crc = header[4];
    if (load < 0x30000000u || length > 0x01000000u || load + length > 0x32000000u || (load & 3u) != 0) {
        fail("range", load);
        return 0;
    }
    if (entry < load || entry >= load + length) {
        fail("entry", entry);
        return 0;
    }

    puts_uart("boot: loading ");
    puthex_uart(length);
    puts_uart(" bytes to ");
    puthex_uart(load);
    puts_uart("\n");

    uint8_t *dest = (uint8_t *)(uintptr_t)load;
    uint32_t crc = 0xFFFFFFFFu;
    uint32_t page = PAYLOAD_FIRST_PAGE;
    for (uint32_t done = 0; done < length; done += 512, ++page) {
        read_page(page, page_buffer, spare_buffer);
        if (!page_ecc_ok(page_buffer, spare_buffer)) {
            fail("ecc page", page);
            return 0;
        }
        uint32_t n = length - done < 512 ? length - done : 512;
        crc = crc32_update(crc, page_buffer, n);
        for (uint32_t i = 0; i < n; ++i) {
            dest[done + i] = page_buffer[i];
        }
    }
    crc = ~crc;
    if (crc != expected_crc) {
        fail("crc", crc);
        return 0;
    }
    return entry;
}
