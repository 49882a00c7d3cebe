// LCD controller geometry and the complete-sweep frame capture, driven
// through guest register writes and stores on the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bus/bus.h"

namespace zelmorvant {
namespace {

// LCD register block base; the register offsets below are added to it.
constexpr u32 kLcd = 0x4D000000;
// Frame placed in SDRAM, inside the range the capture accepts.
constexpr u32 kFrame = 0x30100000;
// LINEVAL in LCDCON2 bits 14-23.
constexpr u32 lineval(u32 lines) { return (lines - 1) << 14; }
// BPPMODE 12 in bits 1-4, with ENVID in bit 0.
constexpr u32 kTft16Enabled = (12u << 1) | 1u;

// Register values to program, the MMU flag to set, and the expected format, bytes per line and
// line count.
struct GeometryCase {
    const char* what;
    u32 lcdcon1, lcdcon2, lcdsaddr1, lcdsaddr2, lcdsaddr3;
    bool mmu;
    bool rgb565;
    u32 stride;
    s32 height;
};

class LcdGeometry : public ::testing::TestWithParam<GeometryCase> {};

// The five registers are written before the MMU flag is set. Size must always equal stride times
// height.
TEST_P(LcdGeometry, FormatStrideAndHeightFollowTheRegisters) {
    const GeometryCase& c = GetParam();
    Bus bus;
    bus.write32(kLcd + 0x00, c.lcdcon1);
    bus.write32(kLcd + 0x04, c.lcdcon2);
    bus.write32(kLcd + 0x14, c.lcdsaddr1);
    bus.write32(kLcd + 0x18, c.lcdsaddr2);
    bus.write32(kLcd + 0x1C, c.lcdsaddr3);
    bus.mmu.enabled = c.mmu;
    EXPECT_EQ(bus.isLcd16Bpp(), c.rgb565) << c.what;
    EXPECT_EQ(bus.getFramebufferStride(), c.stride) << c.what;
    EXPECT_EQ(bus.getFramebufferHeight(), c.height) << c.what;
    EXPECT_EQ(bus.getFramebufferSize(), static_cast<s32>(c.stride) * c.height) << c.what;
}

// Frame at 0x30100000: LCDSADDR1 holds address >> 1.
constexpr u32 kSaddr1 = kFrame >> 1;

// Span values are byte counts of a 160-line frame: 57600 is 360 × 160 (12-bit) and 76800 is 480 ×
// 160 (565). 60000 matches neither, so the MMU flag decides. LCDSADDR2 holds the end address >> 1.
// With OFFSIZE, PAGEWIDTH 240 and OFFSIZE 80 halfwords give (240 + 80) × 2 = 640 bytes per line.
// LINEVAL 0 leaves the default 160 lines.
INSTANTIATE_TEST_SUITE_P(
    Registers, LcdGeometry,
    ::testing::Values(
        GeometryCase{"TFT 16 bpp wins over a 12-bit sized span", kTft16Enabled, 0, kSaddr1, (kFrame + 57600) >> 1, 0,
                     false, true, 480, 160},
        GeometryCase{"STN 12 bpp", (4u << 1) | 1u, lineval(160), kSaddr1, 0, 0, true, false, 360, 160},
        GeometryCase{"mode 8 is packed too", 8u << 1, 0, 0, 0, 0, true, false, 360, 160},
        GeometryCase{"nothing set, MMU on", 0, 0, 0, 0, 0, true, true, 480, 160},
        GeometryCase{"nothing set, MMU off", 0, 0, 0, 0, 0, false, false, 360, 160},
        GeometryCase{"span of a 565 frame", 0, 0, kSaddr1, (kFrame + 76800) >> 1, 0, false, true, 480, 160},
        GeometryCase{"span of a 12-bit frame", 0, 0, kSaddr1, (kFrame + 57600) >> 1, 0, true, false, 360, 160},
        GeometryCase{"span in between falls to the MMU", 0, 0, kSaddr1, (kFrame + 60000) >> 1, 0, true, true, 480, 160},
        GeometryCase{"other BPPMODE falls through", 6u << 1, 0, kSaddr1, (kFrame + 76800) >> 1, 0, false, true, 480,
                     160},
        GeometryCase{"PAGEWIDTH 240", kTft16Enabled, lineval(240), kSaddr1, 0, 240, false, true, 480, 240},
        GeometryCase{"PAGEWIDTH 240 OFFSIZE 80", kTft16Enabled, 0, kSaddr1, 0, 240 | (80u << 11), false, true, 640,
                     160},
        GeometryCase{"narrow LCDSADDR3 keeps the default", (4u << 1), 0, kSaddr1, 0, 100, false, false, 360, 160}));

// Palette writes are dropped, while LCDINTPND keeps its value. The default frame address depends
// on the MMU flag: 0x30300000 off and 0x30310000 on.
TEST(LcdRegisters, PaletteIsNotStoredAndTheBlockReadsBack) {
    Bus bus;
    bus.write32(kLcd + 0x400, 0x1234);
    EXPECT_EQ(bus.read32(kLcd + 0x400), 0u);
    bus.write32(kLcd + 0x5C, 0xABCD);  // LCDINTPND: plain storage, no scan-out
    EXPECT_EQ(bus.read32(kLcd + 0x5C), 0xABCDu);
    EXPECT_EQ(bus.frameAddress(), 0x30300000u);
    bus.mmu.enabled = true;
    EXPECT_EQ(bus.frameAddress(), 0x30310000u);
    bus.mmu.enabled = false;
    bus.write32(kLcd + 0x14, 0x98150000u);  // top bits beyond A[30:1] are dropped
    // Worked: 0x98150000 keeps bits 0-29 as 0x18150000, and shifting left by one gives 0x302A0000.
    EXPECT_EQ(bus.frameAddress(), 0x302A0000u);
}

// A windowed 240-line RGB565 panel: 115,200 bytes of capture region.
class FrameCaptureTest : public ::testing::Test {
protected:
    static constexpr u32 kLines = 240;
    // 480 bytes per line × 240 lines = 115200 bytes.
    static constexpr u32 kBytes = 480 * kLines;
    std::unique_ptr<Bus> bus = std::make_unique<Bus>();

