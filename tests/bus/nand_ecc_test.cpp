#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "bus/nand.h"

namespace zelmorvant {
namespace {

using Half = std::array<std::uint8_t, 256>;
using Ecc = std::array<std::uint8_t, 3>;

Ecc ecc(const Half& data) {
    Ecc out{};
    calculateNandEcc256(data.data(), out.data());
    return out;
}

// The 256-byte Hamming code of small-page NAND as Linux MTD documents it
// (Documentation/mtd/nand_ecc.txt), computed bit by bit: line parity rp(2k)
// covers the bytes whose index has bit k clear, rp(2k+1) those with it set;
// column parities cp0..cp5 cover bit groups {0,2,4,6} {1,3,5,7} {0,1,4,5}
// {2,3,6,7} {0..3} {4..7} of every byte. Linux's default byte layout is
// code[0] = ~rp15..rp8, code[1] = ~rp7..rp0, code[2] = ~cp5..cp0 << 2 | 3.
Ecc linuxMtdEcc(const Half& d) {
    unsigned rp[16] = {};
    unsigned cp[6] = {};
    for (unsigned i = 0; i < 256; ++i) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            const unsigned v = (d[i] >> bit) & 1u;
            for (unsigned k = 0; k < 8; ++k) rp[2 * k + ((i >> k) & 1u)] ^= v;
            cp[0 + ((bit >> 0) & 1u)] ^= v;
            cp[2 + ((bit >> 1) & 1u)] ^= v;
            cp[4 + ((bit >> 2) & 1u)] ^= v;
        }
    }
    unsigned hi = 0, lo = 0, col = 0;
    for (unsigned k = 0; k < 8; ++k) {
        hi |= rp[8 + k] << k;
        lo |= rp[k] << k;
    }
    for (unsigned k = 0; k < 6; ++k) col |= cp[k] << k;
    return {static_cast<std::uint8_t>(~hi), static_cast<std::uint8_t>(~lo),
            static_cast<std::uint8_t>((~col << 2) | 3u)};
}

// Our spare bytes hold the same parities as Linux's code, grouped differently:
// byte 0 = ~cp5..cp0, byte 1 = ~rp14,rp12..rp0 (index bit clear),
// byte 2 = ~rp15,rp13..rp1 (index bit set). Re-interleave into Linux's layout.
Ecc toLinuxLayout(const Ecc& ours) {
    unsigned lineBits = 0;  // bit n = ~rp(n)
    for (unsigned k = 0; k < 8; ++k) {
        lineBits |= ((ours[1] >> k) & 1u) << (2 * k);
        lineBits |= ((ours[2] >> k) & 1u) << (2 * k + 1);
    }
    return {static_cast<std::uint8_t>(lineBits >> 8), static_cast<std::uint8_t>(lineBits),
            static_cast<std::uint8_t>((ours[0] << 2) | 3u)};
}

TEST(NandEcc, TableStartsWithPublishedValues) {
    const std::uint8_t expected[8] = {0x00, 0x55, 0x56, 0x03, 0x59, 0x0C, 0x0F, 0x5A};
    for (unsigned b = 0; b < 8; ++b) EXPECT_EQ(nand_ecc_table[b], expected[b]) << "byte " << b;
    for (unsigned b = 0; b < 256; ++b) {
        EXPECT_EQ(nand_ecc_table[b] & 0x80, 0) << "byte " << b;
        EXPECT_EQ((nand_ecc_table[b] >> 6) & 1, __builtin_parity(b)) << "byte " << b;
    }
}

TEST(NandEcc, WorkedValues) {
    Half zeros{};
    EXPECT_EQ(ecc(zeros), (Ecc{0xFF, 0xFF, 0xFF}));

    Half single{};
    single[3] = 0x01;
    EXPECT_EQ(ecc(single), (Ecc{0xEA, 0x03, 0xFC}));
}

TEST(NandEcc, CarriesTheLinuxMtdHammingParities) {
    std::mt19937 rng(0x5EED);
    for (int round = 0; round < 500; ++round) {
        Half data{};
        // Mix dense random pages with sparse ones so few-bit patterns are covered too.
        const bool sparse = round % 2 == 1;
        for (auto& b : data) b = sparse ? 0 : static_cast<std::uint8_t>(rng());
        if (sparse) {
            for (int n = 0; n < round % 7 + 1; ++n) data[rng() & 0xFF] ^= static_cast<std::uint8_t>(1u << (rng() & 7));
        }
        ASSERT_EQ(toLinuxLayout(ecc(data)), linuxMtdEcc(data)) << "round " << round;
    }
}

TEST(NandEcc, SyndromeLocatesEverySingleBitError) {
    std::mt19937 rng(42);
    Half data{};
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const Ecc good = ecc(data);
    for (unsigned i = 0; i < 256; ++i) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            Half bad = data;
            bad[i] ^= static_cast<std::uint8_t>(1u << bit);
            const Ecc e = ecc(bad);
            const std::uint8_t s0 = good[0] ^ e[0], s1 = good[1] ^ e[1], s2 = good[2] ^ e[2];
            // A correctable error flips exactly one of each parity pair.
            ASSERT_EQ(static_cast<std::uint8_t>(s1 ^ s2), 0xFF) << i << ":" << bit;
            ASSERT_EQ(s2, i) << "byte index from the syndrome";
            ASSERT_EQ(((s0 >> 1) & 1) | (((s0 >> 3) & 1) << 1) | (((s0 >> 5) & 1) << 2), bit);
        }
    }
}

}  // namespace
}  // namespace zelmorvant
