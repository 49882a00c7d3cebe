// The console skin: clickable controls, the d-pad thumb, pressed marks,
// the per-size cache and the optional picture file.

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include "host/console_skin.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

// controlMaskAt works on fractions of the client size, so each fraction must hit the same control
// at both window sizes below.
TEST(ConsoleSkinTest, HitTestAtPointsOfTheClientArea) {
    struct Case {
        float fx, fy;
        std::uint32_t mask;
    };
    const Case cases[] = {
        {0.15f, 0.30f, 0x1},     // Up
        {0.169f, 0.45f, 0x2},    // Down
        {0.12f, 0.38f, 0x4},     // Left
        {0.21f, 0.38f, 0x8},     // Right
        {0.84f, 0.30f, 0x400},   // C
        {0.78f, 0.40f, 0x20},    // B
        {0.78f, 0.53f, 0x10},    // A
        {0.35f, 0.80f, 0x800},   // previous
        {0.45f, 0.80f, 0x4000},  // stop
        {0.55f, 0.80f, 0x2000},  // play
        {0.65f, 0.80f, 0x1000},  // next
        {0.45f, 0.90f, 0x200},   // Select
        {0.545f, 0.90f, 0x100},  // Start
        {0.169f, 0.383f, 0},     // centre of the d-pad, between the arms
        {0.50f, 0.45f, 0},       // the LCD
        {0.40f, 0.80f, 0},       // between previous and stop
        {0.02f, 0.02f, 0},
    };
    // Both sizes keep the 3:2 shape; the second is 1.5 times the first.
    for (const auto& [w, h] : {std::pair{960, 640}, std::pair{1440, 960}}) {
        for (const Case& c : cases) {
            // Truncation to a whole pixel: 0.15 of 960 gives x 144, and 0.30 of 640 gives y 192.
            const int x = static_cast<int>(c.fx * w);
            const int y = static_cast<int>(c.fy * h);
            EXPECT_EQ(ConsoleSkin::controlMaskAt(x, y, w, h), c.mask) << c.fx << "," << c.fy << " at " << w;
        }
    }
}

TEST(ConsoleSkinTest, ControlEdgesAreHalfOpen) {
    // Up covers x 0.145..0.193, y 0.285..0.351 of a 1000 x 1000 client.
    EXPECT_EQ(ConsoleSkin::controlMaskAt(145, 285, 1000, 1000), 0x1u);
    // The last pixel inside; x 193 and y 351 would lie on the excluded right and bottom edges.
    EXPECT_EQ(ConsoleSkin::controlMaskAt(192, 350, 1000, 1000), 0x1u);
    // One pixel left of Up's left edge.
    EXPECT_EQ(ConsoleSkin::controlMaskAt(144, 300, 1000, 1000), 0x0u);
    // One pixel above Up's top edge.
    EXPECT_EQ(ConsoleSkin::controlMaskAt(160, 284, 1000, 1000), 0x0u);
}

