// The run loop in process, on a machine with hand-placed code: input events
// at their exact steps whatever the batch, and the idle fast-forward under
// automatic timing.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "session/run_loop.h"

namespace zelmorvant {
namespace {

constexpr u32 kAddR1One = 0xE2811001;    // add r1, r1, #1
constexpr u32 kBranchBack = 0xEAFFFFFD;  // b .-4 (back over one add)

// SDRAM code: a tight two-instruction loop that counts in r1.
void loadCountingLoop(Machine& m) {
    const u32 code[] = {kAddR1One, kAddR1One, kBranchBack};
    std::memcpy(m.bus.sdram(), code, sizeof code);
    m.state.r[15] = Bus::kSdramBase;
}

TEST(RunLoop, InputEventsApplyAtTheirExactStepsInAnyBatch) {
    const std::vector<InputEvent> events = {{0, 0x1}, {1, 0x3}, {4097, 0x10}, {5000, 0x0}, {9999, 0x7FFF}};
    for (std::uint64_t batch : {1u, 7u, 4096u}) {
        Machine m;
        loadCountingLoop(m);
        std::vector<std::pair<std::uint64_t, std::uint32_t>> applied;
        RunLoopSettings settings;
        settings.stepBudget = 20000;
        settings.executionBatch = batch;
        std::ostringstream out, err;
        RunLoop* self = nullptr;
        RunLoop loop(
            m, settings, events, [&](std::uint32_t mask) { applied.emplace_back(self->steps(), mask); }, out, err);
        self = &loop;
        loop.run();
        ASSERT_EQ(applied.size(), events.size()) << "batch " << batch;
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(applied[i].first, events[i].step) << "batch " << batch;
            EXPECT_EQ(applied[i].second, events[i].mask) << "batch " << batch;
        }
        EXPECT_EQ(loop.steps(), 20000u);
        EXPECT_TRUE(loop.jumpedToSdram());
    }
}

TEST(RunLoop, WaitingProcessorFastForwardsToTheModeledTimeBudget) {
    Machine m;
    loadCountingLoop(m);
    m.timeline().cycleTimed = true;
    m.cpu.cycleTimed = true;
    m.state.waitingForInterrupt = 1;
    RunLoopSettings settings;
    settings.automaticTiming = true;
    settings.modeledTimeBudget = 1'000'000;  // 50 ms of guest time
    std::ostringstream out, err;
    RunLoop loop(m, settings, {}, nullptr, out, err);
    loop.run();
    EXPECT_EQ(loop.steps(), 0u);  // nothing executed: the devices jumped from event to event
    EXPECT_EQ(m.timeline().now, 1'000'000u);
    EXPECT_EQ(m.timeline().cycleTicks, 1'000'000u);
    EXPECT_EQ(m.scheduler.idleTicks, 1'000'000u);
    EXPECT_EQ(m.state.r[1], 0u);
}

TEST(RunLoop, PendingInterruptEndsTheIdleSkip) {
    Machine m;
    loadCountingLoop(m);
    m.timeline().cycleTimed = true;
    m.cpu.cycleTimed = true;
    m.state.waitingForInterrupt = 1;
    m.bus.interruptPendingBits = 1u << 14;  // IRQs stay masked in CPSR: the wait just ends
    RunLoopSettings settings;
    settings.automaticTiming = true;
    settings.stepBudget = 100;
    std::ostringstream out, err;
    RunLoop loop(m, settings, {}, nullptr, out, err);
    loop.run();
    EXPECT_EQ(loop.steps(), 100u);
    EXPECT_EQ(m.scheduler.idleTicks, 0u);
    EXPECT_EQ(m.state.waitingForInterrupt, 0);
    EXPECT_EQ(m.state.r[1], 51u);  // 100 steps: one add, then add and branch in turn (50 adds in 99 steps)
}

TEST(RunLoop, LowAddressJumpWithTheMmuOnRaisesOneAlertWithThePcHistory) {
    Machine m;
    // Boot SRAM: a branch to itself at 0x100, reached with the MMU flagged on.
    const u32 branchSelf = 0xEAFFFFFE;
    std::memcpy(m.bus.bootSram() + 0x100, &branchSelf, 4);
    m.state.r[15] = 0x100;
    m.state.control |= 1;  // only the flag matters to the alert; no translation happens here
    RunLoopSettings settings;
    settings.stepBudget = 50;
    std::ostringstream out, err;
    RunLoop loop(m, settings, {}, nullptr, out, err);
    loop.run();
    const std::string alert = err.str();
    EXPECT_EQ(alert.rfind("\n[ALERT] PC jumped to low address: 0x100 at step 0. Last 16 PCs:\n", 0), 0u) << alert;
    // The ring holds only the current PC so far; older slots are empty.
    EXPECT_NE(alert.find("  [16] 0x100\n"), std::string::npos);
    EXPECT_NE(alert.find("  [1] 0x0\n"), std::string::npos);
    EXPECT_EQ(alert.find("[ALERT]", alert.find("[ALERT]") + 1), std::string::npos);  // only once
}

}  // namespace
}  // namespace zelmorvant

