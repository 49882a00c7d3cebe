// MMU translation by the system's own rules: domains ignored, privileged
// accesses never refused, tiny pages in coarse tables handled as small pages,
// and the fixed map used when no table walk applies. Page tables are built in
// guest SDRAM and the MMU is switched on through CP15 as the guest does.
#include <cstring>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {
namespace {

constexpr u32 kTtb = 0x30100000;
constexpr u32 kCoarse = 0x30010000;
constexpr u32 kNoPhys = 0xFFFFFFFF;

class MmuTest : public ::testing::Test {
protected:
    Bus bus;
    ARM920T cpu{bus};

    void put(u32 physical, u32 value) { std::memcpy(bus.sdram() + (physical - Bus::kSdramBase), &value, 4); }
    u32 get(u32 physical) const {
        u32 value;
        std::memcpy(&value, bus.sdram() + (physical - Bus::kSdramBase), 4);
        return value;
    }
    // MCR p15, 0, r0, c<crn>, c<crm>, <opcode2> with r0 = value.
    void mcr(u32 crn, u32 value, u32 crm = 0, u32 opcode2 = 0) {
        cpu.state().r[0] = value;
        cpu.executeCP15(0xEE000F10u | crn << 16 | opcode2 << 5 | crm);
    }
    void enableMmu(u32 ttb) {
        mcr(2, ttb);
        mcr(1, 0x71);
    }
    void section(u32 virt, u32 physical, u32 ap, u32 domain = 0) {
        put(kTtb + (virt >> 20) * 4, (physical & 0xFFF00000u) | ap << 10 | domain << 5 | 0x12);
    }
    void coarse(u32 virt, u32 table, u32 domain = 0) { put(kTtb + (virt >> 20) * 4, table | domain << 5 | 0x11); }
    void page(u32 table, u32 virt, u32 descriptor) { put(table + ((virt >> 12) & 0xFF) * 4, descriptor); }
    void setUser(bool user) { cpu.switchMode(user ? mode::kUser : mode::kSupervisor); }

    struct Outcome {
        u32 physical;
        u32 status;
    };
    Outcome translate(u32 virt, bool write) {
        Arm920TMmu::MmuFault fault{99};
        const u32 physical = bus.mmu.translate(virt, bus.sdram(), &fault, write);
        return {physical, fault.status};
    }

