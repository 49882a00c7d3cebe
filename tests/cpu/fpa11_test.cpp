// FPA11 instructions run through step(): transfers in every precision and
// addressing mode, LFM/SFM, CPDO arithmetic and CPRT transfers and compares.
// Expected values come from the host's IEEE arithmetic, computed here.
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {
namespace {

constexpr u32 kCode = 0x30000000;
constexpr u32 kData = 0x30002000;

// LDF/STF (cp 1) and LFM/SFM (cp 2): P, U, W, L; length bits 22 and 15.
constexpr u32 transfer(u32 cp, bool load, u32 rn, u32 fd, u32 length, u32 offset, bool p = true, bool u = true,
                       bool w = false) {
    return 0xEC000000u | cp << 8 | u32{p} << 24 | u32{u} << 23 | (length & 2u) << 21 | u32{w} << 21 | u32{load} << 20 |
           rn << 16 | (length & 1u) << 15 | fd << 12 | offset;
}
// CPDO: opcode bit 4 goes to instruction bit 15; precision bits 19 and 7.
constexpr u32 cpdo(u32 opcode, u32 fd, u32 fn, u32 fm, bool dbl, u32 rounding = 0) {
    return 0xEE000100u | (opcode & 15u) << 20 | (opcode >> 4) << 15 | u32{dbl} << 7 | fn << 16 | fd << 12 |
           rounding << 5 | fm;
}
constexpr u32 cprt(u32 operation, u32 fn, u32 rd, u32 fm, bool dbl = true, u32 rounding = 0) {
    return 0xEE000110u | operation << 20 | u32{dbl} << 7 | fn << 16 | rd << 12 | rounding << 5 | fm;
}
constexpr u32 kConst = 8;  // bit 3: constant operand instead of Fm

// Leaves a pattern in the stack below the caller's frame, where the next
// call's locals will lie: a local left uninitialised then shows it.
[[gnu::noinline]] void dirtyStack() {
    volatile unsigned char bytes[16384];
    for (auto& b : bytes) b = 0xA5;
}

class FpaTest : public ::testing::Test {
protected:
    Bus bus;
    ARM920T cpu{bus};
    ARM920TState& s = cpu.state();

    void put(u32 physical, u32 value) { std::memcpy(bus.sdram() + (physical - Bus::kSdramBase), &value, 4); }
    u32 get(u32 physical) const {
        u32 value;
        std::memcpy(&value, bus.sdram() + (physical - Bus::kSdramBase), 4);
        return value;
    }
    // Runs one instruction stored at physical kCode, fetched from codeVa.
    void run(u32 instruction) {
        put(kCode, instruction);
        s.r[15] = codeVa;
        cpu.step(0);
    }
    u32 codeVa = kCode;
    u64 bits(u32 index) const {
        u64 value;
        std::memcpy(&value, s.fpa[index].value, 8);
        return value;
    }
    void setReg(u32 index, u8 tag, u64 value) {
        s.fpa[index].tag = tag;
        std::memcpy(s.fpa[index].value, &value, 8);
    }
    void setSingle(u32 index, float v) { setReg(index, 1, std::bit_cast<u32>(v)); }
    void setDouble(u32 index, double v) { setReg(index, 2, std::bit_cast<u64>(v)); }
    bool undefinedTaken() const { return s.r[15] == 0x04 && (s.cpsr & 0x1F) == mode::kUndefined; }
    // MMU on with no table in SDRAM: only the fixed map (SDRAM at 0xC0000000).
    void fixedMapOnly() {
        s.r[0] = 0;
        run(0xEE020F10);  // MCR p15, 0, r0, c2, c0, 0
        s.r[0] = 0x71;
        run(0xEE010F10);  // MCR p15, 0, r0, c1, c0, 0
        codeVa = 0xC0000000;
    }
};

TEST_F(FpaTest, SingleAndDoubleTransfersConvertPrecision) {
    put(kData, std::bit_cast<u32>(1.5f));
    s.r[1] = kData;
    run(transfer(1, true, 1, 3, 0, 0));  // LDFS f3, [r1]
    EXPECT_EQ(s.fpa[3].tag, 1);
    EXPECT_EQ(bits(3), 0x3FC00000u);
    EXPECT_EQ(cpu.lastCycles, 2u);

    run(transfer(1, false, 1, 3, 1, 4));  // STFD f3, [r1, #16]
    EXPECT_EQ(get(kData + 16), 0x3FF80000u);
    EXPECT_EQ(get(kData + 20), 0u);
    EXPECT_EQ(cpu.lastCycles, 3u);

    run(transfer(1, true, 1, 4, 1, 4));  // LDFD f4, [r1, #16]
    EXPECT_EQ(s.fpa[4].tag, 2);
    EXPECT_EQ(bits(4), std::bit_cast<u64>(1.5));

    setDouble(5, 0.1);
    run(transfer(1, false, 1, 5, 0, 8));  // STFS f5: the double is converted
    EXPECT_EQ(get(kData + 32), std::bit_cast<u32>(static_cast<float>(0.1)));

    setReg(6, 0, 0);
    put(kData + 40, 0xFFFFFFFF);
    put(kData + 44, 0xFFFFFFFF);
    run(transfer(1, false, 1, 6, 1, 10));  // STFD of an empty register
    EXPECT_EQ(get(kData + 40), 0u);
    EXPECT_EQ(get(kData + 44), 0u);
}

TEST_F(FpaTest, AddressingModesAndWriteBack) {
    struct Case {
        bool p, u, w;
        u32 rn;
        u32 expectedAddress, expectedRn;
    };
    const u32 base = kData + 0x100;
    const Case cases[] = {
        {true, true, false, 1, base + 12, base},      // [r1, #12]
        {true, false, false, 1, base - 12, base},     // [r1, #-12]
        {true, true, true, 1, base + 12, base + 12},  // [r1, #12]!
        {false, true, true, 1, base, base + 12},      // [r1], #12
        {false, false, true, 1, base, base - 12},     // [r1], #-12
        {true, true, false, 15, kCode + 8 + 12, 0},   // [pc, #12]: pc reads instruction + 8
        {true, true, true, 15, kCode + 8 + 12, 0},    // no write-back into r15
    };
    for (const Case& c : cases) {
        const u32 marker = std::bit_cast<u32>(2.25f);
        put(c.expectedAddress, marker);
        s.r[1] = base;
        setReg(0, 0, 0);
        run(transfer(1, true, c.rn, 0, 0, 3, c.p, c.u, c.w));
        EXPECT_EQ(bits(0), marker) << "p " << c.p << " u " << c.u << " w " << c.w << " rn " << c.rn;
        if (c.rn == 1) {
            EXPECT_EQ(s.r[1], c.expectedRn);
        } else {
            EXPECT_EQ(s.r[15], kCode + 4);
        }
        put(c.expectedAddress, 0);
    }
}

TEST_F(FpaTest, DoubleLoadReadsSecondWordFirstAndFaultLeavesRegister) {
    fixedMapOnly();
    setSingle(2, 7.0f);
    s.r[1] = 0x70000000;  // unmapped: both words fault, the first one read is reported
    run(transfer(1, true, 1, 2, 1, 0));
    EXPECT_EQ(s.faultAddress, 0x70000004u);
    EXPECT_EQ(s.r[15], 0x10u);
    EXPECT_EQ(s.fpa[2].tag, 1);
    EXPECT_EQ(bits(2), std::bit_cast<u32>(7.0f));

    // Second word mapped, first not: the register still keeps its value.
    s.cpsr = 0xD3;
    s.r[1] = 0xBFFFFFFC;
    run(transfer(1, true, 1, 2, 1, 0, true, true, true));
    EXPECT_EQ(s.faultAddress, 0xBFFFFFFCu);
    EXPECT_EQ(s.r[1], 0xBFFFFFFCu);  // no write-back after a fault
    EXPECT_EQ(bits(2), std::bit_cast<u32>(7.0f));
}

TEST_F(FpaTest, MultipleTransfersRoundTripEveryTag) {
    setSingle(6, -3.25f);
    setDouble(7, 1e300);
    setReg(0, 0, 0);
    setReg(1, 3, 0);
    s.r[2] = kData;
    for (u32 i = 0; i < 12; ++i) put(kData + 4 * i, 0xEEEEEEEE);
    run(transfer(2, false, 2, 6, 0, 0));  // SFM f6, 4, [r2]: f6, f7, f0, f1
    EXPECT_EQ(cpu.lastCycles, 13u);
    const u64 d = std::bit_cast<u64>(1e300);
    const u32 expected[12] = {1u << 14,
                              0,
                              std::bit_cast<u32>(-3.25f),
                              2u << 14,
                              static_cast<u32>(d >> 32),
                              static_cast<u32>(d),
                              0,
                              0xEEEEEEEE,
                              0xEEEEEEEE,  // empty: only the tag word
                              3u << 14,
                              0xEEEEEEEE,
                              0xEEEEEEEE};
    for (u32 i = 0; i < 12; ++i) EXPECT_EQ(get(kData + 4 * i), expected[i]) << "word " << i;

    const ARM920TState saved = s;
    for (u32 i = 0; i < 8; ++i) setDouble(i, 42.0);
    dirtyStack();
    run(transfer(2, true, 2, 6, 0, 0));  // LFM f6, 4, [r2]
    for (u32 i : {6u, 7u, 0u, 1u}) {
        EXPECT_EQ(s.fpa[i].tag, saved.fpa[i].tag) << "f" << i;
        EXPECT_EQ(0, std::memcmp(s.fpa[i].value, saved.fpa[i].value, 8)) << "f" << i;
        // The whole record, reserved bytes included: the state is compared
        // and checkpointed byte for byte.
        EXPECT_EQ(0, std::memcmp(&s.fpa[i], &saved.fpa[i], sizeof(FpaRegister))) << "f" << i;
    }
    EXPECT_EQ(bits(2), std::bit_cast<u64>(42.0));  // outside the transfer
    EXPECT_EQ(cpu.readFpaDouble(1), 0.0);          // tag 3 reads as zero

    run(transfer(2, false, 2, 7, 1, 0));  // SFM f7, 1
    EXPECT_EQ(cpu.lastCycles, 4u);
}

TEST_F(FpaTest, MultipleLoadFaultLeavesRegisterFileUnchanged) {
    fixedMapOnly();
    const u32 slots = 0xC1FFFFFCu - 24;  // third slot runs off the end of mapped SDRAM
    for (u32 i = 0; i < 3; ++i) {
        put(0x31FFFFFCu - 24 + 12 * i, 2u << 14);
    }
    for (u32 i = 0; i < 8; ++i) setSingle(i, static_cast<float>(i));
    const ARM920TState before = s;
    s.r[3] = slots;
    run(transfer(2, true, 3, 0, 3, 0, true, true, true));  // LFM f0, 3, [r3]!
    EXPECT_EQ(s.r[15], 0x10u);
    EXPECT_EQ(s.r[3], slots);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(s.fpa[i].tag, before.fpa[i].tag);
        EXPECT_EQ(0, std::memcmp(s.fpa[i].value, before.fpa[i].value, 8));
    }
}

TEST_F(FpaTest, UnsupportedEncodingsAreUndefined) {
    const u32 cases[] = {
        transfer(1, true, 1, 0, 2, 0),   // LDFE
        transfer(1, false, 1, 0, 3, 0),  // STFP
        cpdo(12, 0, 0, 0, true),         // POL
        cpdo(15, 0, 0, 0, false),       cprt(6, 0, 0, 0), cprt(7, 0, 0, 0),
    };
    for (u32 instruction : cases) {
        s.cpsr = 0xD3;
        s.r[1] = kData;
        run(instruction);
        EXPECT_TRUE(undefinedTaken()) << std::hex << instruction;
    }
}

TEST_F(FpaTest, SwitchedOffEveryInstructionIsUndefined) {
    cpu.fpa11 = false;
    const u32 cases[] = {transfer(1, true, 1, 0, 0, 0), transfer(2, false, 1, 0, 0, 0), cpdo(0, 0, 1, 2, true),
                         cprt(3, 0, 2, 0), cprt(9, 0, 15, 1)};
    for (u32 instruction : cases) {
        s.cpsr = 0xD3;
        s.r[1] = kData;
        s.r[2] = 0x77;
        run(instruction);
        EXPECT_TRUE(undefinedTaken()) << std::hex << instruction;
        EXPECT_EQ(s.r[2], 0x77u);
    }
}

TEST_F(FpaTest, DyadicAndMonadicOperationsMatchHostDoubles) {
    const double fn = 0.7, fm = 1.9;
    struct Case {
        u32 opcode;
        double expected;
    };
    const Case cases[] = {
        {0, fn + fm},
        {1, fn * fm},
        {9, fn * fm},
        {2, fn - fm},
        {3, fm - fn},
        {4, fn / fm},
        {10, fn / fm},
        {5, fm / fn},
        {11, fm / fn},
        {6, std::pow(fn, fm)},
        {7, std::pow(fm, fn)},
        {8, std::remainder(fn, fm)},
        {16, fm},
        {31, fm},
        {17, -fm},
        {18, fm},
        {20, std::sqrt(fm)},
        {21, std::log10(fm)},
        {22, std::log(fm)},
        {23, std::exp(fm)},
        {24, std::sin(fm)},
        {25, std::cos(fm)},
        {26, std::tan(fm)},
        {29, std::atan(fm)},
    };
    for (const Case& c : cases) {
        setDouble(1, fn);
        setDouble(2, fm);
        run(cpdo(c.opcode, 0, 1, 2, true));
        EXPECT_EQ(s.fpa[0].tag, 2) << c.opcode;
        EXPECT_EQ(bits(0), std::bit_cast<u64>(c.expected)) << "opcode " << c.opcode;
    }
    setDouble(2, 0.3);
    run(cpdo(27, 0, 1, 2, true));
    EXPECT_EQ(cpu.readFpaDouble(0), std::asin(0.3));
    run(cpdo(28, 0, 1, 2, true));
    EXPECT_EQ(cpu.readFpaDouble(0), std::acos(0.3));
}

TEST_F(FpaTest, SinglePrecisionOperationsStoreSingles) {
    // ADFS with double operands computes in single precision.
    setDouble(1, 1.0 / 3.0);
    setDouble(2, 0.1);
    run(cpdo(0, 0, 1, 2, false));
    EXPECT_EQ(s.fpa[0].tag, 1);
    const float expected = static_cast<float>(1.0 / 3.0) + static_cast<float>(0.1);
    EXPECT_EQ(bits(0), std::bit_cast<u32>(expected));

    setSingle(3, 2.0f);
    run(cpdo(23, 4, 0, 3, false));  // EXPS
    EXPECT_EQ(bits(4), std::bit_cast<u32>(std::exp(2.0f)));
    run(cpdo(20, 4, 0, 3, false));  // SQTS
    EXPECT_EQ(bits(4), std::bit_cast<u32>(std::sqrt(2.0f)));
}

TEST_F(FpaTest, ConstantOperands) {
    const double table[8] = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 0.5, 10.0};
    setDouble(1, 3.0);
    for (u32 i = 0; i < 8; ++i) {
        run(cpdo(0, 0, 1, kConst | i, true));  // ADFD f0, f1, #const
        EXPECT_EQ(cpu.readFpaDouble(0), 3.0 + table[i]);
    }
}

