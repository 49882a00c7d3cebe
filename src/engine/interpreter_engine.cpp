#include "engine/interpreter_engine.h"

#include <algorithm>
#include <stdexcept>

namespace zelmorvant {

InterpreterEngine::InterpreterEngine(ARM920T& cpu, Bus& bus) : cpu_(cpu), bus_(bus) {
    if (&cpu.bus() != &bus) throw std::invalid_argument("CPU and engine bus must match");
}

BoundaryResult InterpreterEngine::runToBoundary(ExecutionTimeline& timeline, std::uint64_t maxInstructions,
                                                std::uint64_t limitTick) {
    const ARM920TState& s = cpu_.state();
    const std::uint64_t start = timeline.now;
    const std::uint64_t remaining = timeline.now < limitTick ? limitTick - timeline.now : 0;
    std::uint64_t end = timeline.now + std::min(remaining, bus_.ticksUntilEvent());
    BoundaryResult result;
    std::uint64_t i = 0;
    for (;;) {
        if (s.halted) {
            result.stop = BoundaryStop::ProcessorHalted;
            break;
        }
        if (timeline.now >= end) {
            result.stop = BoundaryStop::DeadlineReached;
            break;
        }
        if (s.waitingForInterrupt && !bus_.interruptPending()) {
            result.stop = BoundaryStop::WaitingForInterrupt;
            break;
        }
        if (i == maxInstructions) {
            result.stop = BoundaryStop::BudgetExhausted;
            break;
        }
        const TranslationContext before(s);
        timedStep(timeline);
        ++i;
        if (cpu_.stepEvent != StepEvent::None) {
            result.stop = BoundaryStop::ProcessorEvent;
            result.event = cpu_.stepEvent;
            result.hasEvent = true;
            break;
        }
        if (!(TranslationContext(s) == before)) {
            result.stop = BoundaryStop::ContextChanged;
            break;
        }
        // The instruction may have programmed a device event that is now closer.
        if (timeline.now < end) end = timeline.now + std::min(end - timeline.now, bus_.ticksUntilEvent());
    }
    result.instructions = i;
    result.ticks = timeline.now - start;
    return result;
}

std::uint64_t InterpreterEngine::run(ExecutionTimeline& timeline, std::uint64_t maxInstructions,
                                     std::uint64_t limitTick) {
    if (maxInstructions == 0 || cpu_.state().halted || timeline.now >= limitTick) return 0;
    const std::uint64_t remaining = limitTick - timeline.now;
    return timeline.cycleTimed ? runCycleTimed(timeline, maxInstructions, remaining)
                               : runLegacy(timeline, maxInstructions, remaining);
}

std::uint64_t InterpreterEngine::runCycleTimed(ExecutionTimeline& timeline, std::uint64_t maxInstructions,
                                               std::uint64_t remaining) {
    const ARM920TState& s = cpu_.state();
    const std::uint64_t end = timeline.now + std::min(remaining, bus_.ticksUntilEvent());
    std::uint64_t done = 0;
    // The steps' ticks are owed while the devices are quiet; a device access
    // and the end of the run deliver them.
    bus_.openQuietStretch();
    // A waiting processor with an interrupt pending leaves the wait and takes
    // the interrupt in this first step.
    if (s.waitingForInterrupt && bus_.interruptPending()) {
        cycleStep(timeline);
        done = 1;
    }
    while (done < maxInstructions && !s.halted && !s.waitingForInterrupt && timeline.now < end) {
        cycleStep(timeline);
        ++done;
    }
    bus_.closeQuietStretch();
    return done;
}

std::uint64_t InterpreterEngine::runLegacy(ExecutionTimeline& timeline, std::uint64_t maxInstructions,
                                           std::uint64_t remaining) {
    const ARM920TState& s = cpu_.state();
    const std::uint64_t n = timeline.instructionsPerTick;
    if (maxInstructions >= remaining) {
        maxInstructions = std::min(maxInstructions, legacyInstructionsWithinTicks(n, timeline.tickPhase, remaining));
        if (maxInstructions == 0) return 0;
    }
    std::uint64_t done = 0;
    if (n == 1 && timeline.tickPhase == 0) {
        // Every instruction is a tick instruction (the default ratio).
        // Nothing that a step reaches reads the timeline, so it is brought up to date once at the end.
        // Plain ARM steps run in chains of bounded length (each handler jumps to
        // the next, and a compiler that keeps a frame per jump still stays within
        // a small stack); the rest take the general step.
        constexpr std::uint64_t kChainLength = 256;
        while (done < maxInstructions) {
            const std::uint64_t chained = cpu_.runArmChain(std::min(maxInstructions - done, kChainLength));
            done += chained;
            if (s.halted) break;
            if (chained != 0) continue;
            cpu_.step(1);
            ++done;
            if (s.halted) break;
        }
        timeline.now += done;
        return done;
    }
    // As in the chains, the tick instructions' ticks are owed while the devices are quiet.
    bus_.openQuietStretch();
    while (done < maxInstructions) {
        if (timeline.tickPhase == 0) {
            // The tick instruction: the processor advances the devices by one tick after it.
            cpu_.step(1);
            timeline.now += 1;
            timeline.tickPhase = n == 1 ? 0 : 1;
            ++done;
            if (s.halted) break;
            continue;
        }
        const std::uint64_t period = std::min(n - timeline.tickPhase, maxInstructions - done);
        std::uint64_t k = 0;
        while (k < period) {
            cpu_.step(0);
            ++k;
            if (s.halted) break;
        }
        done += k;
        timeline.tickPhase += k;
        if (timeline.tickPhase == n) timeline.tickPhase = 0;
        if (s.halted) break;
    }
    bus_.closeQuietStretch();
    return done;
}

}  // namespace zelmorvant
