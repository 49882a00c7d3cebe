#pragma once

#include <cstdint>

#include "bus/guest_tick.h"
#include "common/state_stream.h"

namespace zelmorvant {

// The crystal that feeds the PLL and the slow-mode divider.
inline constexpr std::uint32_t kInputClockHz = 12'000'000;
// Upper bound of Bus::ticksUntilEvent: engines return to the bus at least once per guest millisecond.
inline constexpr std::uint64_t kMaxTicksBetweenEvents = 20'000;

// FCLK/HCLK/PCLK derived from MPLLCON, CLKSLOW and CLKDIVN.
struct SystemClocks {
    static constexpr std::uint32_t kMpllconReset = 0x5C080;
    static constexpr std::uint32_t kClkslowReset = 4;

    std::uint32_t fclk = kInputClockHz;
    std::uint32_t hclk = kInputClockHz;
    std::uint32_t pclk = kInputClockHz;
    std::uint32_t mpllcon = kMpllconReset;
    std::uint32_t clkslow = kClkslowReset;
    std::uint32_t clkdivn = 0;
    // The PLL runs from the reset MPLLCON value only once the guest has written MPLLCON.
    bool pllProgrammed = false;

    void reset() { *this = SystemClocks{}; }
    void saveState(StateWriter& w) const;
    // Refuses clocks that do not follow from the registers.
    bool loadState(StateReader& r);
    void writeMpllcon(std::uint32_t value);
    void writeClkslow(std::uint32_t value);
    void writeClkdivn(std::uint32_t value);
    void recompute();
};

// PWM timer 4, the only timer that counts. Remaining and period are kept in
// "PCLK hertz x internal ticks": each internal tick removes PCLK from
// Remaining, so a PCLK change alters the timer's speed without recomputation.
struct Timer4 {
    static constexpr std::uint64_t kResetPeriod = 2ull * kTicksPerSecond;  // prescaler 0, divider 1/2

    std::uint32_t tcfg0 = 0;
    std::uint32_t tcfg1 = 0;
    std::uint32_t tcon = 0;
    std::uint32_t tcntb4 = 0;
    std::uint64_t period = kResetPeriod;
    std::uint64_t remaining = 0;          // 0: not counting
    std::uint32_t clock = kInputClockHz;  // follows PCLK
    bool externalClock = false;           // TCFG1 mux4 selects TCLK1, which is not modelled
    bool started = false;                 // TCON bit 20
    bool autoReload = false;              // TCON bit 22
    // The last count read and the Remaining - 1 where it starts, for the
    // period it was worked out with: a game polls TCNTO4 many times per
    // count, and those reads need no division.
    mutable std::uint64_t countStart = 0;
    mutable std::uint64_t countPeriod = 0;
    mutable std::uint32_t lastCount = 0;

    void reset() { *this = Timer4{}; }
    void saveState(StateWriter& w) const;
    bool loadState(StateReader& r);
    void writeTcfg0(std::uint32_t value);
    void writeTcfg1(std::uint32_t value);
    void writeTcon(std::uint32_t value);
    void writeTcntb4(std::uint32_t value) { tcntb4 = value; }
    std::uint32_t readTcnto4() const;

    bool counting() const { return started && !externalClock && remaining != 0; }
    // Advances by `ticks` internal ticks; true when the timer expired at least once.
    // Runs after nearly every guest instruction, so the common case of a count
    // that does not reach zero stays inline.
    bool advance(std::uint64_t ticks) {
        if (!counting()) return false;
        std::uint64_t elapsed;
        if (!__builtin_mul_overflow(static_cast<std::uint64_t>(clock), ticks, &elapsed) && elapsed < remaining)
            [[likely]] {
            remaining -= elapsed;
            return false;
        }
        return expire(ticks);
    }
    // Internal ticks until the next expiry, rounded up; only meaningful while counting().
    // PCLK is never 0: the slowest PLL or slow-mode setting still gives about 46 kHz.
    std::uint64_t ticksUntilExpiry() const { return (remaining + clock - 1) / clock; }

private:
    void reprogramPeriod();
    // The count reaches zero within `ticks`: reload or stop.
    [[gnu::noinline]] bool expire(std::uint64_t ticks);
};

// Register offsets inside the clock/power block (0x4C000000).
namespace clock_reg {
inline constexpr std::uint32_t kLocktime = 0x00, kMpllcon = 0x04, kUpllcon = 0x08, kClkcon = 0x0C, kClkslow = 0x10,
                               kClkdivn = 0x14;
}
// Register offsets inside the PWM timer block (0x51000000).
namespace timer_reg {
inline constexpr std::uint32_t kTcfg0 = 0x00, kTcfg1 = 0x04, kTcon = 0x08, kTcntb4 = 0x3C, kTcnto4 = 0x40;
}

}  // namespace zelmorvant
