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

/* LCD controller */
#define LCDCON1 REG32(0x4D000000)
#define LCDCON2 REG32(0x4D000004)
#define LCDCON3 REG32(0x4D000008)
#define LCDCON4 REG32(0x4D00000C)
#define LCDCON5 REG32(0x4D000010)
#define LCDSADDR1 REG32(0x4D000014)
#define LCDSADDR2 REG32(0x4D000018)
#define LCDSADDR3 REG32(0x4D00001C)

/* Clock and power management */
#define MPLLCON REG32(0x4C000004)
#define CLKSLOW REG32(0x4C000010)
#define CLKDIVN REG32(0x4C000014)

/* DMA channel 2 (the IIS transmit channel) */
#define DISRC2 REG32(0x4B000080)
#define DISRCC2 REG32(0x4B000084)
#define DIDST2 REG32(0x4B000088)
#define DIDSTC2 REG32(0x4B00008C)
#define DCON2 REG32(0x4B000090)
#define DSTAT2 REG32(0x4B000094)
#define DCSRC2 REG32(0x4B000098)
#define DCDST2 REG32(0x4B00009C)
#define DMASKTRIG2 REG32(0x4B0000A0)

/* IIS audio interface */
#define IISCON REG32(0x55000000)
#define IISMOD REG32(0x55000004)
#define IISPSR REG32(0x55000008)
#define IISFCON REG32(0x5500000C)
#define IISFIFO_ADDR 0x55000010u

/* GPIO: buttons on ports F and G, external interrupts, chip status */
#define GPFDAT REG32(0x56000054)
#define GPGDAT REG32(0x56000064)
#define GPHCON REG32(0x56000070)
#define GPHDAT REG32(0x56000074)
#define EINTMASK REG32(0x560000A4)
#define EINTPEND REG32(0x560000A8)
#define GSTATUS1 REG32(0x560000B0)
#define GSTATUS2 REG32(0x560000B4)

/* I2C controller */
#define IICCON REG32(0x54000000)
#define IICSTAT REG32(0x54000004)
#define IICADD REG32(0x54000008)
#define IICDS REG32(0x5400000C)

/* ADC */
#define ADCCON REG32(0x58000000)
#define ADCDAT0 REG32(0x5800000C)

/* Watchdog */
#define WTCON REG32(0x53000000)

/* Interrupt sources */
#define INT_EINT0 0
#define INT_EINT4_7 4
#define INT_EINT8_23 5
#define INT_TIMER4 14
#define INT_DMA2 19
#define INT_IIC 27
#define INT_UART0 28
#define INT_ADC 31
#define SUBINT_ADC (1u << 10)

/* Where the boot loader looks for the payload header: the page after the boot block. */
#define PAYLOAD_HEADER_PAGE 8u
#define PAYLOAD_FIRST_PAGE 9u
#define PAYLOAD_MAGIC 0x544C505Au /* "ZPLT" read little-endian */

#endif
