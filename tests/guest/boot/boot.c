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
 * chip streams 512 data bytes followed by the 16 spare bytes. NFDATA is an
 * 8-bit port, so every byte costs one load: four of them are gathered into a
 * little-endian word and stored at once, eight words a pass. */
static void read_page(uint32_t page, uint32_t *data, uint8_t *spare) {
    NFCMD = 0x00;
    NFADDR = 0;
    NFADDR = page & 0xFFu;
    NFADDR = (page >> 8) & 0xFFu;
    NFADDR = (page >> 16) & 0xFFu;
    while ((NFSTAT & 1u) == 0) {
    }
    volatile uint8_t *const port = &NFDATA8;
    for (uint32_t *end = data + 128; data != end;) {
        for (int k = 0; k < 8; ++k) {
            uint32_t w = *port;
            w |= (uint32_t)*port << 8;
            w |= (uint32_t)*port << 16;
            w |= (uint32_t)*port << 24;
            *data++ = w;
        }
    }
    for (int i = 0; i < 16; ++i) {
        spare[i] = *port;
    }
}

static uint32_t parity32(uint32_t v) {
    v ^= v >> 16;
    v ^= v >> 8;
    v ^= v >> 4;
    v ^= v >> 2;
    v ^= v >> 1;
    return v & 1u;
}

/* Samsung's 256-byte Hamming code: six column parities over the bits of every
 * byte (out[0]), and line parities from the indices of the bytes with odd
 * parity (out[2] the XOR of those indices, out[1] of their complements), all
 * inverted. Bit k of the line parity is the parity of all bytes whose index
 * has bit k set, so 32-bit XORs of the right words give it: index bits 0-1
 * pick byte lanes of the XOR of all 64 words, bits 2-7 are bits of the word
 * index. */
static void ecc256(const uint32_t *w, uint8_t out[3]) {
    /* line2 to line7: the XOR of the bytes whose index has that bit set. */
    uint32_t all = 0, line2 = 0, line3 = 0, line4 = 0, line5 = 0, line6 = 0, line7 = 0;
    for (uint32_t i = 0; i < 64; i += 4, w += 4) {
        const uint32_t x0 = w[0], x1 = w[1], x2 = w[2], x3 = w[3];
        const uint32_t group = x0 ^ x1 ^ x2 ^ x3;
        all ^= group;
        line2 ^= x1 ^ x3;
        line3 ^= x2 ^ x3;
        if (i & 4u) line4 ^= group;
        if (i & 8u) line5 ^= group;
        if (i & 16u) line6 ^= group;
        if (i & 32u) line7 ^= group;
    }
    /* Column parities: the XOR of all 256 bytes holds every column. */
    uint32_t bytes = all ^ (all >> 16);
    bytes = (bytes ^ (bytes >> 8)) & 0xFFu;
    static const uint8_t masks[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};
    uint32_t columns = 0;
    for (int k = 0; k < 6; ++k) {
        columns |= parity32(bytes & masks[k]) << k;
    }
    uint32_t set = parity32(all & 0xFF00FF00u) | parity32(all & 0xFFFF0000u) << 1;
    set |= parity32(line2) << 2 | parity32(line3) << 3 | parity32(line4) << 4 | parity32(line5) << 5 |
           parity32(line6) << 6 | parity32(line7) << 7;
    /* A complemented index has bit k clear exactly where the index has it
     * set, so the odd-parity bytes with bit k clear are all the odd-parity
     * bytes less those with it set. */
    const uint32_t clear = set ^ (parity32(all) ? 0xFFu : 0u);
    out[0] = (uint8_t)~columns;
    out[1] = (uint8_t)~clear;
    out[2] = (uint8_t)~set;
}

static int page_ecc_ok(const uint32_t *data, const uint8_t *spare) {
    uint8_t ecc[3];
    for (int half = 0; half < 2; ++half) {
        ecc256(data + 64 * half, ecc);
        for (int k = 0; k < 3; ++k) {
            if (ecc[k] != spare[3 * half + k]) {
                return 0;
            }
        }
    }
    return 1;
}

/* CRC-32 (reflected, polynomial 0xEDB88320) a byte at a time from a table.
 * An entry is linear in its index, so the table follows from the eight
 * single-bit entries: that of bit 7 is the polynomial, and each lower bit's
 * takes one more step of the shift register. */
static uint32_t crc_table[256];

static void crc32_init(void) {
    uint32_t c = 0xEDB88320u;
    for (uint32_t bit = 128; bit != 0; bit >>= 1) {
        crc_table[bit] = c;
        c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    for (uint32_t i = 3; i < 256; ++i) {
        const uint32_t low = i & (0u - i);
        if (low != i) {
            crc_table[i] = crc_table[low] ^ crc_table[i ^ low];
        }
    }
}

static inline __attribute__((always_inline)) uint32_t crc32_byte(uint32_t crc, uint32_t byte) {
    return crc_table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

/* Feeds n bytes of src to the CRC while copying them to dest, a word at a
 * time but for the tail; dest is word-aligned (the load address is, and every
 * page holds whole words). */
static uint32_t crc32_copy(uint32_t crc, const uint32_t *src, uint8_t *dest, uint32_t n) {
    uint32_t *dest_words = (uint32_t *)dest;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32_t w = *src++;
        *dest_words++ = w;
        crc = crc32_byte(crc, w);
        crc = crc32_byte(crc, w >> 8);
        crc = crc32_byte(crc, w >> 16);
        crc = crc32_byte(crc, w >> 24);
    }
    const uint8_t *tail = (const uint8_t *)src;
    for (; i < n; ++i) {
        const uint8_t b = *tail++;
        dest[i] = b;
        crc = crc32_byte(crc, b);
    }
    return crc;
}

static uint32_t page_buffer[128];
static uint8_t spare_buffer[16];

uint32_t boot_main(void) {
    INTMSK = 0xFFFFFFFFu;
    INTSUBMSK = 0x7FFu;
    ULCON0 = 0x3; /* 8 data bits, no parity, one stop bit */
    UCON0 = 0x5;  /* transmit and receive by polling */
    UFCON0 = 0;
    UMCON0 = 0;
    UBRDIV0 = 26;    /* 115200 baud from a 50 MHz PCLK */
    NFCONF = 0xF830; /* controller on, chip selected, slow-enough strobes */

    read_page(PAYLOAD_HEADER_PAGE, page_buffer, spare_buffer);
    if (!page_ecc_ok(page_buffer, spare_buffer)) {
        fail("ecc page", PAYLOAD_HEADER_PAGE);
        return 0;
    }
    const uint32_t *header = page_buffer;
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
    crc32_init();
    uint32_t crc = 0xFFFFFFFFu;
    uint32_t page = PAYLOAD_FIRST_PAGE;
    for (uint32_t done = 0; done < length; done += 512, ++page) {
        read_page(page, page_buffer, spare_buffer);
        if (!page_ecc_ok(page_buffer, spare_buffer)) {
            fail("ecc page", page);
            return 0;
        }
        uint32_t n = length - done < 512 ? length - done : 512;
        crc = crc32_copy(crc, page_buffer, dest + done, n);
    }
    crc = ~crc;
    if (crc != expected_crc) {
        fail("crc", crc);
        return 0;
    }
    return entry;
}
