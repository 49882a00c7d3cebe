// The demo cartridge through the real zelmorvant binary: how quickly the boot
// loader brings it up and what the loader refuses, the tune it plays (as SDL's
// disk audio driver writes it, analysed by an independent script), the ship
// under an input script, and the launch counter it keeps in the NVRAM file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/run_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tone_analysis.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::analyseTones;
using zelmorvant::testing::analyseToneWindows;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::runProcess;
using zelmorvant::testing::ScopedEnv;
using zelmorvant::testing::TempDir;
using zelmorvant::testing::WindowTones;
using Bytes = std::vector<std::uint8_t>;

const std::string kDemoCart = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/../demo/demo.nand";
constexpr std::uint32_t kSdramBase = 0x30000000;
constexpr std::uint32_t kFrameAddress = 0x30100000;
constexpr int kWidth = 240;
constexpr int kLines = 160;
constexpr int kLaneTop = 72;
constexpr int kLaneBottom = 135;  // last line of the lane
constexpr int kShipW = 16;
constexpr int kShipH = 12;
// Legacy timing: one step per tick of 1/20,000,000 s.
constexpr double kStepsPerSecond = 20e6;

// Every run is bounded by timeout(1), so a guest that hangs the emulator ends
// the test instead of the suite.
ProcessResult runDemo(const std::string& cart, std::vector<std::string> extra, const std::string& workDir = {}) {
    std::vector<std::string> args = {"/usr/bin/timeout", "-k", "10", "120", ZELMORVANT_BINARY, cart};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProcess(args, workDir);
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// ---------------------------------------------------------------- boot

TEST(DemoBoot, GreetsWellWithinTheDefaultStepBudget) {
    const Bytes image = zelmorvant::testing::readFileBytes(kDemoCart);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(image.size() % 528, 0u) << "the demo is a raw image";
    const std::uint32_t length = le32(image, 8 * 528 + 8);
    const std::uint32_t pages = 1 + (length + 511) / 512;  // header and payload

    // The default budget of 500,000 steps.
    const ProcessResult r = runDemo(kDemoCart, {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(Steppingstone Boot Complete! .*\(Step (\d+)\))"))) << r.out;
    const std::uint64_t bootSteps = std::stoull(m[1]);
    std::cout << "[ demo     ] boot loader: " << bootSteps << " steps for " << pages << " pages (" << length
              << " payload bytes), " << bootSteps / pages << " steps a page\n";
    RecordProperty("boot_steps", static_cast<int>(bootSteps));
    std::ostringstream loading;
    loading << "boot: loading " << std::hex << std::setw(8) << std::setfill('0') << length << " bytes to 30008000\r\n";
    EXPECT_NE(r.out.find(loading.str()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Hello from the digiBLAST!"), std::string::npos) << r.out;
    // Checking a page byte by byte cost some 72,000 steps; table and word
    // arithmetic keep it under a ninth of that.
    EXPECT_LT(bootSteps / pages, 8000u);

    // Room to spare: the greeting is out within a third of the budget.
    const ProcessResult early = runDemo(kDemoCart, {"--steps", "160000"});
    ASSERT_EQ(early.exitCode, 0) << early.err;
    EXPECT_NE(early.out.find("Hello from the digiBLAST! This demo cartridge runs on Zelmorvant.\n"), std::string::npos)
        << early.out;
}

// Samsung's 256-byte Hamming code, bit by bit: byte 0 the six column
// parities, byte 1 the line parities of the byte indices with each bit clear,
// byte 2 with each bit set; all inverted.
std::array<std::uint8_t, 3> hammingEcc(const std::uint8_t* d) {
    unsigned columns = 0, clear = 0, set = 0;
    for (unsigned i = 0; i < 256; ++i) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (!((d[i] >> bit) & 1)) continue;
            columns ^= (bit & 1) ? 0x02 : 0x01;  // odd or even bits
            columns ^= (bit & 2) ? 0x08 : 0x04;  // bit pairs
            columns ^= (bit & 4) ? 0x20 : 0x10;  // nibbles
            for (unsigned k = 0; k < 8; ++k) {
                if ((i >> k) & 1) set ^= 1u << k;
                else
                    clear ^= 1u << k;
            }
        }
    }
    return {static_cast<std::uint8_t>(~columns), static_cast<std::uint8_t>(~clear), static_cast<std::uint8_t>(~set)};
}

// Makes the spare area of `page` agree with its data again.
void repairEcc(Bytes& image, std::size_t page) {
    for (int half = 0; half < 2; ++half) {
        const auto ecc = hammingEcc(image.data() + page * 528 + 256 * half);
        std::copy(ecc.begin(), ecc.end(), image.begin() + static_cast<std::ptrdiff_t>(page * 528 + 512 + 3 * half));
    }
}

TEST(DemoBoot, EccOracleAgreesWithEveryPageOfTheCartridge) {
    // The oracle the refusal cases below rely on.
    const Bytes image = zelmorvant::testing::readFileBytes(kDemoCart);
    ASSERT_EQ(image.size() % 528, 0u);
    for (std::size_t page = 0; page < image.size() / 528; ++page) {
        for (int half = 0; half < 2; ++half) {
            const auto ecc = hammingEcc(image.data() + page * 528 + 256 * half);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(ecc[k], image[page * 528 + 512 + 3 * half + k]) << "page " << page << " half " << half;
        }
    }
}

struct Corruption {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint8_t>> flips;  // image offset, XOR mask
    bool repair;                                              // recompute the page's ECC afterwards
    std::string expected;
};

std::size_t at(std::size_t page, std::size_t byte) { return page * 528 + byte; }

std::string eccFailure(std::size_t page) {
    std::ostringstream s;
    s << "boot: FAIL ecc page " << std::hex << std::setw(8) << std::setfill('0') << page << "\n";
    return s.str();
}

TEST(DemoBoot, LoaderRefusesEveryDamagedPageWithItsMessage) {
    const Bytes good = zelmorvant::testing::readFileBytes(kDemoCart);
    ASSERT_EQ(good.size() % 528, 0u);
    const std::size_t lastPage = good.size() / 528 - 1;
    ASSERT_GE(lastPage, 12u);
    const std::vector<Corruption> cases = {
        {"one data bit", {{at(9, 40), 0x10}}, false, eccFailure(9)},
        {"last partial page", {{at(lastPage, 3), 0x80}}, false, eccFailure(lastPage)},
        // Two flips in one bit column cancel in the column parities: only the
        // line parity of the index bit in which the two bytes differ sees them.
        {"pair across index bit 0", {{at(10, 0x20), 0x04}, {at(10, 0x21), 0x04}}, false, eccFailure(10)},
        {"pair across index bit 1", {{at(10, 0x20), 0x04}, {at(10, 0x22), 0x04}}, false, eccFailure(10)},
        {"pair across index bit 2", {{at(10, 0x41), 0x01}, {at(10, 0x45), 0x01}}, false, eccFailure(10)},
        {"pair across index bit 3", {{at(10, 0x41), 0x01}, {at(10, 0x49), 0x01}}, false, eccFailure(10)},
        {"pair across index bit 4", {{at(11, 0x103), 0x40}, {at(11, 0x113), 0x40}}, false, eccFailure(11)},
        {"pair across index bit 5", {{at(11, 0x103), 0x40}, {at(11, 0x123), 0x40}}, false, eccFailure(11)},
        {"pair across index bit 6", {{at(11, 0x182), 0x08}, {at(11, 0x1C2), 0x08}}, false, eccFailure(11)},
        {"pair across index bit 7", {{at(12, 0x07), 0x02}, {at(12, 0x87), 0x02}}, false, eccFailure(12)},
        {"column parity byte", {{at(9, 512), 0x01}}, false, eccFailure(9)},
        {"second half's line parity", {{at(9, 517), 0x80}}, false, eccFailure(9)},
        {"header", {{at(8, 12), 0x01}}, false, eccFailure(8)},
        // With the ECC made consistent again the later checks speak.
        {"payload, ECC repaired", {{at(9, 40), 0x10}}, true, "boot: FAIL crc "},
        {"last page, ECC repaired", {{at(lastPage, 3), 0x80}}, true, "boot: FAIL crc "},
        {"magic, ECC repaired", {{at(8, 0), 0x01}}, true, "boot: FAIL magic 544c505b\n"},
        {"load address, ECC repaired", {{at(8, 7), 0x10}}, true, "boot: FAIL range 20008000\n"},
        {"entry point, ECC repaired", {{at(8, 15), 0x01}}, true, "boot: FAIL entry 31008000\n"},
    };
    TempDir dir("demo-boot");
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = good;
        for (const auto& [offset, mask] : c.flips) image[offset] ^= mask;
        if (c.repair) repairEcc(image, c.flips.front().first / 528);
        const fs::path cart = dir.path() / "damaged.nand";
        zelmorvant::testing::writeFileBytes(cart, image);
        const ProcessResult r = runDemo(cart.string(), {"--steps", "300000"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Lines on the console end in CR LF.
        std::string console = r.out;
        console.erase(std::remove(console.begin(), console.end(), '\r'), console.end());
        EXPECT_NE(console.find(c.expected), std::string::npos) << r.out;
        EXPECT_EQ(console.find("Boot Complete"), std::string::npos);
        EXPECT_EQ(console.find("Hello from the digiBLAST!"), std::string::npos);
    }
}

// ---------------------------------------------------------------- frame

struct Frame {
    Bytes bytes;  // RGB565, 480 bytes a line
    std::uint16_t at(int x, int y) const {
        const std::size_t o = static_cast<std::size_t>(y) * 480 + static_cast<std::size_t>(x) * 2;
        return static_cast<std::uint16_t>(bytes[o] | bytes[o + 1] << 8);
    }
    bool lanesEqual(const Frame& other) const {
        return std::equal(bytes.begin() + kLaneTop * 480, bytes.begin() + (kLaneBottom + 1) * 480,
                          other.bytes.begin() + kLaneTop * 480);
    }
};

std::uint16_t rgb565(std::uint32_t rgb) {
    return static_cast<std::uint16_t>(((rgb >> 19) & 31) << 11 | ((rgb >> 10) & 63) << 5 | ((rgb >> 3) & 31));
}

// The frame in SDRAM of a checkpoint written after `seconds` of legacy time.
Frame frameAt(double seconds, const std::vector<std::string>& extra, const fs::path& dir,
              std::string* console = nullptr) {
    std::ostringstream text;
    text << seconds;
    std::vector<std::string> args = {"--engine", "interpreter",        "--steps",  "1000000000",   "--timing",
                                     "legacy",   "--emulated-seconds", text.str(), "--checkpoint", "cp"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = runDemo(kDemoCart, args, dir.string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (console != nullptr) *console = r.out;
    const Bytes ram = zelmorvant::testing::readFileBytes(dir / "cp.ram.bin");
    const std::size_t off = kFrameAddress - kSdramBase;
    if (ram.size() < off + 480 * kLines) return {};
    return {Bytes(ram.begin() + static_cast<std::ptrdiff_t>(off),
                  ram.begin() + static_cast<std::ptrdiff_t>(off + 480 * kLines))};
}

// The glyphs of the guest font, read from its source: 95 rows of five column
// bytes, from the space on; bit 0 of a column is the top row.
std::vector<std::array<std::uint8_t, 5>> guestFont() {
    std::ifstream in(std::string(ZELMORVANT_SOURCE_DIR) + "/tests/guest/runtime/font8x8.c");
    std::vector<std::array<std::uint8_t, 5>> glyphs;
    for (std::string line; std::getline(in, line);) {
        std::array<unsigned, 5> c{};
        if (std::sscanf(line.c_str(), " {0x%x, 0x%x, 0x%x, 0x%x, 0x%x},", &c[0], &c[1], &c[2], &c[3], &c[4]) != 5)
            continue;
        glyphs.push_back({static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
                          static_cast<std::uint8_t>(c[2]), static_cast<std::uint8_t>(c[3]),
                          static_cast<std::uint8_t>(c[4])});
    }
    return glyphs;
}

// "" when `text` is drawn at x, y in colour rgb (scale 1): ink exactly on the
// glyphs' set bits of each 8x8 cell; otherwise where it is not.
std::string textDifference(const Frame& f, const std::string& text, int x, int y, std::uint32_t rgb) {
    static const auto font = guestFont();
    if (font.size() != 95) return "font has " + std::to_string(font.size()) + " glyphs";
    const std::uint16_t ink = rgb565(rgb);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto& glyph = font.at(static_cast<unsigned char>(text[i]) - 0x20);
        for (int row = 0; row < 8; ++row) {
            for (int col = 0; col < 8; ++col) {
                const bool set = col < 5 && ((glyph[col] >> row) & 1);
                const int px = x + static_cast<int>(i) * 8 + col;
                if ((f.at(px, y + row) == ink) != set) {
                    std::ostringstream where;
                    where << "'" << text[i] << "' at " << px << "," << y + row;
                    return where.str();
                }
            }
        }
    }
    return "";
}

struct Box {
    int left = kWidth, top = kLines, right = -1, bottom = -1;
    bool whole() const { return right - left + 1 == kShipW && bottom - top + 1 == kShipH; }
};

// The lane's background depends on the line only, so on each line the colour
// most pixels have is the background and the rest is the ship.
Box findShip(const Frame& f) {
    Box b;
    for (int y = kLaneTop; y <= kLaneBottom; ++y) {
        std::map<std::uint16_t, int> counts;
        for (int x = 0; x < kWidth; ++x) ++counts[f.at(x, y)];
        const std::uint16_t background =
            std::max_element(counts.begin(), counts.end(), [](auto& a, auto& c) { return a.second < c.second; })->first;
        for (int x = 0; x < kWidth; ++x) {
            if (f.at(x, y) == background) continue;
            b.left = std::min(b.left, x);
            b.right = std::max(b.right, x);
            b.top = std::min(b.top, y);
            b.bottom = std::max(b.bottom, y);
        }
    }
    return b;
}

// The ship after `seconds`, taken from a frame where it is whole: a frame
// caught during the redraw (well under a millisecond of every 20) shows part
// of it, 5 ms later it is whole.
std::optional<Box> shipAt(double seconds, const std::vector<std::string>& extra, const fs::path& dir) {
    for (const double s : {seconds, seconds + 0.005}) {
        const Frame f = frameAt(s, extra, dir);
        if (f.bytes.empty()) return std::nullopt;
        const Box b = findShip(f);
        if (b.whole()) return b;
    }
    return std::nullopt;
}

std::string stepOf(double seconds) { return std::to_string(static_cast<std::uint64_t>(seconds * kStepsPerSecond)); }

// ---------------------------------------------------------------- buttons

TEST(DemoButtons, DPadSteersTheShipWithinTheLane) {
    TempDir dir("demo-buttons");
    const fs::path script = dir.path() / "buttons.script";
    const std::vector<std::string> withScript = {"--input-script", script.string()};
    struct Case {
        const char* name;
        std::string script;
        double seconds;
        // What the ship's box must show.
        std::optional<int> left, right, top, bottom;
    };
    const Case cases[] = {
        // From x = -16 at two pixels a frame it reaches the right edge within
        // three seconds and stays there, where the autopilot would have
        // wrapped round to the left half.
        {"right", "1 0008\n", 3.0, std::nullopt, kWidth - 1, std::nullopt, std::nullopt},
        {"right and up", "1 0009\n", 2.0, std::nullopt, std::nullopt, kLaneTop, std::nullopt},
        {"right and down", "1 000a\n", 2.0, std::nullopt, std::nullopt, std::nullopt, kLaneBottom},
        // Right for two seconds, then left (for longer) to the left edge.
        {"right, then left", "1 0008\n" + stepOf(2.0) + " 0004\n", 4.5, 0, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(script) << c.script;
        const auto ship = shipAt(c.seconds, withScript, dir.path());
        ASSERT_TRUE(ship.has_value()) << "no whole ship in the lane";
        EXPECT_EQ(ship->left, c.left.value_or(ship->left));
        EXPECT_EQ(ship->right, c.right.value_or(ship->right));
        EXPECT_EQ(ship->top, c.top.value_or(ship->top));
        EXPECT_EQ(ship->bottom, c.bottom.value_or(ship->bottom));
    }

    // Held Right the ship keeps its line and gains two pixels a frame, 50
    // frames a second: about 50 pixels from 1.0 s to 1.5 s.
    std::ofstream(script) << "1 0008\n";
    const auto before = shipAt(1.0, withScript, dir.path());
    const auto after = shipAt(1.5, withScript, dir.path());
    ASSERT_TRUE(before && after);
    EXPECT_NEAR(after->left - before->left, 50, 3);
    EXPECT_EQ(after->top, before->top);
    // The autopilot meanwhile climbs and sinks: three lines five frames
    // apart are never all the same on its triangle of 32 frames.
    std::vector<int> tops;
    for (const double seconds : {1.0, 1.1, 1.2}) {
        const auto ship = shipAt(seconds, {}, dir.path());
        ASSERT_TRUE(ship.has_value()) << seconds;
        tops.push_back(ship->top);
    }
    EXPECT_FALSE(tops[0] == tops[1] && tops[1] == tops[2]) << tops[0];
}

TEST(DemoButtons, AHoldsTheShipAndOtherButtonsLeaveTheAutopilotFlying) {
    TempDir dir("demo-hold");
    const fs::path script = dir.path() / "buttons.script";
    const std::vector<std::string> withScript = {"--input-script", script.string()};

    // A held from one second on: the lane looks the same half a second and a
    // second and a half later (the engine flicker stops too).
    std::ofstream(script) << stepOf(1.0) << " 0010\n";
    const Frame held1 = frameAt(1.5, withScript, dir.path());
    const Frame held2 = frameAt(2.5, withScript, dir.path());
    ASSERT_FALSE(held1.bytes.empty());
    ASSERT_TRUE(findShip(held1).whole());
    EXPECT_TRUE(held1.lanesEqual(held2));

    // Buttons that are not the D-pad or A: B, Start, L and the video keys
    // change nothing, so the frame is the one without any script.
    std::ofstream(script) << "1 0020\n" << stepOf(0.5) << " 0100\n" << stepOf(1.0) << " 1840\n";
    const Frame pressed = frameAt(1.5, withScript, dir.path());
    const Frame untouched = frameAt(1.5, {}, dir.path());
    ASSERT_FALSE(pressed.bytes.empty());
    EXPECT_TRUE(pressed.lanesEqual(untouched));
    EXPECT_FALSE(held1.lanesEqual(untouched));
}

// ---------------------------------------------------------------- save

constexpr std::size_t kSaveAt = 0x7E0;
constexpr int kCounterX = 8 + 7 * 8;  // after "LAUNCH "
constexpr int kCounterY = 150;
constexpr std::uint32_t kCounterInk = 0x80E080;

TEST(DemoSave, LaunchCounterGoesFromOneToTwoInOneNvramFile) {
    TempDir dir("demo-save");
    const fs::path nvram = dir.path() / "demo.nvram";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::string console;
        const Frame f = frameAt(0.5, {"--nvram", nvram.string()}, dir.path(), &console);
        ASSERT_FALSE(f.bytes.empty());
        EXPECT_NE(console.find("demo: launch " + std::to_string(run) + "\n"), std::string::npos) << console;
        EXPECT_EQ(textDifference(f, "LAUNCH " + std::to_string(run), 8, kCounterY, kCounterInk), "");

        // The marker and the count; nothing else of the erased part changed.
        Bytes expected(2048, 0xFF);
        expected[kSaveAt] = 0x5A;
        expected[kSaveAt + 1] = static_cast<std::uint8_t>(run);
        expected[kSaveAt + 2] = 0;
        EXPECT_EQ(zelmorvant::testing::readFileBytes(nvram), expected);
    }
}

TEST(DemoSave, CounterContinuesFromWhatTheFileHolds) {
    TempDir dir("demo-seeded");
    const fs::path nvram = dir.path() / "demo.nvram";
    struct Case {
        const char* name;
        std::uint8_t marker, low, high;
        std::string shown;
        std::array<std::uint8_t, 3> saved;
    };
    const Case cases[] = {
        {"a count of 258", 0x5A, 0x02, 0x01, "259", {0x5A, 0x03, 0x01}},
        {"the low byte carries", 0x5A, 0xFF, 0x00, "256", {0x5A, 0x00, 0x01}},
        {"no marker: a first launch", 0x00, 0x30, 0x00, "1", {0x5A, 0x01, 0x00}},
        {"the largest count stays", 0x5A, 0xFF, 0xFF, "65535", {0x5A, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A used part: other settings around the counter stay as they are.
        Bytes image(2048);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
        image[kSaveAt] = c.marker;
        image[kSaveAt + 1] = c.low;
        image[kSaveAt + 2] = c.high;
        zelmorvant::testing::writeFileBytes(nvram, image);

        std::string console;
        const Frame f = frameAt(0.5, {"--nvram", nvram.string()}, dir.path(), &console);
        ASSERT_FALSE(f.bytes.empty());
        EXPECT_NE(console.find("demo: launch " + c.shown + "\n"), std::string::npos) << console;
        EXPECT_EQ(textDifference(f, c.shown, kCounterX, kCounterY, kCounterInk), "");

        Bytes expected = image;
        std::copy(c.saved.begin(), c.saved.end(), expected.begin() + kSaveAt);
        EXPECT_EQ(zelmorvant::testing::readFileBytes(nvram), expected);
    }
}

// ---------------------------------------------------------------- sound

TEST(DemoSound, PlaysTheLoopingMelodyOverItsBassLine) {
    TempDir dir("demo-sound");
    const fs::path played = dir.path() / "played.raw";
    constexpr int kHostRate = 22'050;
    ProcessResult r;
    {
        const ScopedEnv env{{"SDL_AUDIODRIVER", "disk"},
                            {"SDL_DISKAUDIOFILE", played.string()},
                            {"SDL_VIDEODRIVER", "dummy"},
                            {"ZELMORVANT_SETTINGS_PATH", (dir.path() / "windows.ini").string()}};
        r = runDemo(kDemoCart, {"--engine", "interpreter", "--gui", "--sound", "--exit-on-limit", "--timing", "auto",
                                "--emulated-seconds", "3", "--steps", "400000000"});
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("[Audio] Win32 waveOut initialized (22050 Hz"), std::string::npos) << r.out;

    // The whole recording: sound from early on, without drop-outs, at the
    // levels of a 3000-peak square wave and a 4000-peak triangle.
    const auto whole = analyseTones(played.string(), kHostRate);
    ASSERT_GE(whole.count("start_frame"), 1u);
    ASSERT_GE(whole.at("start_frame"), 0) << "nothing but silence was played";
    EXPECT_GT((whole.at("end_frame") - whole.at("start_frame")) / kHostRate, 2.5);
    EXPECT_LE(whole.at("longest_gap"), 2);
    EXPECT_NEAR(whole.at("left_rms"), 3000, 150);
    EXPECT_NEAR(whole.at("right_rms"), 4000 / std::sqrt(3.0), 120);

    // The melody, E5 G5 A5 G5 E5 D5 C5 D5 and round again, as MIDI notes.
    const std::vector<int> melody = {76, 79, 81, 79, 76, 74, 72, 74};
    const auto hz = [](int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); };
    // 50 ms windows: each note (a quarter second) fills several whole; a
    // window across a change lands between notes and is left out.
    const auto windows = analyseToneWindows(played.string(), kHostRate, kHostRate / 20);
    EXPECT_GT(windows.size(), 50u);
    // Within a third of a semitone (the guest's whole-sample periods are off
    // by up to a quarter).
    const auto near = [](double measured, double wanted) {
        return measured > 0 && std::abs(std::log2(measured / wanted) * 12) <= 1.0 / 3;
    };
    std::vector<int> heard;
    int clean = 0, mixed = 0;
    for (const WindowTones& w : windows) {
        for (int note : {72, 74, 76, 79, 81}) {
            if (!near(w.left, hz(note))) continue;
            // The bass plays the same note an octave down, unless the window
            // catches the bass's change in a different place.
            if (!near(w.right, hz(note) / 2)) {
                ++mixed;
                continue;
            }
            ++clean;
            if (heard.empty() || heard.back() != note) heard.push_back(note);
        }
    }
    EXPECT_GT(clean, 20);
    // At most one window across each change of note.
    EXPECT_LE(mixed, static_cast<int>(heard.size())) << clean << " clean windows";
    // The notes heard, one after the other, are the melody from some note on,
    // all the way round and into the next round.
    ASSERT_GT(heard.size(), melody.size()) << ::testing::PrintToString(heard);
    bool follows = false;
    for (std::size_t start = 0; start < melody.size() && !follows; ++start) {
        follows = true;
        for (std::size_t i = 0; i < heard.size(); ++i)
            follows = follows && heard[i] == melody[(start + i) % melody.size()];
    }
    EXPECT_TRUE(follows) << ::testing::PrintToString(heard);
}

}  // namespace
}  // namespace zelmorvant
