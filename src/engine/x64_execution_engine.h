#pragma once

#include <cstdint>
#include <memory>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/execution_engine.h"

namespace zelmorvant {

// Limits and switches of the native code cache.
struct NativeCacheLimits {
    u64 maxEntries = 65536;
    u64 maxCodeBytes = 8u << 20;
    u64 hotThreshold = 3;          // visits before a block is compiled; 1 or less: at first sight
    bool followBranches = true;    // follow unconditional branches inside the start page
    bool sampleColdBlocks = true;  // the batch loop interprets code until its PC is hot
    bool linkWindows = true;       // windows started by run chain from block to block
    bool clocked = false;          // native execution under the cycle model
};

// The native engine's counters, in storage order.
struct NativeEngineStats {
    u64 generated = 0;  // instructions executed in generated code
    u64 fallback = 0;   // instructions the interpreter ran for the engine
    u64 compilations = 0;
    u64 failures = 0;
    u64 cacheHits = 0;
    u64 evictions = 0;
    u64 cacheResets = 0;  // not written to engine_stats.csv
    u64 memory = 0;       // memory accesses by generated code
    u64 fastCacheHits = 0;
    u64 sourceValidations = 0;
    u64 fallbackCacheHits = 0;
    u64 fallbackEntries = 0;
    u64 directCacheHits = 0;
    u64 peakCacheEntries = 0;
    u64 peakCacheBytes = 0;
    u64 mappingRevalidations = 0;
    u64 coldBlockSteps = 0;
    u64 coldCacheHits = 0;
    u64 promotions = 0;
    u64 internalBackedges = 0;
    u64 inlineLoads = 0;
    u64 sampledFallbackSteps = 0;
    u64 sampledFallbackBatches = 0;
    u64 nativeWindows = 0;
    u64 windowLinks = 0;
    u64 fastWindowLinks = 0;
    u64 generatedCycles = 0;
    u64 returnStackHits = 0;  // returns the return stack predicted; not written to engine_stats.csv
};
static_assert(sizeof(NativeEngineStats) == 28 * sizeof(u64));

// The x86-64 translating back end: guest code in short blocks compiled to host
// code, cached and chained, with the interpreter for everything else.
class X64ExecutionEngine final : public ExecutionEngine {
public:
    // Throws std::invalid_argument ("CPU and engine bus must match", "Native
    // and reference CPU state must match", "Native cache limits must be
    // positive") or std::runtime_error ("Cannot initialize shared native
    // entry bridge").
    X64ExecutionEngine(ARM920TState& state, ARM920T& cpu, Bus& bus, NativeCacheLimits limits);
    ~X64ExecutionEngine() override;
    X64ExecutionEngine(const X64ExecutionEngine&) = delete;
    X64ExecutionEngine& operator=(const X64ExecutionEngine&) = delete;

    const ARM920TState& state() const override;
    Bus& memory() const override;
    bool canHandoff() const override;
    void enter(bool cycleTimed) override;
    BoundaryResult runToBoundary(ExecutionTimeline& timeline, std::uint64_t maxInstructions,
                                 std::uint64_t limitTick) override;
    std::uint64_t run(ExecutionTimeline& timeline, std::uint64_t maxInstructions, std::uint64_t limitTick) override;
    // One instruction, as runToBoundary(timeline, 1, UINT64_MAX) would run it.
    // Entering generated code costs more than one instruction, so a step runs
    // natively only when its block is compiled and in the direct table;
    // otherwise the interpreter takes it, and a session that steps one
    // instruction at a time never fills the cache with one-instruction blocks.
    void step(ExecutionTimeline& timeline) override;

    // Discards every entry and all generated code.
    void resetCodeCache();
    const NativeEngineStats& stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmorvant
