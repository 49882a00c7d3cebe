#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "engine/x64_execution_engine.h"

namespace zelmorvant {

// engine_stats.csv: the native engine's counters, one row a second in a
// windowed session and one at the end. Rows stop once the stream fails.
class EngineStatsLog {
public:
    static constexpr const char* kHeader =
        "steps,generated,memory,fallback,compilations,cache_hits,evictions,failures,fast_cache_hits,"
        "source_validations,fallback_cache_hits,fallback_entries,direct_cache_hits,peak_cache_entries,"
        "peak_cache_bytes,mapping_revalidations,cold_block_steps,cold_cache_hits,promotions,internal_backedges,"
        "inline_loads,sampled_fallback_steps,sampled_fallback_batches,native_windows,window_links,"
        "fast_window_links,generated_cycles";

    // Opens (truncating) and writes the header; false when the file cannot be written.
    bool open(const std::string& path);
    bool isOpen() const { return out_.is_open(); }
    void writeRow(std::uint64_t steps, const NativeEngineStats& stats);
    void close() { out_.close(); }

    // "[JIT] Generated: ..." for the end of the session.
    static std::string summaryLine(const NativeEngineStats& stats);

private:
    std::ofstream out_;
};

}  // namespace zelmorvant
