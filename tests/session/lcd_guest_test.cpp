// Guest programs that draw on the LCD, run through the real zelmorvant binary:
// their console reports, the pictures they leave in SDRAM (checked against a
// picture described here and packed by the formats' definition in
// tests/support/lcd_pixels.h), the demo cartridge's title screen and flying
// ship, and, in a windowed session on SDL's dummy video driver, the
// snapshots of the frame and the complete-sweep capture counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/lcd_pixels.h"
#include "support/run_cart.h"
#include "support/run_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::appendRgb444Line;
using zelmorvant::testing::appendRgb565;
using zelmorvant::testing::kGuestCartDir;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::Rgb;
using zelmorvant::testing::runCart;
using zelmorvant::testing::runGuestCart;
using zelmorvant::testing::ScopedEnv;
using zelmorvant::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

const std::string kDemoCart = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/../demo/demo.nand";
constexpr std::uint32_t kSdramBase = 0x30000000;
constexpr int kWidth = 240;

Bytes slice(const Bytes& ram, std::uint32_t address, std::size_t size) {
    const std::size_t off = address - kSdramBase;
    if (ram.size() < off + size) return {};
    return Bytes(ram.begin() + static_cast<std::ptrdiff_t>(off), ram.begin() + static_cast<std::ptrdiff_t>(off + size));
}

// "equal" or where the first difference lies, as line and byte in the line.
std::string compareFrames(const Bytes& got, const Bytes& want, std::size_t stride) {
    if (got.size() != want.size()) {
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    }
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    if (diff.first == got.end()) return "equal";
    const std::size_t at = static_cast<std::size_t>(diff.first - got.begin());
    std::ostringstream s;
    s << "first difference at line " << at / stride << " byte " << at % stride << ": got 0x" << std::hex
      << int(*diff.first) << ", want 0x" << int(*diff.second);
    return s.str();
}

// The test picture of lcd_rgb565 and lcd_rgb444, described here from
// scratch (not from the guest's lcd_picture.h) and packed by the formats'
// definition (tests/support/lcd_pixels.h).
Rgb pictureColour(int x, int y) {
    static const Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {255, 0, 255}, {255, 0, 0},
                                 {0, 255, 255},   {0, 255, 0},   {0, 0, 255},   {0, 0, 0}};
    struct Mark {
        int x, y;
        Rgb colour;
    };
    static const Mark kMarks[] = {{10, 159, {255, 0, 0}},  {11, 159, {255, 255, 255}}, {12, 159, {0, 255, 0}},
                                  {13, 159, {0, 0, 255}},  {0, 120, {255, 0, 0}},      {239, 120, {0, 255, 0}},
                                  {239, 159, {0, 0, 255}}, {0, 159, {255, 255, 255}}};
    for (const Mark& m : kMarks) {
        if (m.x == x && m.y == y) return m.colour;
    }
    const auto c = [](int v) { return static_cast<std::uint8_t>(v); };
    if (y < 40) return kBars[x / 30];
    if (y < 60) return {c(x), 0, 0};
    if (y < 80) return {0, c(x), 0};
    if (y < 100) return {0, 0, c(x)};
    if (y < 120) return {c(255 - x), c(255 - x), c(255 - x)};
    return {c(x * y % 256), c((x + 2 * y) % 256), c((x ^ y) % 256)};
}

Bytes describedPicture(bool rgb565) {
    Bytes out;
    for (int y = 0; y < 160; ++y) {
        std::vector<Rgb> line;
        for (int x = 0; x < kWidth; ++x) line.push_back(pictureColour(x, y));
        if (rgb565) {
            for (const Rgb& colour : line) appendRgb565(out, colour);
        } else {
            appendRgb444Line(out, line);
        }
    }
    return out;
}