// controlLit takes an index into controls() and a mask: stop (8) also lights for Start 0x100, and
// play (9) also lights for Select 0x200. Index 13 lights for nothing, not even all sixteen bits.
TEST(ConsoleSkinTest, StopAndPlayAlsoLightWithStartAndSelect) {
    struct Case {
        std::size_t index;
        std::uint32_t mask;
        bool lit;
    };
    const Case cases[] = {
        {0, 0x1, true},     {0, 0x2, false},    {8, 0x4000, true},   {8, 0x100, true},  {8, 0x200, false},
        {9, 0x2000, true},  {9, 0x200, true},   {9, 0x100, false},   {12, 0x100, true}, {11, 0x200, true},
        {10, 0x1000, true}, {7, 0x1000, false}, {13, 0xFFFF, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ConsoleSkin::controlLit(c.index, c.mask), c.lit) << c.index;
}

// At 1000 x 1000 the thumb rests at (157, 362) and is 25 x 39. Up moves it up 4, Down moves it
// down 4, Left moves it left 3, and Right moves it right 3. Opposite directions pressed together
// cancel, so Up+Down+Right gives (160, 362).
TEST(ConsoleSkinTest, DpadThumbFollowsTheDirections) {
    const int w = 1000, h = 1000;
    struct Case {
        std::uint32_t mask;
        float x, y;  // top-left corner
    };
    const Case cases[] = {
        {0x1, 157, 358},                               // Up alone: up by 0.004 h
        {0x2, 157, 366},                               // Down alone
        {0x4, 154, 362},                               // Left alone: left by 0.003 w
        {0x8, 160, 362},       {0x1 | 0x2, 157, 362},  // Up and Down: centre height
        {0x4 | 0x8, 157, 362}, {0x1 | 0x8, 160, 358}, {0x1 | 0x2 | 0x8, 160, 362},
    };
    for (const Case& c : cases) {
        // Start (0x100) is added to every mask to show that bits other than the four directions
        // neither move nor hide the thumb.
        const auto thumb = ConsoleSkin::dpadThumb(w, h, c.mask | 0x100);
        ASSERT_TRUE(thumb.has_value());
        EXPECT_NEAR(thumb->x, c.x, 0.01) << std::hex << c.mask;
        EXPECT_NEAR(thumb->y, c.y, 0.01) << std::hex << c.mask;
        EXPECT_NEAR(thumb->width, 25, 0.01);
        EXPECT_NEAR(thumb->height, 39, 0.01);
    }
    // Without any direction bit there is no thumb, even with A and Start held.
    EXPECT_FALSE(ConsoleSkin::dpadThumb(w, h, 0x10 | 0x100).has_value());
}

// Average colour of a rectangle of an ARGB buffer.
std::array<double, 3> meanColour(const std::vector<std::uint32_t>& px, int width, int x0, int y0, int x1, int y1) {
    // Sums each channel over the half-open rectangle [x0, x1) x [y0, y1) and divides by the pixel
    // count n, so the caller must pass a rectangle that is not empty.
    std::array<double, 3> sum{};
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            // Row-major order: width pixels per row.
            const std::uint32_t p = px[y * width + x];
            // ARGB layout: red in bits 16 to 23, green in 8 to 15, blue in 0 to 7; alpha is not
            // read.
            sum[0] += (p >> 16) & 0xFF;
            sum[1] += (p >> 8) & 0xFF;
            sum[2] += p & 0xFF;
            ++n;
        }
    for (auto& s : sum) s /= n;
    return sum;
}

TEST(ConsoleSkinTest, PaintMarksExactlyThePressedControls) {
    // No candidate paths, so there is no picture and paint draws the built-in skin.
    ConsoleSkin skin(std::vector<std::filesystem::path>{});
    ASSERT_FALSE(skin.hasPicture());
    const int w = 960, h = 640;
    const std::vector<std::uint32_t> idle = skin.paint(w, h, 0);
    ASSERT_EQ(idle.size(), static_cast<std::size_t>(w * h));
    // Every pixel is fully opaque, with alpha 0xFF.
    for (std::uint32_t p : idle) ASSERT_EQ(p >> 24, 0xFFu);

    const auto& controls = ConsoleSkin::controls();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const std::vector<std::uint32_t> pressed = skin.paint(w, h, controls[i].mask);
        const auto& c = controls[i];
        // The centre of a pressed control turns towards the cyan fill.
        const int cx = static_cast<int>((c.x + c.width / 2) * w);
        const int cy = static_cast<int>((c.y + c.height / 2) * h);
        const auto before = meanColour(idle, w, cx - 2, cy - 2, cx + 3, cy + 3);
        const auto after = meanColour(pressed, w, cx - 2, cy - 2, cx + 3, cy + 3);
        // Cyan has more blue than red, so blue minus red must grow by more than 20 when the
        // control is pressed.
        EXPECT_GT(after[2] - after[0], before[2] - before[0] + 20) << "control " << i;
        // Nothing changes far from it (the LCD's middle).
        EXPECT_EQ(pressed[(h / 2) * w + w / 2], idle[(h / 2) * w + w / 2]) << "control " << i;
    }
    // Released again: the idle picture exactly.
    EXPECT_EQ(skin.paint(w, h, 0), idle);
}

