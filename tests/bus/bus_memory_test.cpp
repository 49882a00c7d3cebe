// Physical map, access widths, pending faults and write hooks of the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "bus/bus.h"

namespace zelmorvant {
namespace {

class BusMemory : public ::testing::Test {
protected:
    std::unique_ptr<Bus> bus = std::make_unique<Bus>();

    void putSdram32(u32 physical, u32 value) { std::memcpy(bus->sdram() + (physical - Bus::kSdramBase), &value, 4); }
    u32 sdram32(u32 physical) const {
        u32 value;
        std::memcpy(&value, bus->sdram() + (physical - Bus::kSdramBase), 4);
        return value;
    }
    // Installs a valid TLB entry for the 4 KiB page at virt with the four
    // subpage AP fields given.
    void mapPage(u32 virt, u32 physicalPage, u32 apFields, bool section) {
        Arm920TMmu& mmu = bus->mmu;
        mmu.enabled = true;
        mmu.tlb[Arm920TMmu::slotOf(virt)] = {(virt >> 12) | (apFields << Arm920TMmu::kTagApShift) |
                                                 (section ? Arm920TMmu::kTagSection : 0) | Arm920TMmu::kTagValid,
                                             physicalPage};
        mmu.tlbEmpty = false;
    }
};

TEST_F(BusMemory, PhysicalMapWithMmuOff) {
    bus->bootSram()[4] = 0x78;
    bus->bootSram()[5] = 0x56;
    bus->bootSram()[6] = 0x34;
    bus->bootSram()[7] = 0x12;
    EXPECT_EQ(bus->read32(0x00000004), 0x12345678u);
    EXPECT_EQ(bus->read32(0x00001000), 0u);
    bus->write32(0x00002000, 1);
    EXPECT_EQ(bus->read32(0x00002000), 0u);
    EXPECT_EQ(bus->read32(0x40000000), 0u);
    EXPECT_EQ(bus->read32(0x5C000000), 0u);

    putSdram32(0x30000010, 0xA1B2C3D4);
    EXPECT_EQ(bus->read8(0x32000010), 0xD4);  // the mirror shows the same bytes
    EXPECT_EQ(bus->read32(0x32000010), 0xA1B2C3D4u);
    bus->write16(0x32000012, 0x9988);
    EXPECT_EQ(sdram32(0x30000010), 0x9988C3D4u);
    EXPECT_EQ(bus->pendingFaultStatus, 0u);
}

TEST_F(BusMemory, UnalignedAccessesAssembleBytesWithoutRotation) {
    putSdram32(0x30000000, 0x44332211);
    putSdram32(0x30000004, 0x88776655);
    EXPECT_EQ(bus->read32(0x30000002), 0x66554433u);
    EXPECT_EQ(bus->read16(0x30000003), 0x5544u);
    bus->write32(0x30000001, 0xDDCCBBAA);
    EXPECT_EQ(sdram32(0x30000000), 0xCCBBAA11u);
    EXPECT_EQ(sdram32(0x30000004), 0x887766DDu);

    // A word that starts in the last bytes of the boot SRAM runs into the
    // unmapped space byte by byte.
    bus->bootSram()[0xFFE] = 0xEE;
    bus->bootSram()[0xFFF] = 0xFF;
    EXPECT_EQ(bus->read32(0x00000FFE), 0x0000FFEEu);
    // The last SDRAM word runs into the mirror, which repeats SDRAM's start.
    putSdram32(0x31FFFFFC, 0x04030201);
    EXPECT_EQ(bus->read32(0x31FFFFFE), 0xAA110403u);
}

TEST_F(BusMemory, NarrowDeviceAccessesGoThroughContainingWord) {
    const u32 reg = 0x56000010;  // a GPIO register: plain storage
    bus->write32(reg, 0x11223344);
    EXPECT_EQ(bus->read32(reg), 0x11223344u);
    EXPECT_EQ(bus->read8(reg + 2), 0x22);
    EXPECT_EQ(bus->read16(reg + 1), 0x2233);
    bus->write8(reg + 1, 0xAB);
    EXPECT_EQ(bus->read32(reg), 0x1122AB44u);
    bus->write16(reg + 2, 0xCDEF);
    EXPECT_EQ(bus->read32(reg), 0xCDEFAB44u);
    // UART1 has its own window; the LCD palette is not stored.
    bus->write32(0x50004008, 7);
    EXPECT_EQ(bus->read32(0x50004008), 7u);
    EXPECT_EQ(bus->read32(0x50000008), 0u);
    bus->write32(0x4D000400, 5);
    EXPECT_EQ(bus->read32(0x4D000400), 0u);
}

TEST_F(BusMemory, UserWriteToReadOnlyPageRecordsPendingFault) {
    struct Case {
        bool section;
        u32 expectedStatus;
    };
    for (const Case& c : {Case{false, 15u}, Case{true, 13u}}) {
        bus = std::make_unique<Bus>();
        mapPage(0x00400000, 0x30100000, 0xAA /* AP 2 everywhere */, c.section);
        bus->mmu.userMode = true;
        putSdram32(0x30100040, 0x12345678);
        EXPECT_EQ(bus->read32(0x00400040), 0x12345678u);  // AP 2: user reads pass
        bus->write32(0x00400040, 0xDEADBEEF);
        EXPECT_EQ(bus->pendingFaultStatus, c.expectedStatus);
        EXPECT_EQ(bus->pendingFaultAddress, 0x00400040u);
        EXPECT_EQ(sdram32(0x30100040), 0x12345678u);
        bus->clearPendingFault();
        // Privileged accesses pass whatever the AP.
        bus->mmu.userMode = false;
        bus->write32(0x00400040, 0xDEADBEEF);
        EXPECT_EQ(bus->pendingFaultStatus, 0u);
        EXPECT_EQ(sdram32(0x30100040), 0xDEADBEEFu);
    }
}

TEST_F(BusMemory, SubpagePermissionsComeFromAddressBits10And11) {
    // Subpage 0: AP 0, 1: AP 3, 2: AP 1, 3: AP 2.
    mapPage(0x00800000, 0x30200000, 0b10'01'11'00, false);
    bus->mmu.userMode = true;
    struct Case {
        u32 offset;
        bool write;
        u32 status;
    } cases[] = {
        {0x000, false, 15}, {0x400, false, 0}, {0x400, true, 0},  {0x800, false, 15},
        {0xC00, false, 0},  {0xC00, true, 15}, {0xFFC, false, 0},
    };
    for (const Case& c : cases) {
        bus->clearPendingFault();
        if (c.write) {
            bus->write8(0x00800000 + c.offset, 1);
        } else {
            bus->read8(0x00800000 + c.offset);
        }
        EXPECT_EQ(bus->pendingFaultStatus, c.status) << std::hex << c.offset << " write=" << c.write;
    }
}

TEST_F(BusMemory, CodePageVersionsAdvanceForStoresToMarkedCodeWordsOnly) {
    const u32 pageA = Bus::codePageIndex(0x30000000);
    const u32 pageB = Bus::codePageIndex(0x30000400);
    bus->markCodeWord(0x30000000);
    bus->markCodeWord(0x300003FC);  // last word of A
    bus->markCodeWord(0x30000402);  // first word of B, marked through a Thumb halfword
    bus->markCodeWord(0x00000010);  // in the first KiB of the boot SRAM
    EXPECT_TRUE(bus->codePageTracking);

    bus->write32(0x30000800, 1);  // no code on that page
    bus->write32(0x30000004, 1);  // data next to code on page A
    bus->write8(0x300003FB, 1);   // the byte before a code word
    bus->write16(0x30000406, 1);  // the halfword after a code word
    EXPECT_EQ(bus->codePageVersions[pageA], 0u);
    EXPECT_EQ(bus->codePageVersions[pageB], 0u);

    bus->write32(0x300003FE, 0x11223344);  // straddles the code words of A and B
    EXPECT_EQ(bus->codePageVersions[pageA], 1u);
    EXPECT_EQ(bus->codePageVersions[pageB], 1u);

    bus->write8(0x00000013, 1);
    EXPECT_EQ(bus->codePageVersions[0], 1u);
    bus->write8(0x00000014, 1);
    EXPECT_EQ(bus->codePageVersions[0], 1u);

    // Mirror writes and aligned physical word writes into SDRAM reach code
    // too, so they advance the version as well.
    bus->write32(0x32000000, 5);
    EXPECT_GT(bus->codePageVersions[pageA], 1u);
    const u32 afterMirror = bus->codePageVersions[pageA];
    bus->write32PhysSlow(0x30000000, 6);
    EXPECT_EQ(bus->codePageVersions[pageA], afterMirror + 1);

    // A version wrap advances the code generation.
    const u64 generation = bus->codeGeneration;
    bus->codePageVersions[pageA] = 0xFFFFFFFF;
    bus->write16(0x30000002, 0);
    EXPECT_EQ(bus->codePageVersions[pageA], 0u);
    EXPECT_EQ(bus->codeGeneration, generation + 1);

    // Without tracking nothing is counted.
    bus->codePageTracking = false;
    bus->write8(0x30000000, 0);
    EXPECT_EQ(bus->codePageVersions[pageA], 0u);
}

TEST_F(BusMemory, TlbBookkeepingCounters) {
    mapPage(0xC0123000, 0x30123000, 0xFF, false);
    bus->fetchPage.tag = 0x30000000;
    const u64 generation = bus->translationGeneration;

    bus->invalidateTlbEntry(0xC0123456);
    EXPECT_EQ(bus->tlbSlotVersions[0x123], 1u);
    EXPECT_EQ(bus->mmu.tlb[0x123].tag, 0u);
    EXPECT_EQ(bus->fetchPage.tag, Bus::kInvalidFetchTag);
    EXPECT_EQ(bus->translationGeneration, generation);

    bus->tlbSlotVersions[0x123] = 0xFFFFFFFF;
    bus->invalidateTlbEntry(0xC0123000);
    EXPECT_EQ(bus->tlbSlotVersions[0x123], 0u);
    EXPECT_EQ(bus->translationGeneration, generation + 1);

    mapPage(0x00001000, 0x30001000, 0xFF, false);
    bus->flushTlb();
    EXPECT_TRUE(bus->mmu.tlbEmpty);
    EXPECT_EQ(bus->mmu.tlb[1].tag, 0u);
    EXPECT_EQ(bus->translationGeneration, generation + 2);
}

TEST_F(BusMemory, PeekReportsFailureWithoutPendingFault) {
    mapPage(0x00400000, 0x30100000, 0x00, false);
    bus->mmu.userMode = true;
    u32 value = 1;
    EXPECT_FALSE(bus->peek32(0x00400000, value));
    EXPECT_EQ(bus->pendingFaultStatus, 0u);
    bus->mmu.userMode = false;
    putSdram32(0x30100000, 0xCAFEF00D);
    ASSERT_TRUE(bus->peek32(0x00400000, value));
    EXPECT_EQ(value, 0xCAFEF00Du);
    u8 byte = 0;
    ASSERT_TRUE(bus->peek8(0x00400001, byte));
    EXPECT_EQ(byte, 0xF0);
}

TEST_F(BusMemory, WatchedWordIsStoredAndCounted) {
    testing::internal::CaptureStdout();
    for (u32 i = 0; i < 12; ++i) bus->write32PhysSlow(Bus::kWatchedWord, 0xAB00 + i);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sdram32(Bus::kWatchedWord), 0xAB0Bu);
    EXPECT_EQ(bus->watchedWordWrites, 12u);
    EXPECT_NE(out.find("[WATCHPOINT 0x30207fec WRITE #1] val=0xab00\n"), std::string::npos);
    EXPECT_NE(out.find("[WATCHPOINT 0x30207fec WRITE #10] val=0xab09\n"), std::string::npos);
    EXPECT_EQ(out.find("#11"), std::string::npos);
}

}  // namespace
}  // namespace zelmorvant