struct PictureCase {
    const char* cartridge;
    bool rgb565;
    const char* snapshotFormat;  // as a snapshot names it
    std::uint32_t address;
    std::size_t stride;
    std::uint64_t steps;  // enough for the program to finish drawing
    // Bytes that the format's definition alone fixes: (offset in frame, bytes).
    std::vector<std::pair<std::size_t, Bytes>> knownBytes;
};

const PictureCase kPictures[] = {
    {"lcd_rgb565",
     true,
     "16bpp",
     0x30100000,
     480,
     5'000'000,
     {
         {0, {0xFF, 0xFF}},                   // white bar
         {30 * 2, {0xE0, 0xFF}},              // yellow: red and green, no blue
         {60 * 2, {0x1F, 0xF8}},              // magenta
         {159 * 480 + 10 * 2, {0x00, 0xF8}},  // red marker
         {159 * 480 + 12 * 2, {0xE0, 0x07}},  // green marker
         {159 * 480 + 13 * 2, {0x1F, 0x00}},  // blue marker
         {40 * 480 + 8 * 2, {0x00, 0x08}},    // red ramp: 8 is the first step of 5-bit red
         {60 * 480 + 4 * 2, {0x20, 0x00}},    // green ramp: 4 is the first step of 6-bit green
         {80 * 480 + 239 * 2, {0x1D, 0x00}},  // blue ramp: 239 >> 3
     }},
    {"lcd_rgb444",
     false,
     "12bpp",
     0x30200000,
     360,
     6'000'000,
     {
         {0, {0xFF, 0xFF, 0xFF}},                 // two white pixels
         {15 * 3, {0xFF, 0x0F, 0xF0}},            // yellow at 30 and 31
         {159 * 360 + 15, {0xF0, 0x0F, 0xFF}},    // red then white at 10 and 11
         {159 * 360 + 18, {0x0F, 0x00, 0x0F}},    // green then blue at 12 and 13
         {40 * 360 + 8 * 3, {0x10, 0x01, 0x00}},  // red ramp 16 and 17: first step of 4-bit red
     }},
};

// Pixel x, y of frame k that lcd_sweeps writes (RGB565).
std::uint16_t sweepPixel(int x, int y, int k) {
    return static_cast<std::uint16_t>(((x + 3 * k) & 31) << 11 | ((y + 5 * k) & 63) << 5 | ((x ^ y ^ k) & 31));
}

constexpr std::uint32_t kSweepFrameAddress = 0x30100000;
constexpr int kSweepLines = 240;
constexpr std::size_t kSweepStride = 480;

// Lines [0, split) from frame `top`, the rest from frame `bottom`.
Bytes sweepFrame(int top, int bottom, int split = kSweepLines) {
    Bytes b;
    for (int y = 0; y < kSweepLines; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const std::uint16_t p = sweepPixel(x, y, y < split ? top : bottom);
            b.push_back(static_cast<std::uint8_t>(p));
            b.push_back(static_cast<std::uint8_t>(p >> 8));
        }
    }
    return b;
}

// What lcd_sweeps reports after each phase, what the SDRAM frame then holds
// and what a capture of complete sweeps has last copied.
struct SweepPhase {
    const char* name;
    int coherent;
    int partial;
    Bytes sdram;
    Bytes presented;
};

std::vector<SweepPhase> sweepPhases() {
    return {
        {"a-full", 1, 0, sweepFrame(0, 0), sweepFrame(0, 0)},
        {"b-half", 1, 0, sweepFrame(1, 0, kSweepLines / 2), sweepFrame(0, 0)},
        {"b-restarted", 2, 1, sweepFrame(1, 1), sweepFrame(1, 1)},
        {"c-tail-head", 2, 1, sweepFrame(2, 2), sweepFrame(1, 1)},
        {"c-complete", 3, 1, sweepFrame(2, 2), sweepFrame(2, 2)},
    };
}

struct SweepReport {
    std::string phase;
    int coherent;
    int partial;
    std::uint32_t pause;  // address of the phase's spin loop
};

