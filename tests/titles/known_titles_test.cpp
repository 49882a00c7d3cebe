// What the known-title module decides without a machine: each quirk of the
// table belongs to its one title and reaches the quirks record, the MP3
// cartridge test reads only images of its length, and the Crazy Jack layout
// detection works on a plain frame view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"
#include "titles/known_titles.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------ quirks record

TEST(TitleQuirksRecord, CarriesTheRowsRatioVideoFlagAndQuirks) {
    struct Case {
        const char* name;
        ImageIdentity image;
        const char* title;  // nullptr: not a known image
        std::uint64_t ratio;
        bool video, blit, crazyJack, music;
    } cases[] = {
        {"crazy jack", {0x1080000, 0x9BCE041A}, "Crazy Jack", 2, false, false, true, false},
        {"boxing", {0x1080000, 0xEBA2A2C3}, "Wade Hixton's Counter Punch", 6, false, true, false, false},
        {"mp3 player", {0x1080000, 0xB048A789}, "MP3 player 256MB", 3, false, false, false, true},
        {"video", {0x4200000, 0x2494E958}, "Yu-Gi-Oh!: Volume 1 (Video)", 3, true, false, false, false},
        {"plain title", {0x1080000, 0xE3E1953E}, "Rayman 3", 4, false, false, false, false},
        {"boxing crc, other length", {0x2100000, 0xEBA2A2C3}, nullptr, 1, false, false, false, false},
        {"unknown", {4096, 0x00ABCDEF}, nullptr, 1, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TitleQuirks q = titleQuirks(c.image);
        if (c.title == nullptr) {
            EXPECT_EQ(q.row, nullptr);
        } else {
            ASSERT_NE(q.row, nullptr);
            EXPECT_STREQ(q.row->title, c.title);
        }
        EXPECT_EQ(q.ratio, c.ratio);
        EXPECT_EQ(q.videoSweeps, c.video);
        EXPECT_EQ(q.titleBlit, c.blit);
        EXPECT_EQ(q.crazyJackLayout, c.crazyJack);
        EXPECT_EQ(q.musicPlayer, c.music);
    }
}

TEST(TitleQuirksRecord, EachQuirkBelongsToExactlyOneTitle) {
    // The blit address, the Crazy Jack frame and the music disk are facts of
    // one image each; a second row with the bit would apply them to a title
    // whose code is elsewhere.
    for (const unsigned quirk : {unsigned{kTitleBlit}, unsigned{kCrazyJackLayout}, unsigned{kMusicPlayer}}) {
        SCOPED_TRACE(quirk);
        int rows = 0;
        for (std::size_t i = 0; i < knownCartridgeCount(); ++i) {
            if ((knownCartridge(i).quirks & quirk) != 0) ++rows;
        }
        EXPECT_EQ(rows, 1);
    }
}

// ------------------------------------------------------------ the MP3 cartridge

TEST(MusicPlayerImage, OnlyAFileOfTheCartridgesLengthAndCrcIsTheMp3Cartridge) {
    testing::TempDir dir("music-image");
    const fs::path empty = dir.path() / "empty";
    std::ofstream(empty).close();
    const std::string forge = std::string(ZELMORVANT_SOURCE_DIR) + "/tests/session/force_crc32.py";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool mp3;
    } cases[] = {
        {"cartridge.bin", {"0xB048A789", "--size", "17301504"}, true},
        {"one-byte-changed.bin", {"0xB048A789", "--size", "17301504", "--flip", "100"}, false},
        {"one-byte-longer.bin", {"0xB048A789", "--size", "17301505"}, false},
        // Another title's CRC at the same length.
        {"boxing.bin", {"0xEBA2A2C3", "--size", "17301504"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = dir.path() / c.name;
        std::vector<std::string> args = {"/usr/bin/python3", forge, empty.string(), image.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const testing::ProcessResult made = testing::runProcess(args);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        EXPECT_EQ(isMusicPlayerImage(image.string()), c.mp3);
    }
    EXPECT_FALSE(isMusicPlayerImage((dir.path() / "missing.bin").string()));
    EXPECT_FALSE(isMusicPlayerImage(dir.path().string()));
    EXPECT_FALSE(isMusicPlayerImage(empty.string()));
}

// ------------------------------------------------------------ Crazy Jack layout

// The game's frame: its address, LCDCON1 and stride, in a buffer of its own.
struct GameFrame {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(160 * crazy_jack::kStride);
    LcdFrameView view() const {
        LcdFrameView v;
        v.address = crazy_jack::kFrameAddress;
        v.stride = crazy_jack::kStride;
        v.lcdcon1 = crazy_jack::kLcdcon1;
        v.pixels = bytes.data();
        return v;
    }
    void fill(std::uint8_t value) { std::fill(bytes.begin(), bytes.end(), value); }
};

TEST(CrazyJackFrameView, TurnsOnAfterABusyFrameGoesBlankAndNotForAFrameOutsideSdram) {
    CrazyJackLayoutDetector detector;
    std::ostringstream out;
    GameFrame frame;
    frame.fill(0x11);
    EXPECT_FALSE(detector.check(frame.view(), 0, out));
    EXPECT_TRUE(detector.contentSeen());

    // The same registers over a frame that does not lie in SDRAM forget it.
    LcdFrameView outside = frame.view();
    outside.pixels = nullptr;
    EXPECT_FALSE(detector.check(outside, 1, out));
    EXPECT_FALSE(detector.contentSeen());
    frame.fill(0);
    EXPECT_FALSE(detector.check(frame.view(), 2, out));
    EXPECT_FALSE(detector.layoutOn());

    frame.fill(0x11);
    EXPECT_FALSE(detector.check(frame.view(), 3, out));
    frame.fill(0);
    EXPECT_TRUE(detector.check(frame.view(), 4, out));
    EXPECT_TRUE(detector.layoutOn());
    EXPECT_TRUE(detector.check(outside, 5, out));
    EXPECT_FALSE(detector.layoutOn());
    EXPECT_EQ(out.str(), "[Display] Crazy Jack game layout enabled at step 4\n"
                         "[Display] Crazy Jack game layout disabled at step 5\n");
}

}  // namespace
}  // namespace zelmorvant
