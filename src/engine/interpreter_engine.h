#pragma once

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/execution_engine.h"

namespace zelmorvant {

// The reference back end: one ARM920T::step per instruction, each charged to
// the timeline. Holds no state of its own.
class InterpreterEngine final : public ExecutionEngine {
public:
    // Throws std::invalid_argument when cpu is bound to another bus.
    InterpreterEngine(ARM920T& cpu, Bus& bus);

    const ARM920TState& state() const override { return cpu_.state(); }
    Bus& memory() const override { return bus_; }
    bool canHandoff() const override { return cpu_.deferredSteps == 0; }
    void enter(bool cycleTimed) override { cpu_.enterExecution(cycleTimed); }
    BoundaryResult runToBoundary(ExecutionTimeline& timeline, std::uint64_t maxInstructions,
                                 std::uint64_t limitTick) override;
    std::uint64_t run(ExecutionTimeline& timeline, std::uint64_t maxInstructions, std::uint64_t limitTick) override;
    void step(ExecutionTimeline& timeline) override { timedStep(timeline); }

    // One instruction charged under the timeline's model; the unit of work
    // of every operation here and of the native engine's fallbacks.
    [[gnu::always_inline]] void timedStep(ExecutionTimeline& timeline) {
        if (timeline.cycleTimed) {
            cycleStep(timeline);
        } else {
            legacyStep(timeline);
        }
    }

private:
    // Both stay inline in the run loops (and timedStep in its callers): a call
    // per instruction costs more than the step's own bookkeeping.
    [[gnu::always_inline]] void cycleStep(ExecutionTimeline& timeline) {
        const std::uint32_t clock = bus_.processorClockHz(cpu_.state().control);
        cpu_.step(0);
        const std::uint64_t ticks = timeline.convertCycles(clock, cpu_.lastCycles);
        bus_.chargeTicks(ticks);
        timeline.now = timeline.cycleTicks;
    }
    [[gnu::always_inline]] void legacyStep(ExecutionTimeline& timeline) {
        const std::uint64_t t = timeline.tickPhase == 0 ? 1 : 0;
        cpu_.step(t);
        timeline.now += t;
        if (++timeline.tickPhase == timeline.instructionsPerTick) timeline.tickPhase = 0;
    }
    std::uint64_t runCycleTimed(ExecutionTimeline& timeline, std::uint64_t maxInstructions, std::uint64_t remaining);
    std::uint64_t runLegacy(ExecutionTimeline& timeline, std::uint64_t maxInstructions, std::uint64_t remaining);

    ARM920T& cpu_;
    Bus& bus_;
};

}  // namespace zelmorvant
