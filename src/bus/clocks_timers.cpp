#include "bus/clocks_timers.h"

#include <algorithm>

#include "bus/bus.h"

namespace zelmorvant {

namespace {
__extension__ typedef unsigned __int128 u128;
}  // namespace

void SystemClocks::writeMpllcon(std::uint32_t value) {
    mpllcon = value;
    pllProgrammed = true;
    recompute();
}

void SystemClocks::writeClkslow(std::uint32_t value) {
    clkslow = value;
    recompute();
}

void SystemClocks::writeClkdivn(std::uint32_t value) {
    clkdivn = value;
    recompute();
}

void SystemClocks::recompute() {
    if (clkslow & 0x10) {
        // SLOW_BIT: FCLK is the crystal divided by 2 x SLOW_VAL (by 1 when SLOW_VAL is 0).
        const std::uint32_t slowVal = clkslow & 0x7;
        fclk = kInputClockHz / (slowVal == 0 ? 1 : 2 * slowVal);
    } else if (pllProgrammed) {
        const std::uint64_t mdiv = (mpllcon >> 12) & 0xFF;
        const std::uint64_t pdiv = (mpllcon >> 4) & 0x3F;
        const std::uint64_t sdiv = mpllcon & 0x3;
        fclk = static_cast<std::uint32_t>((mdiv + 8) * kInputClockHz / ((pdiv + 2) << sdiv));
    } else {
        fclk = kInputClockHz;
    }
    if (clkdivn & 0x4) {
        hclk = pclk = fclk / 4;
    } else {
        hclk = (clkdivn & 0x2) ? fclk / 2 : fclk;  // HDIVN
        pclk = (clkdivn & 0x1) ? hclk / 2 : hclk;  // PDIVN
    }
}

void Timer4::reprogramPeriod() {
    const std::uint64_t prescaler = (tcfg0 >> 8) & 0xFF;  // prescaler 1 serves timers 2 to 4
    const std::uint32_t mux = (tcfg1 >> 16) & 0xF;
    const std::uint64_t newPeriod = (prescaler + 1) * (2ull << (mux & 0x3)) * kTicksPerSecond;
    externalClock = (mux & 0xC) != 0;
    if (remaining != 0) {
        // Keep the whole counts left (the count in progress counts as whole) and restart the current one.
        const std::uint32_t countsLeft = static_cast<std::uint32_t>((remaining - 1) / period);
        remaining = (static_cast<std::uint64_t>(countsLeft) + 1) * newPeriod;
    }
    period = newPeriod;
}

void Timer4::writeTcfg0(std::uint32_t value) {
    tcfg0 = value;
    reprogramPeriod();
}

void Timer4::writeTcfg1(std::uint32_t value) {
    tcfg1 = value;
    reprogramPeriod();
}

void Timer4::writeTcon(std::uint32_t value) {
    if (value & (1u << 21)) remaining = (static_cast<std::uint64_t>(tcntb4 & 0xFFFF) + 1) * period;  // manual update
    tcon = value;
    started = (value & (1u << 20)) != 0;
    autoReload = (value & (1u << 22)) != 0;
}

std::uint32_t Timer4::readTcnto4() const {
    if (remaining == 0) return 0;
    const std::uint64_t position = remaining - 1;
    if (countPeriod == period && position - countStart < period) return lastCount;
    lastCount = static_cast<std::uint32_t>(position / period);
    countStart = std::uint64_t{lastCount} * period;
    countPeriod = period;
    return lastCount;
}

bool Timer4::expire(std::uint64_t ticks) {
    // PCLK x ticks overflows 64 bits only for very long jumps; keep it exact anyway.
    const u128 elapsed = static_cast<u128>(clock) * ticks;
    if (autoReload) {
        // Whole periods beyond the first expiry inside one call are skipped; the interrupt is raised once.
        const std::uint64_t reload = (static_cast<std::uint64_t>(tcntb4 & 0xFFFF) + 1) * period;
        remaining = reload - static_cast<std::uint64_t>((elapsed - remaining) % reload);
    } else {
        started = false;
        remaining = 0;
    }
    return true;
}

// ---- Bus side ---------------------------------------------------------------

u32 Bus::readClockRegister(u32 address) { return registerValue(address); }

void Bus::writeClockRegister(u32 address, u32 value) {
    const u32 offset = address & 0x00FFFFFF;
    const bool recompute =
        offset == clock_reg::kMpllcon || offset == clock_reg::kClkslow || offset == clock_reg::kClkdivn;
    if (recompute) {
        flushAudioClockBoundary();  // audio made at the old rate leaves before the rate changes
        if (offset == clock_reg::kMpllcon) clocks.writeMpllcon(value);
        if (offset == clock_reg::kClkslow) clocks.writeClkslow(value);
        if (offset == clock_reg::kClkdivn) clocks.writeClkdivn(value);
    }
    if (u32* slot = registerSlot(address)) *slot = value;
    if (recompute) updateClockedDevices();
}

void Bus::updateClockedDevices() {
    timer4.clock = clocks.pclk;
    updateIisDmaClock();
}

u32 Bus::readTimerRegister(u32 address) {
    if ((address & 0x00FFFFFF) == timer_reg::kTcnto4) return timer4.readTcnto4();
    return registerValue(address);
}

void Bus::writeTimerRegister(u32 address, u32 value) {
    switch (address & 0x00FFFFFF) {
        case timer_reg::kTcfg0: timer4.writeTcfg0(value); break;
        case timer_reg::kTcfg1: timer4.writeTcfg1(value); break;
        case timer_reg::kTcon: timer4.writeTcon(value); break;
        case timer_reg::kTcntb4: timer4.writeTcntb4(value); break;
        default: break;
    }
    // Timer 0-3 registers, TCNTO0-3 included, are storage; so is a write to TCNTO4.
    if (u32* slot = registerSlot(address)) *slot = value;
}

u64 Bus::ticksUntilEvent() const {
    // In a quiet stretch the devices lag by the owed ticks, and none of them
    // is due within those: every countdown below is that much shorter.
    const u64 owed = owedTicks;
    u64 next = kMaxTicksBetweenEvents + owed;
    // Only a timer due within the cap needs the division.
    if (timer4.counting()) {
        u64 cap;
        if (__builtin_mul_overflow(u64{timer4.clock}, next, &cap) || timer4.remaining < cap) {
            next = std::min(next, timer4.ticksUntilExpiry());
        }
    }
    if (dma2.advancing) {
        // The end of the transfer, or the next stream point while a sink takes samples.
        const u64 remaining = dma2.remaining();
        next = std::min(next, remaining);
        if (audioSink_ && remaining > dma2.nextStreamPoint) next = std::min(next, remaining - dma2.nextStreamPoint);
    }
    if (usb.present) {
        const u64 usbNext = usb.ticksUntilEvent();
        if (usbNext != 0) next = std::min(next, usbNext);
    }
    if (adcI2cBusy) {
        if (adc.busy) next = std::min(next, adc.countdown);
        if (i2c.busy) next = std::min(next, i2c.countdown);
    }
    return next > owed ? next - owed : 1;
}

u64 Bus::quietLimitNow() const {
    // Level interrupts that the next tick, even tick(0), asserts again.
    if (uart.txLevel && !(interrupts.srcpnd & (1u << irq::kUart0))) return 0;
    if (usbInterruptAsserted() && !(interrupts.srcpnd & (1u << irq::kUsbHost))) return 0;
    // Each countdown ends in the tick that brings it to 0 (DMA: the countdown
    // is kNever while no transfer advances).
    u64 limit = dma2.countdown;
    // Timer 4 expires in the tick whose PCLK share reaches Remaining.
    if (timer4.counting()) limit = std::min(limit, (timer4.remaining - 1) / timer4.clock + 1);
    if (usb.present) {
        if (usb.resetting()) limit = std::min(limit, usb.resetCountdown);
        if (usb.operational()) limit = std::min(limit, usb.frameCountdown);
    }
    if (adcI2cBusy) {
        if (adc.busy) limit = std::min(limit, adc.countdown);
        if (i2c.busy) limit = std::min(limit, i2c.countdown);
    }
    return limit;
}

void Bus::settleOwedTicks() {
    const u64 owed = owedTicks;
    owedTicks = 0;
    quietLimit = 0;
    if (owed != 0) advanceDevices(owed);
}

void Bus::chargeInStretch(u64 ticks) {
    settleTicks();
    advanceDevices(ticks);
    quietLimit = quietLimitNow();
}

void Bus::reset() {
    settleTicks();
    usb.reset();
    resetMemorySide();
    mmioProfile.clear();
    resetFrameCapture();
    clocks.reset();
    timer4.reset();
    interrupts.reset();
    uart.reset();
    resetIisDma();
    resetAdcI2c();  // the EEPROM contents survive
    nand.resetChip();
    resetDeviceRegisters();
    nand.copyBootBlock(bootSram_.data());
}

// Reset values that live in the register array (the array itself starts zeroed).
void Bus::resetDeviceRegisters() {
    *registerSlot(kClockBase + clock_reg::kMpllcon) = SystemClocks::kMpllconReset;
    *registerSlot(kClockBase + clock_reg::kClkslow) = SystemClocks::kClkslowReset;
    *registerSlot(kClockBase + clock_reg::kClkdivn) = 0;
    *registerSlot(kGpioBase + 0x54) = 0xFF;    // GPFDAT
    *registerSlot(kGpioBase + 0x64) = 0xFFFF;  // GPGDAT
    syncInterrupts();
    updateClockedDevices();
}

// ---- Save states ---------------------------------------------------------------

void SystemClocks::saveState(StateWriter& w) const {
    for (std::uint32_t v : {fclk, hclk, pclk, mpllcon, clkslow, clkdivn}) w.u32v(v);
    w.boolean(pllProgrammed);
}

bool SystemClocks::loadState(StateReader& r) {
    for (std::uint32_t* v : {&fclk, &hclk, &pclk, &mpllcon, &clkslow, &clkdivn}) *v = r.u32v();
    pllProgrammed = r.boolean();
    if (!r.ok()) return false;
    SystemClocks derived = *this;
    derived.recompute();
    if (derived.fclk != fclk || derived.hclk != hclk || derived.pclk != pclk || pclk == 0)
        return r.fail("the clocks do not follow from their registers");
    return true;
}

void Timer4::saveState(StateWriter& w) const {
    for (std::uint32_t v : {tcfg0, tcfg1, tcon, tcntb4}) w.u32v(v);
    w.u64v(period);
    w.u64v(remaining);
    w.u32v(clock);
    w.boolean(externalClock);
    w.boolean(started);
    w.boolean(autoReload);
    w.u64v(countStart);
    w.u64v(countPeriod);
    w.u32v(lastCount);
}

bool Timer4::loadState(StateReader& r) {
    for (std::uint32_t* v : {&tcfg0, &tcfg1, &tcon, &tcntb4}) *v = r.u32v();
    period = r.u64v();
    remaining = r.u64v();
    clock = r.u32v();
    externalClock = r.boolean();
    started = r.boolean();
    autoReload = r.boolean();
    countStart = r.u64v();
    countPeriod = r.u64v();
    lastCount = r.u32v();
    if (r.ok() && (clock == 0 || period == 0)) return r.fail("timer 4 has no clock or no period");
    return r.ok();
}

}  // namespace zelmorvant
