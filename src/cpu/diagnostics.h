// Guest diagnostics printed by the processor. Each exception-report kind keeps
// a process-wide counter of its occurrences; only the first few are printed.
#pragma once

#include <cstdint>

namespace zelmorvant::diag {

inline constexpr std::uint32_t kPrefetchAbortReportLimit = 30;
inline constexpr std::uint32_t kDataAbortReportLimit = 50;
inline constexpr std::uint32_t kUndefinedReportLimit = 15;
inline constexpr std::uint32_t kIrqHookReportLimit = 10;

// Occurrences reported so far (with verbose on), per kind.
std::uint32_t prefetchAbortCount();
std::uint32_t dataAbortCount();
std::uint32_t undefinedCount();

}  // namespace zelmorvant::diag
