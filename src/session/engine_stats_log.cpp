/*
 * Writes the native engine's counters as CSV rows under a fixed header and formats a one-line
 * summary. open must succeed before writeRow writes anything. Every write is flushed, so the file
 * can be read while the session runs.
 */
#include "session/engine_stats_log.h"

namespace zelmorvant {

bool EngineStatsLog::open(const std::string& path) {
    out_.open(path, std::ios::trunc);
    if (!out_) return false;
    out_ << kHeader << '\n';
    out_.flush();
    // True only if the header reached the file. A failure here makes every later writeRow return
    // at once.
    return static_cast<bool>(out_);
}

void EngineStatsLog::writeRow(std::uint64_t steps, const NativeEngineStats& s) {
    if (!out_.is_open() || !out_) return;
    // The cache-reset count is kept by the engine but is not a column.
    const std::uint64_t values[] = {
        steps,
        s.generated,
        s.memory,
        s.fallback,
        s.compilations,
        s.cacheHits,
        s.evictions,
        s.failures,
        s.fastCacheHits,
        s.sourceValidations,
        s.fallbackCacheHits,
        s.fallbackEntries,
        s.directCacheHits,
        s.peakCacheEntries,
        s.peakCacheBytes,
        s.mappingRevalidations,
        s.coldBlockSteps,
        s.coldCacheHits,
        s.promotions,
        s.internalBackedges,
        s.inlineLoads,
        s.sampledFallbackSteps,
        s.sampledFallbackBatches,
        s.nativeWindows,
        s.windowLinks,
        s.fastWindowLinks,
        s.generatedCycles,
    };
    // The 27 values follow the 27 header columns in order, so adding a counter means changing both
    // lists. The flag keeps the comma off the first value.
    bool first = true;
    for (const std::uint64_t v : values) {
        if (!first) out_ << ',';
        out_ << v;
        first = false;
    }
    out_ << '\n';
    out_.flush();
}

std::string EngineStatsLog::summaryLine(const NativeEngineStats& s) {
    // Only six counters appear here; the full set goes to the CSV.
    return "[JIT] Generated: " + std::to_string(s.generated) + " (memory " + std::to_string(s.memory) +
           "); fallback: " + std::to_string(s.fallback) + "; compilations: " + std::to_string(s.compilations) +
           "; hits: " + std::to_string(s.cacheHits) + "; evictions: " + std::to_string(s.evictions);
}

}  // namespace zelmorvant