    void SetUp() override {
        // Sweeps must be enabled before the panel is programmed for the capture to activate.
        bus->capture.sweepsEnabled = true;
        programPanel(kLines);
    }
    // ENVID goes in last, after the line count and frame address, the same order the activation
    // cases below use.
    void programPanel(u32 lines, u32 frame = kFrame) {
        bus->write32(kLcd + 0x04, lineval(lines));
        bus->write32(kLcd + 0x14, frame >> 1);
        bus->write32(kLcd + 0x00, kTft16Enabled);
    }
    void sweepWords(u32 from, u32 to, u32 seed) {
        // Each word depends on its offset and the seed, so sweeps with different seeds differ word
        // by word.
        for (u32 a = from; a < to; a += 4) bus->write32(kFrame + a, a * 2654435761u + seed);
    }
};

TEST_F(FrameCaptureTest, ActivationNeedsEveryCondition) {
    EXPECT_EQ(bus->frameCaptureBase, kFrame);
    EXPECT_EQ(bus->frameCaptureBytes, kBytes);

    struct Case {
        const char* what;
        void (*change)(Bus&);
    };
    // Each case breaks exactly one condition of an otherwise active setup. Past the end, the frame
    // starts 100 lines (48000 bytes) before 0x32000000, so a 115200-byte region overruns. OFFSIZE
    // 80 leaves gaps between lines.
    const Case inactive[] = {
        {"sweeps disabled", [](Bus& b) { b.capture.sweepsEnabled = false; }},
        {"ENVID clear", [](Bus& b) { b.write32(kLcd, kTft16Enabled & ~1u); }},
        {"160 lines without the video flag", [](Bus& b) { b.write32(kLcd + 0x04, lineval(160)); }},
        {"frame below SDRAM", [](Bus& b) { b.write32(kLcd + 0x14, 0x20000000u >> 1); }},
        {"frame past the end of SDRAM", [](Bus& b) { b.write32(kLcd + 0x14, (0x32000000u - 480 * 100) >> 1); }},
        {"non-contiguous lines", [](Bus& b) { b.write32(kLcd + 0x1C, 240 | (80u << 11)); }},
    };
    for (const Case& c : inactive) {
        Bus b;
        b.capture.sweepsEnabled = true;
        b.write32(kLcd + 0x04, lineval(kLines));
        b.write32(kLcd + 0x14, kFrame >> 1);
        b.write32(kLcd, kTft16Enabled);
        ASSERT_EQ(b.frameCaptureBytes, kBytes);
        c.change(b);
        // refreshHostFrameCapture re-evaluates activation after direct field changes.
        b.refreshHostFrameCapture();
        EXPECT_EQ(b.frameCaptureBytes, 0u) << c.what;
        EXPECT_EQ(b.frameCaptureBase, 0u) << c.what;
    }

    // A 160-line panel captures once the cartridge is known to play video.
    Bus video;
    video.capture.sweepsEnabled = true;
    video.write32(kLcd + 0x04, lineval(160));
    video.write32(kLcd + 0x14, kFrame >> 1);
    video.write32(kLcd, kTft16Enabled);
    // A 160-line panel stays inactive until videoCartridge is set and the capture is refreshed.
    EXPECT_EQ(video.frameCaptureBytes, 0u);
    video.capture.videoCartridge = true;
    video.refreshHostFrameCapture();
    EXPECT_EQ(video.frameCaptureBytes, 480u * 160);
    // LCDCON2 zero means 160 lines, so the size is unchanged.
    video.write32(kLcd + 0x04, 0);  // LCDCON2 zero: 160 lines by default
    EXPECT_EQ(video.frameCaptureBytes, 480u * 160);
}

TEST_F(FrameCaptureTest, InOrderSweepPublishesOneFrame) {
    // Stopping one word short leaves writtenCount at kBytes - 4 and no frame ready.
    sweepWords(0, kBytes - 4, 7);
    EXPECT_FALSE(bus->capture.frameReady);
    EXPECT_EQ(bus->capture.writtenCount, kBytes - 4);
    sweepWords(kBytes - 4, kBytes, 7);
    EXPECT_TRUE(bus->capture.frameReady);
    EXPECT_EQ(bus->capture.coherentFrames, 1u);
    EXPECT_EQ(bus->capture.partialSweeps, 0u);
    // The published buffer must match the SDRAM bytes of the frame exactly.
    EXPECT_EQ(0, std::memcmp(bus->capture.buffer.data(), bus->sdram() + (kFrame - Bus::kSdramBase), kBytes));

    // After a frame the capture waits for the next start: stores elsewhere are ignored.
    sweepWords(480, kBytes, 9);
    EXPECT_EQ(bus->capture.writtenCount, 0u);
    EXPECT_EQ(bus->capture.coherentFrames, 1u);
}

TEST_F(FrameCaptureTest, RestartHalfwayCountsAPartialSweep) {
    // A restart at byte 0 halfway through a sweep counts one partial sweep; the full second sweep
    // then publishes.
    sweepWords(0, kBytes / 2, 1);
    sweepWords(0, kBytes, 2);
    EXPECT_EQ(bus->capture.partialSweeps, 1u);
    EXPECT_EQ(bus->capture.coherentFrames, 1u);
    // The published frame is the second sweep's.
    u32 word;
    // Reads the word at byte offset 8 of the published buffer.
    std::memcpy(&word, bus->capture.buffer.data() + 8, 4);
    EXPECT_EQ(word, 8u * 2654435761u + 2);
}

TEST_F(FrameCaptureTest, StoresBeforeTheFirstByteAreIgnoredAndRewritesCountOnce) {
    sweepWords(kBytes / 2, kBytes, 3);  // before any store to byte 0
    EXPECT_EQ(bus->capture.writtenCount, 0u);
    // The first half is now written, but the second half's earlier stores never counted.
    sweepWords(0, kBytes / 2, 3);
    EXPECT_FALSE(bus->capture.frameReady) << "the second half was written before the sweep began";
    sweepWords(0, kBytes / 2, 4);  // a restart at byte 0 throws away the half written
    EXPECT_EQ(bus->capture.partialSweeps, 1u);
    // Mixed widths and rewrites of the same bytes: each byte counts once.
    for (u32 a = kBytes / 2; a < kBytes; a += 2) bus->write16(kFrame + a, static_cast<u16>(a));
    for (u32 a = kBytes / 2; a < kBytes / 2 + 64; ++a) bus->write8(kFrame + a, static_cast<u8>(a));
    EXPECT_EQ(bus->capture.writtenCount, 0u);
    EXPECT_TRUE(bus->capture.frameReady);
    EXPECT_EQ(bus->capture.coherentFrames, 1u);
}

TEST_F(FrameCaptureTest, EveryStorePathReportsIncludingTheMirrorAndUnalignedStores) {
    // Byte 0 through the SDRAM mirror, then an unaligned word straddling words.
    bus->write8PhysSlow(kFrame + 0x02000000, 0x11);
    bus->write32PhysSlow(kFrame + 1, 0x22334455);
    bus->write16PhysSlow(kFrame + 5, 0x6677);
    EXPECT_EQ(bus->capture.writtenCount, 7u);
    // A store that begins before the region does not take part in the sweep.
    bus->write32PhysSlow(kFrame - 2, 0);
    EXPECT_EQ(bus->capture.writtenCount, 7u);
    // The last bytes: a store running past the end marks only what lies inside.
    bus->capture.writtenCount = 0;
    bus->write8(kFrame, 0);
    bus->write32PhysSlow(kFrame + kBytes - 2, 0xFFFFFFFF);
    EXPECT_EQ(bus->capture.writtenCount, 3u);
}

TEST_F(FrameCaptureTest, RewritingTheSameRegistersKeepsAReadyFrame) {
    sweepWords(0, kBytes, 5);
    ASSERT_TRUE(bus->capture.frameReady);
    // Writing identical register values does not restart the capture.
    programPanel(kLines);
    EXPECT_TRUE(bus->capture.frameReady);
    programPanel(kLines, kFrame + 0x100000);  // a new frame address starts over
    EXPECT_FALSE(bus->capture.frameReady);
    EXPECT_TRUE(bus->capture.waitingForStart);
    EXPECT_EQ(bus->capture.coherentFrames, 1u);
}

TEST_F(FrameCaptureTest, ResetDeactivatesButKeepsTheCounters) {
    sweepWords(0, kBytes, 5);
    // Reset turns sweeps off and deactivates the capture, but coherentFrames keeps its count.
    bus->reset();
    EXPECT_EQ(bus->frameCaptureBytes, 0u);
    EXPECT_FALSE(bus->capture.sweepsEnabled);
    EXPECT_FALSE(bus->capture.frameReady);
    EXPECT_EQ(bus->capture.coherentFrames, 1u);
}

}  // namespace
}  // namespace zelmorvant