std::vector<SweepReport> parseSweepReports(const std::string& out) {
    const std::regex line(R"(sweeps: ([a-z-]+) coherent (\d+) partial (\d+) pause ([0-9a-f]{8})\n)");
    std::vector<SweepReport> reports;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        reports.push_back({(*it)[1], std::stoi((*it)[2]), std::stoi((*it)[3]),
                           static_cast<std::uint32_t>(std::stoul((*it)[4], nullptr, 16))});
    }
    return reports;
}

const char kBootLine[] = "[Zelmorvant] >>> Steppingstone Boot Complete!";

// ---------------------------------------------------------------- headless

struct ConsoleCase {
    const char* cartridge;
    std::uint64_t steps;
    const char* consoleAfterBoot;  // a regular expression
};

class LcdProgramConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(LcdProgramConsole, PrintsItsLinesInOrderAndTheSameStepByStep) {
    const ConsoleCase c = GetParam();
    const std::string steps = std::to_string(c.steps);
    const ProcessResult batched = runCart(kGuestCartDir + c.cartridge, {"--steps", steps});
    ASSERT_EQ(batched.exitCode, 0) << batched.err;
    const auto boot = batched.out.find(kBootLine);
    ASSERT_NE(boot, std::string::npos) << batched.out;
    const std::string afterBoot = batched.out.substr(batched.out.find(") <<<\n\n", boot) + 7);
    EXPECT_TRUE(std::regex_search(afterBoot, std::regex(std::string("^") + c.consoleAfterBoot))) << afterBoot;
    EXPECT_EQ(batched.out.find("FAIL"), std::string::npos) << batched.out;

    // Single steps take the other store paths; the guest must see the same machine.
    const ProcessResult single = runCart(kGuestCartDir + c.cartridge, {"--steps", steps, "--execution-batch", "1"});
    ASSERT_EQ(single.exitCode, 0) << single.err;
    EXPECT_EQ(single.out, batched.out);
}

INSTANTIATE_TEST_SUITE_P(Programs, LcdProgramConsole,
                         ::testing::Values(ConsoleCase{"lcd_rgb565.nand", 5'000'000, "lcd565: drawn\nPASS\n"},
                                           ConsoleCase{"lcd_rgb444.nand", 6'000'000, "lcd444: drawn\nPASS\n"},
                                           ConsoleCase{"lcd_sweeps.nand", 10'000'000,
                                                       "sweeps: a-full coherent 1 partial 0 pause [0-9a-f]{8}\n"
                                                       "sweeps: b-half coherent 1 partial 0 pause [0-9a-f]{8}\n"
                                                       "sweeps: b-restarted coherent 2 partial 1 pause [0-9a-f]{8}\n"
                                                       "sweeps: c-tail-head coherent 2 partial 1 pause [0-9a-f]{8}\n"
                                                       "sweeps: c-complete coherent 3 partial 1 pause [0-9a-f]{8}\n"
                                                       "PASS\n"}),
                         [](const auto& info) {
                             const std::string n = info.param.cartridge;
                             return n.substr(0, n.find('.'));
                         });

class LcdPictureInSdram : public ::testing::TestWithParam<PictureCase> {};

TEST_P(LcdPictureInSdram, MatchesTheOracleAndTheFormatsKnownBytes) {
    const PictureCase& c = GetParam();
    TempDir dir;
    const ProcessResult r = runCart(kGuestCartDir + c.cartridge + ".nand",
                                    {"--steps", std::to_string(c.steps), "--checkpoint", "cp"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_NE(r.out.find("\nPASS\n"), std::string::npos) << r.out;
    const Bytes ram = zelmorvant::testing::readFileBytes(dir.path() / "cp.ram.bin");
    const Bytes frame = slice(ram, c.address, c.stride * 160);
    ASSERT_FALSE(frame.empty());

    for (const auto& [offset, bytes] : c.knownBytes) {
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset)))
            << "line " << offset / c.stride << " byte " << offset % c.stride;
    }
    EXPECT_EQ(compareFrames(frame, describedPicture(c.rgb565), c.stride), "equal");
    // Nothing was drawn past the frame's last line.
    const Bytes after = slice(ram, c.address + static_cast<std::uint32_t>(c.stride * 160), c.stride);
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Formats, LcdPictureInSdram, ::testing::ValuesIn(kPictures),
                         [](const auto& info) { return std::string(info.param.cartridge); });

