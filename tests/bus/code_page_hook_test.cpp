// Every path that stores into guest RAM must tell the code-page versions,
// so that translated code is never run after the guest rewrote it: the
// physical slow paths (which the native engine's checked stores, SWPB and the
// device models use) and the SDRAM mirror at 0x32000000 included.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"

namespace zelmorvant {
namespace {

// Pages 0-3 are the boot SRAM, 4 and up SDRAM; the test marks the boot SRAM
// and the first 16 KiB of SDRAM.
constexpr u32 kMarkedPages = 4 + 16;

struct StorePath {
    const char* what;
    std::function<void(Bus&)> store;
    u32 canonical;  // where the bytes land
    u32 size;
    u32 value;
};

class BusCodePageHook : public ::testing::Test {
protected:
    std::unique_ptr<Bus> bus = std::make_unique<Bus>();

    void SetUp() override { markPages(*bus, ~0u); }
    // Marks every word of the first kMarkedPages pages as code, except the
    // page `skip`.
    static void markPages(Bus& b, u32 skip) {
        for (u32 page = 0; page < kMarkedPages; ++page) {
            if (page == skip) continue;
            const u32 base = page < 4 ? page * 1024 : Bus::kSdramBase + (page - 4) * 1024;
            for (u32 offset = 0; offset < 1024; offset += 4) b.markCodeWord(base + offset);
        }
    }
    std::vector<u32> versions() const {
        return std::vector<u32>(bus->codePageVersions.get(), bus->codePageVersions.get() + kMarkedPages);
    }
    // Bytes at a canonical physical address, straight from the backings.
    u32 stored(u32 canonical, u32 size) const {
        const u8* host =
            canonical < Bus::kBootSramSize ? bus->bootSram() + canonical : bus->sdram() + (canonical - Bus::kSdramBase);
        u32 value = 0;
        std::memcpy(&value, host, size);
        return value;
    }
    // The 1 KiB page index of a canonical address, computed independently of
    // Bus::codePageIndex.
    static u32 page(u32 canonical) {
        return canonical < 0x1000 ? canonical / 1024 : 4 + (canonical - 0x30000000) / 1024;
    }
};

TEST_F(BusCodePageHook, EveryRamStorePathAdvancesExactlyTheTouchedPages) {
    const std::vector<StorePath> paths = {
        {"byte into the mirror", [](Bus& b) { b.write8PhysSlow(0x32000123, 0xA5); }, 0x30000123, 1, 0xA5},
        {"halfword into the mirror", [](Bus& b) { b.write16PhysSlow(0x32000402, 0xBEEF); }, 0x30000402, 2, 0xBEEF},
        {"word into the mirror", [](Bus& b) { b.write32PhysSlow(0x32000800, 0x11223344); }, 0x30000800, 4, 0x11223344},
        {"word across two pages of the mirror", [](Bus& b) { b.write32PhysSlow(0x32000BFE, 0xCAFEF00D); }, 0x30000BFE,
         4, 0xCAFEF00D},
        {"aligned physical word into SDRAM", [](Bus& b) { b.write32PhysSlow(0x30001000, 0x55667788); }, 0x30001000, 4,
         0x55667788},
        {"unaligned physical word across two SDRAM pages", [](Bus& b) { b.write32PhysSlow(0x300017FD, 0x01020304); },
         0x300017FD, 4, 0x01020304},
        {"physical halfword into SDRAM", [](Bus& b) { b.write16PhysSlow(0x30001C00, 0x7788); }, 0x30001C00, 2, 0x7788},
        {"physical byte into SDRAM", [](Bus& b) { b.write8PhysSlow(0x30002001, 0x42); }, 0x30002001, 1, 0x42},
        {"physical word into the boot SRAM", [](Bus& b) { b.write32PhysSlow(0x00000C00, 0x99AABBCC); }, 0x00000C00, 4,
         0x99AABBCC},
        {"virtual word through a mapping onto the mirror",
         [](Bus& b) {
             // A 4 KiB page at 0xC0800000 onto physical 0x32002000, full access.
             b.mmu.enabled = true;
             b.mmu.tlb[Arm920TMmu::slotOf(0xC0800000)] = {
                 (0xC0800000 >> 12) | (0xFFu << Arm920TMmu::kTagApShift) | Arm920TMmu::kTagValid, 0x32002000};
             b.mmu.tlbEmpty = false;
             b.write32(0xC0800404, 0x0BADC0DE);
         },
         0x30002404, 4, 0x0BADC0DE},
    };
    for (const StorePath& path : paths) {
        SCOPED_TRACE(path.what);
        const std::vector<u32> before = versions();
        path.store(*bus);
        EXPECT_EQ(stored(path.canonical, path.size), path.value);
        const std::vector<u32> after = versions();
        const u32 first = page(path.canonical);
        const u32 last = page(path.canonical + path.size - 1);
        for (u32 p = 0; p < kMarkedPages; ++p) {
            if (p >= first && p <= last) {
                EXPECT_GT(after[p], before[p]) << "page " << p << " was written";
            } else {
                EXPECT_EQ(after[p], before[p]) << "page " << p << " was not written";
            }
        }
    }
}

TEST_F(BusCodePageHook, MirrorAndSlowPathStoresIntoUnmarkedPagesOrWithoutTrackingCountNothing) {
    bus = std::make_unique<Bus>();
    markPages(*bus, page(0x30000000));
    bus->write32PhysSlow(0x32000000, 1);
    bus->write32PhysSlow(0x30000004, 2);
    EXPECT_EQ(bus->codePageVersions[page(0x30000000)], 0u);

    bus->codePageTracking = false;
    const std::vector<u32> before = versions();
    bus->write8PhysSlow(0x32000400, 3);
    bus->write32PhysSlow(0x30000400, 4);
    bus->write32PhysSlow(0x00000000, 5);
    EXPECT_EQ(versions(), before);
    EXPECT_EQ(stored(0x30000400, 4), 4u);
}

// Code words are tracked one by one: a store advances its page's version when
// it touches a marked word, whatever path it takes, and only then.
TEST(BusCodeWords, OnlyStoresTouchingAMarkedWordAdvanceThePage) {
    struct Case {
        const char* what;
        std::function<void(Bus&)> store;
        bool touchesCode;
    };
    // Code at 0x30000100 and 0x30000108 (page 4) and at 0x00000200; 0x30000104 is data.
    const std::vector<Case> cases = {
        {"virtual word onto the data word", [](Bus& b) { b.write32(0x30000104, 1); }, false},
        {"virtual byte into the data word", [](Bus& b) { b.write8(0x30000107, 1); }, false},
        {"virtual halfword into a code word", [](Bus& b) { b.write16(0x3000010A, 1); }, true},
        {"virtual byte into a code word", [](Bus& b) { b.write8(0x30000101, 1); }, true},
        {"unaligned physical word from data into code", [](Bus& b) { b.write32PhysSlow(0x30000106, 1); }, true},
        {"unaligned physical halfword inside the data word", [](Bus& b) { b.write16PhysSlow(0x30000105, 1); }, false},
        {"mirror byte onto code", [](Bus& b) { b.write8PhysSlow(0x32000108, 1); }, true},
        {"mirror word onto data", [](Bus& b) { b.write32PhysSlow(0x32000104, 1); }, false},
        {"boot SRAM word before the code", [](Bus& b) { b.write32PhysSlow(0x000001FC, 1); }, false},
        {"boot SRAM byte into the code", [](Bus& b) { b.write8PhysSlow(0x00000203, 1); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bus bus;
        bus.markCodeWord(0x30000100);
        bus.markCodeWord(0x30000108);
        bus.markCodeWord(0x00000200);
        const u32 sdramPage = Bus::codePageIndex(0x30000100);
        c.store(bus);
        EXPECT_EQ(bus.codePageVersions[sdramPage] + bus.codePageVersions[0], c.touchesCode ? 1u : 0u);
        EXPECT_EQ(bus.noteCodeWrite(0x30000104, 4), false);
        EXPECT_EQ(bus.noteCodeWrite(0x30000100, 1), true);
    }
}

TEST_F(BusCodePageHook, AVersionWrapThroughTheMirrorAdvancesTheCodeGeneration) {
    const u32 p = page(0x30003000);
    bus->codePageVersions[p] = 0xFFFFFFFF;
    const u64 generation = bus->codeGeneration;
    bus->write8PhysSlow(0x32003000, 7);
    EXPECT_EQ(bus->codePageVersions[p], 0u);
    EXPECT_EQ(bus->codeGeneration, generation + 1);
}

TEST_F(BusCodePageHook, TheWatchedWordIsStoredAndCountedLikeAnyAlignedWord) {
    // 0x30207FEC lies beyond the marked pages: mark its own page.
    const u32 p = page(Bus::kWatchedWord);
    bus->markCodeWord(Bus::kWatchedWord);
    testing::internal::CaptureStdout();
    bus->write32PhysSlow(Bus::kWatchedWord, 0x1234);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[WATCHPOINT 0x30207fec WRITE #1] val=0x1234"), std::string::npos);
    EXPECT_EQ(stored(Bus::kWatchedWord, 4), 0x1234u);
    EXPECT_EQ(bus->codePageVersions[p], 1u);
}

}  // namespace
}  // namespace zelmorvant
