// The reference engine driving the real ARM920T on a real bus: bounded runs,
// their stop reasons and the time charged under both timing models.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "engine_fixture.h"

namespace zelmorvant {
namespace {

using test::EngineMachine;
namespace op = test::op;

TEST(InterpreterEngine, RefusesProcessorOfAnotherBus) {
    Bus busA, busB;
    ARM920T cpu(busA);
    try {
        InterpreterEngine engine(cpu, busB);
        FAIL() << "constructed across buses";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CPU and engine bus must match");
    }
}

struct NoRunCase {
    const char* name;
    bool cycleTimed;
    std::uint64_t maxInstructions;
    bool halted;
    std::uint64_t now, limit;
};

TEST(InterpreterEngine, RunDoesNothingWhenThereIsNothingToDo) {
    const NoRunCase cases[] = {
        {"no budget", false, 0, false, 0, 100}, {"no budget, cycles", true, 0, false, 0, 100},
        {"halted", false, 10, true, 0, 100},    {"halted, cycles", true, 10, true, 0, 100},
        {"at limit", false, 10, false, 50, 50}, {"past limit, cycles", true, 10, false, 60, 50},
    };
    for (const auto& c : cases) {
        EngineMachine m;
        m.loadAdds(16);
        m.timeline.cycleTimed = c.cycleTimed;
        m.timeline.now = m.timeline.cycleTicks = c.now;
        m.state().halted = c.halted;
        const ExecutionTimeline before = m.timeline;
        EXPECT_EQ(m.engine.run(m.timeline, c.maxInstructions, c.limit), 0u) << c.name;
        EXPECT_EQ(m.state().r[1], 0u) << c.name;
        EXPECT_EQ(m.timeline.now, before.now) << c.name;
        EXPECT_EQ(m.timeline.tickPhase, before.tickPhase) << c.name;
        EXPECT_EQ(m.timeline.tickFraction, before.tickFraction) << c.name;
    }
}

struct LegacyRunCase {
    std::uint64_t n, phase, maxInstructions, limitAhead;
    std::uint64_t steps, ticks, phaseAfter;
};

class LegacyRun : public ::testing::TestWithParam<LegacyRunCase> {};

TEST_P(LegacyRun, ChargesOneTickPerPeriod) {
    const auto c = GetParam();
    EngineMachine m;
    m.loadAdds(64);
    m.timeline.instructionsPerTick = c.n;
    m.timeline.tickPhase = c.phase;
    m.timeline.now = 1000;
    EXPECT_EQ(m.engine.run(m.timeline, c.maxInstructions, 1000 + c.limitAhead), c.steps);
    EXPECT_EQ(m.state().r[1], c.steps);  // each counted step executed one add
    EXPECT_EQ(m.timeline.now - 1000, c.ticks);
    EXPECT_EQ(m.timeline.tickPhase, c.phaseAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, LegacyRun,
                         ::testing::Values(LegacyRunCase{4, 0, 10, 1000, 10, 3, 2},  // 3 periods begun
                                           LegacyRunCase{2, 1, 10, 1, 2, 1, 1},      // ends on the limit's tick
                                           LegacyRunCase{1, 0, 7, 1000, 7, 7, 0},    // every step ticks
                                           LegacyRunCase{3, 2, 1, 1000, 1, 0, 0},    // finishes a period
                                           LegacyRunCase{16, 0, 40, 2, 17, 2, 1}));  // clipped to 2 ticks

TEST(InterpreterEngine, LegacyRunMatchesSingleTimedSteps) {
    for (std::uint64_t n : {1u, 2u, 3u, 5u, 16u}) {
        for (std::uint64_t phase = 0; phase < n; phase += (n > 3 ? 2 : 1)) {
            for (std::uint64_t budget : {1u, 4u, 33u}) {
                for (std::uint64_t ahead : {1u, 2u, 100u}) {
                    EngineMachine batched, single;
                    for (EngineMachine* m : {&batched, &single}) {
                        m->loadAdds(64);
                        m->timeline.instructionsPerTick = n;
                        m->timeline.tickPhase = phase;
                    }
                    const std::uint64_t ran = batched.engine.run(batched.timeline, budget, ahead);
                    // The same work one instruction at a time: the instruction
                    // whose tick brings now to the limit is the last one.
                    std::uint64_t steps = 0;
                    while (steps < budget && single.timeline.now < ahead) {
                        single.engine.timedStep(single.timeline);
                        ++steps;
                    }
                    SCOPED_TRACE(testing::Message()
                                 << "n=" << n << " phase=" << phase << " budget=" << budget << " ahead=" << ahead);
                    EXPECT_EQ(ran, steps);
                    EXPECT_EQ(batched.timeline.now, single.timeline.now);
                    EXPECT_EQ(batched.timeline.tickPhase, single.timeline.tickPhase);
                    EXPECT_EQ(batched.state().r[1], single.state().r[1]);
                }
            }
        }
    }
}

// A default-ratio run leaves the plain ARM path for every rarer stage (a
// failed condition, a fetch from another page, an SWI through the vector in
// the Steppingstone, a switch to Thumb) and must still end where single
// steps end, whatever the budget.
TEST(InterpreterEngine, DefaultRatioRunMatchesSingleStepsThroughRareStages) {
    constexpr u32 kMovsPcLr = 0xE1B0F00E;          // movs pc, lr
    constexpr u32 kAddNeR1 = 0x12811064;           // addne r1, r1, #100
    constexpr u32 kBranchToPage1 = 0xEA0000FC;     // b . + 0x3F8 (0x00C -> 0x404)
    constexpr u32 kAddR2PcOne = 0xE28F2001;        // add r2, pc, #1
    constexpr u32 kBxR2 = 0xE12FFF12;              // bx r2
    constexpr u32 kThumbAddsAndLoop = 0xE7FE3101;  // adds r1, #1 ; b .
    const auto place = [](u8* memory, u32 offset, u32 word) { std::memcpy(memory + offset, &word, 4); };
    for (std::uint64_t budget : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 20u}) {
        EngineMachine batched, single;
        for (EngineMachine* m : {&batched, &single}) {
            u8* sdram = m->bus.sdram();
            place(sdram, 0x000, op::kAddR1One);
            place(sdram, 0x004, op::kCmpR0Zero);
            place(sdram, 0x008, kAddNeR1);
            place(sdram, 0x00C, kBranchToPage1);
            place(sdram, 0x404, op::kAddR1One);
            place(sdram, 0x408, op::kSwi);
            place(sdram, 0x40C, kAddR2PcOne);
            place(sdram, 0x410, kBxR2);
            place(sdram, 0x414, kThumbAddsAndLoop);
            place(m->bus.bootSram(), 0x08, kMovsPcLr);
            m->state().r[0] = 0;
            m->state().r[15] = test::kCodeBase;
        }
        const std::uint64_t ran = batched.engine.run(batched.timeline, budget, 1000);
        for (std::uint64_t i = 0; i < budget; ++i) single.engine.timedStep(single.timeline);
        SCOPED_TRACE(testing::Message() << "budget=" << budget);
        EXPECT_EQ(ran, budget);
        EXPECT_EQ(batched.timeline.now, single.timeline.now);
        EXPECT_EQ(std::memcmp(&batched.state(), &single.state(), sizeof(ARM920TState)), 0);
        EXPECT_EQ(batched.cpu.stepEvent, single.cpu.stepEvent);
        if (budget == 20) {
            // The program ran through to the Thumb loop: three adds, none of them the skipped one.
            EXPECT_EQ(batched.state().r[1], 3u);
            EXPECT_NE(batched.state().cpsr & psr::kT, 0u);
            EXPECT_EQ(batched.state().r[15], test::kCodeBase + 0x416);
        }
    }
}

struct BoundaryCase {
    const char* name;
    std::initializer_list<u32> code;
    std::uint64_t maxInstructions;
    std::uint64_t limitAhead;
    BoundaryStop stop;
    std::uint64_t instructions;
    StepEvent event;
};

TEST(InterpreterEngine, RunToBoundaryStopsAtTheFirstBoundary) {
    using S = BoundaryStop;
    const u32 a = op::kAddR1One;
    const BoundaryCase cases[] = {
        {"budget", {a, a, a, a, a, a, a}, 5, 1000, S::BudgetExhausted, 5, StepEvent::None},
        {"zero budget", {a}, 0, 1000, S::BudgetExhausted, 0, StepEvent::None},
        {"deadline", {a, a, a, a, a, a, a}, 100, 3, S::DeadlineReached, 3, StepEvent::None},
        {"flags only", {op::kCmpR0Zero, a, a, a, a}, 4, 1000, S::BudgetExhausted, 4, StepEvent::None},
        {"mode switch", {a, op::kMsrIrqMode, a}, 10, 1000, S::ContextChanged, 2, StepEvent::None},
        {"control",
         {op::kMrcControl, op::kOrrR0Bit30, op::kMcrControl, a},
         10,
         1000,
         S::ContextChanged,
         3,
         StepEvent::None},
        {"table base", {op::kMovR0Sdram, op::kMcrTableBase, a}, 10, 1000, S::ContextChanged, 2, StepEvent::None},
        {"domains", {op::kMovR0One, op::kMcrDomains, a}, 10, 1000, S::ContextChanged, 2, StepEvent::None},
        {"software interrupt", {a, op::kSwi, a}, 10, 1000, S::ProcessorEvent, 2, StepEvent::SoftwareInterrupt},
    };
    for (const auto& c : cases) {
        EngineMachine m;
        m.load(c.code);
        m.timeline.now = 500;
        const BoundaryResult r = m.engine.runToBoundary(m.timeline, c.maxInstructions, 500 + c.limitAhead);
        EXPECT_EQ(r.stop, c.stop) << c.name;
        EXPECT_EQ(r.instructions, c.instructions) << c.name;
        EXPECT_EQ(r.ticks, m.timeline.now - 500) << c.name;
        EXPECT_EQ(r.ticks, c.instructions) << c.name;  // legacy ratio 1: a tick per instruction
        EXPECT_EQ(r.hasEvent, c.event != StepEvent::None) << c.name;
        EXPECT_EQ(r.event, c.event) << c.name;
    }
}

TEST(InterpreterEngine, RunToBoundaryOnHaltedProcessorStepsNothing) {
    EngineMachine m;
    m.loadAdds(4);
    m.state().halted = 1;
    const BoundaryResult r = m.engine.runToBoundary(m.timeline, 0, 0);  // halted wins over every other test
    EXPECT_EQ(r.stop, BoundaryStop::ProcessorHalted);
    EXPECT_EQ(r.instructions, 0u);
    EXPECT_EQ(m.state().r[15], test::kCodeBase);
}

TEST(InterpreterEngine, WaitForInterruptEndsRunsUntilAnInterruptIsPending) {
    EngineMachine m;
    m.loadAdds(8);
    m.timeline.cycleTimed = true;
    m.engine.enter(true);
    m.state().cpsr &= ~psr::kI;
    m.state().waitingForInterrupt = 1;  // as the CP15 wait operation leaves it

    BoundaryResult r = m.engine.runToBoundary(m.timeline, 10, UINT64_MAX);
    EXPECT_EQ(r.stop, BoundaryStop::WaitingForInterrupt);
    EXPECT_EQ(r.instructions, 0u);

    m.bus.interruptPendingBits = 1u << 14;
    r = m.engine.runToBoundary(m.timeline, 10, UINT64_MAX);
    EXPECT_EQ(r.stop, BoundaryStop::ProcessorEvent);
    EXPECT_EQ(r.event, StepEvent::Irq);
    EXPECT_EQ(r.instructions, 1u);
    EXPECT_EQ(m.state().waitingForInterrupt, 0);
    EXPECT_EQ(m.state().cpsr & psr::kModeMask, mode::kIrq);
}

TEST(InterpreterEngine, WaitOperationStopsRunsOnlyUnderCycleTiming) {
    for (bool cycleTimed : {false, true}) {
        EngineMachine m;
        m.load({op::kAddR1One, op::kWaitForInterrupt, op::kAddR1One, op::kAddR1One, op::kBranchSelf});
        m.timeline.cycleTimed = cycleTimed;
        m.engine.enter(cycleTimed);
        const BoundaryResult r = m.engine.runToBoundary(m.timeline, 10, UINT64_MAX);
        if (cycleTimed) {
            EXPECT_EQ(r.stop, BoundaryStop::WaitingForInterrupt);
            EXPECT_EQ(r.instructions, 2u);
            EXPECT_EQ(m.state().r[1], 1u);
        } else {
            // Under the legacy model the wait operation does nothing.
            EXPECT_EQ(r.stop, BoundaryStop::BudgetExhausted);
            EXPECT_EQ(m.state().waitingForInterrupt, 0);
            EXPECT_EQ(m.state().r[1], 3u);
        }
    }
}

TEST(InterpreterEngine, CycleRunStopsAtTheWaitAndWakesOnAnInterrupt) {
    EngineMachine m;
    m.loadAdds(8);
    m.timeline.cycleTimed = true;
    m.engine.enter(true);
    EXPECT_EQ(m.engine.run(m.timeline, 2, UINT64_MAX), 2u);
    m.state().waitingForInterrupt = 1;
    const std::uint64_t before = m.timeline.now;
    EXPECT_EQ(m.engine.run(m.timeline, 100, UINT64_MAX), 0u);
    EXPECT_EQ(m.timeline.now, before);

    // Interrupts stay masked in CPSR: waking executes the next instruction
    // instead of taking the interrupt.
    m.bus.interruptPendingBits = 1u << 14;
    EXPECT_EQ(m.engine.run(m.timeline, 1, UINT64_MAX), 1u);  // just the wake-up step
    EXPECT_EQ(m.state().waitingForInterrupt, 0);
    EXPECT_EQ(m.state().r[1], 3u);
    EXPECT_EQ(m.engine.run(m.timeline, 2, UINT64_MAX), 2u);
    EXPECT_EQ(m.state().r[1], 5u);
}

TEST(InterpreterEngine, CycleModelChargesEachStepAtTheClockInForce) {
    // Reference: the same instructions stepped one by one, each step's cycle
    // estimate converted at the clock chosen by CP15 c1 bit 30 before it ran.
    for (bool fastBus : {false, true}) {
        EngineMachine m, ref;
        for (EngineMachine* x : {&m, &ref}) {
            x->loadAdds(200);
            x->bus.clocks.fclk = 202'800'000;
            x->bus.clocks.hclk = 101'400'000;
            if (fastBus) x->state().control |= 1u << 30;
            x->timeline.cycleTimed = true;
        }
        const std::uint64_t ran = m.engine.run(m.timeline, 150, UINT64_MAX);
        ExecutionTimeline shadow;
        shadow.cycleTimed = true;
        for (std::uint64_t i = 0; i < ran; ++i) {
            ref.cpu.step(0);
            shadow.convertCycles(fastBus ? 202'800'000 : 101'400'000, ref.cpu.lastCycles);
        }
        EXPECT_GT(ran, 0u);
        EXPECT_EQ(m.state().r[1], ran);
        EXPECT_EQ(m.timeline.cachedClockHz, fastBus ? 202'800'000u : 101'400'000u);
        EXPECT_EQ(m.timeline.now, shadow.cycleTicks);
        EXPECT_EQ(m.timeline.cycleTicks, shadow.cycleTicks);
        EXPECT_EQ(m.timeline.tickFraction, shadow.tickFraction);
    }
}

TEST(InterpreterEngine, CycleRunEndsAtTheDeadline) {
    EngineMachine m;
    m.loadAdds(1000);
    m.timeline.cycleTimed = true;
    m.bus.clocks.hclk = 2'000'000;  // ten ticks per cycle
    const std::uint64_t ran = m.engine.run(m.timeline, 1000, 45);
    EXPECT_GE(m.timeline.now, 45u);
    EXPECT_LT(m.timeline.now - 10 * m.cpu.lastCycles, 45u);  // the last step began before the deadline
    EXPECT_EQ(m.state().r[1], ran);
}

}  // namespace
}  // namespace zelmorvant