TEST(ConsoleSkinTest, LcdWindowIsLeftBlackForThePicture) {
    ConsoleSkin skin(std::vector<std::filesystem::path>{});
    const int w = 1152, h = 768;
    const auto& px = skin.paint(w, h, 0);
    // Samples every seventh pixel between 0.30 and 0.70 of the width and 0.25 and 0.66 of the
    // height; only the colour bits must be 0, and alpha is not checked.
    for (int y = static_cast<int>(0.25f * h); y < static_cast<int>(0.66f * h); y += 7)
        for (int x = static_cast<int>(0.30f * w); x < static_cast<int>(0.70f * w); x += 7)
            ASSERT_EQ(px[y * w + x] & 0xFFFFFF, 0u) << x << "," << y;
}

// A mask change repaints from the cache and only a size change rebuilds it. Going back to 480 x
// 320 after 960 x 640 rebuilds again, so only the latest size is kept.
TEST(ConsoleSkinTest, CacheIsRebuiltOnlyWhenTheSizeChanges) {
    ConsoleSkin skin(std::vector<std::filesystem::path>{});
    skin.paint(480, 320, 0);
    skin.paint(480, 320, 0x1);
    skin.paint(480, 320, 0x10);
    EXPECT_EQ(skin.cacheRebuilds(), 1);
    skin.paint(960, 640, 0);
    skin.paint(960, 640, 0);
    EXPECT_EQ(skin.cacheRebuilds(), 2);
    skin.paint(480, 320, 0);
    EXPECT_EQ(skin.cacheRebuilds(), 3);
}

TEST(ConsoleSkinTest, PictureFileIsPreferredAndScaledToTheWindow) {
    testing::TempDir dir("skin");
    const auto path = dir.path() / "assets" / "digiblast-skin.png";
    std::filesystem::create_directories(path.parent_path());
    // A 4 x 2 picture of distinct colours, one of them half transparent.
    std::vector<std::uint32_t> art = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF,
                                      0xFF102030, 0xFF405060, 0xFF708090, 0x00FFFFFF};
    // SDL wraps art's memory without copying it; the pitch is 4 pixels of 4 bytes each, 16.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(art.data(), 4, 2, 32, 16, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surface, nullptr);
    ASSERT_EQ(IMG_SavePNG(surface, path.c_str()), 0) << IMG_GetError();
    SDL_FreeSurface(surface);

    // The first candidate does not exist, so the skin passes over it and uses the second.
    ConsoleSkin skin({dir.path() / "missing.png", path});
    ASSERT_TRUE(skin.hasPicture());
    EXPECT_EQ(skin.picturePath(), path);
    const auto& same = skin.paint(4, 2, 0);
    // At the picture's own size the opaque pixels come through unchanged.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(same[i], art[i]) << i;
    // Fully transparent parts show the background.
    EXPECT_EQ(same[7], ConsoleSkin::kBackground);
    // Doubled: each picture pixel's block keeps its colour at its centre.
    const auto& doubled = skin.paint(400, 200, 0);
    // 400 x 200 is 100 times 4 x 2, so each picture pixel fills a 100 x 100 block. (50, 50) lies
    // in block (0, 0) and shows art[0]; (150, 150) lies in block (1, 1) and shows art[5]; (250,
    // 150) lies in block (2, 1) and shows art[6].
    EXPECT_EQ(doubled[50 * 400 + 50], art[0]);
    EXPECT_EQ(doubled[150 * 400 + 150], art[5]);
    EXPECT_EQ(doubled[150 * 400 + 250], art[6]);
}

TEST(ConsoleSkinTest, PictureLookupEndsInTheWorkingDirectory) {
    // The lookup has four places in order. The first sits one folder below the running
    // executable's folder; the last is a relative path that resolves against the working
    // directory.
    const auto places = ConsoleSkin::pictureCandidates();
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(places.back(), std::filesystem::path("assets/digiblast-skin.png"));
    ASSERT_EQ(places.size(), 4u);
    EXPECT_EQ(places[0].filename(), "digiblast-skin.png");
    // /proc/self/exe is the Linux link to the running executable.
    EXPECT_EQ(places[0].parent_path().parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace zelmorvant
