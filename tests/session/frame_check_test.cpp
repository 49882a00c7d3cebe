// The session's frame check and frame recording against a display that
// only records what it was handed: which frames are presented, with which
// geometry, and what the recording writes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "session/frame_check.h"
#include "session/frame_recording.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

// One record per frame the session handed over: fromSdram is true for updateFrame, which passes an
// SDRAM address, and false for updateFrameData, which passes a captured copy and leaves address 0.
// The bytes are copied at hand-over, so later guest writes to SDRAM cannot change what a test
// inspects.
struct Handed {
    bool fromSdram;
    std::uint32_t address;  // 0 for captured frames
    bool rgb565;
    std::uint32_t stride;
    int rows;
    std::vector<std::uint8_t> bytes;
};

// Only the two update calls record anything; every other SessionDisplay member answers with a
// fixed value, so the frame check's own decisions are all that the tests observe.
class RecordingDisplay final : public SessionDisplay {
public:
    std::vector<Handed> handed;
    // The pixel buffer and row count are what pixels() and decodedRows() report: 160 rows of 240
    // zeroed pixels.
    std::vector<std::uint32_t> pixelBuffer = std::vector<std::uint32_t>(160 * 240, 0);
    int rows = 160;

    bool init(const std::string&) override { return true; }
    void processEvents() override {}
    bool isOpen() const override { return true; }
    void close() override {}
    void setTitle(const std::string&) override {}
    void updateFrame(const std::uint8_t* sdram, std::uint32_t address, bool rgb565, std::uint32_t stride,
                     int r) override {
        // The display is given the whole SDRAM array plus a physical address, so the offset into
        // the array is the address minus Bus::kSdramBase.
        const std::uint8_t* p = sdram + (address - Bus::kSdramBase);
        // The stride is widened to size_t before it is multiplied by the row count, so the copy
        // length is computed without 32-bit overflow.
        handed.push_back({true, address, rgb565, stride, r, {p, p + std::size_t{stride} * r}});
    }
    void updateFrameData(const std::uint8_t* data, bool rgb565, std::uint32_t stride, int r) override {
        handed.push_back({false, 0, rgb565, stride, r, {data, data + std::size_t{stride} * r}});
    }
    std::uint64_t presentedFrames() const override { return 0; }
    bool usesSyncedPresentation() const override { return false; }
    const std::vector<std::uint32_t>& pixels() const override { return pixelBuffer; }
    int decodedRows() const override { return rows; }
    bool paused() const override { return false; }
    bool takeStepRequest() override { return false; }
    bool takeSnapshotRequest() override { return false; }
    std::uint32_t currentMask() const override { return 0; }
    bool takeQueuedMask(std::uint32_t&) override { return false; }
    void clearMaskQueue() override {}
    int volume() const override { return 100; }
};

// kLcd is the base of the LCD registers that setLcd writes; kFrame is a frame address inside
// SDRAM.
constexpr u32 kLcd = 0x4D000000;
constexpr u32 kFrame = 0x30100000;

// Register 0x04 gets the line count minus one at bit 14, so 160 lines writes 159 << 14. Register
// 0x14 gets the frame address halved, and register 0x1C gets lcdsaddr3. Register 0x00 is written
// last, after the geometry and the address are in place.
void setLcd(Bus& bus, u32 lcdcon1, u32 lines, u32 frame, u32 lcdsaddr3 = 0) {
    bus.writeMmio(kLcd + 0x04, (lines - 1) << 14);
    bus.writeMmio(kLcd + 0x14, frame >> 1);
    bus.writeMmio(kLcd + 0x1C, lcdsaddr3);
    bus.writeMmio(kLcd + 0x00, lcdcon1);
}

// Bits 1 to 4 hold the mode and bit 0 is set, as in the 0x579 used below. kTft16 is 25 (mode 12)
// and decodes as RGB565 with 240 × 2 = 480 bytes a row. kStn12 is 9 (mode 4) and decodes as 12-bit
// with 240 × 1.5 = 360 bytes a row.
constexpr u32 kTft16 = (12u << 1) | 1u;
constexpr u32 kStn12 = (4u << 1) | 1u;

