// Owed ticks: inside a quiet stretch the interpreter's charges only count
// ticks, and every device access hands them over first. A bus driven that way
// must be indistinguishable from one ticked after every instruction, also
// when a register write in the middle of the stretch brings an event nearer.
#include <gtest/gtest.h>

#include <functional>

#include "bus/bus.h"

namespace zelmorvant {
namespace {

constexpr u32 kSrcpnd = 0x4A000000, kIntsubmsk = 0x4A00001C;
constexpr u32 kTcfg1 = 0x51000004, kTcon = 0x51000008, kTcntb4 = 0x5100003C, kTcnto4 = 0x51000040;
constexpr u32 kDisrc2 = 0x4B000080, kDidst2 = 0x4B000088, kDidstc2 = 0x4B00008C, kDcon2 = 0x4B000090,
              kDmasktrig2 = 0x4B0000A0, kDstat2 = 0x4B000094;
constexpr u32 kIisfifo = 0x55000010;
constexpr u32 kIiccon = 0x54000000, kIicstat = 0x54000004, kIicds = 0x5400000C;
constexpr u32 kAdccon = 0x58000000;
constexpr u32 kTimer4Bit = 1u << 14, kDma2Bit = 1u << 19, kI2cBit = 1u << 27, kAdcBit = 1u << 31;

// TCON for timer 4: bit 20 start, 21 manual update, 22 auto-reload.
constexpr u32 kTconStart = 1u << 20, kTconUpdate = 1u << 21, kTconReload = 1u << 22;

void startTimer4(Bus& bus, u32 count) {
    bus.writeMmio(kTcntb4, count);
    bus.writeMmio(kTcon, kTconUpdate | kTconStart | kTconReload);
    bus.writeMmio(kTcon, kTconStart | kTconReload);
}

struct NearerEventCase {
    const char* name;
    std::function<void(Bus&)> before;  // at tick 0
    std::function<void(Bus&)> write;   // at tick `writeAt`: brings an event nearer
    u64 writeAt;
    u32 sourceBit;  // SRCPND bit of the event the write brings nearer
    u64 ticks;
};

class OwedTicksNearerEvent : public ::testing::TestWithParam<NearerEventCase> {};

// Bus A ticks once per step; bus B charges the same steps inside a quiet
// stretch. Each step both see the same ticksUntilEvent and SRCPND, every
// seventh step both read TCNTO4 (which settles B), and the event shows at the
// same step on both, sooner than without the write.
TEST_P(OwedTicksNearerEvent, ChargedBusMatchesTickedBus) {
    const NearerEventCase& c = GetParam();
    Bus plain;
    Bus owing;
    // Timer 4 counts in the background on both: 200,000 counts of 3.3 ticks.
    for (Bus* bus : {&plain, &owing}) {
        bus->writeMmio(kTcfg1, 0);
        startTimer4(*bus, 0xFFFF);
        c.before(*bus);
    }
    const u64 untilBefore = plain.ticksUntilEvent();
    owing.openQuietStretch();
    u64 mostOwed = 0;
    u64 eventAt = 0;
    for (u64 t = 1; t <= c.ticks; ++t) {
        if (t == c.writeAt) {
            c.write(plain);
            c.write(owing);
            EXPECT_EQ(owing.owedTicks, 0u) << "the write settles first";
            EXPECT_EQ(owing.ticksUntilEvent(), plain.ticksUntilEvent());
        }
        plain.tick(1);
        owing.chargeTicks(1);
        mostOwed = std::max(mostOwed, owing.owedTicks);
        ASSERT_EQ(owing.ticksUntilEvent(), plain.ticksUntilEvent()) << "tick " << t;
        ASSERT_EQ(owing.interrupts.srcpnd, plain.interrupts.srcpnd) << "tick " << t;
        if (eventAt == 0 && (plain.interrupts.srcpnd & c.sourceBit) != 0) eventAt = t;
        if (t % 7 == 0) {
            ASSERT_EQ(owing.readMmio(kTcnto4, true), plain.readMmio(kTcnto4, true)) << "tick " << t;
        }
    }
    owing.closeQuietStretch();
    EXPECT_GT(mostOwed, 5u) << "the stretch never owed anything";
    ASSERT_NE(eventAt, 0u);
    EXPECT_LT(eventAt - c.writeAt, untilBefore) << "the write did not bring the event nearer";
    EXPECT_EQ(owing.timer4.remaining, plain.timer4.remaining);
    EXPECT_EQ(owing.readMmio(kDstat2, true), plain.readMmio(kDstat2, true));
    EXPECT_EQ(owing.readMmio(kIiccon, true), plain.readMmio(kIiccon, true));
    EXPECT_EQ(owing.readMmio(kAdccon, true), plain.readMmio(kAdccon, true));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, OwedTicksNearerEvent,
    ::testing::Values(
        // A new, short reload: 11 counts of 3.3 ticks instead of 65,536.
        NearerEventCase{"Timer4Reload", [](Bus&) {}, [](Bus& bus) { startTimer4(bus, 10); }, 300, kTimer4Bit, 700},
        // A 16-halfword transfer into the IIS FIFO starts while nothing else is due soon.
        NearerEventCase{"Dma2Start", [](Bus&) {},
                        [](Bus& bus) {
                            bus.writeMmio(kDisrc2, Bus::kSdramBase + 0x1000);
                            bus.writeMmio(kDidst2, kIisfifo);
                            bus.writeMmio(kDidstc2, 1);
                            bus.writeMmio(kDcon2, 16u | (1u << 20) | (1u << 22));
                            bus.writeMmio(kDmasktrig2, 2);
                        },
                        1000, kDma2Bit, 9000},
        // An I2C start with the EEPROM's write address: one byte of 50 ticks.
        NearerEventCase{"I2cByte", [](Bus& bus) { bus.writeMmio(kIiccon, 0xA0); },
                        [](Bus& bus) {
                            bus.writeMmio(kIicds, 0xA0);
                            bus.writeMmio(kIicstat, 0xF0);
                        },
                        123, kI2cBit, 400},
        // An ADC conversion of 20 ticks; its sub-source unmasked so that it reaches SRCPND.
        NearerEventCase{"AdcStart", [](Bus& bus) { bus.writeMmio(kIntsubmsk, ~irq::kSubAdc); },
                        [](Bus& bus) { bus.writeMmio(kAdccon, 1); }, 77, kAdcBit, 300}),
    [](const ::testing::TestParamInfo<NearerEventCase>& info) { return std::string(info.param.name); });

// The stretch's limit is the tick in which the nearest countdown ends: timer
// 4 expires in the tick whose PCLK share reaches Remaining, so a charge that
// stays below it is owed and the one that reaches it ticks at once.
TEST(OwedTicks, ChargeThatReachesTheTimerExpiryTicksAtOnce) {
    Bus bus;
    // TCNTB4 9, prescaler 0, divider 2, PCLK 12 MHz: 10 x 40,000,000 = 33.3 ticks.
    startTimer4(bus, 9);
    const u64 limit = bus.openQuietStretch();
    EXPECT_EQ(limit, 34u);  // 33 ticks stay below 400,000,000; the 34th expires
    bus.chargeTicks(30);
    bus.chargeTicks(3);
    EXPECT_EQ(bus.owedTicks, 33u);
    EXPECT_EQ(bus.interrupts.srcpnd & kTimer4Bit, 0u);
    EXPECT_EQ(bus.timer4.readTcnto4(), 9u) << "owed ticks are not yet seen by the timer";
    bus.chargeTicks(1);
    EXPECT_EQ(bus.owedTicks, 0u);
    EXPECT_NE(bus.interrupts.srcpnd & kTimer4Bit, 0u);
    // Reloaded with the 34th tick's share carried over: 400,000,000 - 8,000,000.
    EXPECT_EQ(bus.timer4.remaining, 392'000'000u);
    EXPECT_EQ(bus.quietLimit, 33u);
    bus.closeQuietStretch();
}

// A level interrupt that the next tick asserts again leaves no room for owed
// ticks, even for tick(0); outside a stretch nothing is ever owed.
TEST(OwedTicks, NoStretchWhileALevelInterruptReasserts) {
    Bus bus;
    bus.chargeTicks(5);
    EXPECT_EQ(bus.owedTicks, 0u);
    EXPECT_EQ(bus.quietLimit, 0u);
    // UART0 in level-type transmit interrupt mode (UCON 0x205), its sub-source unmasked.
    bus.writeMmio(kIntsubmsk, ~irq::kSubUart0Tx);
    bus.writeMmio(0x50000004, 0x205);
    ASSERT_TRUE(bus.uart.txLevel);
    ASSERT_TRUE(bus.perInstructionService);
    // The source found clear, as the next tick's re-assert expects it.
    bus.interrupts.srcpnd &= ~(1u << 28);
    EXPECT_EQ(bus.openQuietStretch(), 0u);
    bus.chargeTicks(0);
    EXPECT_NE(bus.interrupts.srcpnd & (1u << 28), 0u) << "tick(0) asserted it again";
    EXPECT_EQ(bus.quietLimit, bus.quietLimitNow());
    EXPECT_GT(bus.quietLimit, 1u) << "with the source pending, ticks are owed again";
    bus.closeQuietStretch();
}

}  // namespace
}  // namespace zelmorvant
