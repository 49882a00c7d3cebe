#pragma once

#include <cstdint>

namespace zelmorvant {

// What the run loop takes from the command line, whole: its budgets, the
// batch size, the timing model and the traces.
struct RunLoopSettings {
    std::uint64_t stepBudget = 500000;
    std::uint64_t modeledTimeBudget = ~std::uint64_t{0};  // guest ticks
    std::uint64_t executionBatch = 4096;
    bool automaticTiming = false;
    bool traceFirstSteps = false;
    bool debugWatch = false;
    bool faultLog = false;
    bool tracePcEnabled = false;
    std::uint32_t tracePcStart = 0;
    std::uint32_t tracePcEnd = 0;
};

}  // namespace zelmorvant