struct RuleCase {
    const char* what;
    u32 lcdcon1;
    DisplayDecoderSettings settings;
    bool rgb565;
    u32 stride;
};

// Every case keeps the frame address and the 160 lines. Only the format and the stride vary: an
// explicit format overrides the controller unless the first settings field is true, and a display
// stride below the format's minimum is raised to it, so 400 becomes 480 for 565.
TEST(DisplayDecoderRules, CommandLineOverridesAndMinimumStrides) {
    const RuleCase cases[] = {
        {"controller 565", kTft16, {}, true, 480},
        {"controller 12-bit", kStn12, {}, false, 360},
        {"explicit rgb444 over a 565 controller", kTft16, {false, DisplayFormat::Rgb444, 0}, false, 480},
        {"explicit rgb565 over a 12-bit controller", kStn12, {false, DisplayFormat::Rgb565, 0}, true, 480},
        {"explicit lcd keeps the controller", kStn12, {false, DisplayFormat::LcdRegisters, 0}, false, 360},
        {"automatic ignores the format word", kTft16, {true, DisplayFormat::Rgb444, 0}, true, 480},
        {"display stride wins", kStn12, {true, DisplayFormat::LcdRegisters, 500}, false, 500},
        {"display stride raised to the format's minimum", kTft16, {true, DisplayFormat::LcdRegisters, 400}, true, 480},
    };
    for (const RuleCase& c : cases) {
        Bus bus;
        setLcd(bus, c.lcdcon1, 160, kFrame);
        const FrameGeometry g = chooseFrameGeometry(bus, c.settings);
        EXPECT_EQ(g.rgb565, c.rgb565) << c.what;
        EXPECT_EQ(g.stride, c.stride) << c.what;
        EXPECT_EQ(g.address, kFrame) << c.what;
        EXPECT_EQ(g.height, 160) << c.what;
        EXPECT_FALSE(g.compatibility) << c.what;
    }
}

// 0x18150000 is the halved address, so the frame lies at 0x18150000 × 2 = 0x302A0000. The
// registers ask for mode 12, yet with both crazy-jack flags the frame decodes as 12-bit with a
// 480-byte stride and the compatibility flag set.
TEST(DisplayDecoderRules, CrazyJackLayoutDecodesTwelveBitBehindSixteenBitRegisters) {
    Bus bus;
    bus.writeMmio(kLcd + 0x14, 0x18150000);
    bus.writeMmio(kLcd + 0x00, 0x579);  // BPPMODE 12, ENVID
    DisplayDecoderSettings s;
    s.crazyJackProfile = true;
    s.crazyJackLayoutOn = true;
    FrameGeometry g = chooseFrameGeometry(bus, s);
    EXPECT_EQ(g.address, 0x302A0000u);
    EXPECT_FALSE(g.rgb565);
    EXPECT_EQ(g.stride, 480u);
    EXPECT_TRUE(g.compatibility);

    s.displayStride = 300;  // a given stride turns the flag off and is raised to 360
    g = chooseFrameGeometry(bus, s);
    EXPECT_FALSE(g.rgb565);
    EXPECT_EQ(g.stride, 360u);
    EXPECT_FALSE(g.compatibility);

    s.displayStride = 0;
    s.crazyJackLayoutOn = false;
    // Turning the layout flag off restores the controller's 565 decoding.
    EXPECT_TRUE(chooseFrameGeometry(bus, s).rgb565);
}

