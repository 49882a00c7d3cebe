// FPA value handling checked against the host's IEEE arithmetic: the rounding
// oracle switches the host rounding mode and uses nearbyint, an independent
// route from the integral rounding under test.
#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "cpu/fpa11.h"

namespace zelmorvant {
namespace {

using fpa::Rounding;

// Saves the host rounding mode, installs the requested one, and restores the saved mode on
// destruction, so no later test runs under a leftover mode.
struct HostRounding {
    explicit HostRounding(int mode) : saved(std::fegetround()) { std::fesetround(mode); }
    ~HostRounding() { std::fesetround(saved); }
    int saved;
};

int hostMode(Rounding r) {
    switch (r) {
        case Rounding::Nearest: return FE_TONEAREST;
        case Rounding::PlusInfinity: return FE_UPWARD;
        case Rounding::MinusInfinity: return FE_DOWNWARD;
        case Rounding::Zero: return FE_TOWARDZERO;
    }
    // Reached only by a value outside the four enumerators; it falls back to round-to-nearest.
    return FE_TONEAREST;
}

// Inputs include exact ties such as 2.5 and 3.5, where round-to-even and round-half-away differ,
// signed zeros and small negatives whose result must stay -0.0, a tiny magnitude, and large whole
// and near-whole values.
const double kSamples[] = {0.0,
                           -0.0,
                           0.4,
                           -0.4,
                           0.5,
                           -0.5,
                           1.5,
                           -1.5,
                           2.5,
                           -2.5,
                           2.7,
                           -2.7,
                           3.5,
                           -3.5,
                           1e-300,
                           -1e-300,
                           123456.5,
                           -99.999,
                           1e10,
                           -1e10,
                           4503599627370495.5,
                           4503599627370497.0,
                           -4503599627370496.0,
                           8388607.5,
                           0.49999999999999994};

TEST(FpaRounding, DoubleMatchesHostNearbyintInEveryMode) {
    for (Rounding mode : {Rounding::Nearest, Rounding::PlusInfinity, Rounding::MinusInfinity, Rounding::Zero}) {
        for (double v : kSamples) {
            double expected;
            {
                // The volatile read stops the compiler from evaluating nearbyint at compile time
                // under the default mode or moving it out of the scope where the host mode is set.
                volatile double in = v;
                HostRounding host(hostMode(mode));
                expected = std::nearbyint(in);
            }
            // HostRounding is already destroyed here, so roundIntegral runs in the default host
            // mode and must get its result from the mode argument alone.
            double got = fpa::roundIntegral(v, mode);
            // Comparing bit patterns makes 0.0 and -0.0 differ: -0.4 under Nearest must give -0.0,
            // and a +0.0 result would fail.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected))
                << "value " << v << " mode " << static_cast<int>(mode);
        }
    }
}

TEST(FpaRounding, SingleMatchesHostNearbyintfInEveryMode) {
    for (Rounding mode : {Rounding::Nearest, Rounding::PlusInfinity, Rounding::MinusInfinity, Rounding::Zero}) {
        for (double d : kSamples) {
            // Each sample is narrowed to float first, so the oracle and the float overload see the
            // same input.
            float v = static_cast<float>(d);
            float expected;
            {
                volatile float in = v;
                HostRounding host(hostMode(mode));
                expected = std::nearbyintf(in);
            }
            float got = fpa::roundIntegral(v, mode);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected))
                << "value " << v << " mode " << static_cast<int>(mode);
        }
    }
}

// Infinities come back unchanged whatever the mode, NaN stays NaN, and a negative that rounds to
// zero keeps its sign bit.
TEST(FpaRounding, SpecialValuesPassThrough) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(fpa::roundIntegral(inf, Rounding::Zero), inf);
    EXPECT_EQ(fpa::roundIntegral(-inf, Rounding::PlusInfinity), -inf);
    EXPECT_TRUE(std::isnan(fpa::roundIntegral(std::nan(""), Rounding::Nearest)));
    EXPECT_TRUE(std::signbit(fpa::roundIntegral(-0.4, Rounding::Nearest)));
}

