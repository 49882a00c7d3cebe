// CP15 register transfers: identification, control, table base, domains,
// fault registers, TLB maintenance and wait-for-interrupt, run as guest
// MRC/MCR instructions through step().
#include <cstring>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {
namespace {

// Serves both as the physical SDRAM address where put stores each instruction and as the PC that
// run starts from, so a fetch finds the instruction only while that address translates to itself.
constexpr u32 kCode = 0x30000000;

// The base word has condition AL, coprocessor number 15 in bits 11:8 and bit 4 set for a register
// transfer. No field is masked, so each argument must fit its width. Example: mcr(2, 2, 0, 0)
// gives 0xEE022F10.
constexpr u32 mcr(u32 crn, u32 rd, u32 crm, u32 opcode2) {
    return 0xEE000F10u | crn << 16 | rd << 12 | opcode2 << 5 | crm;
}
// Setting bit 20 turns the write into a read into Rd. Example: mrc(0, 3, 0, 0) gives 0xEE103F10.
constexpr u32 mrc(u32 crn, u32 rd, u32 crm, u32 opcode2) { return mcr(crn, rd, crm, opcode2) | 1u << 20; }

class Cp15Test : public ::testing::Test {
protected:
    Bus bus;
    ARM920T cpu{bus};

    // Subtracting the SDRAM base turns a physical address into an offset in the host buffer, so
    // the address must lie inside SDRAM; the word is copied in host byte order.
    void put(u32 physical, u32 value) { std::memcpy(bus.sdram() + (physical - Bus::kSdramBase), &value, 4); }
    // Runs one ARM instruction placed at kCode.
    void run(u32 instruction) {
        put(kCode, instruction);
        // The PC is reset on every call, so each test instruction runs at kCode even after an
        // exception has moved r15 to a vector.
        cpu.state().r[15] = kCode;
        cpu.step(0);
    }
    Arm920TMmu::TlbEntry& slot(u32 index) { return bus.mmu.tlb[index]; }
    void fillTlb() {
        // Each tag carries its own index plus the valid bit, so clearing one slot shows up as that
        // tag becoming zero while its neighbours keep nonzero tags.
        for (u32 i = 0; i < Arm920TMmu::kTlbEntries; ++i) slot(i).tag = Arm920TMmu::kTagValid | i;
        // Starting from a non-empty TLB makes a flush observable through tlbEmpty.
        bus.mmu.tlbEmpty = false;
    }
};

TEST_F(Cp15Test, ReadsReturnTheArchitecturalRegisters) {
    ARM920TState& s = cpu.state();
    s.control = 0x2071;
    s.translationTableBase = 0x30100000;
    s.domainAccessControl = 0x55555555;
    s.faultStatus = 15;
    s.faultAddress = 0xC0123456;
    struct Case {
        u32 crn, crm, opcode2, expected;
    };
    const Case cases[] = {
        {0, 0, 0, 0x41009200}, {0, 0, 1, 0x41009200}, {1, 0, 0, 0x2071}, {2, 0, 0, 0x30100000}, {3, 0, 0, 0x55555555},
        {5, 0, 0, 15},         {6, 0, 0, 0xC0123456}, {4, 0, 0, 0},      {7, 5, 0, 0},          {13, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // This sentinel makes a read that leaves Rd untouched fail instead of passing by chance.
        s.r[3] = 0xDEADBEEF;
        run(mrc(c.crn, 3, c.crm, c.opcode2));
        EXPECT_EQ(s.r[3], c.expected) << "c" << c.crn << " opcode2 " << c.opcode2;
    }
    // Rd = r15 discards the value and leaves the flags alone.
    s.cpsr = (s.cpsr & 0x0FFFFFFF) | psr::kZ;
    run(mrc(0, 15, 0, 0));
    // The PC only advanced by one instruction, which shows the ID value was not written into r15.
    EXPECT_EQ(s.r[15], kCode + 4);
    EXPECT_EQ(s.cpsr & 0xF0000000u, psr::kZ);
}

TEST_F(Cp15Test, MmuEnableFlushesButVectorBitAloneDoesNot) {
    ARM920TState& s = cpu.state();
    fillTlb();
    const u64 generation = bus.translationGeneration;
    // Compared with 0x2071, bit 0 (MMU enable) is clear and bit 13 is still set.
    s.r[1] = 0x2070;  // high vectors only
    run(mcr(1, 1, 0, 0));
    EXPECT_EQ(s.control, 0x2070u);
    EXPECT_FALSE(bus.mmu.tlbEmpty);
    // An unchanged generation together with a still-full TLB shows that changing only the vector
    // bit does not flush.
    EXPECT_EQ(bus.translationGeneration, generation);

    // The next exception goes to the high vectors.
    run(0xEF000000);  // SWI 0
    // SWI uses vector offset 0x08, so with the high base 0xFFFF0000 the PC becomes 0xFFFF0008.
    EXPECT_EQ(s.r[15], 0xFFFF0008u);

    // This restores Supervisor mode with IRQ and FIQ masked after the SWI.
    s.cpsr = 0xD3;
    // This sets bit 0 and clears bit 13, so the MMU turns on and the vectors return to low memory.
    s.r[1] = 0x0071;
    run(mcr(1, 1, 0, 0));
    EXPECT_TRUE(bus.mmu.enabled);
    EXPECT_TRUE(bus.mmu.tlbEmpty);
    EXPECT_EQ(slot(5).tag, 0u);
    EXPECT_EQ(bus.translationGeneration, generation + 1);
    // Turning the MMU on must also drop the cached fetch page; otherwise the next fetch could
    // reuse a translation made with the MMU off.
    EXPECT_EQ(bus.fetchPage.tag, Bus::kInvalidFetchTag);
}

TEST_F(Cp15Test, TableBaseWriteFlushesAndIsTracedWhenVerbose) {
    ARM920TState& s = cpu.state();
    fillTlb();
    const u64 generation = bus.translationGeneration;
    cpu.verbose = true;
    s.r[2] = 0x30104000;
    testing::internal::CaptureStdout();
    run(mcr(2, 2, 0, 0));
    const std::string out = testing::internal::GetCapturedStdout();
    // The traced PC is kCode + 4, one instruction past the MCR.
    EXPECT_EQ(out, "[CP15 TTB WRITE] val=0x30104000 PC=0x30000004\n");
    EXPECT_EQ(s.translationTableBase, 0x30104000u);
    // The base is stored both in the CPU state and in the bus MMU that walks the tables.
    EXPECT_EQ(bus.mmu.translationTableBase, 0x30104000u);
    EXPECT_TRUE(bus.mmu.tlbEmpty);
    EXPECT_EQ(bus.translationGeneration, generation + 1);

    cpu.verbose = false;
    testing::internal::CaptureStdout();
    // The same write repeated with verbose off must print nothing.
    run(mcr(2, 2, 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Cp15Test, DomainAndFaultRegistersAreStoredWithoutFlushing) {
    ARM920TState& s = cpu.state();
    fillTlb();
    const u64 generation = bus.translationGeneration;
    // All ones puts every 2-bit domain field at 3.
    s.r[4] = 0xFFFFFFFF;
    run(mcr(3, 4, 0, 0));
    EXPECT_EQ(s.domainAccessControl, 0xFFFFFFFFu);
    EXPECT_EQ(bus.mmu.domainAccessControl, 0xFFFFFFFFu);
    EXPECT_FALSE(bus.mmu.tlbEmpty);
    // A domain write leaves both the TLB and the generation untouched.
    EXPECT_EQ(bus.translationGeneration, generation);

    s.r[4] = 7;
    run(mcr(5, 4, 0, 0));
    s.r[4] = 0x1234;
    run(mcr(6, 4, 0, 0));
    EXPECT_EQ(s.faultStatus, 7u);
    EXPECT_EQ(s.faultAddress, 0x1234u);

    // r15 as the source reads instruction + 8.
    run(mcr(6, 15, 0, 0));
    EXPECT_EQ(s.faultAddress, kCode + 8);
}

TEST_F(Cp15Test, TlbOperations) {
    ARM920TState& s = cpu.state();
    fillTlb();
    const u64 generation = bus.translationGeneration;
    const u32 version = bus.tlbSlotVersions[0x123];
    s.r[0] = 0xC0123456;
    // c8, c7, opcode2 1 invalidates one entry. For address 0xC0123456 the test expects slot 0x123
    // only, while slots 0x122 and 0x124 survive.
    run(mcr(8, 0, 7, 1));  // invalidate one entry by address
    EXPECT_EQ(slot(0x123).tag, 0u);
    EXPECT_NE(slot(0x122).tag, 0u);
    EXPECT_NE(slot(0x124).tag, 0u);
    // A single-entry invalidate bumps only that slot's version and leaves the global generation
    // alone.
    EXPECT_EQ(bus.tlbSlotVersions[0x123], version + 1);
    EXPECT_EQ(bus.translationGeneration, generation);
    EXPECT_FALSE(bus.mmu.tlbEmpty);

    // A slot version wrapping to zero also advances the generation.
    bus.tlbSlotVersions[0x123] = 0xFFFFFFFF;
    // The crm 5 form, opcode2 1, is expected to clear the same slot. Starting from 0xFFFFFFFF, the
    // version wraps to 0, and that wrap must bump the generation.
    run(mcr(8, 0, 5, 1));
    EXPECT_EQ(bus.tlbSlotVersions[0x123], 0u);
    EXPECT_EQ(bus.translationGeneration, generation + 1);

    // With opcode2 0, crm 7, 5 and 6 each empty the whole TLB. The TLB is refilled before each one
    // because the previous case left it empty.
    for (u32 crm : {7u, 5u, 6u}) {
        fillTlb();
        const u64 before = bus.translationGeneration;
        run(mcr(8, 0, crm, 0));
        EXPECT_TRUE(bus.mmu.tlbEmpty);
        // Checking slot 0x7FF shows that the flush reached the last slot, not just the low ones.
        EXPECT_EQ(slot(0x7FF).tag, 0u);
        EXPECT_EQ(bus.translationGeneration, before + 1);
    }
}

TEST_F(Cp15Test, WaitForInterruptOnlyWhenCycleTimed) {
    ARM920TState& s = cpu.state();
    // When not cycle-timed, c7, c0, opcode2 4 only advances the PC.
    run(mcr(7, 0, 0, 4));
    EXPECT_EQ(s.waitingForInterrupt, 0);
    EXPECT_EQ(s.r[15], kCode + 4);

    cpu.cycleTimed = true;
    run(mcr(7, 0, 10, 4));  // a drain, not wait-for-interrupt
    EXPECT_EQ(s.waitingForInterrupt, 0);
    run(mcr(7, 0, 0, 4));
    EXPECT_EQ(s.waitingForInterrupt, 1);
    // The step after wait-for-interrupt idles: it reports IdleWait, costs zero cycles and leaves
    // the PC where it was.
    const u32 pc = s.r[15];
    cpu.step(0);
    EXPECT_EQ(cpu.stepEvent, StepEvent::IdleWait);
    EXPECT_EQ(cpu.lastCycles, 0u);
    EXPECT_EQ(s.r[15], pc);
}

}  // namespace
}  // namespace zelmorvant
