// The real program as a user meets it: started without arguments on an X
// server (Xvfb, from ctest through xvfb-run) it is the launcher. The test
// drives it from outside with xdotool, as a user's keyboard would, and looks
// at its window with ImageMagick's import: the logo screen, the game picture
// embedded in the launcher's window, fullscreen, and back to the logo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "support/temp_dir.h"
#include "support/x11_tools.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using namespace zelmorvant::testing;

constexpr auto kLaunchTimeout = std::chrono::seconds(30);

// Top-level windows named like the launcher ("Zelmorvant" at the start).
std::optional<std::string> findLauncherWindow() {
    const CommandResult r = command("xdotool search --onlyvisible --name '^Zelmorvant' 2>/dev/null");
    std::istringstream in(r.out);
    std::string id;
    if (!(in >> id)) return std::nullopt;
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(id));
    return std::string(hex);
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> windowGeometry(const std::string& id) {
    const CommandResult r = command("xwininfo -id " + id + " 2>/dev/null");
    const std::regex absX(R"(Absolute upper-left X:\s+(-?\d+))"), absY(R"(Absolute upper-left Y:\s+(-?\d+))"),
        w(R"(Width:\s+(\d+))"), h(R"(Height:\s+(\d+))");
    std::smatch m;
    Geometry g;
    if (!std::regex_search(r.out, m, absX)) return std::nullopt;
    g.x = std::stoi(m[1]);
    if (!std::regex_search(r.out, m, absY)) return std::nullopt;
    g.y = std::stoi(m[1]);
    if (!std::regex_search(r.out, m, w)) return std::nullopt;
    g.width = std::stoi(m[1]);
    if (!std::regex_search(r.out, m, h)) return std::nullopt;
    g.height = std::stoi(m[1]);
    return g;
}

// How many pixels lie within `tolerance` of colour in every channel.
int countNear(const Image& image, std::uint32_t colour, int tolerance) {
    int n = 0;
    for (const std::uint32_t p : image.px) {
        bool near = true;
        for (int shift : {16, 8, 0}) {
            near = near && std::abs(int((p >> shift) & 0xFF) - int((colour >> shift) & 0xFF)) <= tolerance;
        }
        n += near ? 1 : 0;
    }
    return n;
}

// The logo screen's background, RGB(6, 20, 36).
constexpr std::uint32_t kLogoBackground = 0x061424;
// The demo's title-screen colour bars (yellow, cyan, magenta, red), 8 bits a
// channel; the LCD's RGB565 keeps them within a few steps.
constexpr std::uint32_t kDemoBars[] = {0xFFE000, 0x00E0FF, 0xFF30C0, 0xFF2020};

bool showsDemo(const Image& image) {
    for (const std::uint32_t bar : kDemoBars) {
        if (countNear(image, bar, 12) < 1000) return false;
    }
    return true;
}

bool showsLogoScreen(const Image& image) {
    return countNear(image, kLogoBackground, 2) > static_cast<int>(image.px.size() / 3) && !showsDemo(image);
}

class LauncherWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // A copy of the program in a folder of its own, so its sessions
        // folder (beside the executable) is this test's.
        fs::create_directories(dir_.path() / "bin");
        program_ = dir_.path() / "bin" / "zelmorvant";
        fs::copy_file(ZELMORVANT_BINARY, program_);
        sessions_ = dir_.path() / "bin" / "sessions";
    }

    void writeSettings(const std::string& lastRom, int windowMode) {
        std::ofstream ini(dir_.path() / "windows.ini");
        ini << "[folders]\nlast_rom=" << lastRom << "\n[audio]\nenabled=0\n[video]\nwindow_mode=" << windowMode
            << "\n[system]\nfps_log=0\nnvram=1\n";
    }

    Image grabWindow(const std::string& id) {
        Image image;
        std::string error;
        EXPECT_TRUE(grab(id, image, error)) << error;
        return image;
    }

    std::string log() const { return readText(sessions_ / "session.log"); }

    TempDir dir_{"launcher-window"};
    fs::path program_;
    fs::path sessions_;
};

TEST_F(LauncherWindow, RestartsTheLastCartridgeInsideItsWindowGoesFullscreenAndStopsBackToTheLogo) {
    writeSettings(ZELMORVANT_DEMO_CARTRIDGE, 2);
    BackgroundProcess launcher(dir_.path(), {program_.string()});
    ASSERT_TRUE(launcher.started());

    std::optional<std::string> id;
    ASSERT_TRUE(
        waitFor([&] { return (id = findLauncherWindow()).has_value() || !launcher.running(); }, kStartTimeout) && id)
        << launcher.out() << launcher.err();
    ASSERT_TRUE(waitFor([&] { return showsLogoScreen(grabWindow(*id)); }, kStartTimeout)) << "no logo screen";
    EXPECT_TRUE(fs::is_directory(sessions_));

    // Ctrl+R before any launch starts the last cartridge of an earlier run.
    ASSERT_TRUE(pressKey(*id, "ctrl+r"));
    ASSERT_TRUE(waitFor([&] { return showsDemo(grabWindow(*id)); }, kLaunchTimeout))
        << "the game's picture did not appear in the launcher window\n"
        << log();
    const std::string started = log();
    EXPECT_NE(started.find("[Display] Live display window initialized"), std::string::npos) << started;
    const auto windowed = windowGeometry(*id);
    ASSERT_TRUE(windowed);

    // F11: the launcher covers the screen, the game still inside it.
    ASSERT_TRUE(pressKey(*id, "F11"));
    std::optional<Geometry> full;
    ASSERT_TRUE(waitFor(
        [&] {
            full = windowGeometry(*id);
            return full && full->width == 1280 && full->height == 1024;
        },
        kStartTimeout))
        << "fullscreen geometry " << (full ? std::to_string(full->width) + "x" + std::to_string(full->height) : "?");
    EXPECT_TRUE(waitFor([&] { return showsDemo(grabWindow(*id)); }, kStartTimeout));

    // Esc leaves fullscreen without stopping the game...
    ASSERT_TRUE(pressKey(*id, "Escape"));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto g = windowGeometry(*id);
            return g && g->width == windowed->width && g->height == windowed->height;
        },
        kStartTimeout));
    EXPECT_TRUE(waitFor([&] { return showsDemo(grabWindow(*id)); }, kStartTimeout));

    // ... and stops it when not fullscreen: the logo screen is back and the
    // child has ended through its normal exit (its summary is in the log).
    ASSERT_TRUE(pressKey(*id, "Escape"));
    EXPECT_TRUE(waitFor([&] { return showsLogoScreen(grabWindow(*id)); }, kLaunchTimeout)) << log();
    EXPECT_TRUE(
        waitFor([&] { return log().find("[Zelmorvant] Execution finished after") != std::string::npos; }, kExitTimeout))
        << log();
    EXPECT_TRUE(launcher.running());
}

