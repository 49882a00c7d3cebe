#pragma once

#include <cstdint>

#include "cpu/arm920t_state.h"

namespace zelmorvant {

class Bus;

// Guest time in ticks of 1/20,000,000 s, shared by every engine. Under the
// legacy model each instruction costs 1/instructionsPerTick of a tick; under
// the cycle model each costs the processor's cycle estimate converted at the
// processor clock in force.
struct ExecutionTimeline {
    bool cycleTimed = false;
    std::uint64_t instructionsPerTick = 1;
    // Legacy: instructions already run in the current tick period (0..N-1).
    std::uint64_t tickPhase = 0;
    // Cycle model: the clock the conversion factor belongs to (0: none yet)
    // and the factor, ticks per cycle in unsigned 32.32 fixed point.
    std::uint32_t cachedClockHz = 0;
    std::uint64_t cachedTicksPerCycle = 0;
    // Cycle model: the fractional tick carried between conversions.
    std::uint64_t tickFraction = 0;
    std::uint64_t cycleTicks = 0;
    std::uint64_t now = 0;

    // Charges `cycles` processor cycles at `clockHz` and returns the whole
    // ticks that became due. The clock is the one in force before the
    // instruction ran. 2^32 * 20,000,000, rounded up per clock.
    std::uint64_t convertCycles(std::uint32_t clockHz, std::uint64_t cycles) {
        if (clockHz == 0 || cycles == 0) return 0;
        if (clockHz != cachedClockHz) {
            cachedClockHz = clockHz;
            cachedTicksPerCycle = (85'899'345'920'000'000ull + clockHz - 1) / clockHz;
        }
        const std::uint64_t c = cycles * cachedTicksPerCycle + tickFraction;
        const std::uint64_t ticks = c >> 32;
        cycleTicks += ticks;
        tickFraction = c & 0xFFFFFFFFull;
        return ticks;
    }
};

// The largest number of legacy-model instructions that may run from phase p
// (N instructions per tick) before `now` would pass a limit r >= 1 ticks
// away: the instruction whose tick reaches the limit is the last one.
inline std::uint64_t legacyInstructionsWithinTicks(std::uint64_t n, std::uint64_t phase, std::uint64_t ticks) {
    if (ticks == 0) return 0;
    return (phase != 0 ? n - phase + 1 : 1) + n * (ticks - 1);
}

// Tick instructions among `count` legacy instructions starting at phase p.
inline std::uint64_t legacyTicksFor(std::uint64_t n, std::uint64_t phase, std::uint64_t count) {
    if (n == 1) return count;  // the default ratio: every instruction is a tick instruction
    return (phase + count) / n + (phase == 0 ? 1 : 0) - ((phase + count) % n == 0 ? 1 : 0);
}

// Charges `count` further legacy-model instructions to the timeline at once:
// the phase and `now` move on, and the ticks that became due are returned for
// the caller to deliver to the devices in one Bus::tick.
inline std::uint64_t chargeLegacyInstructions(ExecutionTimeline& timeline, std::uint64_t count) {
    const std::uint64_t n = timeline.instructionsPerTick;
    const std::uint64_t ticks = legacyTicksFor(n, timeline.tickPhase, count);
    if (n != 1) timeline.tickPhase = (timeline.tickPhase + count) % n;
    timeline.now += ticks;
    return ticks;
}

// What an instruction may change that ends a run at a boundary: the low byte
// of CPSR (mode, T, F, I; not the condition flags) and the CP15 registers that
// decide how addresses translate.
struct TranslationContext {
    std::uint32_t cpsrLow, control, tableBase, domains;
    explicit TranslationContext(const ARM920TState& s)
        : cpsrLow(s.cpsr & 0xFF), control(s.control), tableBase(s.translationTableBase),
          domains(s.domainAccessControl) {}
    bool operator==(const TranslationContext&) const = default;
};

enum class BoundaryStop : std::uint32_t {
    BudgetExhausted = 0,
    DeadlineReached = 1,
    ProcessorEvent = 2,
    ContextChanged = 3,
    WaitingForInterrupt = 4,
    ProcessorHalted = 5,
    NativeExit = 6,
};

struct BoundaryResult {
    BoundaryStop stop = BoundaryStop::BudgetExhausted;
    std::uint64_t instructions = 0;
    std::uint64_t ticks = 0;
    StepEvent event = StepEvent::None;
    bool hasEvent = false;
};

// A back end that executes guest instructions on a shared state record and
// bus, accounting guest time in the timeline it is handed.
class ExecutionEngine {
public:
    virtual ~ExecutionEngine() = default;
    virtual const ARM920TState& state() const = 0;
    virtual Bus& memory() const = 0;
    // False while the processor owes deferred steps.
    virtual bool canHandoff() const = 0;
    // Called when the engine becomes the active one.
    virtual void enter(bool cycleTimed) = 0;
    // Runs at most maxInstructions and stops at the first boundary; guest
    // time never passes limitTick.
    virtual BoundaryResult runToBoundary(ExecutionTimeline& timeline, std::uint64_t maxInstructions,
                                         std::uint64_t limitTick) = 0;
    // Runs up to maxInstructions while now < limitTick; returns how many ran.
    virtual std::uint64_t run(ExecutionTimeline& timeline, std::uint64_t maxInstructions, std::uint64_t limitTick) = 0;
    // One instruction.
    virtual void step(ExecutionTimeline& timeline) { (void)runToBoundary(timeline, 1, UINT64_MAX); }
};

}  // namespace zelmorvant