    // One address space with every descriptor form the walk knows.
    void buildTables() {
        section(0x30000000, 0x30000000, 3);
        section(0x40000000, 0x30200000, 0, 15);  // AP 0 in a domain that would deny everything
        section(0x40100000, 0x30300000, 1);
        section(0x40200000, 0x30300000, 2);
        section(0x40300000, 0x30300000, 3);
        coarse(0x50000000, kCoarse);
        // Small page, subpage AP fields 3, 3, 1, 2.
        page(kCoarse, 0x50000000, 0x30400000u | (3u | 3u << 2 | 1u << 4 | 2u << 6) << 4 | 2);
        // Tiny-page descriptor in a coarse table: handled as a 4 KiB small page.
        page(kCoarse, 0x50001000, 0x30401000u | 0xAAu << 4 | 3);
        // Second-level fault.
        page(kCoarse, 0x50002000, 0);
        // Large page, 64 KiB: repeated in 16 entries, AP fields 3, 1, 2, 0 by virtual bits 14-15.
        for (u32 i = 0; i < 16; ++i) {
            page(kCoarse, 0x50010000 + i * 0x1000, 0x30500000u | (3u | 1u << 2 | 2u << 4 | 0u << 6) << 4 | 1);
        }
        coarse(0x60000000, 0x00000400);                   // second-level table outside SDRAM
        put(kTtb + (0xC0000000u >> 20) * 4, 0x30000003);  // fine table: the fixed map decides
    }
};

TEST_F(MmuTest, WalkAndTlbFollowTheSystemRules) {
    buildTables();
    enableMmu(kTtb);
    struct Case {
        u32 virt;
        bool user, write;
        u32 physical, status;
    };
    const Case cases[] = {
        // Sections: AP 0 still open to privileged code, whatever the domain.
        {0x40000010, false, false, 0x30200010, 0},
        {0x40000010, false, true, 0x30200010, 0},
        {0x40000010, true, false, kNoPhys, 13},
        {0x40100010, true, false, kNoPhys, 13},
        {0x40200010, true, false, 0x30300010, 0},
        {0x40200010, true, true, kNoPhys, 13},
        {0x40300010, true, true, 0x30300010, 0},
        // Small page: AP per 1 KiB subpage.
        {0x50000404, true, false, 0x30400404, 0},
        {0x50000804, true, false, kNoPhys, 15},
        {0x50000804, false, true, 0x30400804, 0},
        {0x50000C04, true, false, 0x30400C04, 0},
        {0x50000C04, true, true, kNoPhys, 15},
        // Tiny-page descriptor: 4 KiB with AP 2 throughout.
        {0x50001FFC, true, false, 0x30401FFC, 0},
        {0x50001800, true, true, kNoPhys, 15},
        // Second-level fault, table outside SDRAM.
        {0x50002000, false, false, kNoPhys, 7},
        {0x60000000, false, false, kNoPhys, 7},
        // Large page: the AP field follows virtual bits 14-15, not 10-11.
        {0x50013004, true, true, 0x30503004, 0},
        {0x50017004, true, false, kNoPhys, 15},
        {0x5001B004, true, false, 0x3050B004, 0},
        {0x5001B004, true, true, kNoPhys, 15},
        {0x5001F004, true, false, kNoPhys, 15},
        {0x5001F004, false, true, 0x3050F004, 0},
        // No descriptor: the fixed map.
        {0x70000000, false, false, kNoPhys, 5},
        {0xC0001234, true, true, 0x30001234, 0},
        {0xC1FFFFFC, false, false, 0x31FFFFFC, 0},
        {0xF0000010, true, true, 0x4A000010, 0},
        {0xF0800004, false, false, 0x50000004, 0},
        {0xF12FFFFC, false, false, 0x5A0FFFFC, 0},
        {0xF0300000, false, false, kNoPhys, 5},
        {0xF0500000, false, false, kNoPhys, 5},
        {0xF1300000, false, false, kNoPhys, 5},
        {0xF1600000, false, false, kNoPhys, 5},
        {0xFFFF0018, true, false, 0x30000018, 0},
        {0xFFFF1000, false, false, kNoPhys, 5},
    };
    for (const Case& c : cases) {
        setUser(c.user);
        // The second lookup hits the TLB where the first one filled it.
        for (int pass = 0; pass < 2; ++pass) {
            const Outcome got = translate(c.virt, c.write);
            EXPECT_EQ(got.physical, c.physical)
                << std::hex << c.virt << " user " << c.user << " write " << c.write << " pass " << pass;
            EXPECT_EQ(got.status, c.status)
                << std::hex << c.virt << " user " << c.user << " write " << c.write << " pass " << pass;
        }
    }
}

TEST_F(MmuTest, TlbEntriesOnlyEverPointAtRam) {
    buildTables();
    enableMmu(kTtb);
    auto tag = [&](u32 virt) { return bus.mmu.tlb[Arm920TMmu::slotOf(virt)].tag; };

    translate(0x40200000, false);
    EXPECT_EQ(tag(0x40200000), (0x40200u | 0xAAu << 20 | Arm920TMmu::kTagSection | Arm920TMmu::kTagValid));
    translate(0x50000000, false);
    EXPECT_EQ(tag(0x50000000), (0x50000u | 0x9Fu << 20 | Arm920TMmu::kTagValid));
    translate(0x5001B000, false);
    EXPECT_EQ(tag(0x5001B000), (0x5001Bu | 0xAAu << 20 | Arm920TMmu::kTagValid));
    EXPECT_EQ(bus.mmu.tlb[Arm920TMmu::slotOf(0x5001B000)].page, 0x3050B000u);
    translate(0xC0005000, false);
    EXPECT_EQ(tag(0xC0005000), (0xC0005u | 0xFFu << 20 | Arm920TMmu::kTagValid));

    // Device windows and high vectors are resolved every time, never cached.
    mcr(8, 0, 7, 0);  // empty the TLB
    translate(0xF0000010, false);
    translate(0xFFFF0010, false);
    EXPECT_EQ(tag(0xF0000010), 0u);
    EXPECT_EQ(tag(0xFFFF0010), 0u);

    // A refused user access does not fill the slot.
    setUser(true);
    translate(0x40100000, false);
    EXPECT_EQ(tag(0x40100000), 0u);
}

TEST_F(MmuTest, TableInBootSramLeavesOnlyTheFixedMap) {
    enableMmu(0);
    EXPECT_EQ(translate(0xC0001000, false).physical, 0x30001000u);
    const Outcome low = translate(0x00000000, false);
    EXPECT_EQ(low.physical, kNoPhys);
    EXPECT_EQ(low.status, 5u);
}

TEST_F(MmuTest, DisabledMmuPassesAddressesThrough) {
    buildTables();
    mcr(2, kTtb);
    const Outcome got = translate(0x40000010, true);
    EXPECT_EQ(got.physical, 0x40000010u);
    EXPECT_EQ(got.status, 0u);
}

TEST_F(MmuTest, BusAccessesWalkTheSameTables) {
    buildTables();
    put(0x30400C00, 0xCAFEF00D);
    enableMmu(kTtb);
    setUser(true);
    EXPECT_EQ(bus.read32(0x50000C00), 0xCAFEF00Du);
    EXPECT_EQ(bus.pendingFaultStatus, 0u);

    bus.write32(0x50000C00, 0x11111111);  // AP 2: user writes refused
    EXPECT_EQ(bus.pendingFaultStatus, 15u);
    EXPECT_EQ(bus.pendingFaultAddress, 0x50000C00u);
    EXPECT_EQ(get(0x30400C00), 0xCAFEF00Du);
    bus.clearPendingFault();

    bus.write8(0x40200003, 0x55);  // section AP 2
    EXPECT_EQ(bus.pendingFaultStatus, 13u);
    bus.clearPendingFault();

    EXPECT_EQ(bus.read32(0x70000000), 0u);
    EXPECT_EQ(bus.pendingFaultStatus, 5u);
    bus.clearPendingFault();

    setUser(false);
    bus.write16(0x40000002, 0xBEEF);  // AP 0, privileged
    EXPECT_EQ(bus.pendingFaultStatus, 0u);
    EXPECT_EQ(get(0x30200000) >> 16, 0xBEEFu);
}

TEST_F(MmuTest, UserTranslationFormsUseTheCurrentModeAndDomainsAreIgnored) {
    buildTables();
    put(0x30300000, 0x600DF00D);
    enableMmu(kTtb);
    mcr(3, 0);  // every domain "no access": never consulted
    ARM920TState& s = cpu.state();
    auto run = [&](u32 instruction) {
        put(0x30000000, instruction);
        s.r[15] = 0x30000000;
        cpu.step(0);
    };
    // LDRT r0, [r1] from supervisor mode on a section that user mode may not read.
    s.r[1] = 0x40100000;
    run(0xE4B10000);
    EXPECT_EQ(cpu.stepEvent, StepEvent::None);
    EXPECT_EQ(s.r[0], 0x600DF00Du);
    // STRT r2, [r1] on a user read-only section.
    s.r[1] = 0x40200004;
    s.r[2] = 0x12345678;
    run(0xE4A12000);
    EXPECT_EQ(cpu.stepEvent, StepEvent::None);
    EXPECT_EQ(get(0x30300004), 0x12345678u);

    // In user mode the same LDRT faults with the section permission status.
    setUser(true);
    s.r[1] = 0x40100000;
    run(0xE4B10000);
    EXPECT_EQ(cpu.stepEvent, StepEvent::DataAbort);
    EXPECT_EQ(s.faultStatus, 13u);
    EXPECT_EQ(s.faultAddress, 0x40100000u);
}

TEST_F(MmuTest, PeeksReadHighVectorsOnePageFurtherAndRecordNoFault) {
    buildTables();
    put(0x30000010, 0x11111111);
    put(0x30001010, 0x22222222);
    enableMmu(kTtb);
    u32 word = 0;
    ASSERT_TRUE(bus.peek32(0xFFFF0010, word));
    EXPECT_EQ(word, 0x22222222u);
    EXPECT_EQ(bus.read32(0xFFFF0010), 0x11111111u);
    u8 byte = 0;
    ASSERT_TRUE(bus.peek8(0xFFFF0011, byte));
    EXPECT_EQ(byte, 0x22);

    EXPECT_FALSE(bus.peek32(0x70000000, word));
    EXPECT_FALSE(bus.peek8(0x50002000, byte));
    EXPECT_EQ(bus.pendingFaultStatus, 0u);
    EXPECT_EQ(bus.pendingFaultAddress, 0u);
}

}  // namespace
}  // namespace zelmorvant
