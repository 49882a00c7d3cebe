// The handheld's user-facing hardware as the guest sees it: the buttons on
// GPIO ports F and G with their external interrupts, the I2C controller with
// the settings EEPROM behind it, and the ADC.
#include "bus/i2c_adc_gpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bus/bus.h"
#include "storage/storage_file.h"

namespace zelmorvant {

namespace {

// IICCON bits.
constexpr u32 kIicAckEnable = 1u << 7;
constexpr u32 kIicIntEnable = 1u << 5;
constexpr u32 kIicIntPending = 1u << 4;
// IICSTAT bits: mode in 6-7, busy/START 5, serial output enable 4, last-received-bit 0.
constexpr u32 kIicModeMask = 0xC0;
constexpr u32 kIicMasterReceive = 0x80;
constexpr u32 kIicStart = 1u << 5;
constexpr u32 kIicOutputEnable = 1u << 4;
constexpr u32 kIicNoAck = 1u << 0;
// Serial EEPROMs of the 24C16 kind answer to 1010xxx: the three low bits pick the 256-byte block.
constexpr u32 kEepromSlaveFirst = 0x50;
constexpr u32 kEepromSlaveLast = 0x57;

// Reads exactly `length` bytes; false on an error or an early end of file.
bool readAll(int fd, u8* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::read(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool gph8RuleFromEnvironment(const char* value) { return value == nullptr || value[0] != '0'; }

bool gph8RuleEnabled() {
    static const bool enabled = gph8RuleFromEnvironment(std::getenv("ZELMORVANT_GPH8"));
    return enabled;
}

void I2cEeprom::resetController() {
    const std::array<std::uint8_t, kBytes> kept = eeprom;
    *this = I2cEeprom{};
    eeprom = kept;
}

void I2cEeprom::commitPage() {
    for (unsigned i = 0; i < kPageBytes; ++i) {
        if (dirty & (1u << i)) eeprom[(pageBase + i) & (kBytes - 1)] = page[i];
    }
    dirty = 0;
}

// ---- Buttons and GPIO ---------------------------------------------------------

void Bus::setButtonMask(unsigned mask) {
    settleTicks();
    const u32 oldF = buttons::portFData(buttonMask);
    const u32 oldG = buttons::portGData(buttonMask);
    buttonMask = mask & buttons::kMaskBits;
    const u32 f = oldF ^ buttons::portFData(buttonMask);
    const u32 g = oldG ^ buttons::portGData(buttonMask);
    if (f == 0 && g == 0) return;
    // GPF0-3 are EINT0-3 with sources of their own; GPF4-7 are EINT4-7 and
    // GPG0-15 EINT8-23, which share sources 4 and 5 through EINTPEND. Press
    // and release both count as events.
    for (unsigned line = 0; line < 4; ++line) {
        if (f & (1u << line)) interrupts.request(irq::kEint0 + line);
    }
    interrupts.eintpend |= (f & 0xF0) | ((g & 0xFFFF) << 8);
    interrupts.updateExtInterrupts();
    syncInterrupts();
}

u32 Bus::readGpioPort(u32 address) {
    switch (address & 0x00FFFFFF) {
        case gpio_reg::kGpfdat: return buttons::portFData(buttonMask);
        case gpio_reg::kGpgdat: return buttons::portGData(buttonMask);
        case gpio_reg::kGphdat: {
            const u32 stored = registerValue(address);
            const bool rule = gph8RuleEnabled();  // the environment is read at the first GPHDAT read
            const bool gph8Input = ((registerValue(kGpioBase + gpio_reg::kGphcon) >> 16) & 3) == 0;
            return rule && gph8Input ? stored | (1u << 8) : stored;
        }
        case gpio_reg::kGstatus1: return kChipId;
        case gpio_reg::kGstatus2: return kResetStatusPowerOn;
        default: return registerValue(address);
    }
}

// ---- I2C controller and EEPROM ------------------------------------------------

u32 Bus::readI2cRegister(u32 address) {
    switch (address & 0x00FFFFFF) {
        case iic_reg::kIiccon: return i2c.iiccon;
        case iic_reg::kIicstat: return i2c.iicstat;
        case iic_reg::kIicadd: return i2c.iicadd;
        case iic_reg::kIicds: return i2c.iicds;
        default: return registerValue(address);
    }
}

void Bus::writeI2cRegister(u32 address, u32 value) {
    const u32 offset = address & 0x00FFFFFF;
    if (i2cLog && offset <= iic_reg::kIicds) {
        std::printf("[I2C WRITE] register=0x%x value=0x%x control=0x%x status=0x%x data=0x%x\n", address, value,
                    i2c.iiccon, i2c.iicstat, i2c.iicds);
    }
    switch (offset) {
        case iic_reg::kIiccon:
            // Clearing the pending bit during a transfer releases the bus for the next byte.
            if ((i2c.iiccon & kIicIntPending) && !(value & kIicIntPending) && (i2c.iicstat & kIicStart)) {
                startI2cByte();
            }
            i2c.iiccon = value;
            return;
        case iic_reg::kIicstat:
            i2c.iicstat = (i2c.iicstat & kIicNoAck) | (value & ~kIicNoAck);
            if ((value & (kIicStart | kIicOutputEnable)) != (kIicStart | kIicOutputEnable)) {
                // STOP (or output disabled): the EEPROM programs its staged page now.
                i2c.commitPage();
                i2c.selected = false;
                i2c.busy = false;
                i2c.countdown = 0;
                adcI2cBusy = adc.busy;
            } else {
                // START, or a repeated START: the next byte is a slave address.
                i2c.addressPhase = true;
                startI2cByte();
            }
            return;
        case iic_reg::kIicadd: i2c.iicadd = value; return;
        case iic_reg::kIicds: i2c.iicds = value; return;
        default:
            if (u32* slot = registerSlot(address)) *slot = value;
            return;
    }
}

void Bus::startI2cByte() {
    i2c.busy = true;
    i2c.countdown = I2cEeprom::kByteTicks;
    adcI2cBusy = true;
}

void Bus::completeI2cByte() {
    const u32 st = i2c.iicstat;
    bool acknowledged;
    if (i2c.addressPhase) {
        const u32 b = i2c.iicds & 0xFF;
        // A new address drops whatever page write the previous one staged.
        i2c.dirty = 0;
        i2c.readMode = (b & 1) != 0;
        i2c.expectingWordAddress = !i2c.readMode;
        const u32 slave = b >> 1;
        i2c.selected = slave >= kEepromSlaveFirst && slave <= kEepromSlaveLast;
        i2c.addressPhase = false;
        if (i2c.selected) i2c.pointer = (slave & 7) * 256 + (i2c.pointer & 0xFF);
        acknowledged = i2c.selected;
    } else if ((st & kIicModeMask) == kIicMasterReceive) {
        if (i2c.selected && i2c.readMode) {
            i2c.iicds = i2c.eeprom[i2c.pointer];
            i2c.pointer = (i2c.pointer + 1) & (I2cEeprom::kBytes - 1);
        } else {
            i2c.iicds = 0xFF;
        }
        // In receive mode bit 0 shows what the master itself answered.
        acknowledged = (i2c.iiccon & kIicAckEnable) != 0;
    } else if (!i2c.selected || i2c.readMode) {
        acknowledged = false;
    } else if (i2c.expectingWordAddress) {
        const u32 a = i2c.iicds & 0xFF;
        i2c.expectingWordAddress = false;
        i2c.pointer = (i2c.pointer & 0x700) | a;
        i2c.pageBase = (i2c.pointer & 0x700) | (a & 0xF0);
        acknowledged = true;
    } else {
        const u32 slot = i2c.pointer & 0xF;
        i2c.page[slot] = static_cast<u8>(i2c.iicds);
        i2c.dirty |= static_cast<u16>(1u << slot);
        // The address counter wraps inside the 16-byte page.
        i2c.pointer = i2c.pageBase | ((i2c.pointer + 1) & 0xF);
        acknowledged = true;
    }
    i2c.iicstat = acknowledged ? (st & ~kIicNoAck) : (st | kIicNoAck);
    i2c.iiccon |= kIicIntPending;
    if (i2c.iiccon & kIicIntEnable) interrupts.request(irq::kIic);
    syncInterrupts();
    if (i2cLog) std::printf("[I2C COMPLETE] ack=%d data=0x%x\n", acknowledged ? 1 : 0, i2c.iicds);
}

bool Bus::loadEeprom(const std::string& path) {
    // Non-blocking open: a FIFO or a device under this name must not stall the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<u8, I2cEeprom::kBytes> data;
    struct stat info;
    u8 extra;
    const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == I2cEeprom::kBytes &&
                    readAll(fd, data.data(), data.size()) && ::read(fd, &extra, 1) == 0;
    ::close(fd);
    if (!ok) return false;
    i2c.eeprom = data;
    i2c.selected = false;
    i2c.dirty = 0;
    i2c.pointer = 0;
    i2c.pageBase = 0;
    return true;
}

// The new image goes to a side file that replaces the old one in a single
// rename once it is on the disk: a crash or a full disk leaves the previous
// save whole, never a torn or empty file.
bool Bus::saveEeprom(const std::string& path) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = path;
    // Through a symbolic link the save replaces the file it points at, not the link.
    if (fs::is_symlink(target, ec)) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    return writeFileReplacing(target.string() + ".saving", target, i2c.eeprom.data(), i2c.eeprom.size());
}

// ---- ADC ----------------------------------------------------------------------

u32 Bus::readAdcRegister(u32 address) {
    switch (address & 0x00FFFFFF) {
        case adc_reg::kAdccon: return adc.readAdccon();
        case adc_reg::kAdctsc: return adc.adctsc;
        case adc_reg::kAdcdly: return adc.adcdly;
        case adc_reg::kAdcdat0:
        case adc_reg::kAdcdat1: return Adc::kValue;
        default: return registerValue(address);
    }
}

void Bus::writeAdcRegister(u32 address, u32 value) {
    switch (address & 0x00FFFFFF) {
        case adc_reg::kAdccon:
            adc.adccon = value;
            if (value & 1) {  // ENABLE_START
                adc.busy = true;
                adc.countdown = Adc::kConversionTicks;
                adcI2cBusy = true;
            }
            return;
        case adc_reg::kAdctsc: adc.adctsc = value; return;
        case adc_reg::kAdcdly: adc.adcdly = value; return;
        case adc_reg::kAdcdat0: adc.adcdat0 = value; return;
        case adc_reg::kAdcdat1: adc.adcdat1 = value; return;
        default:
            if (u32* slot = registerSlot(address)) *slot = value;
            return;
    }
}

void Bus::completeAdcConversion() {
    adc.busy = false;
    adc.adccon = (adc.adccon & ~1u) | 0x8000u;
    adc.adcdat0 = Adc::kValue;
    adc.adcdat1 = Adc::kValue;
    interrupts.subsrcpnd |= irq::kSubAdc;
    if (!(interrupts.intsubmsk & irq::kSubAdc)) interrupts.request(irq::kAdc);
    syncInterrupts();
}

// ---- Countdowns -------------------------------------------------------------------

void Bus::tickAdcI2c(u64 ticks) {
    if (adc.busy) {
        if (ticks < adc.countdown) {
            adc.countdown -= ticks;
        } else {
            completeAdcConversion();
        }
    }
    if (i2c.busy) {
        if (ticks < i2c.countdown) {
            i2c.countdown -= ticks;
        } else {
            i2c.busy = false;
            completeI2cByte();
        }
    }
    adcI2cBusy = adc.busy || i2c.busy;
}

void Bus::resetAdcI2c() {
    i2c.resetController();
    adc.reset();
    adcI2cBusy = false;
    buttonMask = 0;
}

// ---- Save states ---------------------------------------------------------------

void I2cEeprom::saveState(StateWriter& w) const {
    w.raw(eeprom.data(), eeprom.size());
    for (std::uint32_t v : {iiccon, iicstat, iicadd, iicds}) w.u32v(v);
    w.boolean(busy);
    w.u64v(countdown);
    w.boolean(addressPhase);
    w.raw(page.data(), page.size());
    w.u16v(dirty);
    w.u32v(pointer);
    w.u32v(pageBase);
    w.boolean(selected);
    w.boolean(readMode);
    w.boolean(expectingWordAddress);
}

bool I2cEeprom::loadState(StateReader& r) {
    r.raw(eeprom.data(), eeprom.size());
    for (std::uint32_t* v : {&iiccon, &iicstat, &iicadd, &iicds}) *v = r.u32v();
    busy = r.boolean();
    countdown = r.u64v();
    addressPhase = r.boolean();
    r.raw(page.data(), page.size());
    dirty = r.u16v();
    pointer = r.u32v();
    pageBase = r.u32v();
    selected = r.boolean();
    readMode = r.boolean();
    expectingWordAddress = r.boolean();
    if (r.ok() && (pointer >= kBytes || pageBase >= kBytes)) return r.fail("the EEPROM pointer is out of range");
    return r.ok();
}

void Adc::saveState(StateWriter& w) const {
    for (std::uint32_t v : {adccon, adctsc, adcdly, adcdat0, adcdat1}) w.u32v(v);
    w.boolean(busy);
    w.u64v(countdown);
}

bool Adc::loadState(StateReader& r) {
    for (std::uint32_t* v : {&adccon, &adctsc, &adcdly, &adcdat0, &adcdat1}) *v = r.u32v();
    busy = r.boolean();
    countdown = r.u64v();
    return r.ok();
}

}  // namespace zelmorvant