TEST(LcdSweepsProgram, EveryStoreWidthLeavesTheLastFrameInSdram) {
    TempDir dir;
    const ProcessResult r =
        runCart(kGuestCartDir + "lcd_sweeps.nand", {"--steps", "10000000", "--checkpoint", "cp"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_NE(r.out.find("\nPASS\n"), std::string::npos) << r.out;
    const Bytes ram = zelmorvant::testing::readFileBytes(dir.path() / "cp.ram.bin");
    EXPECT_EQ(compareFrames(slice(ram, kSweepFrameAddress, kSweepStride * kSweepLines), sweepFrame(2, 2), kSweepStride),
              "equal");

    // Each phase pauses in a loop of its own, so snapshots can tell them apart.
    const auto reports = parseSweepReports(r.out);
    ASSERT_EQ(reports.size(), 5u) << r.out;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].pause % 32, 0u) << reports[i].phase;
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(reports[i].pause, reports[j].pause);
    }
}

// ---------------------------------------------------------------- demo

// A frame of RGB565 halfwords.
struct Rgb565Frame {
    Bytes bytes;
    std::uint16_t at(int x, int y) const {
        const std::size_t o = static_cast<std::size_t>(y) * 480 + static_cast<std::size_t>(x) * 2;
        return static_cast<std::uint16_t>(bytes[o] | bytes[o + 1] << 8);
    }
};

std::uint16_t rgb565(std::uint32_t rgb) {
    return static_cast<std::uint16_t>(((rgb >> 19) & 31) << 11 | ((rgb >> 10) & 63) << 5 | ((rgb >> 3) & 31));
}

constexpr std::uint32_t kDemoFrameAddress = 0x30100000;
constexpr int kLaneTop = 72;
constexpr int kLaneHeight = 64;

Rgb565Frame demoFrameAt(const std::string& seconds, const std::string& timing) {
    TempDir dir;
    const ProcessResult r = runCart(
        kDemoCart, {"--steps", "1000000000", "--emulated-seconds", seconds, "--timing", timing, "--checkpoint", "cp"},
        dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Hello from the digiBLAST!"), std::string::npos) << r.out;
    return {slice(zelmorvant::testing::readFileBytes(dir.path() / "cp.ram.bin"), kDemoFrameAddress, 480 * 160)};
}

// The glyphs of lcd_font8x8, read from the font's source: "{0x.., ...}, /* c */",
// five columns from the left, bit 0 the top row.
std::map<char, std::vector<std::uint8_t>> loadFont() {
    std::ifstream in(std::string(ZELMORVANT_SOURCE_DIR) + "/tests/guest/runtime/font8x8.c");
    const std::regex row(R"(\{((?:0x[0-9A-Fa-f]{2}, ){4}0x[0-9A-Fa-f]{2})\}, /\* (\S+) \*/)");
    std::map<char, std::vector<std::uint8_t>> font;
    int index = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        std::vector<std::uint8_t> rows;
        std::istringstream hex(m[1]);
        for (std::string byte; std::getline(hex, byte, ',');)
            rows.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
        font[static_cast<char>(0x20 + index++)] = rows;
    }
    return font;
}