TEST_F(FpaTest, RoundToIntegralFollowsTheRoundingField) {
    const double values[] = {2.5, -2.5, 3.5, -0.4, 0.4, 1.75, -1.75, 1e17};
    const int hostModes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    for (u32 rounding = 0; rounding < 4; ++rounding) {
        for (double v : values) {
            const int saved = std::fegetround();
            std::fesetround(hostModes[rounding]);
            volatile double in = v;
            const double expected = std::nearbyint(in);
            std::fesetround(saved);
            for (u32 opcode : {19u, 30u}) {  // RND, URD
                setDouble(2, v);
                run(cpdo(opcode, 0, 0, 2, true, rounding));
                EXPECT_EQ(bits(0), std::bit_cast<u64>(expected)) << v << " rounding " << rounding;
            }
        }
    }
}

TEST_F(FpaTest, FloatAndFixTransfers) {
    s.r[4] = static_cast<u32>(-7);
    run(cprt(0, 5, 4, 0, false));  // FLTS f5, r4
    EXPECT_EQ(s.fpa[5].tag, 1);
    EXPECT_EQ(cpu.readFpaSingle(5), -7.0f);
    s.r[4] = 16777217;  // not representable as a single
    run(cprt(0, 5, 4, 0, false));
    EXPECT_EQ(cpu.readFpaSingle(5), 16777216.0f);
    run(cprt(0, 5, 4, 0, true));  // FLTD
    EXPECT_EQ(s.fpa[5].tag, 2);
    EXPECT_EQ(cpu.readFpaDouble(5), 16777217.0);

    struct Case {
        double value;
        u32 rounding;
        u32 expected;
    };
    const Case cases[] = {
        {-2.7, 3, static_cast<u32>(-2)},
        {2.5, 0, 2},
        {3.5, 0, 4},
        {2.2, 1, 3},
        {-2.2, 2, static_cast<u32>(-3)},
        {1e10, 0, 0x7FFFFFFF},
        {-1e10, 0, 0x80000000},
        {std::nan(""), 0, 0},
    };
    for (const Case& c : cases) {
        setDouble(1, c.value);
        run(cprt(1, 0, 6, 1, true, c.rounding));  // FIX r6, f1
        EXPECT_EQ(s.r[6], c.expected) << c.value;
    }
    run(cprt(1, 0, 15, kConst | 7));  // FIX pc, #10: discarded
    EXPECT_EQ(s.r[15], kCode + 4);
}

