// The native engine's driver: the ExecutionEngine operations, the window
// routine that picks native code, a cold or fallback entry or the embedded
// interpreter for every step, and the guest-time accounting around windows.

#include "engine/x64_execution_engine.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <unistd.h>
#include <new>
#include <stdexcept>

#include "engine/x64_engine_impl.h"

namespace zelmorvant {

namespace {

constexpr u32 kCpsrIrqMask = 1u << 7;
// The CPSR T bit. It tells formBlock to decode the block as Thumb.
constexpr u32 kCpsrThumb = 1u << 5;

// How many legacy-timed instructions fit in `ticks`, given the timeline's instructions-per-tick
// rate and current tick phase. It is used to shrink a window that would otherwise run past its
// deadline.
u64 legacyWithin(const ExecutionTimeline& timeline, u64 ticks) {
    return legacyInstructionsWithinTicks(timeline.instructionsPerTick, timeline.tickPhase, ticks);
}

}  // namespace

// ---- Construction --------------------------------------------------------------

X64ExecutionEngine::Impl::Impl(ARM920TState& state, ARM920T& cpu, Bus& bus, NativeCacheLimits limits)
    : state(state), cpu(cpu), bus(bus), interpreter(cpu, bus), limits(limits),
      codegen(bus, cpu, &Impl::stepWindow, this) {
    while (bucketBits < 20 && (u64{1} << bucketBits) < limits.maxEntries) ++bucketBits;
    // The loop above raised bucketBits from 12 until 2^bucketBits reaches maxEntries, capped at
    // 20. For example, 10000 entries gives 14 bits and 16384 buckets, so a full cache averages
    // less than one entry per chain.
    buckets.assign(std::size_t{1} << bucketBits, nullptr);
    // The map is opened only when the variable is set and not empty. It is opened in append mode,
    // and a failed fopen leaves perfMapFile null.
    if (const char* wanted = std::getenv("ZELMORVANT_PERF_MAP"); wanted != nullptr && *wanted != '\0') {
        const std::string path = "/tmp/perf-" + std::to_string(::getpid()) + ".map";
        perfMapFile.reset(std::fopen(path.c_str(), "a"));
    }
}

// Teardown flushes uncounted, so destroying the engine does not add a cache reset to the
// statistics.
X64ExecutionEngine::Impl::~Impl() { flush(false); }

X64ExecutionEngine::X64ExecutionEngine(ARM920TState& state, ARM920T& cpu, Bus& bus, NativeCacheLimits limits) {
    // Generated code and the interpreter must see the same machine, so the engine refuses a CPU
    // that holds a different bus or state.
    if (&cpu.bus() != &bus) throw std::invalid_argument("CPU and engine bus must match");
    if (&cpu.state() != &state) throw std::invalid_argument("Native and reference CPU state must match");
    // Each limit must be positive before Impl is built. maxEntries also sizes the bucket table.
    if (limits.maxEntries == 0 || limits.maxCodeBytes == 0 || limits.hotThreshold == 0) {
        throw std::invalid_argument("Native cache limits must be positive");
    }
    impl_ = std::make_unique<Impl>(state, cpu, bus, limits);
    // chainTables reads from the finished Impl, so the bridge can only be built after make_unique.
    // If building fails, the throw destroys Impl through impl_.
    if (!impl_->codegen.buildEntryBridge(impl_->chainTables()))
        throw std::runtime_error("Cannot initialize shared native entry bridge");
}

X64ExecutionEngine::~X64ExecutionEngine() = default;

const ARM920TState& X64ExecutionEngine::state() const { return impl_->state; }

Bus& X64ExecutionEngine::memory() const { return impl_->bus; }

// A handoff needs the CPU to have no deferred steps. While any are pending, interpreterOnly also
// keeps every window in the interpreter.
bool X64ExecutionEngine::canHandoff() const { return impl_->cpu.deferredSteps == 0; }

void X64ExecutionEngine::enter(bool cycleTimed) {
    // The timing model is checked before the CPU enters, so code compiled for the other model is
    // flushed first.
    impl_->checkTimingModel(cycleTimed);
    impl_->cpu.enterExecution(cycleTimed);
}

void X64ExecutionEngine::resetCodeCache() { impl_->flush(true); }

const NativeEngineStats& X64ExecutionEngine::stats() const { return impl_->stats; }

BoundaryResult X64ExecutionEngine::runToBoundary(ExecutionTimeline& timeline, std::uint64_t maxInstructions,
                                                 std::uint64_t limitTick) {
    const u64 now = timeline.now;
    // The deadline is the nearer of limitTick and the bus's next event. For example, with now at
    // 100, limitTick at 500 and an event 50 ticks away, the deadline is 150. When now has already
    // reached limitTick, the deadline is limitTick itself.
    const u64 deadline = now < limitTick ? now + std::min(limitTick - now, impl_->bus.ticksUntilEvent()) : limitTick;
    return impl_->runUntilDeadline(timeline, maxInstructions, limitTick, deadline, false);
}

void X64ExecutionEngine::step(ExecutionTimeline& timeline) {
    Impl& impl = *impl_;
    const CacheEntry* cached = impl.direct[Impl::directIndex(impl.state.r[15])].entry;
    // When the PC's direct slot holds compiled code, or the timing model differs from the compiled
    // one, the single step goes through the whole window path with a budget of one and no tick
    // limit.
    if ((cached != nullptr && cached->compiled()) || timeline.cycleTimed != impl.compiledCycleModel) {
        runToBoundary(timeline, 1, UINT64_MAX);
        return;
    }
    // What the interpreter's bounded run of one instruction does, without
    // its bookkeeping: nothing for a halted processor or one that waits with
    // no interrupt pending; otherwise one timed step.
    if (impl.state.halted != 0 || (impl.state.waitingForInterrupt != 0 && !impl.bus.interruptPending())) return;
    // An interpreted step makes runLegacy recompute its horizon before the next native window.
    impl.resynchronise = true;
    impl.interpreter.step(timeline);
    ++impl.stats.fallback;
}

std::uint64_t X64ExecutionEngine::run(ExecutionTimeline& timeline, std::uint64_t maxInstructions,
                                      std::uint64_t limitTick) {
    Impl& impl = *impl_;
    impl.checkTimingModel(timeline.cycleTimed);
    if (timeline.cycleTimed) {
        if (!impl.limits.clocked) {
            // Cycle-timed runs without clocked native support are handed to the interpreter as one
            // batch, and every instruction counts as fallback.
            const u64 done = impl.interpreter.run(timeline, maxInstructions, limitTick);
            impl.stats.fallback += done;
            return done;
        }
        return impl.runClocked(timeline, maxInstructions, limitTick);
    }
    return impl.runLegacy(timeline, maxInstructions, limitTick);
}

// ---- Conditions ----------------------------------------------------------------

bool X64ExecutionEngine::Impl::interpreterOnly(const ExecutionTimeline& timeline, u64 limitTick) const {
    // Any of these forces one interpreted instruction: the processor is halted or waiting; the
    // timeline is clocked without clocked native code; the limit has been reached; the title blit
    // is on; an interrupt is pending and will be taken; or the CPU has deferred steps.
    return state.halted != 0 || state.waitingForInterrupt != 0 || (timeline.cycleTimed && !limits.clocked) ||
           timeline.now >= limitTick || bus.titleBlitEnabled ||
           (bus.interruptPending() && (state.cpsr & kCpsrIrqMask) == 0) || cpu.deferredSteps != 0;
}

u64 X64ExecutionEngine::Impl::worstTicks(const ExecutionTimeline& timeline, u32 clockHz, u64 n) {
    if (n == 0 || clockHz == 0) return 0;
    // perCycle is a fixed-point tick count per cycle with 32 fractional bits. It is reused from
    // the timeline when the cached clock matches, and otherwise computed with rounding up.
    const u64 perCycle = timeline.cachedClockHz == clockHz ? timeline.cachedTicksPerCycle
                                                           : (85'899'345'920'000'000ull + clockHz - 1) / clockHz;
    // The timeline's current tickFraction is added before the shift, so a carry from the partial
    // tick is counted. Each instruction is assumed to cost three cycles.
    return (timeline.tickFraction + perCycle * kWorstCyclesPerInstruction * n) >> 32;
}

u64 X64ExecutionEngine::Impl::instructionsBelow(const ExecutionTimeline& timeline, u32 clockHz, u64 n, u64 ticks) {
    // ticks(m) grows with m; find the largest m <= n with ticks(m) < ticks.
    if (ticks == 0) return 0;
    u64 lo = 0;
    u64 hi = n;
    while (lo < hi) {
        // Taking the upper midpoint makes `lo = mid` always progress. For example, if
        // worstTicks(m) were m, with n 4 and ticks 3, the search tries mid 2 (kept), then mid 3
        // (rejected), and returns 2. Since worstTicks(0) is 0, m = 0 always qualifies.
        const u64 mid = lo + (hi - lo + 1) / 2;
        if (worstTicks(timeline, clockHz, mid) < ticks) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

// ---- Windows -------------------------------------------------------------------

BoundaryResult X64ExecutionEngine::Impl::singleFallback(ExecutionTimeline& timeline, u64 limitTick) {
    resynchronise = true;
    const BoundaryResult result = interpreter.runToBoundary(timeline, 1, limitTick);
    stats.fallback += result.instructions;
    return result;
}

BoundaryResult X64ExecutionEngine::Impl::runUntilDeadline(ExecutionTimeline& timeline, u64 budget, u64 limitTick,
                                                          u64 deadline, bool linkWindows) {
    checkTimingModel(timeline.cycleTimed);
    if (budget == 0) {
        resynchronise = true;
        // A zero budget still goes through the interpreter's boundary run, so its stop reason is
        // formed the same way.
        const BoundaryResult result = interpreter.runToBoundary(timeline, 0, limitTick);
        stats.fallback += result.instructions;
        return result;
    }
    if (interpreterOnly(timeline, limitTick)) return singleFallback(timeline, limitTick);

    // Ticks left before the deadline. The value is 0 when the deadline has already passed.
    const u64 remaining = deadline > timeline.now ? deadline - timeline.now : 0;
    u64 n = std::min<u64>(budget, kBlockLimit);
    if (timeline.cycleTimed) {
        const u32 clock = bus.processorClockHz(state.control);
        if (nativeSingleStepCondition(bus) || clock == 0) return singleFallback(timeline, limitTick);
        if (worstTicks(timeline, clock, n) >= remaining) {
            // n itself already reaches the deadline, so the search covers only 0..n-1 for the
            // largest count whose worst case stays strictly below remaining.
            n = instructionsBelow(timeline, clock, n - 1, remaining);
            if (n == 0) return singleFallback(timeline, limitTick);
        }
    } else {
        if (nativeSingleStepCondition(bus)) n = 1;
        // This comparison treats each instruction as costing at most one tick. So the tick-based
        // count is needed only once n reaches remaining.
        if (n >= remaining) n = std::min(n, legacyWithin(timeline, remaining));
        if (n == 0) return singleFallback(timeline, limitTick);
    }

    u64 maxBudget = 0;
    // reusable returns an entry that is valid for n instructions, or null when none is.
    CacheEntry* entry = reusable(n, maxBudget);
    // Sampling applies only when it is enabled, no reusable entry exists and the cache is full.
    if (entry == nullptr && limits.sampleColdBlocks && entryCount >= limits.maxEntries &&
        !coldVisitIsHot(currentKey())) {
        // A full cache admits a new block only for code seen often enough:
        // code that runs once or twice (a working set larger than the cache)
        // is interpreted instead of evicting a block for an entry that would
        // itself be evicted before its next use.
        resynchronise = true;
        const BoundaryResult result = interpreter.runToBoundary(timeline, n, limitTick);
        stats.fallback += result.instructions;
        stats.sampledFallbackSteps += result.instructions;
        ++stats.sampledFallbackBatches;
        return result;
    }
    if (entry == nullptr) {
        translation::BlockRequest request;
        request.pc = state.r[15];
        request.thumb = (state.cpsr & kCpsrThumb) != 0;
        // The request limit is n, so a newly formed block never exceeds the count that the
        // deadline allows.
        request.limit = static_cast<u32>(n);
        request.followBranches = limits.followBranches;
        request.cycleModel = timeline.cycleTimed;
        translation::MemoryCodeSource source(bus);
        try {
            translation::Block block;
            translation::SourceList words;
            translation::formBlock(request, source, block, words);
            // When formBlock yields no source words there is nothing to cache, and one interpreted
            // step is taken.
            if (words.empty()) return singleFallback(timeline, limitTick);
            entry = findOrCompile(block, words);
        } catch (const std::bad_alloc&) {
            entry = nullptr;
        }
        if (entry == nullptr) {
            ++stats.failures;
            return singleFallback(timeline, limitTick);
        }
    }

    // A compiled entry gets the caller's full budget, and executeNative limits it again by the
    // window cap and remaining. A fallback entry, which has no instructions to promote, gets one
    // checked step.
    if (entry->compiled()) return executeNative(*entry, timeline, budget, remaining, linkWindows);
    if (entry->fallback()) return checkedScalarExit(timeline, deadline);

    // A cold entry: interpreted until it has been seen often enough.
    if (++entry->hits >= limits.hotThreshold) {
        promote(*entry);
        if (entry->compiled()) return executeNative(*entry, timeline, budget, remaining, linkWindows);
    }
    resynchronise = true;
    const BoundaryResult result =
        interpreter.runToBoundary(timeline, std::min<u64>(budget, entry->instructionCount), limitTick);
    stats.fallback += result.instructions;
    stats.coldBlockSteps += result.instructions;
    return result;
}

BoundaryResult X64ExecutionEngine::Impl::executeNative(CacheEntry& entry, ExecutionTimeline& timeline, u64 budget,
                                                       u64 ticksToDeadline, bool linkWindows) {
    const u64 start = timeline.now;
    // Each window is capped at 65536 instructions, whatever the caller's budget.
    u64 d = std::min(budget, kWindowLimit);
    ++stats.nativeWindows;

    u32 clock = 0;
    u64 windowBudget = 0;
    if (timeline.cycleTimed) {
        // The clock is fixed for the window: a device access that changes it ends the window.
        clock = bus.processorClockHz(state.control);
        // The full d is kept when its worst case ends before the deadline. Otherwise the window
        // takes the largest count that ends before it.
        windowBudget = worstTicks(timeline, clock, d) < ticksToDeadline
                           ? d
                           : instructionsBelow(timeline, clock, d, ticksToDeadline);
    } else {
        if (nativeSingleStepCondition(bus)) d = 1;
        // This follows the same one-tick-per-instruction bound as in runUntilDeadline. No ticks
        // left means a zero budget.
        if (d < ticksToDeadline) {
            windowBudget = d;
        } else if (ticksToDeadline == 0) {
            windowBudget = 0;
        } else {
            windowBudget = std::min(d, legacyWithin(timeline, ticksToDeadline));
        }
    }

    NativeRun run{};
    run.timeline = &timeline;
    run.state = &state;
    run.codePage = entry.physicalStart;
    run.budget = static_cast<u32>(windowBudget);
    run.currentCycles = 1;
    run.clockHz = clock;
    run.entry = &entry;
    run.linkWindows = linkWindows;
    // Generated code may chain into further blocks only when windows are linked. Otherwise the
    // chain budget is zero.
    run.chainBudget = linkWindows ? run.budget : 0;
    // The subtraction keeps start plus the ticks from overflowing. When start is near the maximum,
    // the deadline saturates at UINT64_MAX.
    run.deadlineTick = start + std::min(ticksToDeadline, ~u64{0} - start);
    run.codeGeneration = bus.codeGeneration;
    // Generated code runs until it exits. Any nonzero exit code makes the legacy loop recompute
    // its horizon.
    const u32 exit = codegen.enter(&state, &run, entry.code);
    // Each link that generated code followed was a cache hit taken without revalidation, so all of
    // them count as fast hits.
    const u64 links = u64{run.directLinks} + run.indirectLinks + run.returnLinks;
    stats.returnStackHits += run.returnLinks;
    stats.windowLinks += links;
    stats.fastWindowLinks += run.directLinks;
    stats.directCacheHits += run.indirectLinks;
    stats.cacheHits += links;
    stats.fastCacheHits += links;
    if (exit != 0) resynchronise = true;

    if (timeline.cycleTimed) {
        // A clocked window must execute between one and windowBudget instructions, and must report
        // at least as many cycles as its call-outs already ticked.
        if (run.executed == 0 || run.executed > windowBudget || run.cycles == 0 || run.cycles < run.cyclesTicked) {
            throw std::logic_error("Invalid clocked native block exit");
        }
        // Only the cycles that were not ticked inside the window are converted and delivered to
        // the bus, in one call. timeline.now then follows cycleTicks.
        const u64 ticks = timeline.convertCycles(clock, run.cycles - run.cyclesTicked);
        bus.tick(ticks);
        timeline.now = timeline.cycleTicks;
        // After a data abort, the CPU's step event and cycle count are left as they are, and the
        // result below reports the abort.
        if ((exit & native_exit::kDataAbort) == 0) {
            cpu.stepEvent = StepEvent::None;
            cpu.lastCycles = run.currentCycles;
        }
        stats.generatedCycles += run.cycles;
    } else if (run.ticked < run.executed) {
        // Charge what the call-outs have not: one tick per N instructions,
        // delivered in one call.
        bus.tick(chargeLegacyInstructions(timeline, run.executed - run.ticked));
    }

    stats.generated += run.executed;
    stats.memory += run.memoryOps;
    stats.internalBackedges += run.backEdges;
    stats.inlineLoads += run.inlineLoads;

    BoundaryResult result;
    result.instructions = run.executed;
    result.ticks = timeline.now - start;
    // Stop reasons are checked in order: abort, then deadline, then the caller's budget, and
    // otherwise a native exit. For example, with a budget of 100, running all 100 gives
    // BudgetExhausted, while stopping at 40 with time left gives NativeExit.
    if ((exit & native_exit::kDataAbort) != 0) {
        result.stop = BoundaryStop::ProcessorEvent;
        result.event = StepEvent::DataAbort;
        result.hasEvent = true;
    } else if (result.ticks >= ticksToDeadline) {
        result.stop = BoundaryStop::DeadlineReached;
    } else if (run.executed == budget) {
        result.stop = BoundaryStop::BudgetExhausted;
    } else {
        result.stop = BoundaryStop::NativeExit;
    }
    return result;
}

BoundaryResult X64ExecutionEngine::Impl::checkedScalarExit(ExecutionTimeline& timeline, u64 deadline) {
    const u64 start = timeline.now;
    // The translation context is captured before the step, so a change of mode or MMU registers
    // can be reported as ContextChanged.
    const TranslationContext before(state);
    resynchronise = true;
    interpreter.timedStep(timeline);
    ++stats.fallback;

    BoundaryResult result;
    result.instructions = 1;
    result.ticks = timeline.now - start;
    // An event outranks a context change, which in turn outranks halt, deadline and wait.
    // BudgetExhausted means none of them applied.
    if (cpu.stepEvent != StepEvent::None) {
        result.stop = BoundaryStop::ProcessorEvent;
        result.event = cpu.stepEvent;
        result.hasEvent = true;
    } else if (!(TranslationContext(state) == before)) {
        result.stop = BoundaryStop::ContextChanged;
    } else if (state.halted != 0) {
        result.stop = BoundaryStop::ProcessorHalted;
    } else if (timeline.now >= deadline) {
        result.stop = BoundaryStop::DeadlineReached;
    } else if (state.waitingForInterrupt != 0 && !bus.interruptPending()) {
        result.stop = BoundaryStop::WaitingForInterrupt;
    } else {
        result.stop = BoundaryStop::BudgetExhausted;
    }
    return result;
}

// ---- Batch loops ---------------------------------------------------------------

u64 X64ExecutionEngine::Impl::runClocked(ExecutionTimeline& timeline, u64 maxInstructions, u64 limitTick) {
    if (maxInstructions == 0 || state.halted != 0) return 0;
    // end is fixed once: the nearer of limitTick and the next bus event. The span is zero once now
    // reaches limitTick, so the loop does not run.
    const u64 end =
        timeline.now + (timeline.now < limitTick ? std::min(bus.ticksUntilEvent(), limitTick - timeline.now) : 0);
    u64 done = 0;
    while (timeline.now < end) {
        // ticksUntilEvent is read again for every window, so an event nearer than end becomes that
        // window's deadline.
        const u64 deadline = timeline.now + std::min(end - timeline.now, bus.ticksUntilEvent());
        const BoundaryResult result =
            runUntilDeadline(timeline, maxInstructions - done, end, deadline, limits.linkWindows);
        done += result.instructions;
        // The batch ends when a window makes no progress, the processor halts or waits, or the
        // instruction budget is used up.
        if (result.instructions == 0 || state.halted != 0 || state.waitingForInterrupt != 0 ||
            done >= maxInstructions) {
            break;
        }
    }
    return done;
}

u64 X64ExecutionEngine::Impl::runLegacy(ExecutionTimeline& timeline, u64 maxInstructions, u64 limitTick) {
    // The horizon is cached across windows. It is recomputed whenever resynchronise is set, for
    // instance by an interpreted step or a nonzero native exit, or when time passes it.
    resynchronise = true;
    if (maxInstructions == 0) return 0;
    u64 horizon = 0;
    u64 done = 0;
    while (done < maxInstructions) {
        if (state.halted != 0 || state.waitingForInterrupt != 0 || timeline.now >= limitTick) break;
        if (resynchronise || timeline.now >= horizon) {
            horizon = timeline.now + std::min(limitTick - timeline.now, bus.ticksUntilEvent());
            resynchronise = false;
        }
        const u64 left = maxInstructions - done;

        // Fast dispatch: code seen before needs one direct-table look-up.
        if (!bus.titleBlitEnabled && cpu.deferredSteps == 0 &&
            (!bus.interruptPending() || (state.cpsr & kCpsrIrqMask) != 0)) {
            const u64 r = horizon - timeline.now;
            u64 need = nativeSingleStepCondition(bus) ? 1 : std::min<u64>(left, kBlockLimit);
            // need is bounded the same way as n in runUntilDeadline, so a hit here never runs past
            // the horizon.
            if (need >= r) need = std::min(need, legacyWithin(timeline, r));
            const DirectSlot& slot = direct[directIndex(state.r[15])];
            CacheEntry* entry = slot.entry;
            // A hit needs a non-cold entry, a slot budget that covers need, and a full validity
            // check of key, instruction count and stamps. Cold entries take the slow path, where
            // their hits are counted.
            if (entry != nullptr && !entry->cold() && slot.maxBudget >= need && valid(*entry, need)) {
                stamp(*entry);
                ++stats.directCacheHits;
                BoundaryResult result;
                if (entry->compiled()) {
                    ++stats.cacheHits;
                    ++stats.fastCacheHits;
                    result = executeNative(*entry, timeline, left, r, limits.linkWindows);
                } else {
                    ++stats.fallbackCacheHits;
                    // A fallback entry takes one checked interpreted step, bounded by the horizon.
                    result = checkedScalarExit(timeline, horizon);
                }
                done += result.instructions;
                // A window that made no progress ends the batch instead of looping on the same
                // state.
                if (result.instructions == 0) return done;
                continue;
            }
        }

        if (limits.sampleColdBlocks) {
            // Code is interpreted in whole batches until its PC has been seen often enough.
            if (!coldVisitIsHot(currentKey())) {
                resynchronise = true;
                const u64 k = interpreter.run(timeline, left, limitTick);
                stats.fallback += k;
                stats.sampledFallbackSteps += k;
                ++stats.sampledFallbackBatches;
                done += k;
                if (k == 0) return done;
                continue;
            }
        }

        // This is the slow path, which looks the block up, admits or compiles it, and runs it.
        const BoundaryResult result = runUntilDeadline(timeline, left, limitTick, horizon, limits.linkWindows);
        done += result.instructions;
        if (result.instructions == 0) return done;
    }
    return done;
}

}  // namespace zelmorvant