TEST(DemoCartridge, TitleScreenShowsBarsAndBothLinesInTheFont) {
    const Rgb565Frame f = demoFrameAt("0.5", "legacy");
    ASSERT_EQ(f.bytes.size(), 480u * 160);

    // Eight bars of 30 pixels over the top 16 lines, white first, each a
    // different solid colour.
    std::vector<std::uint16_t> bars;
    for (int bar = 0; bar < 8; ++bar) {
        const std::uint16_t c = f.at(bar * 30, 0);
        for (int y = 0; y < 16; ++y)
            for (int x = bar * 30; x < bar * 30 + 30; ++x) ASSERT_EQ(f.at(x, y), c) << x << "," << y;
        EXPECT_EQ(std::count(bars.begin(), bars.end(), c), 0) << "bar " << bar;
        bars.push_back(c);
    }
    EXPECT_EQ(bars[0], 0xFFFF);
    EXPECT_NE(f.at(0, 16), bars[0]);  // the bars end at line 16

    const auto font = loadFont();
    ASSERT_EQ(font.size(), 95u);
    struct Text {
        const char* text;
        int x, y, scale;
        std::uint32_t rgb;
    };
    // Centred in the 240-pixel line: 10 cells of 16 and 14 cells of 8 pixels.
    for (const Text& t : {Text{"ZELMORVANT", 40, 28, 2, 0xFFD040}, Text{"digiBLAST demo", 64, 54, 1, 0xA0F0FF}}) {
        const std::uint16_t ink = rgb565(t.rgb);
        int inked = 0;
        for (int i = 0; t.text[i] != '\0'; ++i) {
            const auto& glyph = font.at(t.text[i]);
            for (int y = 0; y < 8 * t.scale; ++y) {
                for (int x = 0; x < 8 * t.scale; ++x) {
                    const int column = x / t.scale;
                    const bool set = column < 5 && (glyph[column] >> (y / t.scale) & 1) != 0;
                    const int px = t.x + i * 8 * t.scale + x;
                    const int py = t.y + y;
                    EXPECT_EQ(f.at(px, py) == ink, set) << t.text << " '" << t.text[i] << "' at " << px << "," << py;
                    inked += set;
                }
            }
        }
        EXPECT_GT(inked, 0) << t.text;
    }
}

struct ShipSighting {
    int left = kWidth, top = 1000, right = -1, bottom = -1;
    int pixels = 0;
};

// The lane's background depends on the line only: on each line the colour
// that most pixels have is the background, the rest is the ship.
ShipSighting findShip(const Rgb565Frame& f) {
    ShipSighting s;
    for (int y = kLaneTop; y < kLaneTop + kLaneHeight; ++y) {
        std::map<std::uint16_t, int> counts;
        for (int x = 0; x < kWidth; ++x) ++counts[f.at(x, y)];
        const auto background =
            std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
        for (int x = 0; x < kWidth; ++x) {
            if (f.at(x, y) == background) continue;
            ++s.pixels;
            s.left = std::min(s.left, x);
            s.right = std::max(s.right, x);
            s.top = std::min(s.top, y);
            s.bottom = std::max(s.bottom, y);
        }
    }
    return s;
}

class DemoShip : public ::testing::TestWithParam<const char*> {};

TEST_P(DemoShip, FliesAtTheTimersPaceAndLeavesNoTrail) {
    const char* timing = GetParam();
    struct Sample {
        double seconds;
        ShipSighting ship;
    };
    std::vector<Sample> seen;
    for (const double wanted : {1.0, 1.5, 2.0}) {
        // A frame taken while the ship is being redrawn (well under a
        // millisecond of every 20) shows part of it; 5 ms later it is whole.
        for (const double seconds : {wanted, wanted + 0.005}) {
            std::ostringstream text;
            text << seconds;
            const Rgb565Frame f = demoFrameAt(text.str(), timing);
            ASSERT_EQ(f.bytes.size(), 480u * 160);
            const ShipSighting s = findShip(f);
            if (s.right - s.left + 1 == 16 && s.bottom - s.top + 1 == 12) {
                seen.push_back({seconds, s});
                break;
            }
        }
    }
    ASSERT_EQ(seen.size(), 3u) << "no whole 16x12 ship in the lane";
    for (std::size_t i = 1; i < seen.size(); ++i) {
        // No leftovers of where it was: the same pixels wherever it is.
        EXPECT_EQ(seen[i].ship.pixels, seen[0].ship.pixels) << seen[i].seconds;
        // 50 frames a second at 2 pixels a frame, give or take the frame in
        // progress.
        const double expected = 100.0 * (seen[i].seconds - seen[i - 1].seconds);
        const int moved = seen[i].ship.left - seen[i - 1].ship.left;
        EXPECT_NEAR(moved, expected, 2.5) << seen[i].seconds;
    }
}