// The eight bytes are read as the little-endian words 1 and 0x12345678. Starting from 0x811C9DC5,
// each word is XORed in and the result is multiplied by 16777619. Hashing only the second word
// must give a different value.
TEST(FrameHash, IsFnv1aOverLittleEndianWords) {
    const std::uint8_t bytes[] = {1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
    std::uint32_t h = 0x811C9DC5u;
    h = (h ^ 1u) * 16777619u;
    h = (h ^ 0x12345678u) * 16777619u;
    EXPECT_EQ(hashFrame(bytes, 8), h);
    EXPECT_NE(hashFrame(bytes, 8), hashFrame(bytes + 4, 4));
}

// Each test gets a fresh Bus and a fresh recording display.
class FrameCheckTest : public ::testing::Test {
protected:
    std::unique_ptr<Bus> bus = std::make_unique<Bus>();
    RecordingDisplay display;
};

TEST_F(FrameCheckTest, OnlyChangedFramesArePresentedAndGeometryChangesCount) {
    setLcd(*bus, kTft16, 160, kFrame);
    FrameCheck check(*bus, display, {});
    // The first check presents the frame but does not count it as changed.
    check.check();
    ASSERT_EQ(display.handed.size(), 1u);  // the first frame is always shown
    EXPECT_EQ(check.changed, 0u);
    check.check();
    EXPECT_EQ(display.handed.size(), 1u) << "an unchanged frame is not presented again";

    // Written little-endian, 0xF800 puts 0x00 at byte 10 and 0xF8 at byte 11 of the handed copy.
    bus->write16(kFrame + 10, 0xF800);
    check.check();
    ASSERT_EQ(display.handed.size(), 2u);
    EXPECT_EQ(display.handed[1].bytes[10], 0x00);
    EXPECT_EQ(display.handed[1].bytes[11], 0xF8);

    // Same pixels, other stride or address: still a change.
    setLcd(*bus, kTft16, 160, kFrame, 240 | (40u << 11));
    check.check();
    ASSERT_EQ(display.handed.size(), 3u);
    // 560 is (240 + 40) halfwords × 2 bytes, taken from the two fields written to lcdsaddr3.
    EXPECT_EQ(display.handed[2].stride, 560u);
    setLcd(*bus, kTft16, 160, kFrame + 0x1000);
    check.check();
    ASSERT_EQ(display.handed.size(), 4u);
    EXPECT_EQ(display.handed[3].address, kFrame + 0x1000);
    // Three changes (pixel, stride, address) against four presentations, because the first frame
    // is presented without counting as a change.
    EXPECT_EQ(check.changed, 3u);
    EXPECT_EQ(check.presented, 4u);
}

TEST_F(FrameCheckTest, FramesOutsideSdramAreNotHandedOver) {
    setLcd(*bus, kTft16, 160, 0x20000000);
    FrameCheck check(*bus, display, {});
    EXPECT_TRUE(check.check()) << "below SDRAM: the check time is renewed";
    // The frame starts 100 rows of 480 bytes before 0x32000000 but needs 160 rows, so it would end
    // past that address.
    setLcd(*bus, kTft16, 160, 0x32000000 - 480 * 100);
    EXPECT_FALSE(check.check()) << "running past the end of SDRAM: checked again next time";
    EXPECT_TRUE(display.handed.empty());
}

TEST_F(FrameCheckTest, ActiveSweepsShowOnlyCompleteCapturedFrames) {
    bus->capture.sweepsEnabled = true;
    setLcd(*bus, kTft16, 240, kFrame);
    // frameCaptureBytes is only nonzero once the LCD registers are programmed with sweeps enabled.
    ASSERT_NE(bus->frameCaptureBytes, 0u);
    FrameCheck check(*bus, display, {});
    check.check();
    EXPECT_TRUE(display.handed.empty()) << "no complete sweep yet";

    const u32 bytes = bus->frameCaptureBytes;
    // The first half of the frame is filled with 0x11 bytes, one 32-bit word at a time.
    for (u32 a = 0; a < bytes / 2; a += 4) bus->write32(kFrame + a, 0x11111111);
    check.check();
    EXPECT_TRUE(display.handed.empty()) << "half a sweep is never shown";
    for (u32 a = bytes / 2; a < bytes; a += 4) bus->write32(kFrame + a, 0x22222222);
    check.check();
    ASSERT_EQ(display.handed.size(), 1u);
    // A complete sweep is handed over as captured data through updateFrameData, not as an SDRAM
    // address.
    EXPECT_FALSE(display.handed[0].fromSdram);
    EXPECT_EQ(display.handed[0].rows, 240);
    EXPECT_EQ(display.handed[0].bytes[0], 0x11);
    EXPECT_EQ(display.handed[0].bytes[bytes - 1], 0x22);

    // A new half-written sweep changes SDRAM but not what is shown.
    for (u32 a = 0; a < bytes / 2; a += 4) bus->write32(kFrame + a, 0x33333333);
    check.check();
    EXPECT_EQ(display.handed.size(), 1u);
}

TEST(FrameRecordingTest, WritesThirtyFramesAWallSecondScaledTo160Rows) {
    testing::TempDir dir;
    const std::string path = (dir.path() / "rec.rgb").string();
    FrameRecording rec;
    // The second argument is the start time in nanoseconds; writeDue times are on the same scale.
    ASSERT_TRUE(rec.open(path, 1'000'000'000));
    // 120 decoded rows: output row y shows decoded row y * 120 / 160.
    std::vector<std::uint32_t> pixels(120 * 240);
    for (int r = 0; r < 120; ++r) {
        for (int x = 0; x < 240; ++x) pixels[r * 240 + x] = (static_cast<std::uint32_t>(r) << 16) | (x << 8) | 0x5A;
    }
    std::ostringstream err;
    rec.writeDue(999'999'999, pixels, 120, err);  // before the first frame time
    EXPECT_EQ(rec.frames(), 0u);
    rec.writeDue(1'000'000'000, pixels, 120, err);
    EXPECT_EQ(rec.frames(), 1u);
    // Half a second later the recording catches up with repeated frames.
    rec.writeDue(1'500'000'000, pixels, 120, err);
    // Frames are due at 1 s + k/30 s. By 1.5 s, k runs from 0 to 15, which is 16 frames, the last
    // exactly at 0.5 s.
    EXPECT_EQ(rec.frames(), 16u);  // frames at 0, 1/30 ... 15/30 s
    EXPECT_EQ(rec.close(), 16u);
    EXPECT_TRUE(err.str().empty());

    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
    // Each output frame is 240 × 160 pixels × 3 bytes = 115200 bytes.
    ASSERT_EQ(data.size(), 16u * 115200);
    for (int y : {0, 1, 79, 159}) {
        for (int x : {0, 7, 239}) {
            // This is the offset of the 16th frame, which is the last one. Output row y = 159
            // reads decoded row 159 × 120 / 160 = 119, and y = 1 reads row 0.
            const std::size_t at = static_cast<std::size_t>(15) * 115200 + (static_cast<std::size_t>(y) * 240 + x) * 3;
            EXPECT_EQ(data[at], y * 120 / 160) << y;
            EXPECT_EQ(data[at + 1], x);
            EXPECT_EQ(data[at + 2], 0x5A);
        }
    }
}

TEST(FrameRecordingTest, BadFramesAndFailedWritesStopTheRecordingWithTheirMessage) {
    std::ostringstream err;
    {
        testing::TempDir dir;
        FrameRecording rec;
        ASSERT_TRUE(rec.open((dir.path() / "a.rgb").string(), 0));
        // 100 pixels cannot hold the 160 claimed rows of 240 pixels, so the frame is rejected and
        // the recording closes.
        rec.writeDue(0, std::vector<std::uint32_t>(100), 160, err);
        EXPECT_FALSE(rec.isOpen());
        EXPECT_EQ(err.str(), "[Video] Invalid decoded LCD frame; stopping recording.\n");
    }
    // /dev/full accepts the open and fails every write.
    FrameRecording full;
    ASSERT_TRUE(full.open("/dev/full", 0));
    err.str("");
    full.writeDue(0, std::vector<std::uint32_t>(160 * 240), 160, err);
    EXPECT_FALSE(full.isOpen());
    EXPECT_EQ(err.str(), "[Video] Failed while writing LCD frames.\n");
    FrameRecording nowhere;
    // Opening a path whose folder does not exist fails at open time, not at the first write.
    EXPECT_FALSE(nowhere.open("/nonexistent-dir/rec.rgb", 0));
}

}  // namespace
}  // namespace zelmorvant
