#pragma once

#include <cstdint>

namespace zelmorvant {

// Guest time advances in ticks of 1/20,000,000 s: devices, engines, budgets
// and checkpoints all count in this unit.
inline constexpr std::uint64_t kTicksPerSecond = 20'000'000;

}  // namespace zelmorvant
