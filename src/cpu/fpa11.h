// FPA11 floating-point coprocessor: value handling shared by the interpreter's
// coprocessor paths (fpa11.cpp) and anything else that inspects FPA registers.
//
// The FPA keeps values in host precision: tag 1 holds an IEEE single in the low
// four bytes of the register, tag 2 an IEEE double. Extended precision is
// computed and stored as double; packed decimal is not supported.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace zelmorvant::fpa {

// FPA register tags.
inline constexpr std::uint8_t kTagEmpty = 0;
inline constexpr std::uint8_t kTagSingle = 1;
inline constexpr std::uint8_t kTagDouble = 2;

// Constant operands selected by bits 0-2 when bit 3 replaces Fm.
inline constexpr std::array<double, 8> kFpaImm = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 0.5, 10.0};

// FPSR bit 12: unordered compares also set C.
inline constexpr std::uint32_t kFpsrAc = 1u << 12;

// Rounding field (instruction bits 6-5) of RND, URD and FIX.
enum class Rounding : std::uint32_t { Nearest = 0, PlusInfinity = 1, MinusInfinity = 2, Zero = 3 };

inline Rounding roundingField(std::uint32_t instruction) { return static_cast<Rounding>((instruction >> 5) & 3u); }

// Both precision bits (19 and 7) clear select single precision; every other
// combination (double, extended) computes in double.
inline bool isSinglePrecision(std::uint32_t instruction) { return (instruction & ((1u << 19) | (1u << 7))) == 0; }

// Value of a register given its tag and 64-bit payload. Empty registers and
// the LFM-only tag 3 read as 0.0.
double valueAsDouble(std::uint8_t tag, std::uint64_t bits);
float valueAsSingle(std::uint8_t tag, std::uint64_t bits);
std::uint64_t singleBits(float value);   // payload for tag 1
std::uint64_t doubleBits(double value);  // payload for tag 2

// Round to an integral value with the given rounding, keeping the sign
// (-0.4 rounds to -0.0). Magnitudes of 2^52 (single: 2^23) and above, as well
// as infinities and NaNs, are returned unchanged.
double roundIntegral(double value, Rounding mode);
float roundIntegral(float value, Rounding mode);

// FIX: round with the given mode, then saturate to a signed 32-bit integer
// (NaN gives 0).
std::uint32_t fixToInt(double value, Rounding mode);

// The N, Z, C, V nibble (cpsr bits 28-31) of a compare of fn with operand.
std::uint32_t compareFlags(double fn, double operand, bool alternativeC);

// CPDO arithmetic in one precision. opcode = bit 15 * 16 + bits 23-20; fn is
// ignored by the monadic operations (16 and above). Empty for encodings that
// have no operation (POL, 12-15).
std::optional<double> dataOperation(std::uint32_t opcode, double fn, double fm, Rounding rounding);
std::optional<float> dataOperation(std::uint32_t opcode, float fn, float fm, Rounding rounding);

}  // namespace zelmorvant::fpa
