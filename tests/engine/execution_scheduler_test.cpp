// Engine hand-off: only engines on the same state and bus, never while
// deferred steps are owed, and enter runs on every selection.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/execution_scheduler.h"
#include "engine_fixture.h"

namespace zelmorvant {
namespace {

// The bus is declared first because the processor and the scheduler are built from references to
// it, and the scheduler also takes the processor.
struct SchedulerMachine {
    Bus bus;
    ARM920T cpu{bus};
    ExecutionScheduler scheduler{cpu, bus};
};

TEST(ExecutionScheduler, StartsOnTheInterpreterWithAFreshTimeline) {
    SchedulerMachine m;
    EXPECT_EQ(m.scheduler.active, &m.scheduler.interpreter);
    EXPECT_FALSE(m.scheduler.timeline.cycleTimed);
    EXPECT_EQ(m.scheduler.timeline.instructionsPerTick, 1u);
    EXPECT_EQ(m.scheduler.timeline.now, 0u);
    EXPECT_EQ(m.scheduler.idleTicks, 0u);
}

// enter copies the timeline's timing model into the processor: cycleTimed set on the timeline
// before selection shows up as cpu.cycleTimed afterwards.
TEST(ExecutionScheduler, SelectingAnEngineEntersItWithTheTimingModel) {
    SchedulerMachine m;
    InterpreterEngine second(m.cpu, m.bus);
    m.scheduler.timeline.cycleTimed = true;
    m.scheduler.selectEngine(second);
    EXPECT_EQ(m.scheduler.active, &second);
    EXPECT_TRUE(m.cpu.cycleTimed);
    // Selecting the active engine again re-runs enter.
    m.scheduler.timeline.cycleTimed = false;
    m.scheduler.selectEngine(second);
    EXPECT_EQ(m.scheduler.active, &second);
    EXPECT_FALSE(m.cpu.cycleTimed);
}

TEST(ExecutionScheduler, RefusesEnginesOnAnotherStateOrBus) {
    SchedulerMachine m;
    SchedulerMachine other;
    ARM920TState foreignState{};
    // This processor shares m.bus but keeps its registers in foreignState, so only the state check
    // can reject its engine.
    ARM920T foreignCpu(m.bus, foreignState);  // same bus, another state record
    InterpreterEngine foreignStateEngine(foreignCpu, m.bus);
    // The first engine is on another machine's bus; the second is on the right bus but another
    // state record.
    for (ExecutionEngine* e : {static_cast<ExecutionEngine*>(&other.scheduler.interpreter),
                               static_cast<ExecutionEngine*>(&foreignStateEngine)}) {
        m.scheduler.timeline.cycleTimed = true;
        try {
            m.scheduler.selectEngine(*e);
            ADD_FAILURE() << "hand-off accepted";
        } catch (const std::invalid_argument& ex) {
            EXPECT_STREQ(ex.what(), "Execution state and bus must match");
        }
        EXPECT_EQ(m.scheduler.active, &m.scheduler.interpreter);
        EXPECT_FALSE(m.cpu.cycleTimed);
    }
}

// The deferred-step check comes before enter and before active changes; once deferredSteps is back
// to 0, the same hand-off succeeds.
TEST(ExecutionScheduler, RefusesHandOffWhileDeferredStepsAreOwed) {
    SchedulerMachine m;
    InterpreterEngine second(m.cpu, m.bus);
    m.cpu.deferredSteps = 2;
    m.scheduler.timeline.cycleTimed = true;
    try {
        m.scheduler.selectEngine(second);
        FAIL() << "hand-off accepted";
    } catch (const std::logic_error& ex) {
        EXPECT_STREQ(ex.what(), "Deferred execution must finish before engine handoff");
    }
    EXPECT_EQ(m.scheduler.active, &m.scheduler.interpreter);
    EXPECT_FALSE(m.cpu.cycleTimed);  // enter did not run
    m.cpu.deferredSteps = 0;
    m.scheduler.selectEngine(second);
    EXPECT_EQ(m.scheduler.active, &second);
}

// The base-class step forwards to runToBoundary with a budget of one instruction and an unbounded
// deadline, so exactly one add runs.
TEST(ExecutionEngine, DefaultStepIsOneBoundedInstruction) {
    // An engine that only implements runToBoundary gets step from the base class.
    struct Recorder final : ExecutionEngine {
        InterpreterEngine& inner;
        std::uint64_t lastMax = 0, lastLimit = 0;
        explicit Recorder(InterpreterEngine& e) : inner(e) {}
        const ARM920TState& state() const override { return inner.state(); }
        Bus& memory() const override { return inner.memory(); }
        bool canHandoff() const override { return true; }
        void enter(bool) override {}
        // Records the arguments that the inherited step passes in, then delegates to the real
        // interpreter so the add actually executes.
        BoundaryResult runToBoundary(ExecutionTimeline& t, std::uint64_t max, std::uint64_t limit) override {
            lastMax = max;
            lastLimit = limit;
            return inner.runToBoundary(t, max, limit);
        }
        std::uint64_t run(ExecutionTimeline&, std::uint64_t, std::uint64_t) override { return 0; }
    };
    test::EngineMachine m;
    m.loadAdds(4);
    Recorder rec(m.engine);
    rec.step(m.timeline);
    EXPECT_EQ(rec.lastMax, 1u);
    EXPECT_EQ(rec.lastLimit, UINT64_MAX);
    // Starting from r1 = 0, the single add from the four loaded by loadAdds(4) leaves r1 at 1.
    EXPECT_EQ(m.state().r[1], 1u);
}

}  // namespace
}  // namespace zelmorvant
