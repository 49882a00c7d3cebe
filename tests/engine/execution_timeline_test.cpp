// Time accounting shared by every engine: the cycle-to-tick conversion and
// the closed forms of the legacy instruction ratio, each checked against a
// direct instruction-by-instruction simulation.
#include <gtest/gtest.h>

#include "engine/execution_engine.h"

namespace zelmorvant {
namespace {

__extension__ typedef unsigned __int128 Wide;

TEST(ExecutionTimeline, CycleConversionCarriesFractionalTicks) {
    ExecutionTimeline t;
    t.cycleTimed = true;
    // 200 MHz: a tenth of a tick per cycle, rounded up in 32.32 fixed point.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.convertCycles(200'000'000, 3), 0u);
    EXPECT_EQ(t.cachedClockHz, 200'000'000u);
    EXPECT_EQ(t.cachedTicksPerCycle, 429'496'730u);
    EXPECT_EQ(t.tickFraction, 3ull * 1'288'490'190u);
    EXPECT_EQ(t.convertCycles(200'000'000, 3), 1u);  // the fourth such instruction carries a tick
    EXPECT_EQ(t.cycleTicks, 1u);
    EXPECT_EQ(t.tickFraction, 4ull * 1'288'490'190u - (1ull << 32));
}

TEST(ExecutionTimeline, ClockChangeKeepsTheFraction) {
    ExecutionTimeline t;
    t.convertCycles(200'000'000, 3);
    const auto fraction = t.tickFraction;
    EXPECT_EQ(t.convertCycles(50'000'000, 0), 0u);  // no cycles: nothing changes, not even the clock
    EXPECT_EQ(t.cachedClockHz, 200'000'000u);
    EXPECT_EQ(t.convertCycles(0, 5), 0u);  // a stopped clock yields nothing
    EXPECT_EQ(t.tickFraction, fraction);
    t.convertCycles(50'000'000, 1);  // 0.4 tick per cycle
    EXPECT_EQ(t.cachedTicksPerCycle, 1'717'986'919u);
    EXPECT_EQ(t.tickFraction, fraction + 1'717'986'919u);
}

TEST(ExecutionTimeline, CycleConversionMatchesExactArithmetic) {
    // Over many instructions the accumulated ticks equal the floor of the
    // exact sum of cycles times the rounded-up factor.
    const std::uint32_t clocks[] = {12'000'000, 101'250'000, 202'800'000, 266'000'000, 20'000'000, 7};
    for (std::uint32_t clock : clocks) {
        ExecutionTimeline t;
        Wide exact = 0;
        const Wide factor = ((static_cast<Wide>(20'000'000) << 32) + clock - 1) / clock;
        std::uint64_t delivered = 0;
        for (std::uint64_t i = 0; i < 5000; ++i) {
            const std::uint64_t cycles = 1 + (i * 7919) % 13;
            delivered += t.convertCycles(clock, cycles);
            exact += factor * cycles;
        }
        EXPECT_EQ(delivered, static_cast<std::uint64_t>(exact >> 32)) << clock;
        EXPECT_EQ(t.cycleTicks, delivered) << clock;
        EXPECT_EQ(t.tickFraction, static_cast<std::uint64_t>(exact & 0xFFFFFFFFu)) << clock;
    }
}

// One instruction at a time: a tick instruction when the phase is 0.
struct LegacySim {
    std::uint64_t n, phase, now = 0;
    void step() {
        if (phase == 0) ++now;
        if (++phase == n) phase = 0;
    }
};

TEST(ExecutionTimeline, LegacyClosedFormsMatchSimulation) {
    for (std::uint64_t n = 1; n <= 16; ++n) {
        for (std::uint64_t p = 0; p < n; ++p) {
            for (std::uint64_t count = 0; count < 3 * n + 3; ++count) {
                LegacySim sim{n, p};
                for (std::uint64_t i = 0; i < count; ++i) sim.step();
                ASSERT_EQ(legacyTicksFor(n, p, count), sim.now) << "n=" << n << " p=" << p << " count=" << count;
            }
            for (std::uint64_t r = 1; r <= 4; ++r) {
                // The instruction whose tick brings now to r is the last one.
                LegacySim sim{n, p};
                std::uint64_t count = 0;
                while (sim.now < r) {
                    sim.step();
                    ++count;
                }
                ASSERT_EQ(legacyInstructionsWithinTicks(n, p, r), count) << "n=" << n << " p=" << p << " r=" << r;
            }
            EXPECT_EQ(legacyInstructionsWithinTicks(n, p, 0), 0u);
        }
    }
}

}  // namespace
}  // namespace zelmorvant
