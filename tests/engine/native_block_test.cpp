// Compiled blocks against the interpreter and against hand-worked results:
// flag edge cases of the adder and the barrel shifter, counts and exits of
// the entry bridge, internal loops, followed branches and the memory paths.
#include "native_block_harness.h"

namespace zelmorvant::test {
namespace {

using namespace arm;

constexpr u32 kN = psr::kN, kZ = psr::kZ, kC = psr::kC, kV = psr::kV;
constexpr u32 kFlags = kN | kZ | kC | kV;

// Turns the four condition flags into a fixed four-character string, with a letter where a flag is
// set and '-' where it is clear. Every other CPSR bit is ignored, so a CPSR holding only kN and kC
// prints "N-C-". A failed gtest comparison then shows readable flags instead of two raw words.
std::string flagText(u32 cpsr) {
    std::string text;
    text += (cpsr & kN) ? 'N' : '-';
    text += (cpsr & kZ) ? 'Z' : '-';
    text += (cpsr & kC) ? 'C' : '-';
    text += (cpsr & kV) ? 'V' : '-';
    return text;
}

// One instruction on r1 and r2 (r3 the shift amount) into r0, from the given
// flags; the worked result and flags follow from the ARM rules.
struct FlagCase {
    // Passed to SCOPED_TRACE so that a failure names its table row.
    const char* name;
    // One encoded ARM instruction; it is the whole block.
    u32 instruction;
    // Starting values; r3 is read only by the register-shift forms, where its low byte is the
    // shift amount.
    u32 r1, r2, r3;
    // ORed into CPSR above a fixed low byte before the run.
    u32 flagsIn;
    // Expected r0. For compare and test rows it is 0x0BAD0BAD, the value the test loads into r0
    // beforehand, so the row checks that r0 was not written.
    u32 result;
    // The exact set of four flags expected afterwards; any flag not listed must end up clear.
    u32 flagsOut;
};

// Worked rows: "SUBS signed overflow" is 0x80000000 - 1 = 0x7FFFFFFF. There is no borrow, so C is
// set, and the sign flips from a negative minuend, so V is set. "LSL r by 32" of 1 gives 0, and C
// takes the last bit shifted out, bit 0. "RSBS 0 - 1" gives 0xFFFFFFFF with a borrow, so C is
// clear and N is set. "MLAS low half" is 0xFFFFFFFF * 2 + 5, which keeps only the low word 3.
const FlagCase kFlagCases[] = {
    // The adder.
    {"ADDS carry out to zero", dpShiftImm(Add, true, 0, 1, 2), 0xFFFFFFFF, 1, 0, 0, 0, kZ | kC},
    {"ADDS signed overflow", dpShiftImm(Add, true, 0, 1, 2), 0x7FFFFFFF, 1, 0, 0, 0x80000000, kN | kV},
    {"ADDS carry and overflow", dpShiftImm(Add, true, 0, 1, 2), 0x80000000, 0x80000000, 0, 0, 0, kZ | kC | kV},
    {"ADDS keeps no stale flags", dpShiftImm(Add, true, 0, 1, 2), 1, 2, 0, kFlags, 3, 0},
    {"SUBS equal sets C (no borrow)", dpShiftImm(Sub, true, 0, 1, 2), 5, 5, 0, 0, 0, kZ | kC},
    {"SUBS borrow clears C", dpShiftImm(Sub, true, 0, 1, 2), 0, 1, 0, kC, 0xFFFFFFFF, kN},
    {"SUBS signed overflow", dpShiftImm(Sub, true, 0, 1, 2), 0x80000000, 1, 0, 0, 0x7FFFFFFF, kC | kV},
    {"RSBS 0 - 1", dpImm(Rsb, true, 0, 1, 0), 1, 0, 0, kC, 0xFFFFFFFF, kN},
    {"RSBS overflow", dpImm(Rsb, true, 0, 1, 0), 0x80000000, 0, 0, 0, 0x80000000, kN | kV},
    {"CMP sets only flags", dpShiftImm(Cmp, true, 0, 1, 2), 3, 7, 0, 0, 0x0BAD0BAD, kN},
    {"CMN wraps to zero", dpShiftImm(Cmn, true, 0, 1, 2), 0xFFFFFFFE, 2, 0, 0, 0x0BAD0BAD, kZ | kC},
    {"ADCS carry in to zero", dpShiftImm(Adc, true, 0, 1, 2), 0xFFFFFFFF, 0, 0, kC, 0, kZ | kC},
    {"ADCS carry in overflows", dpShiftImm(Adc, true, 0, 1, 2), 0x7FFFFFFF, 0, 0, kC, 0x80000000, kN | kV},
    {"ADCS without carry in", dpShiftImm(Adc, true, 0, 1, 2), 0xFFFFFFFF, 0, 0, 0, 0xFFFFFFFF, kN},
    {"SBCS C clear borrows one", dpShiftImm(Sbc, true, 0, 1, 2), 0, 0, 0, 0, 0xFFFFFFFF, kN},
    {"SBCS C set equal", dpShiftImm(Sbc, true, 0, 1, 2), 5, 5, 0, kC, 0, kZ | kC},
    {"SBCS overflow with borrow", dpShiftImm(Sbc, true, 0, 1, 2), 0x80000000, 0, 0, 0, 0x7FFFFFFF, kC | kV},
    {"SBCS 0 - 0xFFFFFFFF - 1", dpShiftImm(Sbc, true, 0, 1, 2), 0, 0xFFFFFFFF, 0, 0, 0, kZ},
    {"RSCS C clear", dpShiftImm(Rsc, true, 0, 1, 2), 1, 1, 0, 0, 0xFFFFFFFF, kN},
    {"RSCS C set", dpShiftImm(Rsc, true, 0, 1, 2), 1, 3, 0, kC, 2, kC},
    {"RSCS overflow", dpShiftImm(Rsc, true, 0, 1, 2), 1, 0x80000000, 0, kC, 0x7FFFFFFF, kC | kV},
    // Register-specified shifts (amount in r3's low byte), logical flags.
    {"LSL r by 0 keeps value and C", dpShiftReg(Mov, true, 0, 0, 2, Lsl, 3), 0, 0x80000001, 0, kC | kV, 0x80000001,
     kN | kC | kV},
    {"LSL r by 0 keeps C clear", dpShiftReg(Mov, true, 0, 0, 2, Lsl, 3), 0, 0x80000001, 0x100, 0, 0x80000001, kN},
    {"LSL r by 31", dpShiftReg(Mov, true, 0, 0, 2, Lsl, 3), 0, 3, 31, 0, 0x80000000, kN | kC},
    {"LSL r by 32 carries bit 0", dpShiftReg(Mov, true, 0, 0, 2, Lsl, 3), 0, 1, 32, 0, 0, kZ | kC},
    {"LSL r by 33 clears C", dpShiftReg(Mov, true, 0, 0, 2, Lsl, 3), 0, 0xFFFFFFFF, 33, kC, 0, kZ},
    {"LSL r by 255", dpShiftReg(Mov, true, 0, 0, 2, Lsl, 3), 0, 0xFFFFFFFF, 0xFFFFFFFF, kC, 0, kZ},
    {"LSR r by 32 carries bit 31", dpShiftReg(Mov, true, 0, 0, 2, Lsr, 3), 0, 0x80000000, 32, 0, 0, kZ | kC},
    {"LSR r by 33", dpShiftReg(Mov, true, 0, 0, 2, Lsr, 3), 0, 0x80000000, 33, kC, 0, kZ},
    {"LSR r by 31", dpShiftReg(Mov, true, 0, 0, 2, Lsr, 3), 0, 0xC0000000, 31, 0, 1, kC},
    {"ASR r by 32 fills sign", dpShiftReg(Mov, true, 0, 0, 2, Asr, 3), 0, 0x80000000, 32, 0, 0xFFFFFFFF, kN | kC},
    {"ASR r by 255 positive", dpShiftReg(Mov, true, 0, 0, 2, Asr, 3), 0, 0x7FFFFFFF, 255, kC, 0, kZ},
    {"ASR r by 0", dpShiftReg(Mov, true, 0, 0, 2, Asr, 3), 0, 0x80000000, 0, 0, 0x80000000, kN},
    {"ROR r by 32 carries bit 31", dpShiftReg(Mov, true, 0, 0, 2, Ror, 3), 0, 0x80000001, 32, 0, 0x80000001, kN | kC},
    {"ROR r by 33 is ROR 1", dpShiftReg(Mov, true, 0, 0, 2, Ror, 3), 0, 0x80000001, 33, 0, 0xC0000000, kN | kC},
    {"ROR r by 4", dpShiftReg(Mov, true, 0, 0, 2, Ror, 3), 0, 0x0000000F, 4, kC, 0xF0000000, kN | kC},
    {"ADDS with LSL r by 32 ignores the shifter C", dpShiftReg(Add, true, 0, 1, 2, Lsl, 3), 5, 1, 32, kC, 5, 0},
    // Immediate shifts.
    {"RRX shifts C in", dpShiftImm(Mov, true, 0, 0, 2, Ror, 0), 0, 1, 0, kC, 0x80000000, kN | kC},
    {"RRX without C", dpShiftImm(Mov, true, 0, 0, 2, Ror, 0), 0, 2, 0, 0, 1, 0},
    {"LSR #32", dpShiftImm(Mov, true, 0, 0, 2, Lsr, 0), 0, 0x80000000, 0, 0, 0, kZ | kC},
    {"ASR #32 negative", dpShiftImm(Mov, true, 0, 0, 2, Asr, 0), 0, 0x80000000, 0, 0, 0xFFFFFFFF, kN | kC},
    {"ASR #32 positive", dpShiftImm(Mov, true, 0, 0, 2, Asr, 0), 0, 0x7FFFFFFF, 0, kC, 0, kZ},
    {"LSL #1 carry", dpShiftImm(Orr, true, 0, 1, 2, Lsl, 1), 0, 0x80000000, 0, 0, 0, kZ | kC},
    {"ROR #8", dpShiftImm(Eor, true, 0, 1, 2, Ror, 8), 0xFF, 0x000000FF, 0, kC, 0xFF0000FF, kN | kC},
    // Immediate operands: a rotated constant sets C from its bit 31, an unrotated one keeps C.
    {"MOVS rotated immediate", dpImm(Mov, true, 0, 0, 2, 1), 0, 0, 0, 0, 0x80000000, kN | kC},
    {"ANDS unrotated keeps C and V", dpImm(And, true, 0, 1, 0xF0), 0x0F, 0, 0, kC | kV, 0, kZ | kC | kV},
    {"BICS", dpShiftImm(Bic, true, 0, 1, 2), 0xFFFFFFFF, 0x7FFFFFFF, 0, 0, 0x80000000, kN},
    {"MVNS", dpShiftImm(Mvn, true, 0, 0, 2), 0, 0xFFFFFFFF, 0, kV, 0, kZ | kV},
    {"TST sets only flags", dpShiftImm(Tst, true, 0, 1, 2), 0xF0, 0x0F, 0, kN, 0x0BAD0BAD, kZ},
    {"TEQ", dpShiftImm(Teq, true, 0, 1, 2), 0x80000000, 1, 0, 0, 0x0BAD0BAD, kN},
    // Multiply: N and Z, C and V kept.
    {"MULS to zero", mul(true, 0, 1, 2), 0x10000, 0x10000, 0, kC | kV, 0, kZ | kC | kV},
    {"MLAS low half", mla(true, 0, 1, 2, 3), 0xFFFFFFFF, 2, 5, 0, 3, 0},
    {"MUL without S", mul(false, 0, 1, 2), 0x12345, 0x1000, 0, kN, 0x12345000, kN},
    // Without S the flags stay.
    {"ADD without S", dpShiftImm(Add, false, 0, 1, 2), 0xFFFFFFFF, 1, 0, kN | kV, 0, kN | kV},
};

// Each row runs natively as a one-instruction block and is checked against its worked result. The
// interpreter twin then replays it, and the two machine states must match exactly.
TEST(NativeBlockFlags, EdgeCasesMatchWorkedResultsAndInterpreter) {
    for (const FlagCase& c : kFlagCases) {
        SCOPED_TRACE(c.name);
        // A fresh harness for each row, so no register, flag or memory value carries over from the
        // row before.
        NativeBlockHarness h;
        h.code({c.instruction});
        ARM920TState& s = h.state();
        // This marker lets the compare and test rows prove that r0 was left alone.
        s.r[0] = 0x0BAD0BAD;
        s.r[1] = c.r1;
        s.r[2] = c.r2;
        s.r[3] = c.r3;
        // The row's flags sit above the fixed low byte 0xD3. The check on kFlags below requires
        // that byte to come back unchanged, so the compiled code may touch only the four flags.
        s.cpsr = 0xD3 | c.flagsIn;
        // Every test here calls syncTwin after its last state write and before forming or running
        // a block.
        h.syncTwin();
        const translation::Block block = h.form();
        // Exactly one instruction is required, so the counts and the pc check below refer only to
        // this row's instruction.
        ASSERT_EQ(block.instructions.size(), 1u);
        const NativeOutcome out = h.runNative(block);
        ASSERT_TRUE(out.compiled);
        EXPECT_EQ(out.exit, 0u);
        EXPECT_EQ(out.run.executed, 1u);
        EXPECT_EQ(s.r[0], c.result) << std::hex << s.r[0];
        EXPECT_EQ(flagText(s.cpsr), flagText(c.flagsOut));
        EXPECT_EQ(s.cpsr & ~kFlags, 0xD3u);
        // One ARM instruction from kNativeCode leaves pc four bytes further on.
        EXPECT_EQ(s.r[15], kNativeCode + 4);
        // An empty string from difference means the twin ended in the same state as the native
        // run.
        h.runTwin(1);
        EXPECT_EQ(h.difference(), "");
    }
}

// The same table under every condition code: a failing condition leaves r0
// and the flags alone but still counts the instruction.
TEST(NativeBlockFlags, ConditionsGateEveryCaseAndStillCount) {
    // Conditions 0 to 13 are the flag-tested ones; 14 and 15 are left out. flags runs over all 16
    // NZCV nibbles, with bit 3 as N and bit 0 as V.
    for (u32 cond = 0; cond < 14; ++cond) {
        for (u32 flags = 0; flags < 16; ++flags) {
            NativeBlockHarness h;
            // The ADCS encoding's condition nibble is masked off and replaced with cond.
            const u32 word = (dpShiftImm(Adc, true, 0, 1, 2) & 0x0FFFFFFF) | cond << 28;
            // The unconditional ADD r4 after it makes executed reach 2 even when the first
            // instruction fails its condition.
            h.code({word, dpImm(Add, false, 4, 4, 1)});
            ARM920TState& s = h.state();
            s.r[0] = 0x0BAD0BAD;
            // With r1 = 0x7FFFFFFF and r2 = 0, ADC yields 0x7FFFFFFF, or 0x80000000 if C is set.
            // Neither equals the marker, so r0 changes exactly when the condition passes.
            s.r[1] = 0x7FFFFFFF;
            s.r[2] = 0;
            // flags << 28 puts the nibble in CPSR bits 31..28; for example, flags 6 sets Z and C.
            s.cpsr = 0xD3 | flags << 28;
            h.syncTwin();
            const NativeOutcome out = h.runNative(h.form());
            ASSERT_TRUE(out.compiled);
            EXPECT_EQ(out.run.executed, 2u);
            // Independent condition rule from the flag bits.
            const bool n = flags & 8, z = flags & 4, c = flags & 2, v = flags & 1;
            // In encoding order these are EQ NE CS CC MI PL VS VC HI LS GE LT GT LE. For example,
            // cond 8 (HI) passes with flags 2 (C only) and fails with flags 6 (Z and C).
            const bool pass[14] = {z,  !z,      c,       !c,     n,      !n,           v,
                                   !v, c && !z, !c || z, n == v, n != v, !z && n == v, z || n != v};
            EXPECT_EQ(s.r[0] != 0x0BAD0BAD, pass[cond]) << "cond " << cond << " flags " << flags;
            h.runTwin(2);
            EXPECT_EQ(h.difference(), "") << "cond " << cond << " flags " << flags;
        }
    }
}

// More live registers than slots, conditional destinations and reuse: the
// slot cache must write every value back exactly once and in the right place.
TEST(NativeBlockSlots, RegisterPressureAcrossManyInstructions) {
    NativeBlockHarness h;
    std::vector<u32> words;
    // The register numbers come from i-based formulas modulo 13, so they move over r0..r12. For i
    // = 5: rd 12, rn 3, rm 11, rs 9, and since 5 % 4 = 1 this is an EOR rotated by r9.
    for (u32 i = 0; i < 24; ++i) {
        const u32 rd = (i * 5) % 13, rn = (i * 3 + 1) % 13, rm = (i * 7 + 2) % 13, rs = (i + 4) % 13;
        switch (i % 4) {
            case 0: words.push_back(dpShiftImm(Add, true, rd, rn, rm, Lsl, i % 5)); break;
            // When i is divisible by 3 (i = 9 and 21 among the EOR rows) the condition is 1
            // instead of always. Those destinations are then written only if the flags allow.
            case 1: words.push_back(dpShiftReg(Eor, false, rd, rn, rm, Ror, rs, i % 3 ? kAl : 1)); break;
            case 2: words.push_back(mla(false, rd, rm, rs, rn)); break;
            // SBCS under condition 2 with ASR #3. It both reads and writes C, which ties it to the
            // flags the ADDS rows produced.
            default: words.push_back(dpShiftImm(Sbc, true, rd, rn, rm, Asr, 3, 2)); break;
        }
    }
    h.code(words);
    // A distinct value for each register: multiplication binds first, then the XOR with r << 28.
    for (u32 r = 0; r < 13; ++r) h.state().r[r] = 0x01234567u * (r + 1) ^ (r << 28);
    h.state().cpsr = 0xD3 | kC;
    h.syncTwin();
    const translation::Block block = h.form();
    ASSERT_EQ(block.instructions.size(), 24u);
    const NativeOutcome out = h.runNative(block);
    EXPECT_EQ(out.run.executed, 24u);
    h.runTwin(24);
    EXPECT_EQ(h.difference(), "");
}

// ---- Counts, branches and loops ---------------------------------------------

TEST(NativeBlockCounts, FailedConditionCountsAndCostsOneCycle) {
    // The same block runs with the cycle model off and on; the counts and registers must agree in
    // both.
    for (bool cycleModel : {false, true}) {
        NativeBlockHarness h;
        // The last two arguments give condition 0 (EQ). The expectations (r1 stays 0) require EQ
        // to fail from the harness's starting flags.
        h.code({dpImm(Add, false, 1, 1, 1, 0, 0 /* EQ */), dpImm(Add, false, 2, 2, 1)});
        h.syncTwin();
        const NativeOutcome out = h.runNative(h.form(), 1000, 0, cycleModel);
        ASSERT_TRUE(out.compiled);
        EXPECT_EQ(out.run.executed, 2u);
        EXPECT_EQ(h.state().r[1], 0u);
        EXPECT_EQ(h.state().r[2], 1u);
        EXPECT_EQ(h.state().r[15], kNativeCode + 8);
        if (cycleModel) {
            // Two single-cycle instructions give 2 cycles in all, the failed one included.
            EXPECT_EQ(out.run.cycles, 2u);
            EXPECT_EQ(out.run.currentCycles, 1u);
        }
    }
}

TEST(NativeBlockCounts, CycleModelChargesRegisterShiftsAndBranches) {
    NativeBlockHarness h;
    const u32 target = kNativeCode + 0x40;
    // branch takes the branch's own address, kNativeCode + 8 for this third word, and its target.
    h.code({dpShiftReg(Mov, false, 0, 0, 1, Lsl, 2), dpImm(Add, false, 3, 3, 1), branch(kNativeCode + 8, target)});
    h.syncTwin();
    const NativeOutcome out = h.runNative(h.form(32, false), 1000, 0, true);
    ASSERT_TRUE(out.compiled);
    EXPECT_EQ(out.run.executed, 3u);
    // In instruction order: 2 for the register-specified shift, 1 for the ADD and 3 for the taken
    // branch. currentCycles then holds the branch's 3.
    EXPECT_EQ(out.run.cycles, 2u + 1u + 3u);
    EXPECT_EQ(out.run.currentCycles, 3u);
    EXPECT_EQ(h.state().r[15], target);
}

TEST(NativeBlockCounts, AdcAfterSubsUsesInvertedBorrow) {
    NativeBlockHarness h;
    // SUBS r0 = r1 - r1 = 0 with no borrow, so Z and C are set. ADC r3 = r4 + r4 + C = 0 + 0 + 1 =
    // 1, replacing 77. ADC has no S, so the flags SUBS left must survive.
    h.code({dpShiftImm(Sub, true, 0, 1, 1), dpShiftImm(Adc, false, 3, 4, 4)});
    h.state().r[1] = 1234;
    h.state().r[3] = 77;
    h.syncTwin();
    const NativeOutcome out = h.runNative(h.form());
    EXPECT_EQ(out.run.executed, 2u);
    EXPECT_EQ(h.state().r[3], 1u);
    EXPECT_EQ(h.state().cpsr & kFlags, kZ | kC);
    h.runTwin(2);
    EXPECT_EQ(h.difference(), "");
}

// Unconditional B and BL are followed inside one block, so the block holds b+0, b+4, b+12, b+16
// and b+28: five instructions. It ends at b+32, r5 stays 0 because the MOVs never run, and the BL
// links r14 to b+20, its address plus 4.
TEST(NativeBlockBranches, FollowedBranchesFallThroughToTheLastAddress) {
    NativeBlockHarness h;
    const u32 b = kNativeCode;
    std::vector<u32> words = {
        dpImm(Add, false, 1, 1, 1),    // b+0
        branch(b + 4, b + 12),         // b+4  -> b+12
        dpImm(Mov, false, 5, 0, 99),   // b+8  skipped
        dpImm(Add, false, 2, 2, 1),    // b+12
        branch(b + 16, b + 28, true),  // b+16 BL -> b+28 (followed, links)
        dpImm(Mov, false, 5, 0, 98),   // b+20 skipped
        dpImm(Mov, false, 5, 0, 97),   // b+24 skipped
        dpImm(Add, false, 3, 3, 1),    // b+28
    };
    h.code(words);
    h.syncTwin();
    const translation::Block block = h.form();
    ASSERT_EQ(block.instructions.size(), 5u);
    const NativeOutcome out = h.runNative(block);
    EXPECT_EQ(out.exit, 0u);
    EXPECT_EQ(out.run.executed, 5u);
    EXPECT_EQ(h.state().r[15], b + 32);
    EXPECT_EQ(h.state().r[5], 0u);
    EXPECT_EQ(h.state().r[14], b + 20);
    h.runTwin(5);
    EXPECT_EQ(h.difference(), "");
}

TEST(NativeBlockBranches, ExitsSetPcAndLink) {
    struct Case {
        const char* name;
        std::vector<u32> words;
        u32 pc;
        u32 lr;
        u32 executed;
    };
    const u32 b = kNativeCode;
    // CMP r1, r1 sets Z, so NE falls through to b+8 and EQ goes to b+0x40. r14 is preset to 0x77
    // to show that exits without a link leave it alone. MOV pc, r6 turns 0x30001233 into
    // 0x30001230.
    const Case cases[] = {
        {"BL to another page", {dpImm(Add, false, 1, 1, 1), branch(b + 4, b + 0x1000, true)}, b + 0x1000, b + 8, 2},
        {"B not taken", {dpShiftImm(Cmp, true, 0, 1, 1), branch(b + 4, b + 0x40, false, 1 /* NE */)}, b + 8, 0x77, 2},
        {"B taken", {dpShiftImm(Cmp, true, 0, 1, 1), branch(b + 4, b + 0x40, false, 0 /* EQ */)}, b + 0x40, 0x77, 2},
        {"MOV pc, r6 clears the low bits", {dpImm(Add, false, 1, 1, 1), movPc(6)}, 0x30001233 & ~3u, 0x77, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeBlockHarness h;
        h.code(c.words);
        h.state().r[6] = 0x30001233;
        h.state().r[14] = 0x77;
        h.syncTwin();
        const NativeOutcome out = h.runNative(h.form());
        EXPECT_EQ(out.exit, 0u);
        EXPECT_EQ(out.run.executed, c.executed);
        EXPECT_EQ(h.state().r[15], c.pc);
        EXPECT_EQ(h.state().r[14], c.lr);
        h.runTwin(c.executed);
        EXPECT_EQ(h.difference(), "");
    }
}

// ADD r1, #1 ; loop: SUBS r0, #1 ; BNE loop  (head at index 1, length 2).
class NativeBlockLoop : public ::testing::Test {
protected:
    // The loop runs from r0 = 100. The BNE at kNativeCode + 8 goes back to the SUBS at kNativeCode
    // + 4.
    void SetUp() override {
        h.code({dpImm(Add, false, 1, 1, 1), dpImm(Sub, true, 0, 0, 1),
                branch(kNativeCode + 8, kNativeCode + 4, false, 1)});
        h.state().r[0] = 100;
        h.syncTwin();
        block = h.form();
        ASSERT_EQ(block.instructions.size(), 3u);
        // The block must stop on control flow, with the backward branch as its last instruction,
        // for the loop counts below to hold.
        ASSERT_EQ(block.stop, translation::BlockStop::ControlFlow);
    }
    NativeBlockHarness h;
    translation::Block block;
};

TEST_F(NativeBlockLoop, BudgetForExactlyOneMoreIterationRunsIt) {
    // 3 instructions, then iterations of 2: with a budget of 7 the second
    // back edge still fits (5 + 2 = 7).
    const NativeOutcome out = h.runNative(block, 7);
    EXPECT_EQ(out.exit, 0u);
    EXPECT_EQ(out.run.executed, 7u);
    EXPECT_EQ(out.run.backEdges, 2u);
    // Three SUBS have run (the first pass plus two back edges), so r0 went 100 to 97. The budget
    // ends on a taken back edge, so pc is the loop head.
    EXPECT_EQ(h.state().r[0], 97u);
    EXPECT_EQ(h.state().r[15], kNativeCode + 4);
    h.runTwin(7);
    EXPECT_EQ(h.difference(), "");
}

// After 5 instructions a further iteration would need 7, over the budget of 6. The run therefore
// stops at the head with one back edge and r0 = 98, instead of running part of an iteration.
TEST_F(NativeBlockLoop, OneInstructionShortStopsAtTheHeadWithTheExactCount) {
    const NativeOutcome out = h.runNative(block, 6);
    EXPECT_EQ(out.run.executed, 5u);
    EXPECT_EQ(out.run.backEdges, 1u);
    EXPECT_EQ(h.state().r[0], 98u);
    EXPECT_EQ(h.state().r[15], kNativeCode + 4);
    h.runTwin(5);
    EXPECT_EQ(h.difference(), "");
}

TEST_F(NativeBlockLoop, RunsToCompletionAndFallsOut) {
    const NativeOutcome out = h.runNative(block, 100000);
    // One ADD, then 100 rounds of SUBS and BNE, gives 201. The BNE is taken 99 times, and the last
    // one falls through to kNativeCode + 12.
    EXPECT_EQ(out.run.executed, 1u + 2u * 100u);
    EXPECT_EQ(out.run.backEdges, 99u);
    EXPECT_EQ(h.state().r[0], 0u);
    EXPECT_EQ(h.state().r[1], 1u);
    EXPECT_EQ(h.state().r[15], kNativeCode + 12);
    h.runTwin(out.run.executed);
    EXPECT_EQ(h.difference(), "");
}

// B . is a loop of one instruction: it spins exactly to the budget.
TEST(NativeBlockLoopSelf, BranchToItselfSpinsToTheBudget) {
    // Every run of B . after the first is a back edge, so a budget of 10 gives 9 back edges. pc
    // never leaves kNativeCode.
    for (u32 budget : {1u, 2u, 10u}) {
        NativeBlockHarness h;
        h.code({branch(kNativeCode, kNativeCode)});
        h.syncTwin();
        const translation::Block block = h.form();
        ASSERT_EQ(block.instructions.size(), 1u);
        const NativeOutcome out = h.runNative(block, budget);
        EXPECT_EQ(out.run.executed, budget);
        EXPECT_EQ(out.run.backEdges, budget - 1);
        EXPECT_EQ(h.state().r[15], kNativeCode);
    }
}

// ---- Entry bridge -----------------------------------------------------------

TEST(NativeBlockBridge, ZeroBudgetRunsNothing) {
    NativeBlockHarness h;
    h.code({dpImm(Add, false, 1, 1, 1)});
    h.syncTwin();
    // A budget of 0 must run nothing, leaving r1 and pc untouched, yet the run still reports
    // non-null exit and continue addresses.
    const NativeOutcome out = h.runNative(h.form(), 0);
    EXPECT_EQ(out.exit, 0u);
    EXPECT_EQ(out.run.executed, 0u);
    EXPECT_EQ(h.state().r[1], 0u);
    EXPECT_EQ(h.state().r[15], kNativeCode);
    EXPECT_NE(out.run.exitAddress, nullptr);
    EXPECT_NE(out.run.continueAddress, nullptr);
}

TEST(NativeBlockBridge, ChainsThroughStepWindowOnlyWhileAllowed) {
    struct Case {
        bool link;
        u32 budget;
        u32 calls;
        u32 executed;
    };
    // Two blocks of two instructions each.
    for (const Case& c : {Case{true, 100, 2, 4}, Case{false, 100, 0, 2}, Case{true, 2, 0, 2}}) {
        NativeBlockHarness h;
        h.code({dpImm(Add, false, 1, 1, 1), branch(kNativeCode + 4, kNativeCode + 0x800)});
        h.code({dpImm(Add, false, 2, 2, 1), branch(kNativeCode + 0x804, kNativeCode + 0x1000)}, kNativeCode + 0x800);
        // pc is pointed at the second block so form builds it. It is compiled first, because the
        // first block's chain entry needs its code pointer.
        h.state().r[15] = kNativeCode + 0x800;
        h.syncTwin();
        const translation::Block second = h.form();
        u64 size = 0;
        const void* secondCode = h.compile(second, 2, false, size);
        ASSERT_NE(secondCode, nullptr);
        h.state().r[15] = kNativeCode;
        const translation::Block first = h.form();
        h.chain = {secondCode};

        // The run is filled in by hand instead of through runNative, so that linkWindows and the
        // budget can be set per case.
        NativeRun run{};
        u64 firstSize = 0;
        const void* firstCode = h.compile(first, 2, false, firstSize);
        run.state = &h.state();
        run.timeline = &h.timeline();
        run.budget = c.budget;
        run.currentCycles = 1;
        run.linkWindows = c.link;
        // enter returns 0 in all three cases; only the count, pc and r2 tell them apart.
        EXPECT_EQ(h.codegen().enter(&h.state(), &run, firstCode), 0u);
        EXPECT_EQ(h.stepWindowCalls, c.calls);
        EXPECT_EQ(run.executed, c.executed);
        EXPECT_EQ(h.state().r[15], c.executed == 4 ? kNativeCode + 0x1000 : kNativeCode + 0x800);
        EXPECT_EQ(h.state().r[2], c.executed == 4 ? 1u : 0u);
    }
}

// ---- Memory -----------------------------------------------------------------

TEST(NativeBlockMemory, UnalignedInlineLoadRotatesLikeTheInterpreter) {
    // An LDR from an address misaligned by 0 to 3 bytes must return the aligned word rotated right
    // by 8 bits per byte. Misalignment 1 gives 0x44112233.
    for (u32 misalign = 0; misalign < 4; ++misalign) {
        NativeBlockHarness h;
        h.poke32(kNativeData, 0x11223344);
        h.code({transferImm(true, false, 0, 1, 0)});
        h.state().r[1] = kNativeData + misalign;
        h.syncTwin();
        const NativeOutcome out = h.runNative(h.form());
        EXPECT_EQ(out.exit, 0u);
        const u32 rotation = 8 * misalign;
        // The zero rotation is handled apart, because a 32-bit shift by 32 is undefined in C++.
        const u32 expected = rotation ? (0x11223344u >> rotation) | (0x11223344u << (32 - rotation)) : 0x11223344u;
        EXPECT_EQ(h.state().r[0], expected) << misalign;
        // No MMU is set up here, and the load must take the inline path.
        EXPECT_EQ(out.run.inlineLoads, 1u);
        EXPECT_EQ(out.run.memoryOps, 1u);
        EXPECT_EQ(out.run.executed, 1u);
        h.runTwin(1);
        EXPECT_EQ(h.difference(), "");
    }
}

// Loads and stores of every size and addressing form on SDRAM and the boot
// SRAM, each checked against the interpreter.
TEST(NativeBlockMemory, TransferFormsMatchTheInterpreter) {
    struct Case {
        const char* name;
        u32 word;
        u32 base;
    };
    // Worked offsets: LSL 2 of r2 = 1 adds 4. Shift amount 0 encodes LSR #32 and ASR #32, which
    // give 0 for r2 = 1. ROR 4 of r3 = 0x40 gives 4. RRX of r4 = 0x11 with C set gives 0x80000008,
    // and adding kNativeData + 0x80000000 wraps to kNativeData + 8.
    const Case cases[] = {
        {"LDRB post-indexed down", transferImm(true, true, 0, 1, -3, false), kNativeData + 5},
        {"LDR pre-indexed write-back", transferImm(true, false, 0, 1, 8, true, true), kNativeData},
        {"LDR register LSL 2", transferReg(true, false, 0, 1, 2, true, Lsl, 2), kNativeData},
        {"LDR register LSR 32", transferReg(true, false, 0, 1, 2, true, Lsr, 0), kNativeData + 4},
        {"LDR register ASR 32 down", transferReg(true, false, 0, 1, 2, false, Asr, 0), kNativeData + 8},
        {"LDRB register ROR 4", transferReg(true, true, 0, 1, 3, true, Ror, 4), kNativeData},
        // C shifts in at bit 31; the base wraps the sum back into the data.
        {"LDR register RRX", transferReg(true, false, 0, 1, 4, true, Ror, 0), kNativeData + 0x80000000u},
        {"LDRH", halfwordImm(true, 1, 0, 1, 6), kNativeData},
        {"LDRSH negative", halfwordImm(true, 3, 0, 1, 2), kNativeData},
        {"LDRSB negative write-back", halfwordImm(true, 2, 0, 1, 3, true, true), kNativeData},
        {"LDRH odd address", halfwordImm(true, 1, 0, 1, 1), kNativeData},
        {"LDR literal", transferImm(true, false, 0, 15, 4), kNativeData},
        {"LDR from boot SRAM", transferImm(true, false, 0, 1, 4), 0x200},
        {"LDR across the boot SRAM end", transferImm(true, false, 0, 1, 0), 0xFFE},
        {"STR pre-indexed", transferImm(false, false, 5, 1, 12), kNativeData},
        {"STRB post-indexed", transferImm(false, true, 5, 1, 7, false), kNativeData + 1},
        {"STR write-back base is Rd", transferImm(false, false, 1, 1, -4, true, true), kNativeData + 16},
        {"STRH", halfwordImm(false, 1, 5, 1, -2, true, true), kNativeData + 20},
        {"STR to boot SRAM", transferImm(false, false, 5, 1, 0), 0x300},
        {"STR unaligned", transferImm(false, false, 5, 1, 2), kNativeData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeBlockHarness h;
        // Distinct words in the data area and at 0x200, plus one word at 0xFFC for the case whose
        // base 0xFFE runs past 0x1000.
        for (u32 i = 0; i < 64; ++i) h.poke32(kNativeData + 4 * i, 0x8091A2B3u * (i + 1));
        for (u32 i = 0; i < 64; ++i) h.poke32(0x200 + 4 * i, 0x5EED0000u + i);
        h.poke32(0xFFC, 0xCAFEF00D);
        // The trailing ADD r7 proves the block goes on past the transfer: executed must be 2.
        h.code({c.word, dpImm(Add, false, 7, 7, 1)});
        ARM920TState& s = h.state();
        s.r[1] = c.base;
        // r2, r3 and r4 feed the register-offset forms, r5 is the stored value, and the set C
        // feeds RRX.
        s.r[2] = 1;
        s.r[3] = 0x40;
        s.r[4] = 0x11;
        s.r[5] = 0xA5B6C7D8;
        s.cpsr = 0xD3 | kC;
        h.syncTwin();
        const translation::Block block = h.form();
        ASSERT_EQ(block.instructions.size(), 2u);
        const NativeOutcome out = h.runNative(block);
        ASSERT_TRUE(out.compiled);
        EXPECT_EQ(out.exit, 0u);
        EXPECT_EQ(out.run.executed, 2u);
        EXPECT_EQ(out.run.memoryOps, 1u);
        h.runTwin(2);
        // The listed ranges are compared byte for byte as well as the registers, so stores are
        // checked too.
        EXPECT_EQ(h.difference({{kNativeData, 256}, {0x200, 256}}), "");
    }
}

// MMU on with an identity section over the data: the first load misses the
// TLB (checked path, which refills it), the second hits it inline.
TEST(NativeBlockMemory, TlbHitLoadsInlineAndUserModeObeysAccessPermissions) {
    struct Case {
        u32 mode;
        u32 ap;
        u32 inlineLoads;
        bool aborts;
    };
    for (const Case& c : {Case{mode::kSupervisor, 1, 1, false}, Case{mode::kUser, 2, 1, false},
                          Case{mode::kUser, 3, 1, false}, Case{mode::kUser, 1, 0, true}}) {
        // The trace tag is mode * 16 + ap, which is unique across the four cases.
        SCOPED_TRACE(c.mode * 16 + c.ap);
        NativeBlockHarness h;
        constexpr u32 kTable = Bus::kSdramBase + 0x4000;
        // Sections: code and data identity-mapped; AP only on the data's megabyte.
        h.poke32(kTable + (kNativeCode >> 20) * 4, (kNativeCode & 0xFFF00000) | 3u << 10 | 0x12);
        h.poke32(kTable + (kNativeData >> 20) * 4, (kNativeData & 0xFFF00000) | c.ap << 10 | 0x12);
        h.poke32(kNativeData, 0x01020304);
        h.poke32(kNativeData + 0x10, 0x0A0B0C0D);
        h.code({transferImm(true, false, 0, 1, 0), transferImm(true, false, 2, 1, 0x10)});
        ARM920TState& s = h.state();
        s.control = 0x71;
        s.translationTableBase = kTable;
        s.domainAccessControl = 0x55555555;
        s.cpsr = 0xC0 | c.mode;
        s.r[1] = kNativeData;
        h.syncTwin();
        // This confirms that the control, table and domain values above turned the MMU on for the
        // bus.
        ASSERT_TRUE(h.bus().mmu.enabled);
        const NativeOutcome out = h.runNative(h.form());
        EXPECT_EQ(out.exit, c.aborts ? 1u : 0u);
        // When no abort occurs, the first load misses and goes through the checked path and the
        // second hits inline, so the count is 1. When the first load aborts, no load is inlined.
        EXPECT_EQ(out.run.inlineLoads, c.inlineLoads);
        if (!c.aborts) {
            EXPECT_EQ(s.r[0], 0x01020304u);
            EXPECT_EQ(s.r[2], 0x0A0B0C0Du);
        }
        // The twin replays as many steps as ran natively, and its last step must be a data abort
        // exactly in the aborting case.
        const StepEvent last = h.runTwin(out.run.executed);
        EXPECT_EQ(last == StepEvent::DataAbort, c.aborts);
        EXPECT_EQ(h.difference(), "");
    }
}

// PUSH/POP-like transfers with the MMU on: inline when the words share one
// 1 KiB subpage of SDRAM behind a TLB hit with the right permission; the
// call-out otherwise (which brings time up to date, so `ticked` tells the
// two apart). The stack's megabyte has AP `ap`; the megabyte above it has no
// descriptor.
TEST(NativeBlockMemory, BlockTransfersInlineOnTlbHitsAndMatchTheInterpreter) {
    constexpr u32 kStackTop = kNativeData + 0x800;
    constexpr u32 kSectionEnd = (kNativeData & 0xFFF00000) + 0x100000;
    struct Case {
        const char* name;
        u32 mode;
        u32 ap;
        u32 word;
        u32 sp;
        u32 exit;
        u32 executed;
        bool inlined;
    };
    // push writes five words below sp: STMDB from kStackTop covers +0x7EC..+0x7FC. From
    // kNativeData + 0x408 it covers +0x3F4..+0x404, which crosses the 0x400 boundary and so takes
    // the call-out.
    const u32 push = blockTransfer(false, 13, 0x400F, true, false, true);    // STMDB sp!, {r0-r3, lr}
    const u32 pop = blockTransfer(true, 13, 0x800F, false, true, true);      // LDMIA sp!, {r0-r3, pc}
    const u32 popData = blockTransfer(true, 13, 0x00F6, false, true, true);  // LDMIA sp!, {r1, r2, r4-r7}
    const Case cases[] = {
        {"push, privileged", mode::kSupervisor, 1, push, kStackTop, 0, 3, true},
        {"push, user with AP 3", mode::kUser, 3, push, kStackTop, 0, 3, true},
        {"push, user with AP 2 faults", mode::kUser, 2, push, kStackTop, native_exit::kDataAbort, 2, false},
        {"pop into PC, user with AP 2", mode::kUser, 2, pop, kStackTop, 0, 2, true},
        {"pop of data, privileged", mode::kSupervisor, 1, popData, kStackTop, 0, 3, true},
        {"push across a 1 KiB boundary", mode::kSupervisor, 1, push, kNativeData + 0x408, 0, 3, false},
        {"push from a misaligned stack", mode::kSupervisor, 1, push, kStackTop + 2, 0, 3, false},
        {"push with PC stores the instruction + 8", mode::kSupervisor, 1,
         blockTransfer(false, 13, 0x8003, true, false, true), kStackTop, 0, 3, true},
        {"store running into the unmapped megabyte faults half-way", mode::kSupervisor, 1,
         blockTransfer(false, 13, 0x000F, false, true, true), kSectionEnd - 8, native_exit::kDataAbort, 2, false},
        {"push onto the block's own words", mode::kSupervisor, 1, blockTransfer(false, 13, 0x0003, true, false, true),
         kNativeCode + 8, native_exit::kCodePage, 2, false},
        {"push onto data on the block's page", mode::kSupervisor, 1,
         blockTransfer(false, 13, 0x0003, true, false, true), kNativeCode + 0x208, 0, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeBlockHarness h;
        constexpr u32 kTable = Bus::kSdramBase + 0x4000;
        h.poke32(kTable + (kNativeCode >> 20) * 4, (kNativeCode & 0xFFF00000) | 3u << 10 | 0x12);
        h.poke32(kTable + (kNativeData >> 20) * 4, (kNativeData & 0xFFF00000) | c.ap << 10 | 0x12);
        for (u32 i = 0; i < 0x200; ++i) h.poke32(kNativeData + 4 * i, 0x11111111u * (i & 7) + i);
        for (u32 i = 0; i < 16; ++i) h.poke32(kSectionEnd - 0x40 + 4 * i, 0x5000 + i);
        // The pop takes PC from the fifth word, sp + 16. This value is deliberately not
        // word-aligned, to check how both sides treat a loaded PC.
        h.poke32(kStackTop + 16, kNativeCode + 0x102);  // the popped PC, misaligned
        // The first load fills the TLB entry of the stack's page.
        h.code({transferImm(true, false, 9, 13, 0), c.word, dpImm(Add, false, 11, 11, 1)});
        ARM920TState& s = h.state();
        s.control = 0x71;
        s.translationTableBase = kTable;
        s.domainAccessControl = 0x55555555;
        s.cpsr = 0xC0 | c.mode;
        for (u32 r = 0; r < 13; ++r) s.r[r] = 0x01010101u * (r + 1);
        s.r[13] = c.sp;
        s.r[14] = 0xCAFE0000;
        h.syncTwin();
        const NativeOutcome out = h.runNative(h.form());
        EXPECT_EQ(out.exit, c.exit);
        EXPECT_EQ(out.run.executed, c.executed);
        // The leading load plus the one block transfer, whichever path each took.
        EXPECT_EQ(out.run.memoryOps, 2u);
        EXPECT_EQ(out.run.ticked == 0, c.inlined);
        const StepEvent last = h.runTwin(out.run.executed);
        EXPECT_EQ(last == StepEvent::DataAbort, c.exit == native_exit::kDataAbort);
        EXPECT_EQ(h.difference({{kNativeData, 0x1000}, {kSectionEnd - 0x40, 0x40}, {kNativeCode, 0x400}}), "");
    }
}

TEST(NativeBlockMemory, FaultingLoadLeavesRdAndBaseAndExitsWithOne) {
    NativeBlockHarness h;
    constexpr u32 kTable = Bus::kSdramBase + 0x4000;
    h.poke32(kTable + (kNativeCode >> 20) * 4, (kNativeCode & 0xFFF00000) | 3u << 10 | 0x12);
    // 0x50000000 has no descriptor: a section translation fault.
    h.code({dpImm(Add, false, 3, 3, 1), transferImm(true, false, 0, 1, 4, true, true), dpImm(Add, false, 4, 4, 1)});
    ARM920TState& s = h.state();
    s.control = 0x71;
    s.translationTableBase = kTable;
    s.domainAccessControl = 0x55555555;
    s.r[0] = 0xDEAD;
    s.r[1] = 0x50000000;
    h.syncTwin();
    const NativeOutcome out = h.runNative(h.form());
    EXPECT_EQ(out.exit, 1u);
    EXPECT_EQ(out.run.executed, 2u);
    EXPECT_EQ(s.r[0], 0xDEADu);
    EXPECT_EQ(s.r[1], 0x50000000u);
    EXPECT_EQ(s.r[3], 1u);
    EXPECT_EQ(s.r[4], 0u);
    EXPECT_EQ(s.cpsr & psr::kModeMask, mode::kAbort);
    // Abort entry sets lr to the faulting instruction's address plus 8.
    EXPECT_EQ(s.r[14], kNativeCode + 4 + 8);
    EXPECT_EQ(s.faultAddress, 0x50000004u);
    EXPECT_EQ(h.runTwin(2), StepEvent::DataAbort);
    EXPECT_EQ(h.difference(), "");
}

TEST(NativeBlockMemory, WindowsEndAfterDeviceAccessesThatRaiseAnInterruptAndAfterCodeStores) {
    // The interrupt mask register address, and bit 14, the timer 4 source, both as used by these
    // cases.
    constexpr u32 kIntmsk = 0x4A000008;
    constexpr u32 kTimer4Bit = 1u << 14;
    struct Case {
        const char* name;
        u32 word;
        u32 base;
        u32 value;
        bool timerPending;  // timer 4 requested (masked) before the block
        bool irqEnabled;    // CPSR I clear
        u32 exit;
        bool pendingAnyway = false;  // INTPND set although the window goes on
    };
    const Case cases[] = {
        {"device load", transferImm(true, false, 0, 1, 0), kIntmsk, 0, true, true, 0},
        {"device store that leaves the pending source masked", transferImm(false, false, 5, 1, 0), kIntmsk, ~0u, true,
         true, 0},
        {"device store that unmasks a pending source", transferImm(false, false, 5, 1, 0), kIntmsk, ~kTimer4Bit, true,
         true, native_exit::kDevice},
        {"the same store with IRQs masked in CPSR", transferImm(false, false, 5, 1, 0), kIntmsk, ~kTimer4Bit, true,
         false, 0, true},
        {"device byte store that unmasks it", transferImm(false, true, 5, 1, 1), kIntmsk, 0, true, true,
         native_exit::kDevice},
        {"store into the next instruction", transferImm(false, false, 5, 1, 0), kNativeCode + 4, 0x5A5A, false, false,
         native_exit::kCodePage},
        {"store into data on the running page", transferImm(false, false, 5, 1, 0), kNativeCode + 0x100, 0x5A5A, false,
         false, 0},
        {"store through the SDRAM mirror into the next instruction", transferImm(false, false, 5, 1, 0),
         kNativeCode + 4 + (Bus::kSdramMirrorBase - Bus::kSdramBase), 0x5A5A, false, false, native_exit::kCodePage},
        {"byte store through the mirror into data", transferImm(false, true, 5, 1, 0),
         kNativeCode + 0x100 + (Bus::kSdramMirrorBase - Bus::kSdramBase), 0x5A, false, false, 0},
        {"store into the next page", transferImm(false, false, 5, 1, 0), kNativeCode + 0x400, 0x5A5A, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeBlockHarness h;
        h.code({c.word, dpImm(Add, false, 7, 7, 1)});
        if (c.timerPending) {
            for (Bus* bus : {&h.bus(), &h.twinBus()}) bus->requestIrq(irq::kTimer4);
        }
        if (c.irqEnabled) h.state().cpsr &= ~0x80u;
        h.state().r[1] = c.base;
        h.state().r[5] = c.value;
        h.syncTwin();
        const NativeOutcome out = h.runNative(h.form());
        EXPECT_EQ(out.exit, c.exit);
        // A non-zero exit ends the window right after the transfer, so only it has run and pc is
        // kNativeCode + 4.
        EXPECT_EQ(out.run.executed, c.exit ? 1u : 2u);
        EXPECT_EQ(h.state().r[15], c.exit ? kNativeCode + 4 : kNativeCode + 8);
        EXPECT_EQ(h.bus().interruptPending(), c.exit == native_exit::kDevice || c.pendingAnyway);
        h.runTwin(out.run.executed);
        // The code area is compared so that stores into it, direct or mirrored, must match the
        // twin.
        EXPECT_EQ(h.difference({{kNativeCode, 0x800}}), "");
    }
}

TEST(NativeBlockMemory, BlockTransfersMatchTheInterpreter) {
    struct Case {
        const char* name;
        u32 word;
        u32 executed;
    };
    // The ones in each mask pick the registers; PC is bit 15, as in 0x8003. An LDM that loads PC
    // ends the block before the trailing ADD r11, so it counts 2.
    const Case cases[] = {
        {"STMDB write-back", blockTransfer(false, 9, 0x40FF, true, false, true), 3},
        {"LDMIA", blockTransfer(true, 9, 0x00F0, false, true, false), 3},
        {"LDMIB write-back", blockTransfer(true, 9, 0x000E, true, true, true), 3},
        {"STMDA with PC", blockTransfer(false, 9, 0x8003, false, false, false), 3},
        {"LDMIA loads PC", blockTransfer(true, 9, 0x8001, false, true, false), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeBlockHarness h;
        // Words 0x30000100 + 8 * i around r9 = kNativeData + 0x40, so loaded values, PC included,
        // are predictable.
        for (u32 i = 0; i < 32; ++i) h.poke32(kNativeData + 4 * i, 0x30000100u + 8 * i);
        h.code({dpImm(Add, false, 10, 10, 1), c.word, dpImm(Add, false, 11, 11, 1)});
        // r0..r8 get 0x1000 * r + 7, so each stored register is recognisable in memory.
        for (u32 r = 0; r < 9; ++r) h.state().r[r] = 0x1000 * r + 7;
        h.state().r[9] = kNativeData + 0x40;
        h.syncTwin();
        const translation::Block block = h.form();
        const NativeOutcome out = h.runNative(block);
        EXPECT_EQ(out.exit, 0u);
        EXPECT_EQ(out.run.executed, c.executed);
        EXPECT_EQ(out.run.memoryOps, 1u);
        h.runTwin(c.executed);
        EXPECT_EQ(h.difference({{kNativeData, 128}}), "");
    }
}

// ---- Thumb ------------------------------------------------------------------

TEST(NativeBlockThumb, ArithmeticAndConditionalBranchMatchTheInterpreter) {
    NativeBlockHarness h;
    // MOV r0,#5 ; SUB r1,r0,#6 ; ADC r2,r1 ; NEG r3,r1 ; LSR r4,r1,#31 ; BNE +4
    h.thumbCode({0x2005, 0x1F81 /* SUB r1, r0, #6 */, 0x414A /* ADC r2, r1 */, 0x424B /* NEG r3, r1 */,
                 0x0FCC /* LSR r4, r1, #31 */, 0xD100 /* BNE +0 (next+2) */});
    h.state().r[2] = 10;
    h.syncTwin();
    const translation::Block block = h.form();
    // The block must be recorded as Thumb, with all six halfword instructions in it.
    ASSERT_EQ(block.thumb, 1u);
    ASSERT_EQ(block.instructions.size(), 6u);
    const NativeOutcome out = h.runNative(block);
    EXPECT_EQ(out.exit, 0u);
    EXPECT_EQ(out.run.executed, 6u);
    EXPECT_EQ(h.state().r[1], 0xFFFFFFFFu);
    EXPECT_EQ(h.state().r[4], 1u);
    h.runTwin(6);
    EXPECT_EQ(h.difference(), "");
}

TEST(NativeBlockCodegen, CompileRefusesEmptyRequests) {
    NativeBlockHarness h;
    h.code({dpImm(Add, false, 1, 1, 1)});
    h.syncTwin();
    const translation::Block block = h.form();
    // size starts at 123 so the check below proves compile writes 0 when it refuses.
    u64 size = 123;
    EXPECT_EQ(h.codegen().compile(block, 0, false, size), nullptr);
    EXPECT_EQ(size, 0u);
    // Asking for 2 instructions from a one-instruction block is refused too.
    EXPECT_EQ(h.codegen().compile(block, 2, false, size), nullptr);
    const void* code = h.codegen().compile(block, 1, false, size);
    ASSERT_NE(code, nullptr);
    EXPECT_GT(size, 0u);
    // A successful compile reports a size above zero and no more than 65536. The code is handed
    // back through release.
    EXPECT_LE(size, 65536u);
    h.codegen().release(code);
}

}  // namespace
}  // namespace zelmorvant::test
