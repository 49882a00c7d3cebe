#pragma once

#include <cstdint>
#include <iomanip>
#include <ostream>

namespace zelmorvant {

// Lower-case hexadecimal without leading zeros (Hex) or as eight digits
// (Hex8), leaving the stream's own format as it was.
struct Hex {
    std::uint32_t value;
};
inline std::ostream& operator<<(std::ostream& os, Hex h) {
    const auto flags = os.flags();
    os << std::hex << std::nouppercase << h.value;
    os.flags(flags);
    return os;
}

struct Hex8 {
    std::uint32_t value;
};
inline std::ostream& operator<<(std::ostream& os, Hex8 h) {
    const auto flags = os.flags();
    const char fill = os.fill('0');
    os << std::hex << std::nouppercase << std::setw(8) << h.value;
    os.fill(fill);
    os.flags(flags);
    return os;
}

}  // namespace zelmorvant