namespace zelmorvant {
namespace {

class FakeClock final : public HostClock {
public:
    std::uint64_t now = 1'000'000'000;
    std::uint64_t slept = 0;
    std::uint64_t nowNs() const override { return now; }
    void sleepUntil(std::uint64_t deadlineNs) override {
        if (deadlineNs > now) {
            slept += deadlineNs - now;
            now = deadlineNs;
        }
    }
};

// Records the executed step count at every refresh; closes after a number of them.
class FakeWindow final : public RunLoopWindow {
public:
    RunLoop* loop = nullptr;
    Machine* machine = nullptr;
    std::vector<std::uint64_t> refreshSteps, refreshTicks;
    std::size_t closeAfter = SIZE_MAX;
    bool refresh() override {
        refreshSteps.push_back(loop->steps());
        refreshTicks.push_back(machine->timeline().now);
        return refreshSteps.size() < closeAfter;
    }
};

TEST(RunLoopWindowed, LegacyRefreshesAtEveryMultipleOf50000AndPacesToTheLimit) {
    Machine m;
    loadCountingLoop(m);
    RunLoopSettings settings;
    settings.stepBudget = 260'000;
    std::ostringstream out, err;
    RunLoop loop(m, settings, {}, nullptr, out, err);
    FakeWindow window;
    window.loop = &loop;
    window.machine = &m;
    FakeClock clock;
    HostPacer pacer(clock);
    loop.attachWindow(window, pacer, 20.0);
    loop.run();
    const std::vector<std::uint64_t> expected = {0, 50'000, 100'000, 150'000, 200'000, 250'000};
    EXPECT_EQ(window.refreshSteps, expected);
    // 250,000 steps at 20 MIPS: the pacer held the run to 12.5 ms of host time.
    EXPECT_EQ(clock.slept, 12'500'000u);
}

// Fast-forward held for refreshes 4 to 7: the host needs 1 ms for each
// 50,000 steps, the limit of 20 MIPS asks for 2.5 ms. Held, the loop waits
// for nothing (guest time runs 2.5 times faster than host time); let go, it
// is paced at the limit again from the first refresh on, with no burst to
// catch up and no extra wait.
class FastForwardWindow final : public RunLoopWindow {
public:
    RunLoop* loop = nullptr;
    FakeClock* clock = nullptr;
    std::vector<std::uint64_t> refreshNs;
    // Notes when the refresh came (the end of the last wait), then charges
    // the host's own cost of the next 50,000 steps.
    bool refresh() override {
        refreshNs.push_back(clock->now);
        clock->now += 1'000'000;
        return true;
    }
    bool fastForward() const override { return refreshNs.size() >= 4 && refreshNs.size() < 8; }
};

TEST(RunLoopWindowed, FastForwardRunsUnpacedAndThePaceResumesOnRelease) {
    Machine m;
    loadCountingLoop(m);
    RunLoopSettings settings;
    settings.stepBudget = 560'000;  // refreshes at 0, 50,000, ... 550,000
    std::ostringstream out, err;
    RunLoop loop(m, settings, {}, nullptr, out, err);
    FakeClock clock;
    FastForwardWindow window;
    window.loop = &loop;
    window.clock = &clock;
    HostPacer pacer(clock);
    loop.attachWindow(window, pacer, 20.0);
    loop.run();
    ASSERT_EQ(window.refreshNs.size(), 12u);
    std::vector<std::uint64_t> intervals;
    for (std::size_t i = 1; i < window.refreshNs.size(); ++i) {
        intervals.push_back(window.refreshNs[i] - window.refreshNs[i - 1]);
    }
    // Interval i runs from refresh i + 1 to refresh i + 2 (counting from 1).
    // The first two carry the start: the first refresh had no steps to pace,
    // so the pace is set from its 1 ms on. Refreshes 4 to 7 are
    // fast-forwarded: the steps after each take only the host's cost; from
    // refresh 8 on every 50,000 steps take 2.5 ms again.
    const std::vector<std::uint64_t> expected = {1'000'000, 1'500'000, 2'500'000, 1'000'000, 1'000'000, 1'000'000,
                                                 1'000'000, 2'500'000, 2'500'000, 2'500'000, 2'500'000};
    EXPECT_EQ(intervals, expected);
}

// A save state loaded at refresh 5 puts the loop back to step 50,000 (as
// the window's load key does, through resumeAt): the pace starts afresh
// from there, neither waiting for the steps it went back over nor running
// the repeated ones unpaced.
class LoadingWindow final : public RunLoopWindow {
public:
    RunLoop* loop = nullptr;
    FakeClock* clock = nullptr;
    std::vector<std::uint64_t> refreshNs, refreshSteps;
    bool refresh() override {
        refreshNs.push_back(clock->now);
        refreshSteps.push_back(loop->steps());
        clock->now += 1'000'000;
        if (refreshNs.size() == 5) loop->resumeAt(RunLoop::Position{50'000, 0, true});
        return true;
    }
};

TEST(RunLoopWindowed, ALoadAtARefreshRestartsThePaceFromTheLoadedPosition) {
    Machine m;
    loadCountingLoop(m);
    RunLoopSettings settings;
    settings.stepBudget = 310'000;
    std::ostringstream out, err;
    RunLoop loop(m, settings, {}, nullptr, out, err);
    FakeClock clock;
    LoadingWindow window;
    window.loop = &loop;
    window.clock = &clock;
    HostPacer pacer(clock);
    loop.attachWindow(window, pacer, 20.0);
    loop.run();
    const std::vector<std::uint64_t> steps = {0,       50'000,  100'000, 150'000, 200'000,
                                              100'000, 150'000, 200'000, 250'000, 300'000};
    EXPECT_EQ(window.refreshSteps, steps);
    std::vector<std::uint64_t> intervals;
    for (std::size_t i = 1; i < window.refreshNs.size(); ++i) {
        intervals.push_back(window.refreshNs[i] - window.refreshNs[i - 1]);
    }
    // A refresh waits for the steps before it, so the interval that ends at
    // refresh k + 1 holds the wait for the steps before refresh k. The load
    // at refresh 5 anchors the pace there, as the start of the run does at
    // refresh 1: nothing to wait for at once (the 1 ms to refresh 6), then
    // 2.5 ms for every 50,000 steps again, the repeated ones included.
    const std::vector<std::uint64_t> expected = {1'000'000, 1'500'000, 2'500'000, 2'500'000, 1'000'000,
                                                 2'500'000, 2'500'000, 2'500'000, 2'500'000};
    EXPECT_EQ(intervals, expected);
}

TEST(RunLoopWindowed, AutomaticTimingRefreshesEvery20000TicksAndStopsWhenClosed) {
    Machine m;
    loadCountingLoop(m);
    m.timeline().cycleTimed = true;
    m.cpu.cycleTimed = true;
    RunLoopSettings settings;
    settings.automaticTiming = true;
    settings.stepBudget = 10'000'000;
    std::ostringstream out, err;
    RunLoop loop(m, settings, {}, nullptr, out, err);
    FakeWindow window;
    window.loop = &loop;
    window.machine = &m;
    window.closeAfter = 5;
    FakeClock clock;
    HostPacer pacer(clock);
    loop.attachWindow(window, pacer, 20.0);
    loop.run();
    ASSERT_EQ(window.refreshTicks.size(), 5u);
    for (std::size_t i = 1; i < window.refreshTicks.size(); ++i) {
        // Batches end at the refresh deadline; the last instruction may overshoot by its own cost.
        EXPECT_GE(window.refreshTicks[i] - window.refreshTicks[i - 1], 20'000u);
        EXPECT_LT(window.refreshTicks[i] - window.refreshTicks[i - 1], 20'100u);
    }
    EXPECT_NE(out.str().find("\n[Zelmorvant] Display window closed by user.\n"), std::string::npos);
    EXPECT_EQ(loop.steps(), window.refreshSteps.back());  // nothing ran after the close
    // Real-time pacing: the host waited as long as the modeled time between refreshes.
    EXPECT_EQ(clock.slept, window.refreshTicks[3] * 50);
}

}  // namespace
}  // namespace zelmorvant

namespace zelmorvant {
namespace {

// With the MMU off, unmapped physical addresses read as zero words, which
// execute as "andeq r0, r0, r0": the processor walks through them one word
// at a time, which is all the watch points need.
TEST(RunLoopDebug, ForkWatchPointDumpsTheStackAndTracesFortySteps) {
    Machine m;
    m.state.r[15] = 0x4012A600;
    m.state.r[13] = Bus::kSdramBase + 0x100;
    for (u32 i = 0; i < 8; ++i) {
        const u32 word = 0xA0 + i;
        std::memcpy(m.bus.sdram() + 0x100 + 4 * i, &word, 4);
    }
    RunLoopSettings settings;
    settings.stepBudget = 100;
    settings.debugWatch = true;
    std::ostringstream out, err;
    RunLoop loop(m, settings, {}, nullptr, out, err);
    loop.run();
    const std::string text = out.str();
    EXPECT_NE(text.find("\n>>> [HIT 0x4012a608 Visit #1 at Step 2 TTB=0x0] <<<\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Stack at SP=0x30000100:\n  [SP+0]=0xa0  [SP+4]=0xa1  [SP+8]=0xa2  [SP+12]=0xa3"
                        "  [SP+16]=0xa4  [SP+20]=0xa5  [SP+24]=0xa6  [SP+28]=0xa7\n"),
              std::string::npos)
        << text;
    std::size_t traced = 0;
    for (std::size_t pos = text.find("[FORK-V1-TRACE] PC=0x"); pos != std::string::npos;
         pos = text.find("[FORK-V1-TRACE] PC=0x", pos + 1)) {
        const u32 pc = static_cast<u32>(std::stoul(text.substr(pos + 21, 8), nullptr, 16));
        EXPECT_EQ(pc, 0x4012A608u + 4 * traced);
        ++traced;
    }
    EXPECT_EQ(traced, 40u);
}

TEST(RunLoopDebug, FirstHitAt0x93540ShowsThePcHistoryOnce) {
    Machine m;
    m.state.r[15] = 0x93538;
    RunLoopSettings settings;
    settings.stepBudget = 100;
    settings.debugWatch = true;
    std::ostringstream out, err;
    RunLoop loop(m, settings, {}, nullptr, out, err);
    loop.run();
    const std::string text = out.str();
    const auto hit = text.find("\n>>> [FIRST HIT 0x93540 at Step 2] <<<\nLast 16 PCs:\n");
    ASSERT_NE(hit, std::string::npos) << text;
    EXPECT_NE(text.find("  [14] 0x93538\n  [15] 0x9353c\n  [16] 0x93540\nRegisters at 0x93540:\n", hit),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string(44, '-') + "\n", hit), std::string::npos);
    EXPECT_EQ(text.find("FIRST HIT", hit + 10), std::string::npos);
}

// Paused for a number of refreshes, with single steps asked for at some of them.
class PausingWindow final : public RunLoopWindow {
public:
    RunLoop* loop = nullptr;
    std::size_t pausedRefreshes = 0;  // refreshes that report paused
    std::vector<std::size_t> stepAt;  // refresh numbers that ask for one step
    std::vector<std::uint64_t> stepsSeen;
    std::size_t refreshes = 0;
    bool refresh() override {
        stepsSeen.push_back(loop->steps());
        ++refreshes;
        return true;
    }
    bool paused() const override { return refreshes <= pausedRefreshes; }
    bool takeStepRequest() override {
        for (std::size_t at : stepAt) {
            if (at == refreshes) return true;
        }
        return false;
    }
};

TEST(RunLoopWindowed, PauseIdlesWithoutExecutingAndASingleStepRunsOneInstruction) {
    Machine m;
    loadCountingLoop(m);
    RunLoopSettings settings;
    settings.stepBudget = 100'000;
    std::ostringstream out, err;
    RunLoop loop(m, settings, {}, nullptr, out, err);
    PausingWindow window;
    window.loop = &loop;
    window.pausedRefreshes = 10;
    window.stepAt = {3, 4, 7};
    FakeClock clock;
    HostPacer pacer(clock);
    loop.attachWindow(window, pacer, 20.0);
    loop.run();
    // While paused every pass refreshes; only the three step requests executed anything.
    ASSERT_GE(window.stepsSeen.size(), 11u);
    const std::vector<std::uint64_t> whilePaused(window.stepsSeen.begin(), window.stepsSeen.begin() + 11);
    const std::vector<std::uint64_t> expected = {0, 0, 0, 1, 2, 2, 2, 3, 3, 3, 3};
    EXPECT_EQ(whilePaused, expected);
    // Seven idle passes slept 1 ms each; the paused time is not owed to the guest afterwards.
    EXPECT_GE(clock.slept, 7'000'000u);
    EXPECT_EQ(loop.steps(), 100'000u);
    EXPECT_LT(clock.slept, 7'000'000u + 6'000'000u);  // then 100,000 steps at 20 MIPS: 5 ms
}

TEST(RunLoop, SnapshotsComeAtStepZeroAndEveryIntervalWhateverTheBatch) {
    for (std::uint64_t batch : {1u, 4096u}) {
        Machine m;
        loadCountingLoop(m);
        RunLoopSettings settings;
        settings.stepBudget = 25'000;
        settings.executionBatch = batch;
        std::ostringstream out, err;
        RunLoop loop(m, settings, {}, nullptr, out, err);
        std::vector<std::uint64_t> at;
        loop.setSnapshots(10'000, [&] { at.push_back(loop.steps()); });
        loop.run();
        const std::vector<std::uint64_t> expected = {0, 10'000, 20'000};
        EXPECT_EQ(at, expected) << "batch " << batch;
    }
}

TEST(RunLoop, AStopRequestEndsTheLoopAtTheNextPass) {
    Machine m;
    loadCountingLoop(m);
    RunLoopSettings settings;
    settings.stepBudget = ~std::uint64_t{0};
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    // An input event far into the run raises the flag, as a signal would.
    RunLoop loop(
        m, settings, {{50'000, 0x1}}, [&](std::uint32_t) { stop = true; }, out, err);
    loop.setStopFlag(&stop);
    loop.run();
    // The event's pass still executes its batch; the next pass sees the flag.
    EXPECT_GE(loop.steps(), 50'000u);
    EXPECT_LE(loop.steps(), 50'000u + 4096u);
}

}  // namespace
}  // namespace zelmorvant
