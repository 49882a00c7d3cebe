// The real zelmorvant binary in its window on an X server (Xvfb, started by
// ctest through xvfb-run). Each test starts the emulator in the background,
// waits until the guest has drawn and the window exists, looks at the screen
// with outside tools (xwininfo, ImageMagick's `import`, xprop, xdotool) and
// ends the run with a signal, as a user's desktop would. The picture on the
// screen is compared with a decoding of the frame the guest left in SDRAM
// by the formats' definition (tests/support/lcd_pixels.h), not with our own
// decoder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/lcd_pixels.h"
#include "support/temp_dir.h"
#include "support/x11_tools.h"
#include "support/x_server.h"

extern char** environ;

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::TempDir;
using namespace zelmorvant::testing;

const std::string kGuestDir = std::string(ZELMORVANT_GUEST_DIR) + "/";
constexpr int kLcdWidth = 240;
constexpr int kLcdHeight = 160;
constexpr std::size_t kRecordedFrameBytes = 240 * 160 * 3;
constexpr std::uint32_t kSdramBase = 0x30000000;

// One emulator process in the background, with the folder's own settings
// file (absent: defaults), so the host's settings cannot change the layout.
class Emulator : public BackgroundProcess {
public:
    Emulator(const fs::path& dir, const std::vector<std::string>& options)
        : BackgroundProcess(dir, withBinary(options)) {}

private:
    static std::vector<std::string> withBinary(const std::vector<std::string>& options) {
        std::vector<std::string> args = {ZELMORVANT_BINARY};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
};

std::vector<std::string> withOptions(const std::string& cartridge, std::vector<std::string> extra) {
    std::vector<std::string> args = {kGuestDir + cartridge, "--engine", "interpreter", "--gui"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// ---------------------------------------------------------------- the X server

struct WindowInfo {
    std::string id;  // as xwininfo prints it, 0x...
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    int depth = 0;  // 1 for a child of the root window
};

// The first window whose name starts with "Zelmorvant", from the tree of
// the root window (its depth there counts the indentation levels).
std::optional<WindowInfo> findEmulatorWindow() {
    const CommandResult tree = command("xwininfo -root -tree 2>/dev/null");
    const std::regex line(R"re(^(\s+)(0x[0-9a-f]+) "Zelmorvant[^"]*":.*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+))re");
    std::istringstream in(tree.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        WindowInfo w;
        w.id = m[2];
        w.width = std::stoi(m[3]);
        w.height = std::stoi(m[4]);
        w.x = std::stoi(m[5]);
        w.y = std::stoi(m[6]);
        w.depth = static_cast<int>(m[1].length()) / 5;  // xwininfo indents by five blanks a level
        if (w.width > 1 && w.height > 1) return w;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- the frame

// The frame as the last snapshot saw it: its geometry from the .txt and
// its bytes from the .raw.
struct SnapshotFrame {
    std::uint64_t steps = 0;
    std::map<std::string, std::string> keys;
    Bytes raw;
    std::uint64_t hex(const std::string& key) const {
        const auto it = keys.find(key);
        return it == keys.end() ? ~0ull : std::stoull(it->second, nullptr, 16);
    }
    std::uint64_t number(const std::string& key) const {
        const auto it = keys.find(key);
        return it == keys.end() ? ~0ull : std::stoull(it->second);
    }
    std::string text(const std::string& key) const {
        const auto it = keys.find(key);
        return it == keys.end() ? "(missing)" : it->second;
    }
};

std::vector<std::uint64_t> snapshotSteps(const fs::path& dir) {
    std::vector<std::uint64_t> steps;
    const std::regex name(R"(snapshot_(\d+)\.txt)");
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::smatch m;
        const std::string file = entry.path().filename().string();
        if (std::regex_match(file, m, name)) steps.push_back(std::stoull(m[1]));
    }
    std::sort(steps.begin(), steps.end());
    return steps;
}

std::optional<SnapshotFrame> readSnapshot(const fs::path& dir, std::uint64_t steps) {
    SnapshotFrame s;
    s.steps = steps;
    const std::string base = "snapshot_" + std::to_string(steps);
    std::ifstream in(dir / (base + ".txt"));
    if (!in) return std::nullopt;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) s.keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    s.raw = readFileBytes(dir / (base + ".raw"));
    return s;
}

// The frame decoded by the formats' definition (tests/support/lcd_pixels.h):
// 240 x rows, 0x00RRGGBB.
std::vector<std::uint32_t> decodeWithOracle(const SnapshotFrame& frame) {
    const std::string format = frame.text("format");
    const std::size_t stride = frame.number("stride");
    const auto rows = static_cast<int>(frame.number("height"));
    if (format != "16bpp" && format != "12bpp") {
        ADD_FAILURE() << "unknown frame format " << format;
        return {};
    }
    if (stride < (format == "16bpp" ? 480u : 360u)) {
        ADD_FAILURE() << "stride " << stride << " is shorter than a line";
        return {};
    }
    if (frame.raw.size() < stride * rows) {
        ADD_FAILURE() << "frame holds " << frame.raw.size() << " bytes, " << stride * rows << " needed";
        return {};
    }
    return decodeLcdFrame(frame.raw, format == "16bpp", stride, rows);
}

using Rect = ScreenRect;

// The largest 3:2 rectangle centred in a w x h area at (x, y).
Rect fit3x2(int x, int y, int w, int h) {
    Rect r;
    if (3 * h < 2 * w) {
        r.height = h;
        r.width = 3 * h / 2;
    } else {
        r.width = w;
        r.height = 2 * w / 3;
    }
    r.x = x + (w - r.width) / 2;
    r.y = y + (h - r.height) / 2;
    return r;
}

// The console skin's screen opening: 0.293..0.707 of the width and
// 0.243..0.664 of the height, in single precision.
Rect skinLcd(int w, int h) {
    const int x0 = static_cast<int>(0.293f * static_cast<float>(w));
    const int y0 = static_cast<int>(0.243f * static_cast<float>(h));
    const int x1 = static_cast<int>(0.707f * static_cast<float>(w));
    const int y1 = static_cast<int>(0.664f * static_cast<float>(h));
    return fit3x2(x0, y0, x1 - x0, y1 - y0);
}

class WindowSession : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(zelmorvant::testing::requireXServer()); }

    // Starts the emulator and waits until the guest has drawn ("PASS" on its
    // console) and the window exists; then gives the frame check (every
    // 16 ms) and the presenter a moment to put the picture on the screen.
    std::optional<WindowInfo> startAndWait(Emulator& emulator) {
        EXPECT_TRUE(emulator.started());
        if (!emulator.waitForOutput("\nPASS\n")) {
            ADD_FAILURE() << "the guest did not finish drawing\n" << emulator.out() << emulator.err();
            return std::nullopt;
        }
        std::optional<WindowInfo> window;
        waitFor([&] { return (window = findEmulatorWindow()).has_value(); }, kStartTimeout);
        if (!window) {
            ADD_FAILURE() << "no window named Zelmorvant\n" << command("xwininfo -root -tree").out;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return window;
    }

    // The last snapshot, checked against the SDRAM of the checkpoint written
    // at the end: the frame did not change after it was taken.
    std::optional<SnapshotFrame> finalFrame(const fs::path& dir) {
        const auto steps = snapshotSteps(dir);
        if (steps.empty()) {
            ADD_FAILURE() << "no snapshot written";
            return std::nullopt;
        }
        auto frame = readSnapshot(dir, steps.back());
        if (!frame) return std::nullopt;
        const Bytes ram = readFileBytes(dir / "cp.ram.bin");
        const std::uint64_t address = frame->hex("framebuffer");
        const std::size_t size = frame->number("stride") * frame->number("height");
        EXPECT_EQ(frame->raw.size(), size);
        if (address < kSdramBase || ram.size() < address - kSdramBase + size) {
            ADD_FAILURE() << "frame at 0x" << std::hex << address << " not in the checkpoint's SDRAM";
            return std::nullopt;
        }
        const Bytes inRam(ram.begin() + static_cast<std::ptrdiff_t>(address - kSdramBase),
                          ram.begin() + static_cast<std::ptrdiff_t>(address - kSdramBase + size));
        EXPECT_TRUE(inRam == frame->raw) << "the frame changed after the last snapshot";
        return frame;
    }
};

// ---------------------------------------------------------------- picture

enum class Layout { Plain, Skin, Fullscreen };

struct PictureCase {
    const char* cartridge;
    const char* format;  // as the snapshot names it
    int scale;
    Layout layout;
};

std::string caseName(const PictureCase& c) {
    std::ostringstream s;
    s << std::string(c.cartridge).substr(0, std::string(c.cartridge).find('.')) << "_scale" << c.scale
      << (c.layout == Layout::Plain  ? "_plain"
          : c.layout == Layout::Skin ? "_skin"
                                     : "_fullscreen");
    return s.str();
}

void PrintTo(const PictureCase& c, std::ostream* os) { *os << caseName(c); }

const PictureCase kPictureCases[] = {
    {"lcd_rgb565.nand", "16bpp", 2, Layout::Plain},      {"lcd_rgb565.nand", "16bpp", 3, Layout::Plain},
    {"lcd_rgb444.nand", "12bpp", 2, Layout::Plain},      {"lcd_rgb444.nand", "12bpp", 3, Layout::Plain},
    {"lcd_rgb565.nand", "16bpp", 3, Layout::Skin},       {"lcd_rgb444.nand", "12bpp", 2, Layout::Skin},
    {"lcd_rgb444.nand", "12bpp", 2, Layout::Fullscreen},
};

class WindowPicture : public WindowSession, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(WindowPicture, ScreenShowsTheGuestFrameInTheLayoutsLcdArea) {
    const PictureCase& c = GetParam();
    TempDir dir("zv-window");
    std::vector<std::string> extra = {"--scale", std::to_string(c.scale), "--snapshot-interval",
                                      "2000000", "--checkpoint",          "cp"};
    if (c.layout == Layout::Skin) extra.insert(extra.end(), {"--window-mode", "skin"});
    if (c.layout == Layout::Fullscreen) extra.push_back("--fullscreen");
    Emulator emulator(dir.path(), withOptions(c.cartridge, extra));
    const auto window = startAndWait(emulator);
    ASSERT_TRUE(window.has_value());

    Image image;
    std::string error;
    ASSERT_TRUE(grab(c.layout == Layout::Fullscreen ? "root" : window->id, image, error)) << error;
    const auto code = emulator.stop(SIGTERM);
    ASSERT_EQ(code, std::optional<int>(0)) << emulator.err();

    const auto frame = finalFrame(dir.path());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->text("format"), c.format);
    const int rows = static_cast<int>(frame->number("height"));
    ASSERT_EQ(rows, kLcdHeight);
    const auto expected = decodeWithOracle(*frame);

    Rect lcd;
    switch (c.layout) {
        case Layout::Plain:
            ASSERT_EQ(image.width, kLcdWidth * c.scale);
            ASSERT_EQ(image.height, kLcdHeight * c.scale);
            lcd = Rect{0, 0, image.width, image.height};
            break;
        case Layout::Skin:
            // The skinned window is 3:2, wider than the plain one of its scale.
            EXPECT_EQ(image.height, image.width * 2 / 3);
            EXPECT_GT(image.width, kLcdWidth * c.scale);
            lcd = skinLcd(image.width, image.height);
            break;
        case Layout::Fullscreen:
            // The window covers the screen; the LCD fills it in 3:2.
            EXPECT_EQ(window->x, 0);
            EXPECT_EQ(window->y, 0);
            EXPECT_EQ(window->width, image.width);
            EXPECT_EQ(window->height, image.height);
            lcd = fit3x2(0, 0, image.width, image.height);
            break;
    }
    std::string first;
    EXPECT_EQ(lcdMismatches(image, lcd, expected, rows, first), 0) << first;

    if (c.layout == Layout::Fullscreen) {
        int lit = 0;
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                const bool inside = x >= lcd.x && x < lcd.x + lcd.width && y >= lcd.y && y < lcd.y + lcd.height;
                if (!inside && image.at(x, y) != 0) ++lit;
            }
        }
        EXPECT_EQ(lit, 0) << "pixels outside the LCD that are not black";
        EXPECT_GT(lcd.y + lcd.x, 0) << "a 3:2 picture on this screen leaves bars";
    }
    if (c.layout == Layout::Skin) {
        // The skin, not a black frame, surrounds the opening.
        int dark = 0, total = 0;
        for (int y = 0; y < image.height; y += 4) {
            for (int x = 0; x < lcd.x - 2; x += 4) {
                ++total;
                dark += image.at(x, y) == 0;
            }
        }
        EXPECT_LT(dark, total / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WindowPicture, ::testing::ValuesIn(kPictureCases),
                         [](const auto& info) { return caseName(info.param); });

// ---------------------------------------------------------------- stop signals

class WindowStopSignal : public WindowSession, public ::testing::WithParamInterface<int> {};

TEST_P(WindowStopSignal, EndsAnUnboundedRunThroughTheNormalExit) {
    TempDir dir("zv-signal");
    Emulator emulator(dir.path(), withOptions("lcd_rgb565.nand", {"--checkpoint", "cp"}));
    ASSERT_TRUE(startAndWait(emulator).has_value());
    EXPECT_TRUE(emulator.running()) << "a windowed run without --steps has no step budget";

    const auto code = emulator.stop(GetParam());
    ASSERT_TRUE(code.has_value()) << "still running after the signal";
    EXPECT_EQ(*code, 0) << emulator.err();
    const std::string out = emulator.out();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(\[Zelmorvant\] Execution finished after (\d+) instructions\.)")))
        << out;
    EXPECT_GT(std::stoull(m[1]), 1'000'000u);  // at least what drawing the picture took
    // Not held open in the paused window: the signal is the user's stop.
    EXPECT_EQ(out.find("Emulation paused"), std::string::npos);

    ASSERT_EQ(fs::file_size(dir.path() / "cp.cpu.bin"), 260u);
    ASSERT_EQ(fs::file_size(dir.path() / "cp.ram.bin"), 32u * 1024 * 1024);
    const Bytes cpu = readFileBytes(dir.path() / "cp.cpu.bin");
    EXPECT_EQ(cpu[0] | cpu[1] << 8 | cpu[2] << 16 | cpu[3] << 24, 1) << "format version";
    // The guest's picture is in the saved SDRAM: its first pixel is white.
    const Bytes ram = readFileBytes(dir.path() / "cp.ram.bin");
    EXPECT_EQ(ram[0x100000], 0xFF);
    EXPECT_EQ(ram[0x100001], 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowStopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

// ---------------------------------------------------------------- recording

TEST_F(WindowSession, RecordingHoldsThirtyFramesAWallSecondEndingOnThePicture) {
    TempDir dir("zv-record");
    Emulator emulator(dir.path(), withOptions("lcd_rgb444.nand", {"--record-frames", "rec.rgb", "--snapshot-interval",
                                                                  "2000000", "--checkpoint", "cp"}));
    // The recording is open before the run starts, and the start line is
    // flushed at once: from here on at least the frames of the wall time
    // until the signal are due.
    ASSERT_TRUE(emulator.waitForOutput("[Zelmorvant] Starting ARM920T Steppingstone execution"))
        << emulator.out() << emulator.err();
    const double openedBy = emulator.secondsSinceStart();
    ASSERT_TRUE(startAndWait(emulator).has_value());
    while (emulator.secondsSinceStart() < openedBy + 2.5) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double signalled = emulator.secondsSinceStart();
    const auto code = emulator.stop(SIGTERM);
    const double ended = emulator.secondsSinceStart();
    ASSERT_EQ(code, std::optional<int>(0)) << emulator.err();

    const Bytes recording = readFileBytes(dir.path() / "rec.rgb");
    ASSERT_FALSE(recording.empty());
    ASSERT_EQ(recording.size() % kRecordedFrameBytes, 0u);
    const std::size_t frames = recording.size() / kRecordedFrameBytes;
    // 30 a second of the run loop, which lies within the process's life and
    // spans at least the time from the start line to the signal (10% and two
    // frames of slack for a loaded host).
    EXPECT_LE(frames, static_cast<std::size_t>(std::ceil(30 * ended)) + 2) << ended << " s in all";
    EXPECT_GE(frames, static_cast<std::size_t>(0.9 * 30 * (signalled - openedBy)) - 2)
        << signalled - openedBy << " s from the start line to the signal";
    EXPECT_NE(emulator.out().find("[Video] Recorded " + std::to_string(frames) + " LCD frames to rec.rgb"),
              std::string::npos)
        << emulator.out();

    const auto frame = finalFrame(dir.path());
    ASSERT_TRUE(frame.has_value());
    const auto expected = decodeWithOracle(*frame);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kLcdWidth * kLcdHeight));
    const std::uint8_t* last = recording.data() + recording.size() - kRecordedFrameBytes;
    int mismatches = 0;
    for (int i = 0; i < kLcdWidth * kLcdHeight; ++i) {
        const std::uint32_t got =
            std::uint32_t(last[3 * i]) << 16 | std::uint32_t(last[3 * i + 1]) << 8 | last[3 * i + 2];
        mismatches += got != expected[i];
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(WindowSession, RecordingToAnUnwritablePathEndsTheSession) {
    TempDir dir("zv-record");
    Emulator emulator(dir.path(), withOptions("lcd_rgb565.nand", {"--record-frames", "/nonexistent/x.rgb"}));
    const auto code = emulator.waitForExit();
    ASSERT_TRUE(code.has_value()) << "the session went on";
    EXPECT_EQ(*code, 1);
    EXPECT_NE(emulator.err().find("[Error] Cannot open LCD frame recording: /nonexistent/x.rgb\n"), std::string::npos)
        << emulator.err();
    EXPECT_EQ(emulator.out().find("Execution finished"), std::string::npos);
}

// ---------------------------------------------------------------- parent window

TEST_F(WindowSession, ParentIdNamingNoWindowGivesATopLevelWindow) {
    TempDir dir("zv-parent");
    // Client 254's range: no client of this fresh server has it.
    Emulator emulator(dir.path(), withOptions("lcd_rgb565.nand", {"--parent-hwnd", "0x1fc00001", "--scale", "2"}));
    const auto window = startAndWait(emulator);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(emulator.err().find("falling back to headless"), std::string::npos) << emulator.err();
    EXPECT_EQ(window->depth, 1) << "not a child of the root window";
    EXPECT_EQ(window->width, 480);
    EXPECT_EQ(window->height, 320);
    // The session goes on: the title line of the running loop appears.
    std::string title;
    EXPECT_TRUE(waitFor([&] { return (title = windowTitle(window->id)).find(" MIPS") != std::string::npos; },
                        std::chrono::seconds(5)))
        << title;
    EXPECT_EQ(emulator.stop(SIGTERM), std::optional<int>(0));
}

// ---------------------------------------------------------------- keys

TEST_F(WindowSession, F7WritesASnapshotAndF5PausesAndResumes) {
    TempDir dir("zv-keys");
    Emulator emulator(dir.path(), withOptions("lcd_rgb565.nand", {}));
    const auto window = startAndWait(emulator);
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(snapshotSteps(dir.path()).empty());

    ASSERT_TRUE(pressKey(window->id, "F7"));
    ASSERT_TRUE(waitFor([&] { return !snapshotSteps(dir.path()).empty(); }, std::chrono::seconds(5)))
        << "F7 wrote no snapshot";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the files be written out
    const auto snap = readSnapshot(dir.path(), snapshotSteps(dir.path()).back());
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->number("steps"), snap->steps);
    EXPECT_EQ(snap->hex("framebuffer"), 0x30100000u);
    EXPECT_EQ(snap->raw.size(), 480u * 160);

    // F5: the title says PAUSE before the speed summary, and once a whole
    // second has passed paused, no instruction ran in it.
    const std::regex paused(R"( \| 0\.0 MIPS \|.* \| PAUSE  -  \d+\.\d% speed, \d+\.\d fps$)");
    ASSERT_TRUE(pressKey(window->id, "F5"));
    std::string title;
    EXPECT_TRUE(
        waitFor([&] { return std::regex_search(title = windowTitle(window->id), paused); }, std::chrono::seconds(5)))
        << title;

    // F5 again: running, instructions again.
    ASSERT_TRUE(pressKey(window->id, "F5"));
    const std::regex running(R"( \| [1-9]\d*\.\d MIPS \|.*\| (GDI|VSync)  -  )");
    EXPECT_TRUE(waitFor(
        [&] {
            title = windowTitle(window->id);
            return std::regex_search(title, running) && title.find("PAUSE") == std::string::npos;
        },
        std::chrono::seconds(5)))
        << title;
    EXPECT_EQ(emulator.stop(SIGTERM), std::optional<int>(0));
}

// The save-state keys through the real window: F2 writes slot 0 in the
// working folder and F4 reads it back, F3 moves to slot 1, whose load is
// refused with one line; each says so in the title. The key left of 1
// toggles fast-forward, which the title shows as a factor.
TEST_F(WindowSession, SaveStateKeysAndFastForwardInTheTitle) {
    TempDir dir("zv-state-keys");
    Emulator emulator(dir.path(), withOptions("lcd_rgb565.nand", {}));
    const auto window = startAndWait(emulator);
    ASSERT_TRUE(window.has_value());
    std::string title;
    auto titleBecomes = [&](const std::string& wanted) {
        return waitFor([&] { return (title = windowTitle(window->id)) == wanted; }, std::chrono::seconds(5));
    };

    ASSERT_TRUE(pressKey(window->id, "F2"));
    EXPECT_TRUE(titleBecomes("State 0 saved")) << title;
    std::vector<fs::path> slots;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "states")) {
        if (entry.is_regular_file()) slots.push_back(fs::relative(entry.path(), dir.path()));
    }
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].filename(), "slot0.state");

    ASSERT_TRUE(pressKey(window->id, "F4"));
    EXPECT_TRUE(titleBecomes("State 0 loaded")) << title;
    ASSERT_TRUE(pressKey(window->id, "F3"));
    EXPECT_TRUE(titleBecomes("State slot 1")) << title;
    ASSERT_TRUE(pressKey(window->id, "F4"));
    EXPECT_TRUE(titleBecomes("State 1 not loaded: slot 1 is empty")) << title;

    ASSERT_TRUE(pressKey(window->id, "grave"));
    const std::regex fast(R"(  -  x\d+\.\d fast-forward, \d+\.\d fps$)");
    EXPECT_TRUE(
        waitFor([&] { return std::regex_search(title = windowTitle(window->id), fast); }, std::chrono::seconds(6)))
        << title;
    ASSERT_TRUE(pressKey(window->id, "grave"));
    const std::regex paced(R"(  -  \d+\.\d% speed, \d+\.\d fps$)");
    EXPECT_TRUE(
        waitFor([&] { return std::regex_search(title = windowTitle(window->id), paced); }, std::chrono::seconds(6)))
        << title;
    EXPECT_EQ(emulator.stop(SIGTERM), std::optional<int>(0));
    const std::string err = emulator.err();
    EXPECT_NE(err.find("[Error] Cannot load save state " + (slots[0].parent_path() / "slot1.state").string() +
                       ": slot 1 is empty.\n"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace zelmorvant
