#include "bus/nand.h"

namespace zelmorvant {

void calculateNandEcc256(const std::uint8_t* data, std::uint8_t* out) {
    std::uint8_t columns = 0;
    std::uint8_t linesLow = 0;   // index bit k = 0
    std::uint8_t linesHigh = 0;  // index bit k = 1
    for (unsigned i = 0; i < 256; ++i) {
        const std::uint8_t t = nand_ecc_table[data[i]];
        columns ^= t & 0x3F;
        if (t & 0x40) {
            // A byte of odd parity flips the line parity of every index group it belongs to.
            linesLow ^= static_cast<std::uint8_t>(~i);
            linesHigh ^= static_cast<std::uint8_t>(i);
        }
    }
    out[0] = static_cast<std::uint8_t>(~columns);
    out[1] = static_cast<std::uint8_t>(~linesLow);
    out[2] = static_cast<std::uint8_t>(~linesHigh);
}

}  // namespace zelmorvant
