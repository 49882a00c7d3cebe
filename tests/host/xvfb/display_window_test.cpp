// The display window on a real X server (Xvfb, started by ctest through
// xvfb-run): what reaches the screen is grabbed with ImageMagick's
// `import` and compared with an independent decoding of the frame.

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "host/console_skin.h"
#include "host/display.h"
#include "support/lcd_pixels.h"
#include "support/temp_dir.h"
#include "support/x11_tools.h"
#include "support/x_server.h"

// Xlib last: its macros (None, Bool, Status) must not meet other headers.
#include <X11/Xlib.h>

#include "support/sdl_x11_window.h"

namespace zelmorvant {
namespace {

using testing::grab;
using testing::Image;
using testing::x11WindowName;
using testing::x11WindowOf;

// The formats' independent decoding (tests/support/lcd_pixels.h), of
// frames of 240 pixels a line without padding.
std::vector<std::uint32_t> expectedPixels(const std::vector<std::uint8_t>& frame, bool rgb565, int rows) {
    return testing::decodeLcdFrame(frame, rgb565, rgb565 ? 480 : 360, rows);
}

std::vector<std::uint8_t> testFrame(bool rgb565, int rows, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(rows) * (rgb565 ? 480 : 360));
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    return frame;
}

// Keeps handing the frame over and pumping events for a while, so the
// window is mapped, exposed and drawn (by whichever path) before the grab.
void settle(Display& d, const std::vector<std::uint8_t>& frame, bool rgb565, int rows) {
    for (int i = 0; i < 20; ++i) {
        d.processEvents();
        d.updateFrameData(frame.data(), rgb565, rgb565 ? 480 : 360, rows);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (d.usesSyncedPresentation()) {
        // Let the presenter finish the last hand-over.
        const auto before = d.presentedFrames();
        for (int i = 0; i < 100 && d.presentedFrames() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The LCD picture in a grab of the window, or of the screen with the window
// at its top left: tests/support/x11_tools.h compares it.
int lcdMismatches(const Image& image, const LcdRect& rect, const std::vector<std::uint32_t>& expected, int rows,
                  std::string& first) {
    return testing::lcdMismatches(image, {rect.x, rect.y, rect.width, rect.height}, expected, rows, first);
}

class DisplayWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(zelmorvant::testing::requireXServer());
        setenv("SDL_VIDEODRIVER", "x11", 1);
    }
};

struct GrabCase {
    int scale;
    bool skin;
    bool plainForced;
    bool rgb565;
};

std::string describe(const GrabCase& c) {
    std::ostringstream s;
    s << "scale " << c.scale << (c.skin ? " skin" : " plain") << (c.plainForced ? " plain-renderer" : " auto")
      << (c.rgb565 ? " rgb565" : " 12-bit");
    return s.str();
}

TEST_F(DisplayWindowTest, WindowShowsTheDecodedFrameAtEachScaleAndLayout) {
    std::vector<GrabCase> cases;
    for (int scale : {2, 3})
        for (bool skin : {false, true})
            for (bool plainForced : {true, false})
                for (bool rgb565 : {true, false}) cases.push_back({scale, skin, plainForced, rgb565});

    for (const GrabCase& c : cases) {
        SCOPED_TRACE(describe(c));
        DisplaySetup setup;
        setup.scale = c.scale;
        setup.skinWindow = c.skin;
        setup.plainRendererForced = c.plainForced;
        Display d(setup);
        ASSERT_TRUE(d.init("grab"));
        const int rows = 160;
        const auto frame = testFrame(c.rgb565, rows, static_cast<unsigned>(c.scale * 4 + c.skin * 2 + c.rgb565));
        settle(d, frame, c.rgb565, rows);
        if (c.plainForced) {
            EXPECT_FALSE(d.usesSyncedPresentation());
        }
        std::cout << "[ INFO     ] " << describe(c) << ": "
                  << (d.usesSyncedPresentation() ? "presenter thread" : "plain renderer") << "\n";

        const auto size = d.clientSize();
        if (c.skin) {
            EXPECT_EQ(size.height, size.width * 2 / 3);
        } else {
            EXPECT_EQ(size, (ClientSize{240 * c.scale, 160 * c.scale}));
        }
        Image image;
        std::string error;
        ASSERT_TRUE(grab(x11WindowName(x11WindowOf(d.sdlWindow())), image, error)) << error;
        ASSERT_EQ(image.width, size.width);
        ASSERT_EQ(image.height, size.height);

        const auto expected = expectedPixels(frame, c.rgb565, rows);
        std::string first;
        EXPECT_EQ(lcdMismatches(image, d.lcdRect(), expected, rows, first), 0) << first;

        if (c.skin) {
            // Around the LCD: the skin picture, pixel for pixel.
            ConsoleSkin skin;
            const auto& art = skin.paint(size.width, size.height, 0);
            int artMismatches = 0;
            const LcdRect lcd = d.lcdRect();
            for (int y = 0; y < size.height; y += 3) {
                for (int x = 0; x < size.width; x += 3) {
                    if (x >= lcd.x - 1 && x <= lcd.x + lcd.width && y >= lcd.y - 1 && y <= lcd.y + lcd.height) continue;
                    artMismatches += image.at(x, y) != (art[y * size.width + x] & 0xFFFFFF);
                }
            }
            EXPECT_EQ(artMismatches, 0);
        }
    }
}

TEST_F(DisplayWindowTest, FewerRowsStretchOverTheSameRectangle) {
    DisplaySetup setup;
    setup.scale = 2;
    Display d(setup);
    ASSERT_TRUE(d.init("rows"));
    const auto frame = testFrame(true, 120, 99);
    settle(d, frame, true, 120);
    ASSERT_EQ(d.decodedRows(), 120);
    Image image;
    std::string error;
    ASSERT_TRUE(grab(x11WindowName(x11WindowOf(d.sdlWindow())), image, error)) << error;
    std::string first;
    EXPECT_EQ(lcdMismatches(image, d.lcdRect(), expectedPixels(frame, true, 120), 120, first), 0) << first;
}

TEST_F(DisplayWindowTest, FullscreenCoversTheScreenWithBlackBars) {
    DisplaySetup setup;
    setup.scale = 2;
    setup.skinWindow = true;
    setup.startFullscreen = true;
    Display d(setup);
    ASSERT_TRUE(d.init("fullscreen"));
    const auto frame = testFrame(false, 160, 5);
    settle(d, frame, false, 160);
    ASSERT_TRUE(d.isFullscreen());

    Image screen;
    std::string error;
    ASSERT_TRUE(grab("root", screen, error)) << error;
    // xvfb-run's screen is 1280 x 1024: 3:2 gives 1280 x 853 at y 85.
    ASSERT_EQ(d.clientSize(), (ClientSize{screen.width, screen.height}));
    const LcdRect lcd = d.lcdRect();
    EXPECT_EQ(lcd, (LcdRect{0, 85, 1280, 853}));
    std::string first;
    EXPECT_EQ(lcdMismatches(screen, lcd, expectedPixels(frame, false, 160), 160, first), 0) << first;
    // No skin in fullscreen: black above and below the picture.
    for (int x = 0; x < screen.width; x += 5) {
        EXPECT_EQ(screen.at(x, 10), 0u) << x;
        EXPECT_EQ(screen.at(x, screen.height - 10), 0u) << x;
    }

    // Leaving fullscreen brings back the skinned window of its old size.
    d.toggleFullscreen();
    settle(d, frame, false, 160);
    EXPECT_FALSE(d.isFullscreen());
    EXPECT_EQ(d.clientSize(), (ClientSize{960, 640}));
}

TEST_F(DisplayWindowTest, EmbedsIntoAParentWindow) {
    ::Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const int screen = DefaultScreen(x);
    const Window parent = XCreateSimpleWindow(x, RootWindow(x, screen), 10, 10, 700, 400, 0, WhitePixel(x, screen),
                                              WhitePixel(x, screen));
    XMapWindow(x, parent);
    XSync(x, False);

    DisplaySetup setup;
    setup.parentWindow = parent;
    {
        Display d(setup);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(d.init("embedded"));
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[Display] Live display window initialized (700x400, 3x scale)."), std::string::npos) << out;
        ASSERT_TRUE(d.embedded());
        EXPECT_EQ(d.clientSize(), (ClientSize{700, 400}));
        EXPECT_EQ(d.lcdRect(), (LcdRect{50, 0, 600, 400}));

        // The SDL window is a child of the parent.
        Window root = 0, parentOfChild = 0;
        Window* children = nullptr;
        unsigned count = 0;
        XQueryTree(x, x11WindowOf(d.sdlWindow()), &root, &parentOfChild, &children, &count);
        if (children != nullptr) XFree(children);
        EXPECT_EQ(parentOfChild, parent);

        const auto frame = testFrame(true, 160, 21);
        settle(d, frame, true, 160);
        Image image;
        std::string error;
        ASSERT_TRUE(grab(x11WindowName(parent), image, error)) << error;
        ASSERT_EQ(image.width, 700);
        std::string first;
        EXPECT_EQ(lcdMismatches(image, d.lcdRect(), expectedPixels(frame, true, 160), 160, first), 0) << first;

        // The title goes to the parent window.
        // The display writes it on its own connection, so the server may
        // see this client's query first: ask until it arrives.
        d.setTitle("Zelmorvant inside");
        std::string title;
        for (int i = 0; i < 80 && title != "Zelmorvant inside"; ++i) {
            char* name = nullptr;
            XFetchName(x, parent, &name);
            if (name != nullptr) {
                title = name;
                XFree(name);
            }
            if (title != "Zelmorvant inside") std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_EQ(title, "Zelmorvant inside");

        // The parent grows: the child follows and the LCD is laid out again.
        XResizeWindow(x, parent, 900, 450);
        XSync(x, False);
        for (int i = 0; i < 40 && d.clientSize().width != 900; ++i) {
            d.processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_EQ(d.clientSize(), (ClientSize{900, 450}));
        EXPECT_EQ(d.lcdRect(), (LcdRect{112, 0, 675, 450}));
    }
    XDestroyWindow(x, parent);
    XCloseDisplay(x);
}

TEST_F(DisplayWindowTest, MissingParentWindowOpensATopLevelWindow) {
    DisplaySetup setup;
    setup.parentWindow = 0x3FFFFF;  // an id no client was given
    Display d(setup);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(d.init("orphan"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Display] Parent window 0x3fffff not found; opening a top-level window.\n"), std::string::npos)
        << out;
    EXPECT_FALSE(d.embedded());
    EXPECT_EQ(d.clientSize(), (ClientSize{720, 480}));
}

TEST_F(DisplayWindowTest, ScreenshotReadsBackWithImageMagick) {
    testing::TempDir dir("shot");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Display d(DisplaySetup{});
    ASSERT_TRUE(d.init("shot"));
    const auto frame = testFrame(true, 160, 77);
    settle(d, frame, true, 160);
    const auto path = d.saveScreenshot();
    ASSERT_TRUE(path.has_value());
    const std::string command = "convert " + path->string() + " -depth 8 rgb:- 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<unsigned char> raw(240 * 160 * 3 + 1);
    const std::size_t got = fread(raw.data(), 1, raw.size(), pipe);
    pclose(pipe);
    std::filesystem::current_path(previous);
    ASSERT_EQ(got, 240u * 160 * 3);
    const auto expected = expectedPixels(frame, true, 160);
    int mismatches = 0;
    for (int i = 0; i < 240 * 160; ++i) {
        const std::uint32_t px =
            (std::uint32_t(raw[3 * i]) << 16) | (std::uint32_t(raw[3 * i + 1]) << 8) | raw[3 * i + 2];
        mismatches += px != expected[i];
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(DisplayWindowTest, PresenterCountsItsFramesAndSurvivesLayoutChanges) {
    Display d(DisplaySetup{});
    ASSERT_TRUE(d.init("presenter"));
    if (!d.usesSyncedPresentation()) {
        GTEST_SKIP() << "no vsynced OpenGL renderer on this X server; the plain path is covered above";
    }
    const auto frame = testFrame(true, 160, 3);
    const auto before = d.presentedFrames();
    for (int i = 0; i < 10; ++i) {
        d.updateFrameData(frame.data(), true, 480, 160);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto after = d.presentedFrames();
    EXPECT_GT(after, before);
    EXPECT_LE(after - before, 10u + 2);  // one per hand-over at most (plus background redraws)
    // A layout change replaces the presenter and keeps the count.
    d.refreshLayout();
    EXPECT_GE(d.presentedFrames(), after);
    EXPECT_TRUE(d.usesSyncedPresentation());
}

}  // namespace
}  // namespace zelmorvant
