/*
 * Drives the bus's clock, interrupt and timer-4 registers through MMIO reads and writes, then
 * checks the derived clock rates, timer scheduling and interrupt state. The fixture's startTimer
 * loads TCNTB4 through a manual update before starting the timer. The tests then move time forward
 * with tick and ask for the next due event with ticksUntilEvent, which reports 20,000 when nothing
 * falls due sooner.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "bus/bus.h"

namespace zelmorvant {
namespace {

constexpr u32 kSrcpnd = 0x4A000000, kIntmsk = 0x4A000008, kIntpnd = 0x4A000010;
constexpr u32 kMpllcon = 0x4C000004, kClkslow = 0x4C000010, kClkdivn = 0x4C000014;
constexpr u32 kTcfg0 = 0x51000000, kTcfg1 = 0x51000004, kTcon = 0x51000008, kTcntb4 = 0x5100003C, kTcnto4 = 0x51000040;
// Timer 4's bit, as the expiry test writes it into INTMSK, SRCPND and INTPND alike.
constexpr u32 kTimer4Bit = 1u << 14;

class BusTime : public ::testing::Test {
protected:
    Bus bus;
    // TCNTB4 must be written first. The TCON write with bit 21 (manual update) loads it, and the
    // second write keeps bit 22 (auto-reload) and sets bit 20 (start) with the update bit cleared.
    void startTimer(u32 tcntb4, bool autoReload) {
        const u32 reload = autoReload ? 1u << 22 : 0;
        bus.writeMmio(kTcntb4, tcntb4);
        bus.writeMmio(kTcon, reload | (1u << 21));
        bus.writeMmio(kTcon, reload | (1u << 20));
    }
};

TEST_F(BusTime, ResetValuesThroughRegisters) {
    struct Reg {
        u32 address;
        u32 read;    // what the guest reads
        u32 stored;  // what the register storage holds
    };
    // NFSTAT and UTRSTAT0 read back differently from what their storage holds, so each register is
    // checked both ways.
    const Reg expected[] = {{kMpllcon, 0x5C080, 0x5C080},
                            {kClkslow, 4, 4},
                            {kClkdivn, 0, 0},
                            {kIntmsk, 0xFFFFFFFF, 0xFFFFFFFF},
                            {0x4A00001C, 0x7FF, 0x7FF},
                            {0x560000A4, 0xFFFFFFF0, 0xFFFFFFF0},
                            {0x56000054, 0xFF, 0xFF},
                            {0x56000064, 0xFFFF, 0xFFFF},
                            {kTcon, 0, 0},
                            {kTcnto4, 0, 0},
                            {0x4E000000, 0, 0},
                            {0x4E000010, 1, 0},  // NFSTAT: always ready
                            {0x50000004, 0, 0},
                            {0x50000010, 6, 0}};  // UTRSTAT0: always empty
    // Round 0 checks a freshly built bus. Round 1 checks that reset() restores the same state
    // after every register was overwritten and an interrupt was left pending.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "after construction" : "after reset");
        for (const Reg& r : expected) {
            EXPECT_EQ(bus.readMmio(r.address, false), r.read) << std::hex << r.address;
            EXPECT_EQ(bus.registerValue(r.address), r.stored) << std::hex << r.address;
        }
        EXPECT_EQ(bus.clocks.fclk, 12'000'000u);
        EXPECT_EQ(bus.timer4.period, 40'000'000u);
        EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
        EXPECT_FALSE(bus.interruptPending());
        EXPECT_FALSE(bus.perInstructionService);

        // Disturb everything before the reset.
        for (const Reg& r : expected) bus.writeMmio(r.address, 0x12345678);
        bus.writeMmio(kIntmsk, 0);
        bus.writeMmio(0x4A00001C, 0);
        bus.writeMmio(0x50000004, 0x205);  // UART0 level-type transmit interrupt
        startTimer(100, true);
        bus.tick(7);
        // Only checks that something is pending, so that the next round proves reset clears it.
        ASSERT_TRUE(bus.interruptPending());
        bus.reset();
    }
}

TEST_F(BusTime, ClockWritesRetimeTheTimer) {
    // Before MPLLCON is written FCLK stays at 12 MHz, so CLKDIVN 3 gives 12 / 4 = 3 MHz for PCLK.
    bus.writeMmio(kClkdivn, 3);
    EXPECT_EQ(bus.clocks.pclk, 3'000'000u) << "PLL not yet programmed";
    bus.writeMmio(kMpllcon, 0x5C080);
    EXPECT_EQ(bus.clocks.fclk, 120'000'000u);
    EXPECT_EQ(bus.clocks.hclk, 60'000'000u);
    EXPECT_EQ(bus.clocks.pclk, 30'000'000u);
    EXPECT_EQ(bus.readMmio(kMpllcon, true), 0x5C080u);
    EXPECT_EQ(bus.readMmio(kClkdivn, true), 3u);

    startTimer(9, false);  // 10 counts of 40e6 = 4e8 / 30 MHz = 13.3 ticks
    EXPECT_EQ(bus.ticksUntilEvent(), 14u);
    // Slow mode rescales the running timer without reloading it: the same 4e8 units at 3 MHz need
    // ceil(133.3) = 134 ticks.
    bus.writeMmio(kClkslow, 0x10);  // slow mode: PCLK 3 MHz
    EXPECT_EQ(bus.clocks.pclk, 3'000'000u);
    EXPECT_EQ(bus.ticksUntilEvent(), 134u);
}

TEST_F(BusTime, TimerExpiryRaisesInterruptOncePerTick) {
    bus.writeMmio(kIntmsk, ~kTimer4Bit);
    startTimer(9, true);  // PCLK 12 MHz: one expiry per 33.3 ticks
    // 100 ticks x 12e6 = 1.2e9 units, exactly three periods of 4e8. The count ends back at 9, and
    // SRCPND holds the bit only once.
    bus.tick(100);        // three periods
    EXPECT_EQ(bus.readMmio(kSrcpnd, true), kTimer4Bit);
    EXPECT_TRUE(bus.interruptPending());
    EXPECT_EQ(bus.registerValue(kIntpnd), kTimer4Bit);
    EXPECT_EQ(bus.readMmio(kTcnto4, true), 9u);
    // Each pending register is cleared by writing the bit back as a one, and both must be cleared.
    bus.writeMmio(kSrcpnd, kTimer4Bit);
    bus.writeMmio(kIntpnd, kTimer4Bit);
    EXPECT_FALSE(bus.interruptPending());

    u64 elapsed = 0;
    // Steps exactly to each predicted event, so the steps must add up to ceil(4e8 / 12e6) = 34
    // ticks, one period.
    while (!bus.interruptPending()) {
        const u64 step = bus.ticksUntilEvent();
        ASSERT_GE(step, 1u);
        bus.tick(step);
        elapsed += step;
    }
    EXPECT_EQ(elapsed, 34u);
}

TEST_F(BusTime, TicksUntilEventBounds) {
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
    startTimer(0xFFFF, false);  // 65536 x 40e6 / 12e6 ticks: far beyond the cap
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
    // Mux value 4 in the TCFG1 field at bit 16 selects the external clock, so a million ticks
    // leave TCNTO4 at its loaded 0xFFFF.
    bus.writeMmio(kTcfg1, 4u << 16);  // external clock: never expires
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
    bus.tick(1'000'000);
    EXPECT_EQ(bus.readMmio(kTcnto4, true), 0xFFFFu);
    bus.writeMmio(kTcfg1, 0);
    // 6000 counts of 40e6 at 12 MHz end exactly at the cap; one count fewer just inside it.
    startTimer(5999, false);
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
    startTimer(5998, false);
    EXPECT_EQ(bus.ticksUntilEvent(), 19'997u);  // ceil(5999 x 40e6 / 12e6)
    startTimer(0, false);
    bus.tick(3);  // 3.6e7 of 4e7 gone: less than one tick's worth left
    // 4e6 units remain, less than the 1.2e7 one tick consumes, and the result is still 1 rather
    // than 0.
    EXPECT_EQ(bus.ticksUntilEvent(), 1u);
}

TEST_F(BusTime, OtherTimerRegistersAreStorage) {
    // Only timer 4 counts; each of these addresses just holds back its own written value.
    for (u32 address : {0x5100000Cu, 0x51000010u, 0x51000014u, 0x51000038u}) {  // TCNTB0, TCMPB0, TCNTO0, TCNTO3
        bus.writeMmio(address, 0xBEEF0000u | (address & 0xFF));
        EXPECT_EQ(bus.readMmio(address, true), 0xBEEF0000u | (address & 0xFF));
    }
    for (u32 address : {0x53000000u, 0x57000040u}) {  // watchdog, RTC: nothing counts
        bus.writeMmio(address, 0x21);
        // 20,000 ticks, the longest single step, leave the written value untouched.
        bus.tick(20'000);
        EXPECT_EQ(bus.readMmio(address, true), 0x21u);
    }
}

}  // namespace
}  // namespace zelmorvant
