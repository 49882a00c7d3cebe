#pragma once

#include <array>
#include <cstdint>

namespace zelmorvant {

namespace detail {

// Entry for byte value b: bits 0-5 are the column parities of b under the
// masks 0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0; bit 6 is the parity of the whole
// byte; bit 7 stays clear.
constexpr std::array<std::uint8_t, 256> makeNandEccTable() {
    constexpr std::uint8_t masks[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};
    std::array<std::uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint8_t entry = 0;
        for (unsigned k = 0; k < 6; ++k) {
            if (__builtin_parity(b & masks[k])) entry |= static_cast<std::uint8_t>(1u << k);
        }
        if (__builtin_parity(b)) entry |= 0x40;
        table[b] = entry;
    }
    return table;
}

}  // namespace detail

// Column-parity table of the small-page NAND Hamming ECC.
inline constexpr std::array<std::uint8_t, 256> nand_ecc_table = detail::makeNandEccTable();

// Three ECC bytes over one 256-byte half page, in the order they sit in the
// spare area: inverted column parities, inverted line parities of the bytes
// whose index bit is 0, inverted line parities of those whose index bit is 1.
void calculateNandEcc256(const std::uint8_t* data, std::uint8_t* out);

}  // namespace zelmorvant
