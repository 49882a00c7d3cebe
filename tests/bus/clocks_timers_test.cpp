#include <gtest/gtest.h>

#include <cstdint>

#include "bus/clocks_timers.h"

namespace zelmorvant {
namespace {

struct ClockCase {
    const char* what;
    std::uint32_t mpllcon;  // 0: never written
    std::uint32_t clkslow;
    std::uint32_t clkdivn;
    std::uint32_t fclk, hclk, pclk;
};

class Clocks : public ::testing::TestWithParam<ClockCase> {};

TEST_P(Clocks, DerivedFromRegisters) {
    const ClockCase& c = GetParam();
    SystemClocks clocks;
    if (c.mpllcon) clocks.writeMpllcon(c.mpllcon);
    clocks.writeClkslow(c.clkslow);
    clocks.writeClkdivn(c.clkdivn);
    EXPECT_EQ(clocks.fclk, c.fclk);
    EXPECT_EQ(clocks.hclk, c.hclk);
    EXPECT_EQ(clocks.pclk, c.pclk);
}

INSTANTIATE_TEST_SUITE_P(Table, Clocks,
                         ::testing::Values(
                             // The reset MPLLCON value does not drive FCLK until the guest writes MPLLCON.
                             ClockCase{"pll unprogrammed", 0, 4, 3, 12'000'000, 6'000'000, 3'000'000},
                             ClockCase{"pll 120 MHz", 0x5C080, 4, 0, 120'000'000, 120'000'000, 120'000'000},
                             ClockCase{"pll 120 MHz 1:2:4", 0x5C080, 4, 3, 120'000'000, 60'000'000, 30'000'000},
                             ClockCase{"pll 202.8 MHz", 0xA1031, 4, 3, 202'800'000, 101'400'000, 50'700'000},
                             ClockCase{"hdivn only", 0x5C080, 4, 2, 120'000'000, 60'000'000, 60'000'000},
                             ClockCase{"clkdivn bit 2", 0x5C080, 4, 4, 120'000'000, 30'000'000, 30'000'000},
                             ClockCase{"slow mode slow_val 0", 0x5C080, 0x10, 0, 12'000'000, 12'000'000, 12'000'000},
                             ClockCase{"slow mode slow_val 3", 0x5C080, 0x13, 3, 2'000'000, 1'000'000, 500'000}),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(Clocks, LeavingSlowModeReturnsToPll) {
    SystemClocks clocks;
    clocks.writeMpllcon(0x5C080);
    clocks.writeClkslow(0x12);
    EXPECT_EQ(clocks.fclk, 3'000'000u);
    clocks.writeClkslow(0x02);
    EXPECT_EQ(clocks.fclk, 120'000'000u);
}

// Timer 4 with TCNTB4 = 9, prescaler 0, divider 1/2, auto-reload, started by a
// manual update: one expiry per 10 x 40,000,000 / PCLK internal ticks.
Timer4 startedTimer(std::uint32_t pclk, std::uint32_t tcntb4 = 9, bool autoReload = true) {
    Timer4 t;
    t.clock = pclk;
    t.writeTcntb4(tcntb4);
    const std::uint32_t reload = autoReload ? (1u << 22) : 0;
    t.writeTcon(reload | (1u << 21) | (1u << 20));  // manual update + start
    t.writeTcon(reload | (1u << 20));               // clear manual update
    return t;
}

TEST(Timer4, SeveralPeriodsInOneTickExpireOnce) {
    Timer4 t = startedTimer(12'000'000);
    const std::uint64_t reload = 10ull * 40'000'000;
    ASSERT_EQ(t.remaining, reload);
    // 100 ticks x 12 MHz = 1.2e9 = exactly three periods.
    EXPECT_TRUE(t.advance(100));
    EXPECT_EQ(t.remaining, reload);
    EXPECT_TRUE(t.started);

    // A partial period carries over: 40 ticks = 4.8e8 = one period plus 0.2 of one.
    EXPECT_TRUE(t.advance(40));
    EXPECT_EQ(t.remaining, reload - 80'000'000);
    EXPECT_FALSE(t.advance(26));  // 3.12e8 < 3.2e8
    EXPECT_EQ(t.remaining, 8'000'000u);
    EXPECT_TRUE(t.advance(1));
    EXPECT_EQ(t.remaining, reload - 4'000'000);
}

TEST(Timer4, OneShotStopsAtExpiry) {
    Timer4 t = startedTimer(12'000'000, 9, false);
    EXPECT_EQ(t.ticksUntilExpiry(), 34u);  // ceil(4e8 / 12e6)
    EXPECT_FALSE(t.advance(33));
    EXPECT_TRUE(t.advance(1));
    EXPECT_FALSE(t.started);
    EXPECT_EQ(t.remaining, 0u);
    EXPECT_FALSE(t.advance(1000));
    EXPECT_EQ(t.readTcnto4(), 0u);
}

// Polled reads reuse the last count while Remaining stays inside it: reads
// on both sides of every count boundary, polled downwards as time passes,
// and after a change of period, each equal the count worked out afresh.
TEST(Timer4, PolledCountsEqualTheDivisionAcrossBoundaries) {
    Timer4 t = startedTimer(12'000'000);
    for (int phase = 0; phase < 2; ++phase) {
        const std::uint64_t p = t.period;
        for (std::uint64_t k = 10; k-- > 0;) {
            for (std::uint64_t delta : {p - 1, std::uint64_t{2}, std::uint64_t{1}, std::uint64_t{0}}) {
                if (k * p + delta == 0) continue;
                t.remaining = k * p + delta;
                EXPECT_EQ(t.readTcnto4(), static_cast<std::uint32_t>((t.remaining - 1) / p))
                    << "remaining " << t.remaining;
            }
        }
        t.remaining = 5 * p;
        EXPECT_EQ(t.readTcnto4(), 4u);
        t.writeTcfg0(static_cast<std::uint32_t>(phase + 1) << 8);  // a longer period, the five counts kept
        EXPECT_GT(t.period, p);
        const std::uint64_t kept = t.remaining;
        t.remaining = 4 * p + 1;  // inside the count read before the change, by the old period
        EXPECT_EQ(t.readTcnto4(), static_cast<std::uint32_t>(4 * p / t.period));
        t.remaining = kept;
        EXPECT_EQ(t.readTcnto4(), 4u);
        t.remaining = 3 * t.period + 1;
        EXPECT_EQ(t.readTcnto4(), 3u);
    }
}

TEST(Timer4, CountObservationAndStopKeepRemaining) {
    Timer4 never;
    EXPECT_EQ(never.readTcnto4(), 0u);  // never started

    Timer4 t = startedTimer(12'000'000);
    EXPECT_EQ(t.readTcnto4(), 9u);
    t.advance(10);  // 1.2e8 = three counts
    EXPECT_EQ(t.readTcnto4(), 6u);
    t.writeTcon(0);  // stop: counting halts, the count is kept
    EXPECT_FALSE(t.advance(1000));
    EXPECT_EQ(t.readTcnto4(), 6u);
    t.writeTcon(1u << 20);
    EXPECT_EQ(t.readTcnto4(), 6u);
}

TEST(Timer4, PrescalerChangeKeepsWholeCountsAndRestartsCurrent) {
    Timer4 t = startedTimer(12'000'000);
    t.advance(5);  // 6e7 = 1.5 counts gone: 8.5 counts left, TCNTO4 8
    ASSERT_EQ(t.readTcnto4(), 8u);
    t.writeTcfg0(3u << 8);  // prescaler 1 = 3: period 4 x 2 x 20e6
    EXPECT_EQ(t.period, 160'000'000u);
    EXPECT_EQ(t.remaining, 9ull * 160'000'000);  // 8 whole counts plus the restarted current one
    EXPECT_EQ(t.readTcnto4(), 8u);

    t.writeTcfg1(2u << 16);  // divider 1/8: period 4 x 8 x 20e6
    EXPECT_EQ(t.remaining, 9ull * 640'000'000);
    // Prescaler 0 (timers 0 and 1) does not touch timer 4.
    t.writeTcfg0((3u << 8) | 0xFF);
    EXPECT_EQ(t.period, 640'000'000u);
}

TEST(Timer4, ExternalClockNeverExpires) {
    for (std::uint32_t mux : {4u, 5u, 6u, 7u}) {
        Timer4 t = startedTimer(12'000'000);
        t.writeTcfg1(mux << 16);
        EXPECT_TRUE(t.externalClock);
        EXPECT_FALSE(t.counting());
        EXPECT_FALSE(t.advance(1'000'000'000));
        EXPECT_NE(t.remaining, 0u);
    }
}

TEST(Timer4, PclkChangeAltersSpeedWithoutRecomputation) {
    Timer4 t = startedTimer(12'000'000);
    t.advance(10);  // 1.2e8 of 4e8
    t.clock = 50'000'000;
    EXPECT_EQ(t.ticksUntilExpiry(), 6u);  // ceil(2.8e8 / 5e7)
    EXPECT_FALSE(t.advance(5));
    EXPECT_TRUE(t.advance(1));
}

TEST(Timer4, HugeTickCountStaysExact) {
    Timer4 t = startedTimer(200'000'000, 0xFFFF);
    t.writeTcfg0(0xFF00);
    t.writeTcfg1(3u << 16);
    t.writeTcon((1u << 22) | (1u << 21) | (1u << 20));
    const std::uint64_t reload = 65536ull * 256 * 16 * 20'000'000;
    ASSERT_EQ(t.remaining, reload);
    // (2^40 + 12345) ticks x 2e8 overflows 64 bits; 2^40 ticks are exactly 40960 reloads
    // (2^40 x 2e8 = 2^28 x 2e7 x 40960), so 12345 ticks of the next period remain counted.
    EXPECT_TRUE(t.advance((1ull << 40) + 12345));
    EXPECT_EQ(t.remaining, reload - 12345ull * 200'000'000);
}

}  // namespace
}  // namespace zelmorvant