TEST(FpaFix, RoundsThenSaturates) {
    struct Case {
        double value;
        Rounding mode;
        std::uint32_t expected;
    };
    // Expected results are 32-bit two's complement patterns. Ties go to even, and rounding comes
    // before the range check: 2147483646.6 under Nearest rounds to exactly 0x7FFFFFFF, while under
    // Zero it stays 2147483646. Out-of-range values clamp to 0x7FFFFFFF or 0x80000000, and NaN
    // gives 0.
    const Case cases[] = {
        {-2.7, Rounding::Zero, static_cast<std::uint32_t>(-2)},
        {2.5, Rounding::Nearest, 2},
        {3.5, Rounding::Nearest, 4},
        {-2.5, Rounding::Nearest, static_cast<std::uint32_t>(-2)},
        {2.1, Rounding::PlusInfinity, 3},
        {-2.1, Rounding::MinusInfinity, static_cast<std::uint32_t>(-3)},
        {1e10, Rounding::Nearest, 0x7FFFFFFFu},
        {2147483646.6, Rounding::Nearest, 0x7FFFFFFFu},
        {2147483646.6, Rounding::Zero, 2147483646u},
        {-1e10, Rounding::Zero, 0x80000000u},
        {-2147483648.4, Rounding::Nearest, 0x80000000u},
        {std::numeric_limits<double>::infinity(), Rounding::Zero, 0x7FFFFFFFu},
        {std::nan(""), Rounding::Nearest, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fpa::fixToInt(c.value, c.mode), c.expected) << c.value;
    }
}

TEST(FpaCompare, OrderedAndUnorderedWithAndWithoutAc) {
    constexpr std::uint32_t N = 0x80000000u, Z = 0x40000000u, C = 0x20000000u, V = 0x10000000u;
    const double nan = std::nan("");
    struct Case {
        double fn, fm;
        bool ac;
        std::uint32_t flags;
    };
    // Less sets N, greater sets C, and equal sets Z and C, with 0.0 equal to -0.0. An unordered
    // pair sets V alone, or C and V when ac is true. Ordered results such as -1 against 1 are the
    // same either way.
    const Case cases[] = {
        {1.0, 2.0, false, N},     {2.0, 1.0, false, C},
        {1.0, 1.0, false, Z | C}, {0.0, -0.0, false, Z | C},
        {nan, 1.0, false, V},     {1.0, nan, false, V},
        {nan, 1.0, true, C | V},  {nan, nan, true, C | V},
        {-1.0, 1.0, true, N},     {std::numeric_limits<double>::infinity(), 1e308, false, C},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fpa::compareFlags(c.fn, c.fm, c.ac), c.flags) << c.fn << " vs " << c.fm << " ac " << c.ac;
    }
}

TEST(FpaValues, TagsReadBackInBothPrecisions) {
    // An empty tag reads as zero whatever bits the register holds.
    EXPECT_EQ(fpa::valueAsDouble(fpa::kTagEmpty, 0x1234), 0.0);
    EXPECT_EQ(fpa::valueAsDouble(3, fpa::doubleBits(7.0)), 0.0);  // LFM-only tag reads as zero
    // A single-tagged value widens to double exactly.
    EXPECT_EQ(fpa::valueAsDouble(fpa::kTagSingle, fpa::singleBits(1.5f)), 1.5);
    // A double-tagged 0.1 read as single must equal the nearest-rounded float 0.1f.
    EXPECT_EQ(fpa::valueAsSingle(fpa::kTagDouble, fpa::doubleBits(0.1)), 0.1f);
    EXPECT_EQ(fpa::singleBits(1.5f), 0x3FC00000u);
}

TEST(FpaDataOperation, SinglePrecisionRoundsEachResultToFloat) {
    // 1/3 in single precision differs from the double quotient rounded later.
    float a = 1.0f, b = 3.0f;
    volatile float hostQuotient = a / b;
    EXPECT_EQ(*fpa::dataOperation(4, a, b, Rounding::Nearest), hostQuotient);
    volatile double fn = 0.1, fm = 0.2;
    EXPECT_EQ(*fpa::dataOperation(0, static_cast<double>(fn), static_cast<double>(fm), Rounding::Nearest), fn + fm);
    EXPECT_EQ(*fpa::dataOperation(3, 5.0, 2.0, Rounding::Nearest), -3.0);  // RSF
    EXPECT_EQ(*fpa::dataOperation(5, 4.0, 2.0, Rounding::Nearest), 0.5);   // RDF
    EXPECT_EQ(*fpa::dataOperation(8, 7.0, 2.0, Rounding::Nearest), -1.0);  // RMF: 7 - 4*2
    EXPECT_EQ(*fpa::dataOperation(17, 0.0, 0.0, Rounding::Nearest), -0.0);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked separately.
    EXPECT_TRUE(std::signbit(*fpa::dataOperation(17, 0.0, 0.0, Rounding::Nearest)));
    EXPECT_TRUE(std::isnan(*fpa::dataOperation(20, 0.0, -1.0, Rounding::Nearest)));
    // Operation numbers 12 to 15 give an empty optional instead of a value.
    for (std::uint32_t undefinedOp : {12u, 13u, 14u, 15u}) {
        EXPECT_FALSE(fpa::dataOperation(undefinedOp, 1.0, 1.0, Rounding::Nearest).has_value());
    }
}

}  // namespace
}  // namespace zelmorvant
