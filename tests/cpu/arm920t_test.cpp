// Processor state, modes, exceptions, interrupt sampling, the fetch cache and
// the ARM instruction rules the Unicorn streams leave out (aborts, user-bank
// transfers, exception returns, unaligned loads, ARMv5 forms, cycle counts).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {
namespace {

constexpr u32 kCode = 0x30000000;
constexpr u32 kData = 0x30100000;

class Arm920TTest : public ::testing::Test {
protected:
    std::unique_ptr<Bus> bus = std::make_unique<Bus>();
    std::unique_ptr<ARM920T> cpu = std::make_unique<ARM920T>(*bus);
    ARM920TState& s = cpu->state();

    void put32(u32 physical, u32 value) { std::memcpy(bus->sdram() + (physical - Bus::kSdramBase), &value, 4); }
    u32 get32(u32 physical) const {
        u32 value;
        std::memcpy(&value, bus->sdram() + (physical - Bus::kSdramBase), 4);
        return value;
    }
    // Places code at kCode and points r15 at it.
    void load(std::initializer_list<u32> code) {
        u32 at = kCode;
        for (u32 word : code) {
            put32(at, word);
            at += 4;
        }
        s.r[15] = kCode;
    }
    void steps(int n) {
        for (int i = 0; i < n; ++i) cpu->step(0);
    }
    // A TLB entry that maps the 4 KiB page at virt to physical with the same
    // AP in all four subpages (MMU on).
    void mapPage(u32 virt, u32 physical, u32 ap) {
        bus->mmu.enabled = true;
        s.control |= 1;
        bus->mmu.tlb[Arm920TMmu::slotOf(virt)] = {
            (virt >> 12) | (ap * 0x55u << Arm920TMmu::kTagApShift) | Arm920TMmu::kTagValid, physical};
        bus->mmu.tlbEmpty = false;
    }
};

TEST_F(Arm920TTest, ResetStateAndFirstFetchFromBootSram) {
    s.faultStatus = 7;
    s.faultAddress = 0x1234;
    s.r[3] = 5;
    s.bankIrq[0] = 9;
    cpu->reset(0);
    EXPECT_EQ(s.r[3], 0u);
    EXPECT_EQ(s.r[13], 0xF00u);
    EXPECT_EQ(s.cpsr, 0xD3u);
    EXPECT_EQ(s.control, 0x70u);
    EXPECT_EQ(s.bankSupervisor[0], 0xF00u);
    EXPECT_EQ(s.bankIrq[0], 0u);
    EXPECT_EQ(s.faultStatus, 7u);  // left as it was
    EXPECT_EQ(s.faultAddress, 0x1234u);
    EXPECT_EQ(bus->fetchPage.tag, Bus::kInvalidFetchTag);

    const u32 movR0 = 0xE3A0002A;  // MOV r0, #42
    std::memcpy(bus->bootSram(), &movR0, 4);
    cpu->step(0);
    EXPECT_EQ(s.r[0], 42u);
    EXPECT_EQ(s.r[15], 4u);
    // Boot SRAM code never fills the fetch cache.
    EXPECT_EQ(bus->fetchPage.tag, Bus::kInvalidFetchTag);
}

TEST_F(Arm920TTest, BankedRegistersFollowTheMode) {
    s.r[13] = 0x5D;  // supervisor
    s.r[14] = 0x5E;
    s.spsr = 0x5F;
    cpu->switchMode(mode::kIrq);
    EXPECT_EQ(s.bankSupervisor[0], 0x5Du);
    EXPECT_EQ(s.bankSupervisor[2], 0x5Fu);
    s.r[13] = 0x1D;
    s.r[14] = 0x1E;
    s.spsr = 0x1F;
    s.r[8] = 0x88;  // r8-r12 are never banked
    cpu->switchMode(mode::kSystem);
    s.r[13] = 0xAD;
    s.r[14] = 0xAE;
    EXPECT_EQ(s.spsr, 0x1Fu);      // system mode keeps the live SPSR
    cpu->switchMode(mode::kUser);  // shares the system bank
    EXPECT_EQ(s.r[13], 0xADu);
    EXPECT_TRUE(bus->mmu.userMode);
    cpu->switchMode(mode::kIrq);
    EXPECT_FALSE(bus->mmu.userMode);
    EXPECT_EQ(s.r[13], 0x1Du);
    EXPECT_EQ(s.r[14], 0x1Eu);
    EXPECT_EQ(s.spsr, 0x1Fu);
    EXPECT_EQ(s.bankUser[0], 0xADu);
    EXPECT_EQ(s.r[8], 0x88u);

    // FIQ has no bank: it keeps the IRQ registers, and leaving it does not
    // overwrite the IRQ bank.
    cpu->switchMode(mode::kFiq);
    EXPECT_EQ(s.r[13], 0x1Du);
    s.r[13] = 0xF1;
    cpu->switchMode(mode::kSupervisor);
    EXPECT_EQ(s.r[13], 0x5Du);
    EXPECT_EQ(s.r[14], 0x5Eu);
    EXPECT_EQ(s.spsr, 0x5Fu);
    EXPECT_EQ(s.bankIrq[0], 0x1Du);
}

struct ExceptionCase {
    const char* name;
    u32 instruction;  // at kCode + 8 (after two NOPs)
    bool highVectors;
    StepEvent event;
    u32 mode;
    u32 vector;
    u32 returnAddress;
    u32 cycles;
};

class ExceptionEntry : public Arm920TTest, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(ExceptionEntry, ReturnAddressVectorAndSavedState) {
    const ExceptionCase& c = GetParam();
    constexpr u32 kNop = 0xE1A00000;
    load({kNop, kNop, c.instruction});
    cpu->fpa11 = false;
    s.r[1] = kData + 0x40;  // base of the aborting load
    mapPage(kCode, kCode, 3);
    mapPage(kData, kData, 0);  // user mode may not touch the data page
    mapPage(0xFFFF0000, kCode + 0x1000, 3);
    cpu->switchMode(mode::kUser);
    s.cpsr = (s.cpsr & ~0xC0u) | 0xA0000000;  // user mode, interrupts enabled, flags N and C
    if (c.highVectors) s.control |= 1u << 13;
    steps(2);
    const u32 oldCpsr = s.cpsr;
    cpu->step(0);
    EXPECT_EQ(cpu->stepEvent, c.event);
    EXPECT_EQ(s.cpsr & 0x1F, c.mode);
    EXPECT_EQ(s.r[15], (c.highVectors ? 0xFFFF0000 : 0) + c.vector);
    EXPECT_EQ(s.r[14], c.returnAddress);
    EXPECT_EQ(s.spsr, oldCpsr);
    EXPECT_EQ(s.cpsr & psr::kI, psr::kI);
    EXPECT_EQ(s.cpsr & (psr::kF | psr::kT), 0u);
    EXPECT_EQ(cpu->lastCycles, c.cycles);
    EXPECT_FALSE(bus->mmu.userMode);
}

INSTANTIATE_TEST_SUITE_P(Exceptions, ExceptionEntry,
                         ::testing::Values(ExceptionCase{"Undefined", 0xEE000100 /* CDP p1, fpa11 off */, false,
                                                         StepEvent::Undefined, 0x1B, 0x04, kCode + 12, 1},
                                           ExceptionCase{"SoftwareInterrupt", 0xEF000005, false,
                                                         StepEvent::SoftwareInterrupt, 0x13, 0x08, kCode + 12, 3},
                                           ExceptionCase{"DataAbort", 0xE5910000 /* LDR r0, [r1] */, true,
                                                         StepEvent::DataAbort, 0x17, 0x10, kCode + 16, 1},
                                           ExceptionCase{"HighVectorSwi", 0xEF000000, true,
                                                         StepEvent::SoftwareInterrupt, 0x13, 0x08, kCode + 12, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Arm920TTest, DataAbortRecordsStatusAndAddress) {
    load({0xE5910000});  // LDR r0, [r1]
    mapPage(kCode, kCode, 3);
    mapPage(kData, kData, 1);
    cpu->switchMode(mode::kUser);
    s.r[0] = 0x77;
    s.r[1] = kData + 0x44;
    cpu->step(0);
    EXPECT_EQ(s.faultStatus, 15u);
    EXPECT_EQ(s.faultAddress, kData + 0x44);
    EXPECT_EQ(s.r[0], 0x77u);
    EXPECT_EQ(bus->pendingFaultStatus, 0u);
    EXPECT_EQ(bus->pendingFaultAddress, 0u);
}

TEST_F(Arm920TTest, PrefetchAbortAndIrqEntries) {
    // Fetch from a page user mode may not read.
    mapPage(kCode, kCode, 1);
    s.r[15] = kCode + 0x20;
    cpu->switchMode(mode::kUser);
    cpu->step(0);
    EXPECT_EQ(cpu->stepEvent, StepEvent::PrefetchAbort);
    EXPECT_EQ(s.r[14], kCode + 0x24);
    EXPECT_EQ(s.r[15], 0x0Cu);
    EXPECT_EQ(s.cpsr & 0x1F, mode::kAbort);
    EXPECT_EQ(cpu->lastCycles, 3u);

    // IRQ taken before the fetch: r14 = next instruction + 4.
    cpu->reset(kCode + 0x100);
    s.cpsr &= ~psr::kI;
    s.control |= 1u << 13;
    bus->interruptPendingBits = 1;
    cpu->step(0);
    EXPECT_EQ(cpu->stepEvent, StepEvent::Irq);
    EXPECT_EQ(s.r[14], kCode + 0x104);
    EXPECT_EQ(s.r[15], 0xFFFF0018u);
    EXPECT_EQ(s.spsr & 0x1F, mode::kSupervisor);
    EXPECT_EQ(cpu->lastCycles, 3u);
    // I is now set: the same pending interrupt is not taken again.
    cpu->step(0);
    EXPECT_NE(cpu->stepEvent, StepEvent::Irq);
}

TEST_F(Arm920TTest, ThumbStateExceptionReturnAddresses) {
    // IRQ between Thumb instructions: r14 = next instruction + 4, back to ARM.
    s.cpsr = (s.cpsr & ~psr::kI) | psr::kT;
    s.r[15] = kCode + 0x42;
    bus->interruptPendingBits = 1;
    cpu->step(0);
    EXPECT_EQ(cpu->stepEvent, StepEvent::Irq);
    EXPECT_EQ(s.r[14], kCode + 0x46);
    EXPECT_EQ(s.r[15], 0x18u);
    EXPECT_FALSE(s.cpsr & psr::kT);
    EXPECT_TRUE(s.spsr & psr::kT);
    bus->interruptPendingBits = 0;

    // A data abort in a Thumb load returns to the aborted instruction + 8.
    cpu->switchMode(mode::kSupervisor);
    mapPage(kCode, kCode, 3);
    mapPage(kData, kData, 0);
    cpu->switchMode(mode::kUser);
    s.cpsr |= psr::kT;
    const u16 ldr = 0x6808;  // LDR r0, [r1, #0]
    std::memcpy(bus->sdram() + 0x82, &ldr, 2);
    s.r[15] = kCode + 0x82;
    s.r[1] = kData;
    cpu->step(0);
    EXPECT_EQ(cpu->stepEvent, StepEvent::DataAbort);
    EXPECT_EQ(s.r[14], kCode + 0x8A);
    EXPECT_EQ(s.r[15], 0x10u);
    EXPECT_FALSE(s.cpsr & psr::kT);
}

TEST(UndefinedArmReport, FirstTenGoToStandardError) {
    // The counter is process-wide, so this runs in a fresh child process.
    EXPECT_EXIT(
        {
            Bus bus;
            ARM920T cpu(bus);
            cpu.verbose = true;
            cpu.fpa11 = false;
            const u32 cdp = 0xEE000100;  // CDP p1: undefined without the FPA11
            for (u32 i = 0; i < 12; ++i) {
                std::memcpy(bus.sdram() + 0x100 * i, &cdp, 4);
                cpu.state().r[15] = 0x30000000 + 0x100 * i;
                cpu.step(0);
            }
            std::exit(cpu.stepEvent == StepEvent::Undefined ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        // The first and the tenth report, and no "CPU" after the tenth.
        "\\[CPU\\] Undefined/Unhandled ARM instruction 0xee000100 at PC 0x30000000\n"
        "(.*\\n)*"
        ".*ARM instruction 0xee000100 at PC 0x30000900\n"
        "([^C]|C[^P]|CP[^U])*$");
}

TEST_F(Arm920TTest, StepStagesRunInOrder) {
    load({0xE2800001, 0xE2800001, 0xE2800001});  // ADD r0, r0, #1
    // Halted: nothing runs, whatever else is pending.
    s.halted = 1;
    cpu->deferredSteps = 1;
    cpu->step(1);
    EXPECT_EQ(cpu->stepEvent, StepEvent::Halted);
    EXPECT_EQ(cpu->deferredSteps, 1u);
    s.halted = 0;

    // Deferred steps come before waiting and interrupts.
    s.waitingForInterrupt = 1;
    s.cpsr &= ~psr::kI;
    bus->interruptPendingBits = 1;
    cpu->step(0);
    EXPECT_EQ(cpu->stepEvent, StepEvent::Deferred);
    EXPECT_EQ(s.waitingForInterrupt, 1);

    // Waiting with nothing pending idles.
    bus->interruptPendingBits = 0;
    cpu->step(0);
    EXPECT_EQ(cpu->stepEvent, StepEvent::IdleWait);
    EXPECT_EQ(cpu->lastCycles, 0u);
    EXPECT_EQ(s.r[15], kCode);

    // Pending while masked: the wait ends and the next instruction runs.
    s.cpsr |= psr::kI;
    bus->interruptPendingBits = 1;
    cpu->step(0);
    EXPECT_EQ(cpu->stepEvent, StepEvent::None);
    EXPECT_EQ(s.waitingForInterrupt, 0);
    EXPECT_EQ(s.r[0], 1u);
    EXPECT_EQ(s.r[15], kCode + 4);
}

TEST_F(Arm920TTest, FetchCacheFollowsTranslationChanges) {
    constexpr u32 kVirt = 0x00400000;
    put32(kCode, 0xE3A00001);           // MOV r0, #1
    put32(kCode + 0x1000, 0xE3A00002);  // MOV r0, #2
    mapPage(kVirt, kCode, 3);
    s.r[15] = kVirt;
    cpu->step(0);
    EXPECT_EQ(s.r[0], 1u);
    EXPECT_EQ(bus->fetchPage.tag, kVirt);

    // Remap the page; a flush must drop the cached page.
    mapPage(kVirt, kCode + 0x1000, 3);
    bus->flushTlb();
    mapPage(kVirt, kCode + 0x1000, 3);
    s.r[15] = kVirt;
    cpu->step(0);
    EXPECT_EQ(s.r[0], 2u);

    // Entering user mode drops the cached page too.
    EXPECT_EQ(bus->fetchPage.tag, kVirt);
    cpu->switchMode(mode::kUser);
    EXPECT_EQ(bus->fetchPage.tag, Bus::kInvalidFetchTag);

    // enterExecution rebuilds the MMU copy from the state record.
    const u64 generation = bus->translationGeneration;
    s.control &= ~1u;
    cpu->enterExecution(true);
    EXPECT_FALSE(bus->mmu.enabled);
    EXPECT_TRUE(bus->mmu.userMode);
    EXPECT_TRUE(bus->mmu.tlbEmpty);
    EXPECT_EQ(bus->translationGeneration, generation + 3);
    EXPECT_TRUE(cpu->cycleTimed);
}

TEST_F(Arm920TTest, BlockTransferAbortKeepsEarlierTransfers) {
    constexpr u32 kVirt = 0x00400000;
    mapPage(kCode, kCode, 3);
    mapPage(kVirt, kData, 3);
    mapPage(kVirt + 0x1000, kData + 0x1000, 1);  // user: no access
    cpu->switchMode(mode::kUser);
    s.cpsr &= ~0xC0u;

    // STMDB SP!, {r0-r3} with the third word on the forbidden page.
    load({0xE92D000F});
    s.r[13] = kVirt + 0x1008;
    for (u32 i = 0; i < 4; ++i) s.r[i] = 0x100 + i;
    cpu->step(0);
    EXPECT_EQ(cpu->stepEvent, StepEvent::DataAbort);
    EXPECT_EQ(get32(kData + 0xFF8), 0x100u);
    EXPECT_EQ(get32(kData + 0xFFC), 0x101u);
    EXPECT_EQ(s.faultAddress, kVirt + 0x1000);
    EXPECT_EQ(s.r[14], kCode + 8);
    EXPECT_EQ(s.bankUser[0], kVirt + 0x1008);  // user SP not written back

    // LDMIA r0, {r0-r2} over the page end: r1 keeps the loaded word, the base
    // register r0 gets its old value back so the handler can restart.
    cpu->switchMode(mode::kUser);
    load({0xE8900007});
    put32(kData + 0xFF8, 0xAAAA);
    put32(kData + 0xFFC, 0xBBBB);
    s.r[0] = kVirt + 0xFF8;
    s.r[1] = 1;
    s.r[2] = 2;
    cpu->step(0);
    EXPECT_EQ(cpu->stepEvent, StepEvent::DataAbort);
    EXPECT_EQ(s.r[0], kVirt + 0xFF8);
    EXPECT_EQ(s.r[1], 0xBBBBu);
    EXPECT_EQ(s.r[2], 2u);
}

TEST_F(Arm920TTest, BlockTransferBaseAndUserBankRules) {
    // LDMIA r0!, {r0, r1}: the loaded r0 stays, no write-back.
    load({0xE8B00003});
    put32(kData, 0x1111);
    put32(kData + 4, 0x2222);
    s.r[0] = kData;
    cpu->step(0);
    EXPECT_EQ(s.r[0], 0x1111u);
    EXPECT_EQ(s.r[1], 0x2222u);
    EXPECT_EQ(cpu->lastCycles, 2u);

    // STMIA r0!, {r0, r1}: the base stores its value from before.
    load({0xE8A00003});
    s.r[0] = kData + 0x20;
    cpu->step(0);
    EXPECT_EQ(get32(kData + 0x20), kData + 0x20);
    EXPECT_EQ(s.r[0], kData + 0x28);

    // STMIA r0, {r13, r14}^ in supervisor mode stores the user registers.
    load({0xE8C06000});
    s.bankUser[0] = 0xAB13;
    s.bankUser[1] = 0xAB14;
    s.r[13] = 0x5013;
    s.r[0] = kData + 0x40;
    cpu->step(0);
    EXPECT_EQ(get32(kData + 0x40), 0xAB13u);
    EXPECT_EQ(get32(kData + 0x44), 0xAB14u);

    // LDMIA r0, {r13}^ loads the user r13, not the supervisor one.
    load({0xE8D02000});
    put32(kData + 0x60, 0xCAFE);
    s.r[0] = kData + 0x60;
    cpu->step(0);
    EXPECT_EQ(s.bankUser[0], 0xCAFEu);
    EXPECT_EQ(s.r[13], 0x5013u);

    // In system mode the user registers are the live ones.
    cpu->switchMode(mode::kSystem);
    load({0xE8D02000});
    put32(kData + 0x60, 0xD00D);
    cpu->step(0);
    EXPECT_EQ(s.r[13], 0xD00Du);

    // An empty list transfers nothing and leaves the base.
    load({0xE8B00000});
    s.r[0] = kData;
    cpu->step(0);
    EXPECT_EQ(s.r[0], kData);
}

TEST_F(Arm920TTest, ExceptionReturnsRestoreState) {
    // LDMFD SP!, {r0, pc}^ in IRQ mode returning to user mode.
    cpu->switchMode(mode::kIrq);
    s.spsr = 0x60000010;
    s.bankUser[0] = 0x7700;
    s.r[13] = kData;
    put32(kData, 0x42);
    put32(kData + 4, kCode + 0x203);
    load({0xE8FD8001});
    cpu->step(0);
    EXPECT_EQ(s.r[0], 0x42u);
    EXPECT_EQ(s.r[15], kCode + 0x200);
    EXPECT_EQ(s.cpsr, 0x60000010u);
    EXPECT_EQ(s.r[13], 0x7700u);         // user SP after the return
    EXPECT_EQ(s.bankIrq[0], kData + 8);  // written back before leaving
    EXPECT_EQ(cpu->lastCycles, 6u);

    // MOVS pc, lr in IRQ mode with a user-mode SPSR.
    cpu->switchMode(mode::kIrq);
    s.spsr = 0x80000010;
    s.r[14] = kCode + 0x307;
    load({0xE1B0F00E});
    cpu->step(0);
    EXPECT_EQ(s.r[15], kCode + 0x304);
    EXPECT_EQ(s.cpsr, 0x80000010u);
    EXPECT_EQ(s.r[13], 0x7700u);
    EXPECT_EQ(cpu->lastCycles, 3u);
}

TEST_F(Arm920TTest, SingleTransferRules) {
    // Unaligned word loads rotate.
    put32(kData, 0x44332211);
    load({0xE5910000});  // LDR r0, [r1]
    s.r[1] = kData + 2;
    cpu->step(0);
    EXPECT_EQ(s.r[0], 0x22114433u);

    // LDR pc, [r0] interworks on bit 0.
    put32(kData + 8, 0x8001);
    put32(kData + 12, 0x8002);
    load({0xE590F000});
    s.r[0] = kData + 8;
    cpu->step(0);
    EXPECT_EQ(s.r[15], 0x8000u);
    EXPECT_TRUE(s.cpsr & psr::kT);
    EXPECT_EQ(cpu->lastCycles, 5u);
    s.cpsr &= ~psr::kT;
    load({0xE590F000});
    s.r[0] = kData + 12;
    cpu->step(0);
    EXPECT_EQ(s.r[15], 0x8000u);
    EXPECT_FALSE(s.cpsr & psr::kT);

    // LDR r1, [r1], #4: the write-back wins.
    load({0xE4911004});
    s.r[1] = kData;
    cpu->step(0);
    EXPECT_EQ(s.r[1], kData + 4);

    // LDRH from an odd address joins the two bytes without rotation.
    put32(kData + 0x10, 0xDDCCBBAA);
    load({0xE1D100B0});  // LDRH r0, [r1]
    s.r[1] = kData + 0x11;
    cpu->step(0);
    EXPECT_EQ(s.r[0], 0xCCBBu);

    // STRH r15 stores the instruction address + 4.
    load({0xE1C1F0B0});  // STRH pc, [r1]
    s.r[1] = kData + 0x20;
    cpu->step(0);
    EXPECT_EQ(get32(kData + 0x20) & 0xFFFF, (kCode + 4) & 0xFFFF);
}

TEST_F(Arm920TTest, SwapByteFaultsOnlyOnTheWrite) {
    constexpr u32 kVirt = 0x00400000;
    mapPage(kCode, kCode, 3);
    mapPage(kVirt, kData, 2);  // user read-only
    cpu->switchMode(mode::kUser);
    put32(kData, 0x000000EE);
    load({0xE1402091});  // SWPB r2, r1, [r0]
    s.r[0] = kVirt;
    s.r[1] = 0x55;
    s.r[2] = 0x99;
    cpu->step(0);
    EXPECT_EQ(cpu->stepEvent, StepEvent::DataAbort);
    EXPECT_EQ(s.faultStatus, 15u);
    EXPECT_EQ(s.faultAddress, kVirt);
    EXPECT_EQ(get32(kData), 0xEEu);
    EXPECT_EQ(s.r[2], 0x99u);

    // SWP with Rd = Rm exchanges register and memory.
    bus->mmu.enabled = false;
    load({0xE1001091});  // SWP r1, r1, [r0]
    s.r[0] = kData;
    s.r[1] = 0x12345678;
    cpu->step(0);
    EXPECT_EQ(s.r[1], 0xEEu);
    EXPECT_EQ(get32(kData), 0x12345678u);
    EXPECT_EQ(cpu->lastCycles, 2u);
}

TEST_F(Arm920TTest, ArmV5AndCoreSpecificForms) {
    // BLX r3 to Thumb code.
    load({0xE12FFF33});
    s.r[3] = 0x8001;
    cpu->step(0);
    EXPECT_EQ(s.r[14], kCode + 4);
    EXPECT_EQ(s.r[15], 0x8000u);
    EXPECT_TRUE(s.cpsr & psr::kT);
    EXPECT_EQ(cpu->lastCycles, 3u);
    s.cpsr &= ~psr::kT;

    // Condition NV executes like AL.
    load({0xF3A00007});  // MOVNV r0, #7
    cpu->step(0);
    EXPECT_EQ(s.r[0], 7u);

    // ADD r0, pc, r1, LSL r2 reads pc as the instruction + 8.
    load({0xE1A00000, 0xE08F0211});
    s.r[1] = 0;
    s.r[2] = 3;
    steps(2);
    EXPECT_EQ(s.r[0], kCode + 12);
    EXPECT_EQ(cpu->lastCycles, 2u);

    // MSR CPSR_c, #0x10 from supervisor enters user mode with the user bank;
    // in user mode the same instruction changes nothing.
    s.bankUser[0] = 0x1313;
    load({0xE321F010, 0xE321F01F});
    cpu->step(0);
    EXPECT_EQ(s.cpsr & 0x1F, mode::kUser);
    EXPECT_EQ(s.r[13], 0x1313u);
    cpu->step(0);
    EXPECT_EQ(s.cpsr & 0x1F, mode::kUser);

    // MSR SPSR_fsxc in user mode writes the live SPSR.
    load({0xE36FF0AB});
    cpu->step(0);
    EXPECT_EQ(s.spsr, 0xABu);
}

TEST_F(Arm920TTest, MultiplyCyclesWithEarlyTermination) {
    struct Case {
        u32 instruction;  // operands r2 (Rm) and r3 (Rs)
        u32 rs;
        u32 cycles;
    } cases[] = {
        {0xE0810392, 0xFFFFFFFF, 6},                               // UMULL r0, r1, r2, r3: no early stop on ones
        {0xE0C10392, 0xFFFFFFFF, 3},                               // SMULL
        {0xE0000392, 0x1234, 3},                                   // MUL r0, r2, r3
        {0xE0000392, 0x12, 2},       {0xE0200392, 0x80123456, 5},  // MLA
        {0xE0200392, 0xFF123456, 4},                               // top byte all ones
        {0xE0A10392, 0x00FFFFFF, 5},                               // UMLAL
    };
    for (const Case& c : cases) {
        for (const bool timed : {false, true}) {
            cpu->cycleTimed = timed;
            load({c.instruction});
            s.r[2] = 3;
            s.r[3] = c.rs;
            cpu->step(0);
            EXPECT_EQ(cpu->lastCycles, timed ? c.cycles : 1u) << std::hex << c.instruction << " rs=" << c.rs;
        }
    }
}

TEST_F(Arm920TTest, CheckedDataAbortCompletion) {
    s.r[15] = kCode + 0x104;  // the aborted ARM instruction was at kCode + 0x100
    bus->pendingFaultStatus = 5;
    bus->pendingFaultAddress = 0xDEAD0000;
    cpu->lastCycles = 4;
    cpu->completeCheckedDataAbort();
    EXPECT_EQ(cpu->lastCycles, 1u);
    EXPECT_EQ(cpu->stepEvent, StepEvent::DataAbort);
    EXPECT_EQ(s.r[14], kCode + 0x108);
    EXPECT_EQ(s.faultStatus, 5u);
    EXPECT_EQ(s.faultAddress, 0xDEAD0000u);
    EXPECT_EQ(bus->pendingFaultStatus, 0u);
    EXPECT_EQ(bus->pendingFaultAddress, 0u);
}

TEST(ConditionMask, MatchesTheFlagRules) {
    for (u32 flags = 0; flags < 16; ++flags) {
        const bool n = flags & 8, z = flags & 4, c = flags & 2, v = flags & 1;
        const bool expected[16] = {z,       !z,     c,      !c,           n,           !n,   v,   !v, c && !z,
                                   !c || z, n == v, n != v, !z && n == v, z || n != v, true, true};
        for (u32 cond = 0; cond < 16; ++cond) {
            EXPECT_EQ(((kConditionMask[cond] >> flags) & 1) != 0, expected[cond])
                << "cond " << cond << " flags " << flags;
        }
    }
}

}  // namespace
}  // namespace zelmorvant
