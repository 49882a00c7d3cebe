// Pacing against a clock the test controls: deadlines from guest work, the
// 250 ms backlog drop, and no waiting when pacing is off.
#include <gtest/gtest.h>

#include <vector>

#include "session/host_pacer.h"

namespace zelmorvant {
namespace {

class FakeClock final : public HostClock {
public:
    std::uint64_t now = 0;
    std::vector<std::uint64_t> sleeps;  // deadlines slept to
    std::uint64_t nowNs() const override { return now; }
    void sleepUntil(std::uint64_t deadlineNs) override {
        sleeps.push_back(deadlineNs);
        if (deadlineNs > now) now = deadlineNs;
    }
};

TEST(HostPacer, WaitUntilSleepsOnlyBeforeTheDeadline) {
    FakeClock clock;
    HostPacer pacer(clock);
    clock.now = 1'000;
    pacer.waitUntil(1'000);
    pacer.waitUntil(500);
    EXPECT_TRUE(clock.sleeps.empty());
    pacer.waitUntil(4'000);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.now, 4'000u);
}

struct PaceCase {
    const char* name;
    bool automaticTiming;
    double limitMips;
    std::uint64_t steps, ticks;  // since the base
    std::uint64_t elapsedNs;     // host time since the base
    std::uint64_t expectedWaitNs;
    bool baseMoves;
};

TEST(HostPacer, PaceFollowsGuestWorkAndDropsLargeBacklogs) {
    const PaceCase cases[] = {
        // Legacy: 2,000,000 steps at 20 MIPS take 100 ms.
        {"legacy ahead", false, 20.0, 2'000'000, 0, 40'000'000, 60'000'000, false},
        {"legacy on time", false, 20.0, 2'000'000, 0, 100'000'000, 0, false},
        {"legacy 200 ms behind", false, 20.0, 2'000'000, 0, 300'000'000, 0, false},
        {"legacy 300 ms behind", false, 20.0, 2'000'000, 0, 400'000'000, 0, true},
        // Automatic: modeled ticks against real time, whatever the limit says.
        {"auto ahead", true, 20.0, 5, 4'000'000, 150'000'000, 50'000'000, false},
        {"auto 251 ms behind", true, 20.0, 5, 4'000'000, 451'000'000, 0, true},
        // A limit of 0 disables pacing altogether.
        {"no limit", false, 0.0, 2'000'000, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        HostPacer pacer(clock);
        const PacingBase start{7'000'000'000, 1'000, 50'000};
        PacingBase base = start;
        clock.now = start.timeNs + c.elapsedNs;
        const std::uint64_t waited =
            pacer.pace(base, c.automaticTiming, c.limitMips, start.steps + c.steps, start.ticks + c.ticks);
        EXPECT_EQ(waited, c.expectedWaitNs) << c.name;
        if (c.baseMoves) {
            EXPECT_EQ(base.timeNs, clock.now) << c.name;
            EXPECT_EQ(base.steps, start.steps + c.steps) << c.name;
            EXPECT_EQ(base.ticks, start.ticks + c.ticks) << c.name;
        } else {
            EXPECT_EQ(base.timeNs, start.timeNs) << c.name;
        }
    }
}

TEST(SteadyHostClock, SleepsUntilAnAbsoluteDeadline) {
    SteadyHostClock clock;
    const std::uint64_t start = clock.nowNs();
    clock.sleepUntil(start + 2'000'000);
    EXPECT_GE(clock.nowNs(), start + 2'000'000);
}

}  // namespace
}  // namespace zelmorvant
