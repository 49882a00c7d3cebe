// ARM-state BLX <label> (condition field 1111, bits 27-25 = 101): links to the
// next ARM instruction, enters Thumb state and lands on target = PC + 8 +
// offset * 4 + H * 2. The streams branch into Thumb code that returns with
// BX lr; Unicorn's ARM926 (ARMv5TE, which defines the instruction) is the
// oracle, run against single steps and the threaded chains.
#include "arm_oracle.h"

namespace zelmorvant::test {
namespace {

constexpr u32 kBxLr = 0x4770;                // BX lr
constexpr u32 kMovR4Lr = 0x4674;             // MOV r4, lr
constexpr u32 kAddR2_1 = 0x3201;             // ADD r2, #1
constexpr u32 kAddR2_0x40 = 0x3240;          // ADD r2, #0x40
constexpr u32 kArmAddR2_0x10 = 0xE2822010;   // ADD r2, r2, #0x10
constexpr u32 kArmAddR3_0x100 = 0xE2833C01;  // ADD r3, r3, #0x100 (never reached when right)

// BLX from the word at `from` to the Thumb halfword at `target` (both code indices
// in bytes from kCodeStart). Written out from the architecture's formula, not
// from the interpreter.
u32 blxTo(u32 from, u32 target) {
    const s32 delta = static_cast<s32>(target) - static_cast<s32>(from) - 8;
    const u32 h = (static_cast<u32>(delta) >> 1) & 1;
    const u32 offset = (static_cast<u32>(delta >> 2)) & 0xFFFFFF;
    return 0xFA000000u | h << 24 | offset;
}
u32 branchTo(u32 from, u32 target) {
    return 0xEA000000u | ((static_cast<u32>(static_cast<s32>(target) - static_cast<s32>(from) - 8) >> 2) & 0xFFFFFF);
}
u32 halves(u32 low, u32 high) { return low | high << 16; }

// Thumb code of two words: at byte 0 ADD r2, #0x40 (only run when entered at
// the word, H = 0), then MOV r4, lr; ADD r2, #1; BX lr.
std::vector<u32> thumbBody() { return {halves(kAddR2_0x40, kMovR4Lr), halves(kAddR2_1, kBxLr)}; }

struct BlxCase {
    const char* name;
    bool backwards;  // the Thumb code lies before the BLX
    u32 h;           // 0: enter at the word, 1: at its second halfword
    u32 flags;       // NZCV before the run: the NV field must not act as a condition
};

// Forwards:  BLX; ADD r2, #0x10; B end; [Thumb]; end.
// Backwards: B over; [Thumb]; BLX; ADD r2, #0x10; end.
std::vector<u32> program(const BlxCase& c) {
    std::vector<u32> code;
    const std::vector<u32> body = thumbBody();
    const u32 entry = c.h * 2;
    if (!c.backwards) {
        const u32 thumbAt = 12;
        const u32 end = thumbAt + 4 * static_cast<u32>(body.size());
        code = {blxTo(0, thumbAt + entry), kArmAddR2_0x10, branchTo(8, end)};
        code.insert(code.end(), body.begin(), body.end());
    } else {
        const u32 thumbAt = 4;
        const u32 blxAt = thumbAt + 4 * static_cast<u32>(body.size());
        code = {branchTo(0, blxAt)};
        code.insert(code.end(), body.begin(), body.end());
        code.push_back(blxTo(blxAt, thumbAt + entry));
        code.push_back(kArmAddR2_0x10);
    }
    return code;
}

class ArmBlxLabel : public ::testing::Test {
protected:
    UnicornArm oracle{UC_CPU_ARM_926};
    OurArm ours;
    std::vector<u8> data = std::vector<u8>(kDataSize);
};

TEST_F(ArmBlxLabel, EntersThumbWithLinkForBothHalfwordsAndDirections) {
    const BlxCase cases[] = {
        {"forwards, H = 0", false, 0, 0x00000000},
        {"forwards, H = 1", false, 1, 0x40000000},
        {"backwards, H = 0", true, 0, 0xF0000000},
        {"backwards, H = 1", true, 1, 0x90000000},
    };
    for (const BlxCase& c : cases) {
        const std::vector<u32> code = program(c);
        std::array<u32, 16> regs{};
        for (u32 i = 0; i < 15; ++i) regs[i] = 0x1000 * i + 3;
        regs[2] = 0;
        const u32 cpsr = c.flags | 0xD3;
        ArmSnapshot want, got, chained;
        ASSERT_EQ(oracle.run(code, regs, cpsr, 0, data, want), "") << c.name;
        const int steps = ours.run(code, regs, cpsr, 0, data, true, got);
        EXPECT_TRUE(sameSnapshot(want, got)) << c.name << describeDifference(want, got);
        ours.run(code, regs, cpsr, 0, data, true, chained, steps);
        EXPECT_TRUE(sameSnapshot(want, chained)) << c.name << " (chains)" << describeDifference(want, chained);

        // What the oracle's run says about the instruction itself: LR held the
        // address of the ARM instruction after the BLX, the Thumb code ran
        // from the halfword H selects, and the run ended back in ARM state.
        const u32 blxAt = c.backwards ? 12 : 0;
        EXPECT_EQ(want.r[4], kCodeStart + blxAt + 4) << c.name;
        EXPECT_EQ(want.r[2], (c.h ? 0u : 0x40u) + 1 + 0x10) << c.name;
        EXPECT_EQ(want.cpsr & psr::kT, 0u) << c.name;
    }
}

TEST_F(ArmBlxLabel, OneStepLeavesThumbStateAtTheTarget) {
    // The BLX alone, then one more step, which must run the Thumb halfword at
    // the target rather than the ARM word after the BLX.
    for (u32 h : {0u, 1u}) {
        const std::vector<u32> code = {blxTo(0, 12 + 2 * h), kArmAddR3_0x100, kArmAddR3_0x100,
                                       halves(kAddR2_1, kAddR2_1), halves(kAddR2_1, kAddR2_1)};
        ARM920T& cpu = ours.cpu();
        cpu.reset(kCodeStart);
        std::memcpy(ours.bus().sdram() + (kCodeStart - Bus::kSdramBase), code.data(), code.size() * 4);
        ours.bus().invalidateFetchPage();
        ARM920TState& s = cpu.state();
        s.r[2] = 0;
        s.r[3] = 0;
        cpu.step(0);
        EXPECT_EQ(s.r[15], kCodeStart + 12 + 2 * h) << "H = " << h;
        EXPECT_EQ(s.r[14], kCodeStart + 4) << "H = " << h;
        EXPECT_NE(s.cpsr & psr::kT, 0u) << "H = " << h;
        cpu.step(0);
        EXPECT_EQ(s.r[2], 1u) << "H = " << h;
        EXPECT_EQ(s.r[3], 0u) << "H = " << h;
        EXPECT_EQ(s.r[15], kCodeStart + 14 + 2 * h) << "H = " << h;
    }
}

}  // namespace
}  // namespace zelmorvant::test
