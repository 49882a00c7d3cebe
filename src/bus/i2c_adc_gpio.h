#pragma once

#include <array>
#include <cstdint>

#include "common/state_stream.h"

namespace zelmorvant {

// Register offsets inside the I2C block (0x54000000).
namespace iic_reg {
inline constexpr std::uint32_t kIiccon = 0x00, kIicstat = 0x04, kIicadd = 0x08, kIicds = 0x0C;
}
// Register offsets inside the ADC block (0x58000000).
namespace adc_reg {
inline constexpr std::uint32_t kAdccon = 0x00, kAdctsc = 0x04, kAdcdly = 0x08, kAdcdat0 = 0x0C, kAdcdat1 = 0x10;
}
// Register offsets inside the GPIO block (0x56000000) that have behaviour.
namespace gpio_reg {
inline constexpr std::uint32_t kGpfdat = 0x54, kGpgdat = 0x64, kGphcon = 0x70, kGphdat = 0x74, kGstatus1 = 0xB0,
                               kGstatus2 = 0xB4;
}

// The handheld's fifteen buttons as the guest sees them: active-low lines on
// ports F and G. Some buttons share a line, and some pull two lines at once.
namespace buttons {
inline constexpr unsigned kCount = 15;
inline constexpr std::uint32_t kMaskBits = 0x7FFF;

struct Lines {
    std::uint8_t portF;
    std::uint16_t portG;
};
// Indexed by button-mask bit: Up, Down, Left, Right, A, B, L, R, Start,
// Select, C, video previous, next, play/pause, stop.
inline constexpr std::array<Lines, kCount> kLines = {{
    {1u << 2, 0},
    {1u << 7, 0},
    {1u << 3, 0},
    {1u << 6, 0},
    {1u << 0, 0},
    {1u << 5, 0},
    {1u << 1, 1u << 11},
    {1u << 4, 1u << 8},
    {0, (1u << 8) | (1u << 10)},
    {0, (1u << 9) | (1u << 11)},
    {1u << 4, 1u << 12},
    {0, 1u << 0},
    {0, 1u << 13},
    {0, 1u << 9},
    {0, 1u << 10},
}};

// GPFDAT and GPGDAT as read with the buttons of `mask` held.
inline std::uint32_t portFData(std::uint32_t mask) {
    std::uint32_t low = 0;
    for (unsigned bit = 0; bit < kCount; ++bit)
        if (mask & (1u << bit)) low |= kLines[bit].portF;
    return 0xFFu & ~low;
}
inline std::uint32_t portGData(std::uint32_t mask) {
    std::uint32_t low = 0;
    for (unsigned bit = 0; bit < kCount; ++bit)
        if (mask & (1u << bit)) low |= kLines[bit].portG;
    return 0xFFFFu & ~low;
}
}  // namespace buttons

// GSTATUS1 reads the chip identification, GSTATUS2 the power-on reset flag.
inline constexpr std::uint32_t kChipId = 0x32410002;
inline constexpr std::uint32_t kResetStatusPowerOn = 1;

// The GPH8 quirk: GPHDAT bit 8 reads 1 while GPH8 is an input. On unless the
// variable's value starts with '0' (nullptr: the variable does not exist).
bool gph8RuleFromEnvironment(const char* value);
// The process-wide setting, read from "ZELMORVANT_GPH8" on first use.
bool gph8RuleEnabled();

// The I2C controller in master mode with its one slave, a 2048-byte serial
// EEPROM (eight 256-byte blocks selected by slave addresses 0x50-0x57).
// Each byte on the wire takes a fixed time; a page write is staged in the
// EEPROM's 16-byte buffer and reaches the array only at the STOP condition.
struct I2cEeprom {
    static constexpr std::uint32_t kBytes = 2048;
    static constexpr std::uint64_t kByteTicks = 50;
    static constexpr unsigned kPageBytes = 16;

    // Survives reset; all 0xFF (erased) on a new bus.
    std::array<std::uint8_t, kBytes> eeprom;

    std::uint32_t iiccon = 0;
    std::uint32_t iicstat = 0;
    std::uint32_t iicadd = 0;
    std::uint32_t iicds = 0;

    bool busy = false;
    std::uint64_t countdown = 0;
    bool addressPhase = false;
    std::array<std::uint8_t, kPageBytes> page{};
    std::uint16_t dirty = 0;
    std::uint32_t pointer = 0;   // 11 bits
    std::uint32_t pageBase = 0;  // 11 bits, low 4 clear
    bool selected = false;
    bool readMode = false;
    bool expectingWordAddress = false;

    I2cEeprom() { eeprom.fill(0xFF); }
    // The controller and the slave's transfer state go idle; the array stays.
    void resetController();
    // Writes the staged page bytes into the array.
    void commitPage();
    // The array, the controller and the byte in flight.
    void saveState(StateWriter& w) const;
    bool loadState(StateReader& r);
};

// The ADC: every conversion takes a fixed time and yields the same value.
struct Adc {
    static constexpr std::uint64_t kConversionTicks = 20;
    static constexpr std::uint32_t kValue = 750;

    std::uint32_t adccon = 0;
    std::uint32_t adctsc = 0;
    std::uint32_t adcdly = 0;
    std::uint32_t adcdat0 = 0;
    std::uint32_t adcdat1 = 0;
    bool busy = false;
    std::uint64_t countdown = 0;

    void reset() { *this = Adc{}; }
    void saveState(StateWriter& w) const;
    bool loadState(StateReader& r);
    // ADCCON: conversion always finished (bit 15), start bit (bit 0) always clear.
    std::uint32_t readAdccon() const { return (adccon & 0xFFFF7FFEu) | 0x8000u; }
};

}  // namespace zelmorvant