namespace zelmorvant {
namespace {

TEST(InterpreterEngine, ClockSwitchIsChargedAtTheOldClock) {
    test::EngineMachine m;
    m.load({test::op::kMrcControl, test::op::kOrrR0Bit30, test::op::kMcrControl, test::op::kAddR1One,
            test::op::kBranchSelf});
    m.bus.clocks.fclk = 200'000'000;
    m.bus.clocks.hclk = 100'000'000;
    m.timeline.cycleTimed = true;
    for (int i = 0; i < 3; ++i) m.engine.step(m.timeline);
    // The write that sets nF (CP15 c1 bit 30) still ran from HCLK.
    EXPECT_EQ(m.timeline.cachedClockHz, 100'000'000u);
    EXPECT_NE(m.state().control & (1u << 30), 0u);
    const auto fraction = m.timeline.tickFraction;
    m.engine.step(m.timeline);
    EXPECT_EQ(m.timeline.cachedClockHz, 200'000'000u);
    EXPECT_EQ(m.timeline.tickFraction, (fraction + m.cpu.lastCycles * 429'496'730ull) & 0xFFFFFFFFu);
}

}  // namespace
}  // namespace zelmorvant

namespace zelmorvant {
namespace {

TEST(InterpreterEngine, DeadlineTightensWhenAnInstructionSchedulesACloserDeviceEvent) {
    // Programs timer 4 to expire after 10 counts (a few dozen ticks), then
    // keeps adding. The run's initial deadline is 1000 ticks away.
    test::EngineMachine m;
    m.load({0xE3A02451,  // mov r2, #0x51000000 (PWM timers)
            0xE3A0300A,  // mov r3, #10
            0xE582303C,  // str r3, [r2, #0x3C]   TCNTB4
            0xE3A03602,  // mov r3, #0x200000     manual update
            0xE5823008,  // str r3, [r2, #8]      TCON
            0xE3A03605,  // mov r3, #0x500000     start, auto-reload
            0xE5823008,  // str r3, [r2, #8]      TCON
            test::op::kAddR1One, test::op::kAddR1One, test::op::kAddR1One, test::op::kAddR1One, test::op::kAddR1One,
            test::op::kAddR1One, test::op::kAddR1One, test::op::kBranchSelf});
    const BoundaryResult r = m.engine.runToBoundary(m.timeline, 10'000, 1'000);
    EXPECT_EQ(r.stop, BoundaryStop::DeadlineReached);
    EXPECT_LT(r.ticks, 200u);
    EXPECT_GT(r.instructions, 7u);
    // The run stopped where the timer expired: its interrupt is pending now.
    EXPECT_NE(m.bus.interrupts.srcpnd & (1u << 14), 0u);
    // Without the timer the same kind of run uses its whole deadline.
    test::EngineMachine idle;
    idle.loadAdds(2000);
    EXPECT_EQ(idle.engine.runToBoundary(idle.timeline, 10'000, 1'000).ticks, 1000u);
}

}  // namespace
}  // namespace zelmorvant
