// The native pixel blit: conversion, blending, row skips, declines, faults,
// and the deferred steps that follow it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {
namespace {

// SDRAM addresses for the record the blit reads through r0, its two pixel-format records, and the
// source and destination buffers. The record and both formats lie in one 4 KB page, so the MMU
// test covers them all with a single TLB entry.
constexpr u32 kInfo = 0x30100000;
constexpr u32 kSourceFormat = 0x30100100;
constexpr u32 kDestinationFormat = 0x30100200;
constexpr u32 kSource = 0x30110000;
constexpr u32 kDestination = 0x30120000;

// One pixel format as putFormat lays it out: bytes per pixel, then for each channel the bits lost,
// the shift and the mask, then a surface alpha. With the RGB565 values below, the pixel 0xF800 is
// read as red 0xF8.
struct Format {
    u8 bytesPerPixel, lossR, lossG, lossB, shiftR, shiftG, shiftB;
    u32 maskR, maskG, maskB;
    u8 alpha;
};
constexpr Format kRgb565{2, 3, 2, 3, 11, 5, 0, 0xF800, 0x07E0, 0x001F, 255};
constexpr Format kXrgb8888{4, 0, 0, 0, 16, 8, 0, 0xFF0000, 0x00FF00, 0x0000FF, 255};

// Each test gets a fresh bus and processor. bus is declared before cpu because members are built
// in declaration order and the processor is constructed from *bus; s aliases the processor's
// state.
class TitleBlit : public ::testing::Test {
protected:
    std::unique_ptr<Bus> bus = std::make_unique<Bus>();
    std::unique_ptr<ARM920T> cpu = std::make_unique<ARM920T>(*bus);
    ARM920TState& s = cpu->state();