INSTANTIATE_TEST_SUITE_P(Timing, DemoShip, ::testing::Values("legacy", "auto"));

// ---------------------------------------------------------------- windowed
// A windowed session on SDL's dummy video driver, so no display is needed.
// Periodic snapshots give the frame's geometry, its raw bytes, the captured
// frame and the capture counters.

ProcessResult runWindowed(const std::string& cart, std::uint64_t steps, std::uint64_t interval, const fs::path& dir) {
    const ScopedEnv env{{"SDL_VIDEODRIVER", "dummy"},
                        {"SDL_AUDIODRIVER", "dummy"},
                        {"ZELMORVANT_SETTINGS_PATH", (dir / "windows.ini").string()}};
    // runCart's bound: a window that fails to close on its own must not
    // hold up the suite.
    return runGuestCart(cart,
                        {"--gui", "--exit-on-limit", "--clock-mips", "0", "--steps", std::to_string(steps),
                         "--snapshot-interval", std::to_string(interval)},
                        dir.string());
}

struct Snapshot {
    std::uint64_t steps = 0;
    std::map<std::string, std::string> keys;
    Bytes raw;
    std::optional<Bytes> present;

    std::string text(const std::string& key) const {
        const auto it = keys.find(key);
        return it == keys.end() ? "(missing)" : it->second;
    }
    std::uint64_t number(const std::string& key) const {
        const auto it = keys.find(key);
        return it == keys.end() ? ~0ull : std::stoull(it->second);
    }
    std::uint64_t hex(const std::string& key) const {
        const auto it = keys.find(key);
        return it == keys.end() ? ~0ull : std::stoull(it->second, nullptr, 16);
    }
};

// Every snapshot_<steps>.txt in the folder with its .raw and _present.raw, by steps.
std::vector<Snapshot> readSnapshots(const fs::path& dir) {
    std::vector<Snapshot> snaps;
    const std::regex name(R"(snapshot_(\d+)\.txt)");
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::smatch m;
        const std::string file = entry.path().filename().string();
        if (!std::regex_match(file, m, name)) continue;
        Snapshot s;
        s.steps = std::stoull(m[1]);
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) s.keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
        const std::string base = "snapshot_" + std::string(m[1]);
        s.raw = zelmorvant::testing::readFileBytes(dir / (base + ".raw"));
        if (fs::exists(dir / (base + "_present.raw")))
            s.present = zelmorvant::testing::readFileBytes(dir / (base + "_present.raw"));
        snaps.push_back(std::move(s));
    }
    std::sort(snaps.begin(), snaps.end(), [](const Snapshot& a, const Snapshot& b) { return a.steps < b.steps; });
    return snaps;
}

