// Thumb rules that an ARMv5 oracle cannot check: the cycle estimates, aborts
// and their return addresses, encodings this core defines where the
// architecture does not, and the shifter corner cases.
#include <cstring>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {
namespace {

constexpr u32 kCode = 0x30000000;
constexpr u32 kData = 0x30004000;

class ThumbTest : public ::testing::Test {
protected:
    Bus bus;
    ARM920T cpu{bus};
    ARM920TState& s = cpu.state();
    u32 codeVa = kCode;

    void put16(u32 physical, u16 value) { std::memcpy(bus.sdram() + (physical - Bus::kSdramBase), &value, 2); }
    void put32(u32 physical, u32 value) { std::memcpy(bus.sdram() + (physical - Bus::kSdramBase), &value, 4); }
    u32 get32(u32 physical) const {
        u32 value;
        std::memcpy(&value, bus.sdram() + (physical - Bus::kSdramBase), 4);
        return value;
    }
    // Runs the halfwords in Thumb state from codeVa (placed at physical kCode).
    void run(std::initializer_list<u16> code) {
        u32 at = kCode;
        for (u16 h : code) {
            put16(at, h);
            at += 2;
        }
        bus.invalidateFetchPage();
        s.cpsr |= psr::kT;
        s.r[15] = codeVa;
        for (std::size_t i = 0; i < code.size(); ++i) cpu.step(0);
    }
    // MMU on with only the fixed map: SDRAM at 0xC0000000, nothing at 0x70000000.
    void fixedMapOnly() {
        s.r[0] = 0;
        cpu.executeCP15(0xEE020F10);
        s.r[0] = 0x71;
        cpu.executeCP15(0xEE010F10);
        codeVa = 0xC0000000;
    }
    u32 flags() const { return s.cpsr & 0xF0000000u; }
};

TEST_F(ThumbTest, ShiftCornerCases) {
    s.r[1] = 0x80000000;
    run({0x0808});  // LSR r0, r1, #32 (encoded 0)
    EXPECT_EQ(s.r[0], 0u);
    EXPECT_EQ(flags(), psr::kZ | psr::kC);

    run({0x1008});  // ASR r0, r1, #32
    EXPECT_EQ(s.r[0], 0xFFFFFFFFu);
    EXPECT_EQ(flags(), psr::kN | psr::kC);

    s.r[0] = 0x12345679;
    s.r[1] = 32;
    s.cpsr &= 0x0FFFFFFF;
    run({0x4088});  // LSL r0, r1
    EXPECT_EQ(s.r[0], 0u);
    EXPECT_EQ(flags(), psr::kZ | psr::kC);

    s.r[0] = 0x80000001;
    s.r[1] = 0x100;  // low byte 0: value and C kept, N and Z from the value
    s.cpsr = (s.cpsr & 0x0FFFFFFF) | psr::kC | psr::kZ;
    run({0x4088});
    EXPECT_EQ(s.r[0], 0x80000001u);
    EXPECT_EQ(flags(), psr::kN | psr::kC);
}

TEST_F(ThumbTest, PcWritesAndInterworking) {
    s.r[1] = 0x101;
    run({0x448F});  // ADD pc, r1
    EXPECT_EQ(s.r[15], (0x101u + kCode + 4) & ~1u);
    EXPECT_TRUE(s.cpsr & psr::kT);

    run({0x4778});  // BX pc from a word-aligned address
    EXPECT_EQ(s.r[15], kCode + 4);
    EXPECT_FALSE(s.cpsr & psr::kT);
    EXPECT_EQ(cpu.lastCycles, 3u);

    s.r[13] = kData;
    put32(kData, 0x30001000);
    run({0xBD00});  // POP {pc} with an even value
    EXPECT_EQ(s.r[15], 0x30001000u);
    EXPECT_FALSE(s.cpsr & psr::kT);
    EXPECT_EQ(s.r[13], kData + 4);
    EXPECT_EQ(cpu.lastCycles, 6u);

    run({0xF000, 0xF880});  // BL pair: prefix at A, suffix at A + 2
    EXPECT_EQ(s.r[14], kCode + 5);
    EXPECT_EQ(s.r[15], kCode + 4 + 0x100);
    EXPECT_EQ(cpu.lastCycles, 3u);

    run({0xF000, 0xE881});  // BLX suffix: ARM state, word-aligned target
    EXPECT_EQ(s.r[14], kCode + 5);
    EXPECT_EQ(s.r[15], kCode + 4 + 0x100);
    EXPECT_FALSE(s.cpsr & psr::kT);

    s.r[14] = 0x30000101;  // a Thumb return address
    run({0xF880});         // BL suffix without its prefix: halfword-aligned target, still Thumb
    EXPECT_EQ(s.r[15], 0x30000200u);
    EXPECT_EQ(s.r[14], kCode + 3);
    EXPECT_TRUE(s.cpsr & psr::kT);
}

TEST_F(ThumbTest, SpRelativeLoadUsesTheAddressUnrotated) {
    s.r[13] = kData + 1;
    put32(kData, 0x44332211);
    put32(kData + 4, 0x88776655);
    put32(kData + 8, 0xCCBBAA99);
    run({0x9801});  // LDR r0, [sp, #4]
    EXPECT_EQ(s.r[0], 0x99887766u);
}

TEST_F(ThumbTest, RegisterOffsetWordLoadRotates) {
    s.r[1] = kData;
    s.r[2] = 2;
    put32(kData, 0x44332211);
    run({0x5888});  // LDR r0, [r1, r2]
    EXPECT_EQ(s.r[0], 0x22114433u);
}

TEST_F(ThumbTest, UnusedEncodingsDoNothing) {
    for (u16 op : {u16{0xDE00}, u16{0xB100}, u16{0xB3FF}, u16{0xB600}, u16{0xBBFF}, u16{0xBE00}, u16{0xBFFF}}) {
        s.cpsr = 0x000000F3;
        for (int i = 0; i < 15; ++i) s.r[i] = static_cast<u32>(i * 0x11);
        const ARM920TState before = s;
        run({op});
        EXPECT_EQ(cpu.stepEvent, StepEvent::None) << std::hex << op;
        EXPECT_EQ(s.r[15], kCode + 2) << std::hex << op;
        EXPECT_EQ(0, std::memcmp(s.r, before.r, 15 * 4)) << std::hex << op;
        EXPECT_EQ(s.cpsr, before.cpsr) << std::hex << op;
    }
}

TEST_F(ThumbTest, CycleEstimates) {
    struct Case {
        const char* name;
        u16 op;
        u32 rs;  // value of r1
        u32 cycles;
    };
    const Case cases[] = {
        {"MUL small", 0x4348, 0xFF, 2},
        {"MUL 0x1234", 0x4348, 0x1234, 3},
        {"MUL 0x123456", 0x4348, 0x123456, 4},
        {"MUL large", 0x4348, 0x12345678, 5},
        {"MUL -2", 0x4348, 0xFFFFFFFE, 2},
        {"MUL -0x1234", 0x4348, 0xFFFFEDCC, 3},
        {"B", 0xE000, 0, 3},
        {"BEQ not taken", 0xD000, 0, 1},
        {"PUSH {r0}", 0xB401, 0, 2},
        {"PUSH {r0-r4, lr}", 0xB51F, 0, 6},
        {"LDMIA r1!, {r2, r3, r4}", 0xC91C, kData, 3},
        {"STMIA r1!, {}", 0xC100, kData, 2},
        {"ADD r0, r1, r2", 0x1888, 0, 1},
    };
    for (const Case& c : cases) {
        s.cpsr = 0xD3;  // Z clear: BEQ not taken
        s.r[1] = c.rs;
        s.r[13] = kData + 0x100;
        run({c.op});
        EXPECT_EQ(cpu.lastCycles, c.cycles) << c.name;
    }
}

TEST_F(ThumbTest, BlockTransfersAndBaseRules) {
    s.r[1] = kData;
    s.r[2] = 0x22;
    run({0xC106});  // STMIA r1!, {r1, r2}: r1 stores its old value
    EXPECT_EQ(get32(kData), kData);
    EXPECT_EQ(get32(kData + 4), 0x22u);
    EXPECT_EQ(s.r[1], kData + 8);

    s.r[1] = kData;
    run({0xC906});  // LDMIA r1!, {r1, r2}: loaded base kept, no write-back
    EXPECT_EQ(s.r[1], kData);
    EXPECT_EQ(s.r[2], 0x22u);

    s.r[3] = kData;
    run({0xC300});  // STMIA r3!, {}: nothing moves
    EXPECT_EQ(s.r[3], kData);
}

TEST_F(ThumbTest, AbortsReturnToTheInstructionPlusEight) {
    fixedMapOnly();
    s.r[13] = 0x70000010;
    run({0xB401});  // PUSH {r0} to an unmapped stack
    EXPECT_EQ(cpu.stepEvent, StepEvent::DataAbort);
    EXPECT_EQ(s.cpsr & 0x3F, mode::kAbort);  // ARM state
    EXPECT_EQ(s.r[14], codeVa + 8);
    EXPECT_EQ(s.r[15], 0x10u);
    EXPECT_EQ(s.faultAddress, 0x7000000Cu);
    EXPECT_EQ(s.faultStatus, 5u);
    EXPECT_EQ(s.bankSupervisor[0], 0x7000000Cu);  // SP already lowered

    cpu.switchMode(mode::kSupervisor);
    s.cpsr = 0xD3;
    s.r[13] = 0x70000010;
    s.r[0] = 0x1234;
    run({0xBC03});  // POP {r0, r1}
    EXPECT_EQ(cpu.stepEvent, StepEvent::DataAbort);
    EXPECT_EQ(s.bankSupervisor[0], 0x70000010u);  // SP unchanged
    EXPECT_EQ(s.r[0], 0x1234u);

    // A fault in the middle of LDMIA: earlier registers loaded, no write-back.
    cpu.switchMode(mode::kSupervisor);
    s.cpsr = 0xD3;
    put32(0x31FFFFFC, 0xABCD);
    s.r[1] = 0xC1FFFFFC;
    run({0xC90C});  // LDMIA r1!, {r2, r3}
    EXPECT_EQ(cpu.stepEvent, StepEvent::DataAbort);
    EXPECT_EQ(s.r[2], 0xABCDu);
    EXPECT_EQ(s.r[1], 0xC1FFFFFCu);
    EXPECT_EQ(s.faultAddress, 0xC2000000u);
}

TEST_F(ThumbTest, SoftwareInterruptEntry) {
    run({0xDF12});
    EXPECT_EQ(cpu.stepEvent, StepEvent::SoftwareInterrupt);
    EXPECT_EQ(s.r[14], kCode + 2);
    EXPECT_EQ(s.r[15], 0x08u);
    EXPECT_EQ(s.cpsr & 0x3F, mode::kSupervisor);
    EXPECT_EQ(s.spsr & psr::kT, psr::kT);
}

}  // namespace
}  // namespace zelmorvant
