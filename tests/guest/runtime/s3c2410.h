/* S3C2410 register addresses used by the guest programs. */
#ifndef ZELMORVANT_GUEST_S3C2410_H
#define ZELMORVANT_GUEST_S3C2410_H

#include <stdint.h>

#define REG32(addr) (*(volatile uint32_t *)(uintptr_t)(addr))
#define REG8(addr) (*(volatile uint8_t *)(uintptr_t)(addr))

/* Interrupt controller */
#define SRCPND REG32(0x4A000000)
#define INTMOD REG32(0x4A000004)
#define INTMSK REG32(0x4A000008)
#define PRIORITY REG32(0x4A00000C)
#define INTPND REG32(0x4A000010)
#define INTOFFSET REG32(0x4A000014)
#define SUBSRCPND REG32(0x4A000018)
#define INTSUBMSK REG32(0x4A00001C)

/* NAND flash controller */
#define NFCONF REG32(0x4E000000)
#define NFCMD REG32(0x4E000004)
#define NFADDR REG32(0x4E000008)
#define NFDATA8 REG8(0x4E00000C)
#define NFSTAT REG32(0x4E000010)

/* UART0 */
#define ULCON0 REG32(0x50000000)
#define UCON0 REG32(0x50000004)
#define UFCON0 REG32(0x50000008)
#define UMCON0 REG32(0x5000000C)
#define UTRSTAT0 REG32(0x50000010)
#define UTXH0 REG32(0x50000020)
#define UBRDIV0 REG32(0x50000028)

/* PWM timers */
#define TCFG0 REG32(0x51000000)
#define TCFG1 REG32(0x51000004)
#define TCON REG32(0x51000008)
#define TCNTB4 REG32(0x5100003C)
#define TCNTO4 REG32(0x51000040)

/* Watchdog */
#define WTCON REG32(0x53000000)

/* Interrupt sources */
#define INT_TIMER4 14
#define INT_UART0 28

/* Where the boot loader looks for the payload header: the page after the boot block. */
#define PAYLOAD_HEADER_PAGE 8u
#define PAYLOAD_FIRST_PAGE 9u
#define PAYLOAD_MAGIC 0x544C505Au /* "ZPLT" read little-endian */

#endif