TEST(LcdWindowed, SweepSnapshotsCountCoherentFramesAndPartialSweepsAndHoldTheCapturedFrame) {
    TempDir dir;
    const ProcessResult r = runWindowed("lcd_sweeps.nand", 10'000'000, 100'000, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("falling back to headless"), std::string::npos) << r.err;
    const auto reports = parseSweepReports(r.out);
    const auto phases = sweepPhases();
    ASSERT_EQ(reports.size(), phases.size()) << r.out;
    const auto snaps = readSnapshots(dir.path());
    ASSERT_FALSE(snaps.empty());

    for (std::size_t i = 0; i < phases.size(); ++i) {
        const SweepPhase& phase = phases[i];
        ASSERT_EQ(reports[i].phase, phase.name);
        int during = 0;
        for (const Snapshot& s : snaps) {
            const std::uint64_t pc = s.hex("PC");
            if (pc < reports[i].pause || pc >= reports[i].pause + 8) continue;
            ++during;
            SCOPED_TRACE(std::string(phase.name) + " at step " + std::to_string(s.steps));
            EXPECT_EQ(s.number("coherent_frames"), static_cast<std::uint64_t>(phase.coherent));
            EXPECT_EQ(s.number("partial_sweeps"), static_cast<std::uint64_t>(phase.partial));
            EXPECT_EQ(compareFrames(s.raw, phase.sdram, kSweepStride), "equal");
            ASSERT_TRUE(s.present.has_value());
            EXPECT_EQ(compareFrames(*s.present, phase.presented, kSweepStride), "equal");
        }
        EXPECT_GE(during, 1) << "no snapshot taken while " << phase.name << " paused";
    }

    // Before the first sweep completed nothing was captured; the counters
    // only grow; the frame geometry is the 240-line RGB565 frame throughout.
    EXPECT_EQ(snaps.front().number("coherent_frames"), 0u);
    EXPECT_FALSE(snaps.front().present.has_value());
    for (std::size_t i = 0; i < snaps.size(); ++i) {
        const Snapshot& s = snaps[i];
        if (i > 0) {
            EXPECT_GE(s.number("coherent_frames"), snaps[i - 1].number("coherent_frames"));
            EXPECT_GE(s.number("partial_sweeps"), snaps[i - 1].number("partial_sweeps"));
        }
        if (s.hex("lcdcon1") & 1) {
            EXPECT_EQ(s.hex("framebuffer"), kSweepFrameAddress) << s.steps;
            EXPECT_EQ(s.text("format"), "16bpp") << s.steps;
            EXPECT_EQ(s.number("stride"), kSweepStride) << s.steps;
            EXPECT_EQ(s.number("height"), static_cast<std::uint64_t>(kSweepLines)) << s.steps;
        }
    }
    EXPECT_EQ(snaps.back().number("coherent_frames"), 3u);
    EXPECT_EQ(snaps.back().number("partial_sweeps"), 1u);
}

class LcdWindowedPicture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(LcdWindowedPicture, SnapshotNamesTheFormatAndHoldsTheFrameBytes) {
    const PictureCase& c = GetParam();
    TempDir dir;
    const ProcessResult r = runWindowed(std::string(c.cartridge) + ".nand", c.steps, 1'000'000, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("falling back to headless"), std::string::npos) << r.err;
    ASSERT_NE(r.out.find("\nPASS\n"), std::string::npos) << r.out;
    const auto snaps = readSnapshots(dir.path());
    ASSERT_FALSE(snaps.empty());
    const Snapshot& last = snaps.back();  // taken after the picture was drawn
    EXPECT_EQ(last.text("format"), c.snapshotFormat);
    EXPECT_EQ(last.text("lcd_format"), c.snapshotFormat);
    EXPECT_EQ(last.number("stride"), c.stride);
    EXPECT_EQ(last.number("height"), 160u);
    EXPECT_EQ(last.hex("framebuffer"), c.address);
    EXPECT_EQ(compareFrames(last.raw, describedPicture(c.rgb565), c.stride), "equal");
    // A 160-line frame of a cartridge that is not a video player is shown
    // straight from SDRAM: nothing is captured.
    for (const Snapshot& s : snaps) {
        EXPECT_FALSE(s.present.has_value()) << s.steps;
        EXPECT_EQ(s.number("coherent_frames"), 0u) << s.steps;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LcdWindowedPicture, ::testing::ValuesIn(kPictures),
                         [](const auto& info) { return std::string(info.param.cartridge); });

}  // namespace
}  // namespace zelmorvant
