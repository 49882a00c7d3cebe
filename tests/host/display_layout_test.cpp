// Where the LCD goes in the window, and the size of a skinned window.

#include <gtest/gtest.h>

#include "host/display_layout.h"

namespace zelmorvant {
namespace {

struct LayoutCase {
    const char* name;
    LayoutRequest request;
    LcdRect expected;
};

LayoutRequest plain(int w, int h, AspectMode aspect = AspectMode::Ratio3x2, bool integer = false) {
    LayoutRequest r;
    r.clientWidth = w;
    r.clientHeight = h;
    r.aspect = aspect;
    r.integerScaling = integer;
    return r;
}

LayoutRequest skinned(int w, int h, bool fullscreen = false) {
    LayoutRequest r = plain(w, h);
    r.skin = true;
    r.fullscreen = fullscreen;
    return r;
}

TEST(DisplayLayoutTest, LcdRectangles) {
    const LayoutCase cases[] = {
        {"1000x700 3:2: width fills", plain(1000, 700), {0, 17, 1000, 666}},
        {"1000x700 integer", plain(1000, 700, AspectMode::Ratio3x2, true), {20, 30, 960, 640}},
        {"800x600 stretch fills", plain(800, 600, AspectMode::Stretch), {0, 0, 800, 600}},
        {"800x600 3:2", plain(800, 600), {0, 33, 800, 533}},
        {"800x600 4:3 exact", plain(800, 600, AspectMode::Ratio4x3), {0, 0, 800, 600}},
        {"1000x600 4:3 height fills", plain(1000, 600, AspectMode::Ratio4x3), {100, 0, 800, 600}},
        {"1000x600 3:2 height fills", plain(1000, 600), {50, 0, 900, 600}},
        {"720x480 3:2 exact", plain(720, 480), {0, 0, 720, 480}},
        {"1280x1024 fullscreen 3:2", plain(1280, 1024), {0, 85, 1280, 853}},
        {"1280x1024 integer", plain(1280, 1024, AspectMode::Ratio3x2, true), {40, 112, 1200, 800}},
        {"integer below 240x160 uses the aspect", plain(200, 100, AspectMode::Ratio3x2, true), {25, 0, 150, 100}},
        {"integer 239 wide uses the aspect", plain(239, 500, AspectMode::Stretch, true), {0, 0, 239, 500}},
        {"tiny client: height at least 1", plain(1, 1), {0, 0, 1, 1}},
        {"zero client counts as 1", plain(0, 0), {0, 0, 1, 1}},
        {"4:3 tiny", plain(1, 50, AspectMode::Ratio4x3), {0, 24, 1, 1}},
        // Skin: region x 0.293..0.707, y 0.243..0.664 of the client.
        // 960x640: x0 281, region 397 x 269 (y0 155): width fills, 397 x 264 at y 157.
        {"skin 960x640", skinned(960, 640), {281, 157, 397, 264}},
        // 1152x768: x0 337, region 477 x 322 (y0 186): width fills, 477 x 318 at y 188.
        {"skin 1152x768", skinned(1152, 768), {337, 188, 477, 318}},
        // A wide client: the region is wider than 3:2, height fills, centred.
        // 1200x400: x0 351, region 497 x 168 (y0 97), 252 wide at x 351 + 122.
        {"skin 1200x400 height fills", skinned(1200, 400), {473, 97, 252, 168}},
        {"skin ignored in fullscreen", skinned(1000, 700, true), {0, 17, 1000, 666}},
    };
    for (const LayoutCase& c : cases) {
        EXPECT_EQ(computeLcdRect(c.request), c.expected)
            << c.name << ": got " << computeLcdRect(c.request).x << "," << computeLcdRect(c.request).y << " "
            << computeLcdRect(c.request).width << "x" << computeLcdRect(c.request).height;
    }
}

TEST(DisplayLayoutTest, SkinTakesPrecedenceOverIntegerScalingOutsideFullscreen) {
    LayoutRequest r = skinned(960, 640);
    r.integerScaling = true;
    EXPECT_EQ(computeLcdRect(r), (LcdRect{281, 157, 397, 264}));
    r.fullscreen = true;
    EXPECT_EQ(computeLcdRect(r), (LcdRect{0, 0, 960, 640}));
}

TEST(DisplayLayoutTest, SkinnedClientSize) {
    struct Case {
        int scale, workWidth, workHeight;
        ClientSize expected;
    };
    const Case cases[] = {
        {1, 1920, 1080, {480, 320}},  // 480 x scale
        {2, 1920, 1080, {960, 640}},   {3, 1920, 1080, {1440, 960}},
        {4, 1920, 1080, {1530, 1020}},                              // (3 x 1080 - 180) / 2 = 1530
        {4, 3840, 2160, {1536, 1024}},                              // the 1536 cap
        {3, 1280, 1024, {1152, 768}},                               // nine tenths of the width
        {2, 1280, 1024, {960, 640}},   {3, 1000, 400, {510, 340}},  // (1200 - 180) / 2
        {3, 100, 100, {240, 160}},                                  // never below the LCD's width
    };
    for (const Case& c : cases) {
        EXPECT_EQ(skinClientSize(c.scale, c.workWidth, c.workHeight), c.expected)
            << c.scale << " " << c.workWidth << "x" << c.workHeight;
    }
}

}  // namespace
}  // namespace zelmorvant