TEST_F(LauncherWindow, TerminationSignalStopsTheRunningGameThroughItsNormalExit) {
    // A skin window this time, with a cartridge path that needs care.
    const fs::path cartridge = dir_.path() / "my \"demo\"; cart ü.nand";
    fs::copy_file(ZELMORVANT_DEMO_CARTRIDGE, cartridge);
    writeSettings(cartridge.string(), 0);
    BackgroundProcess launcher(dir_.path(), {program_.string()});
    std::optional<std::string> id;
    ASSERT_TRUE(
        waitFor([&] { return (id = findLauncherWindow()).has_value() || !launcher.running(); }, kStartTimeout) && id)
        << launcher.out() << launcher.err();
    ASSERT_TRUE(pressKey(*id, "ctrl+r"));
    ASSERT_TRUE(waitFor([&] { return showsDemo(grabWindow(*id)); }, kLaunchTimeout)) << log();
    EXPECT_NE(log().find("[Loader] Opening digiBLAST Cartridge: " + cartridge.string() + "\n"), std::string::npos)
        << log();

    const auto code = launcher.stop(SIGTERM, kExitTimeout);
    ASSERT_TRUE(code.has_value()) << "the launcher did not end";
    EXPECT_EQ(*code, 0) << launcher.err();
    EXPECT_NE(log().find("[Zelmorvant] Execution finished after"), std::string::npos) << log();
    // The game's EEPROM save went to its own NVRAM file in the sessions folder.
    EXPECT_TRUE(fs::is_directory(sessions_ / "nvram"));
}

TEST_F(LauncherWindow, OpenStartsTheLauncherPlayingTheCartridgeInsideItsWindow) {
    // What the desktop entry runs for a double-clicked cartridge, named
    // relative to the folder it was started in (the child works elsewhere).
    fs::copy_file(ZELMORVANT_DEMO_CARTRIDGE, dir_.path() / "opened.nand");
    writeSettings("", 2);
    BackgroundProcess launcher(dir_.path(), {program_.string(), "--open", "opened.nand"});
    std::optional<std::string> id;
    ASSERT_TRUE(
        waitFor([&] { return (id = findLauncherWindow()).has_value() || !launcher.running(); }, kStartTimeout) && id)
        << launcher.out() << launcher.err();
    ASSERT_TRUE(waitFor([&] { return showsDemo(grabWindow(*id)); }, kLaunchTimeout))
        << "the cartridge did not play in the launcher window\n"
        << log();
    EXPECT_NE(log().find("[Loader] Opening digiBLAST Cartridge: " + (dir_.path() / "opened.nand").string() + "\n"),
              std::string::npos)
        << log();
    EXPECT_NE(windowTitle(*id).find("opened.nand"), std::string::npos) << windowTitle(*id);

    const auto code = launcher.stop(SIGTERM, kExitTimeout);
    ASSERT_TRUE(code.has_value()) << "the launcher did not end";
    EXPECT_EQ(*code, 0) << launcher.err();
}

TEST_F(LauncherWindow, GameStaysInsideTheWindowWhenOpenGLCannotBeLoaded) {
    // A system without libGL (SDL loads it at run time; here it is pointed
    // at a file that is not there): no vsynced presenter, but the game's
    // picture is still drawn inside the launcher, not in a window of its own.
    ::setenv("SDL_OPENGL_LIBRARY", (dir_.path() / "no-libGL.so.1").c_str(), 1);
    BackgroundProcess launcher(dir_.path(), {program_.string(), "--open", ZELMORVANT_DEMO_CARTRIDGE});
    ::unsetenv("SDL_OPENGL_LIBRARY");
    std::optional<std::string> id;
    ASSERT_TRUE(
        waitFor([&] { return (id = findLauncherWindow()).has_value() || !launcher.running(); }, kStartTimeout) && id)
        << launcher.out() << launcher.err();
    ASSERT_TRUE(waitFor([&] { return showsDemo(grabWindow(*id)); }, kLaunchTimeout))
        << "the game's picture did not appear in the launcher window\n"
        << log();
    EXPECT_EQ(log().find("not found; opening a top-level window"), std::string::npos) << log();
    EXPECT_EQ(launcher.stop(SIGTERM, kExitTimeout), std::optional<int>(0)) << launcher.err();
}

}  // namespace
}  // namespace zelmorvant