    // These helpers go straight to the SDRAM array by physical address, with no MMU and no bounds
    // check, so every address passed must lie inside SDRAM.
    void put8(u32 a, u8 v) { bus->sdram()[a - Bus::kSdramBase] = v; }
    void put16(u32 a, u16 v) { std::memcpy(bus->sdram() + (a - Bus::kSdramBase), &v, 2); }
    void put32(u32 a, u32 v) { std::memcpy(bus->sdram() + (a - Bus::kSdramBase), &v, 4); }
    u16 get16(u32 a) const {
        u16 v;
        std::memcpy(&v, bus->sdram() + (a - Bus::kSdramBase), 2);
        return v;
    }
    u32 get32(u32 a) const {
        u32 v;
        std::memcpy(&v, bus->sdram() + (a - Bus::kSdramBase), 4);
        return v;
    }
    // Each field goes at a fixed offset in the record; the bytes in between keep whatever SDRAM
    // already held.
    void putFormat(u32 at, const Format& f) {
        put8(at + 5, f.bytesPerPixel);
        put8(at + 6, f.lossR);
        put8(at + 7, f.lossG);
        put8(at + 8, f.lossB);
        put8(at + 10, f.shiftR);
        put8(at + 11, f.shiftG);
        put8(at + 12, f.shiftB);
        put32(at + 16, f.maskR);
        put32(at + 20, f.maskG);
        put32(at + 24, f.maskB);
        put8(at + 36, f.alpha);
    }
    // Fills the record at kInfo and prepares the call: r0 points at the record, and r15 holds the
    // routine address, which a declined blit must leave unchanged. Widths and skips are stored as
    // raw 32-bit words, so a negative value arrives as its two's-complement pattern.
    void putInfo(u32 source, s32 width, s32 height, s32 sourceSkip, u32 destination, s32 destinationSkip) {
        put32(kInfo, source);
        put32(kInfo + 4, static_cast<u32>(width));
        put32(kInfo + 8, static_cast<u32>(height));
        put32(kInfo + 12, static_cast<u32>(sourceSkip));
        put32(kInfo + 16, destination);
        put32(kInfo + 28, static_cast<u32>(destinationSkip));
        put32(kInfo + 36, kSourceFormat);
        put32(kInfo + 44, kDestinationFormat);
        s.r[0] = kInfo;
        s.r[14] = 0x30008001;  // return into Thumb code: bit 0 dropped, T untouched
        s.r[15] = 0x40110CC4;
    }
};

TEST_F(TitleBlit, SameFormatCopyIsExactAndDefersTheRoutineTime) {
    putFormat(kSourceFormat, kRgb565);
    putFormat(kDestinationFormat, kRgb565);
    // 3 x 2 pixels; source rows 10 bytes apart (6 + 4 skip), destination 8 (6 + 2).
    const u16 pixels[2][3] = {{0xF800, 0x07E0, 0x001F}, {0x1234, 0xFFFF, 0x8001}};
    // Source row y starts at kSource + 10y: three 2-byte pixels followed by the 4-byte skip.
    for (u32 y = 0; y < 2; ++y) {
        for (u32 x = 0; x < 3; ++x) put16(kSource + y * 10 + x * 2, pixels[y][x]);
    }
    put16(kDestination + 6, 0xBEEF);  // inside the destination skip: untouched
    putInfo(kSource, 3, 2, 4, kDestination, 2);
    const u32 cpsr = s.cpsr;

    ASSERT_TRUE(cpu->accelerateTitleBlit(0));
    for (u32 y = 0; y < 2; ++y) {
        for (u32 x = 0; x < 3; ++x) EXPECT_EQ(get16(kDestination + y * 8 + x * 2), pixels[y][x]) << x << "," << y;
    }
    EXPECT_EQ(get16(kDestination + 6), 0xBEEF);
    // The return address is r14 with bit 0 cleared: 0x30008001 becomes 0x30008000.
    EXPECT_EQ(s.r[15], 0x30008000u);
    EXPECT_EQ(s.cpsr, cpsr);
    EXPECT_EQ(cpu->deferredSteps, 24u);

    // A MOV r0, #1 sits at the return address. If r0 still equals kInfo after the loop, the
    // deferred steps executed nothing.
    put32(0x30008000, 0xE3A00001);  // would change r0 if it ran
    for (int i = 0; i < 24; ++i) {
        cpu->step(0);
        ASSERT_EQ(cpu->stepEvent, StepEvent::Deferred);
    }
    EXPECT_EQ(s.r[0], kInfo);
    EXPECT_EQ(s.r[15], 0x30008000u);
}

TEST_F(TitleBlit, ConvertsAndBlendsWithTheSourceAlpha) {
    Format halfAlpha = kRgb565;
    halfAlpha.alpha = 128;
    putFormat(kSourceFormat, halfAlpha);
    putFormat(kDestinationFormat, kXrgb8888);
    put16(kSource, 0xF800);      // red 0xF8
    put16(kSource + 2, 0x07FF);  // green 0xFC, blue 0xF8
    // The destination channels are R 0x20, G 0x40 and B 0x60. Red blends to (0xF8 + 0x20) / 2 =
    // 0x8C, green to 0x40 / 2 = 0x20 and blue to 0x60 / 2 = 0x30. The second pixel's 0xFC and 0xF8
    // blend with zeros into 0x7E and 0x7C.
    put32(kDestination, 0x00204060);
    put32(kDestination + 4, 0xFF000000);  // an alpha byte is not kept
    putInfo(kSource, 2, 1, 0, kDestination, 0);
    ASSERT_TRUE(cpu->accelerateTitleBlit(0));
    EXPECT_EQ(get32(kDestination), 0x008C2030u);  // (128 * s + 128 * d) >> 8 per channel
    EXPECT_EQ(get32(kDestination + 4), 0x00007E7Cu);
}

TEST_F(TitleBlit, DeclinesBadRecordsWithoutSideEffects) {
    struct Case {
        const char* name;
        s32 width, height;
        u8 sourceBytes, destinationBytes;
        u32 source;
    } cases[] = {
        {"width 721", 721, 1, 2, 2, kSource},         {"width 0", 0, 1, 2, 2, kSource},
        {"height 481", 1, 481, 2, 2, kSource},        {"source 0 bytes", 1, 1, 0, 2, kSource},
        {"destination 5 bytes", 1, 1, 2, 5, kSource}, {"no source", 1, 1, 2, 2, 0},
    };
    // Each case rewrites both formats and both pixels, so nothing carries over between cases. A
    // decline must leave the destination at 0, r15 at the routine, and no deferred steps.
    for (const Case& c : cases) {
        Format from = kRgb565, to = kRgb565;
        from.bytesPerPixel = c.sourceBytes;
        to.bytesPerPixel = c.destinationBytes;
        putFormat(kSourceFormat, from);
        putFormat(kDestinationFormat, to);
        put16(kSource, 0x1234);
        put16(kDestination, 0);
        putInfo(c.source, c.width, c.height, 0, kDestination, 0);
        EXPECT_FALSE(cpu->accelerateTitleBlit(0)) << c.name;
        EXPECT_EQ(get16(kDestination), 0u) << c.name;
        EXPECT_EQ(s.r[15], 0x40110CC4u) << c.name;
        EXPECT_EQ(cpu->deferredSteps, 0u) << c.name;
    }
}

TEST_F(TitleBlit, FaultingBytesAreSkippedWithoutAnAbort) {
    // Source at an address with no backing reads as 0 through the fallback
    // path; a destination on a user-forbidden page is not written.
    putFormat(kSourceFormat, kRgb565);
    putFormat(kDestinationFormat, kRgb565);
    constexpr u32 kForbidden = 0x00400000;
    bus->mmu.enabled = true;
    bus->mmu.userMode = true;
    // Writes a TLB entry by hand. The tag is the 4 KB page number, with the permission repeated in
    // all four 2-bit subpage fields (ap * 0x55, so 3 gives 0xFF). Clearing tlbEmpty makes lookups
    // consult the entry.
    auto map = [&](u32 virt, u32 physical, u32 ap) {
        bus->mmu.tlb[Arm920TMmu::slotOf(virt)] = {
            (virt >> 12) | (ap * 0x55u << Arm920TMmu::kTagApShift) | Arm920TMmu::kTagValid, physical};
        bus->mmu.tlbEmpty = false;
    };
    map(kInfo, kInfo, 3);
    map(kSource, kSource, 0);          // source unreadable: pixels read as 0
    // Virtual kForbidden reaches physical kDestination, so any write that got through would
    // overwrite the 0xAAAA checked below.
    map(kForbidden, kDestination, 2);  // destination read-only
    map(kDestination + 0x1000, kDestination + 0x1000, 3);
    put16(kSource, 0xFFFF);
    put16(kDestination, 0xAAAA);
    put16(kDestination + 0x1000, 0x5555);
    putInfo(kSource, 1, 1, 0, kForbidden, 0);
    ASSERT_TRUE(cpu->accelerateTitleBlit(0));
    EXPECT_EQ(get16(kDestination), 0xAAAAu);
    EXPECT_EQ(bus->pendingFaultStatus, 0u);

    putInfo(kSource, 1, 1, 0, kDestination + 0x1000, 0);
    ASSERT_TRUE(cpu->accelerateTitleBlit(0));
    EXPECT_EQ(get16(kDestination + 0x1000), 0u);  // the unreadable source pixel was 0
    EXPECT_EQ(bus->pendingFaultStatus, 0u);
}

}  // namespace
}  // namespace zelmorvant