TEST_F(FpaTest, StatusRegisterTransfers) {
    s.fpsr = 0xAB000000;
    s.r[2] = 0xFFFFFFFF;
    run(cprt(2, 0, 2, 0));  // WFS r2
    EXPECT_EQ(s.fpsr, 0xABFFFFFFu);
    run(cprt(3, 0, 7, 0));  // RFS r7
    EXPECT_EQ(s.r[7], 0xABFFFFFFu);
    run(cprt(3, 0, 15, 0));
    EXPECT_EQ(s.r[15], kCode + 4);
    s.r[7] = 5;
    run(cprt(4, 0, 7, 0));  // WFC: nothing
    run(cprt(5, 0, 7, 0));  // RFC
    EXPECT_EQ(s.r[7], 0u);
}

TEST_F(FpaTest, ComparesSetFlagsWithTheAcRule) {
    constexpr u32 N = psr::kN, Z = psr::kZ, C = psr::kC, V = psr::kV;
    const double nan = std::nan("");
    struct Case {
        u32 operation;  // 9 CMF, 11 CNF, 13 CMFE, 15 CNFE
        double fn, fm;
        bool ac;
        u32 flags;
    };
    const Case cases[] = {
        {9, 1.0, 2.0, false, N},       {9, 2.0, 1.0, false, C},    {9, 2.0, 2.0, false, Z | C},
        {9, nan, 1.0, false, V},       {9, nan, 1.0, true, C | V}, {13, 1.0, nan, false, V},
        {11, -2.0, 2.0, false, Z | C}, {11, 1.0, 2.0, false, C},   {15, nan, 0.0, true, C | V},
    };
    for (const Case& c : cases) {
        s.cpsr = 0xF00000D3;
        s.fpsr = c.ac ? 1u << 12 : 0;
        setDouble(0, c.fn);
        setDouble(1, c.fm);
        run(cprt(c.operation, 0, 15, 1));
        EXPECT_EQ(s.cpsr, c.flags | 0xD3) << c.operation << " " << c.fn << " " << c.fm << " ac " << c.ac;
    }
    // Both registers empty compare equal; constants can be the operand.
    setReg(0, 0, 0);
    setReg(1, 0, 0);
    run(cprt(9, 0, 15, 1));
    EXPECT_EQ(s.cpsr & 0xF0000000u, Z | C);
    setSingle(0, 0.5f);
    run(cprt(9, 0, 15, kConst | 6));  // CMF f0, #0.5
    EXPECT_EQ(s.cpsr & 0xF0000000u, Z | C);
}

}  // namespace
}  // namespace zelmorvant
