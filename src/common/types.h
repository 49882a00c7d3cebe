// The short integer names every layer writes register and memory code in.
// Kept apart from any device or processor header so that including them
// never drags in a layer above the one doing the including.
#pragma once

#include <cstdint>

namespace zelmorvant {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

}  // namespace zelmorvant
