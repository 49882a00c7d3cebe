/*
 * Draws the handheld's skin into ARGB pixel buffers, either from a picture found near the
 * executable or in the working directory and scaled to the requested size, or, when no picture
 * loads or scaling fails, as artwork drawn in code on a signed-distance canvas. The scaled or
 * drawn background is cached for one size and rebuilt only when the size changes. paint copies
 * that cache each call, then overlays the d-pad thumb and a highlight on every lit control. One
 * table of controls in fractional coordinates drives the artwork, the highlights and the hit test
 * of controlMaskAt, and the drawing code depends on that table's order.
 */
#include "host/console_skin.h"

#include <SDL.h>
#include <SDL_image.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <system_error>

#include "host/display_layout.h"

namespace zelmorvant {

namespace {

// The masks of the first four controls in the table (up, down, left and right); dpadThumb and
// paint use them to tell direction controls from the rest.
constexpr std::uint32_t kDirectionBits = 0x1 | 0x2 | 0x4 | 0x8;

// A software canvas over ARGB pixels. Shapes are given by signed distance
// functions (negative inside, in pixels), which gives smooth edges with a
// one-pixel ramp and outlines of any width from the same function.
class Canvas {
public:
    // The canvas does not own the pixels; the buffer must hold width * height values, row by row.
    Canvas(std::uint32_t* pixels, int width, int height) : pixels_(pixels), width_(width), height_(height) {}

    int width() const { return width_; }
    int height() const { return height_; }

    using Distance = std::function<float(float, float)>;

    // Fills where the distance is negative, over the bounding box only.
    void fill(const SkinShape& box, const Distance& distance, std::uint32_t argb) {
        // Coverage is 0.5 minus the distance: -0.5 gives full cover, 0 (the edge) gives half, +0.5
        // gives none, which makes the one-pixel ramp.
        cover(
            box, 1.0f, [&](float px, float py) { return 0.5f - distance(px, py); }, argb);
    }

    // A pen of the given width centred on the shape's edge.
    void outline(const SkinShape& box, const Distance& distance, float penWidth, std::uint32_t argb) {
        // Full cover where |distance| is at most penWidth / 2 - 0.5; with penWidth 2, a pixel 0.5
        // from the edge is fully covered and one 1.5 away is not covered at all.
        cover(
            box, penWidth, [&](float px, float py) { return 0.5f - (std::fabs(distance(px, py)) - penWidth / 2); },
            argb);
    }

    void fillRect(float x0, float y0, float x1, float y1, std::uint32_t argb) {
        // Edges are rounded to whole pixels and clamped to the canvas, with x1 and y1 exclusive;
        // this draws with full cover and no edge ramp, and nothing when x1 <= x0 or y1 <= y0.
        const int ix0 = std::clamp(static_cast<int>(std::lround(x0)), 0, width_);
        const int ix1 = std::clamp(static_cast<int>(std::lround(x1)), 0, width_);
        const int iy0 = std::clamp(static_cast<int>(std::lround(y0)), 0, height_);
        const int iy1 = std::clamp(static_cast<int>(std::lround(y1)), 0, height_);
        for (int y = iy0; y < iy1; ++y)
            for (int x = ix0; x < ix1; ++x) blend(x, y, argb, 1.0f);
    }

private:
    template <typename Coverage>
    void cover(const SkinShape& box, float margin, Coverage coverage, std::uint32_t argb) {
        // The box is widened by the margin and one more pixel so the ramp and an outline centred
        // on the edge fall inside the scan, then clipped to the canvas.
        const int x0 = std::max(0, static_cast<int>(std::floor(box.x - margin - 1)));
        const int y0 = std::max(0, static_cast<int>(std::floor(box.y - margin - 1)));
        const int x1 = std::min(width_, static_cast<int>(std::ceil(box.x + box.width + margin + 1)));
        const int y1 = std::min(height_, static_cast<int>(std::ceil(box.y + box.height + margin + 1)));
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                // Coverage is sampled at the pixel's centre.
                const float c = std::clamp(coverage(x + 0.5f, y + 0.5f), 0.0f, 1.0f);
                if (c > 0.0f) blend(x, y, argb, c);
            }
        }
    }

    // Source-over blending, with the source alpha scaled by coverage; the destination's alpha is
    // ignored and every written pixel comes out opaque.
    void blend(int x, int y, std::uint32_t argb, float coverage) {
        std::uint32_t& dst = pixels_[static_cast<std::size_t>(y) * width_ + x];
        const float a = static_cast<float>(argb >> 24) / 255.0f * coverage;
        auto mix = [&](int shift) {
            const float s = static_cast<float>((argb >> shift) & 0xFF);
            const float d = static_cast<float>((dst >> shift) & 0xFF);
            return static_cast<std::uint32_t>(std::lround(s * a + d * (1.0f - a))) << shift;
        };
        dst = 0xFF000000u | mix(16) | mix(8) | mix(0);
    }

    std::uint32_t* pixels_;
    int width_;
    int height_;
};

// Radii are held at 0.5 or more so a zero-sized shape does not divide by zero.
Canvas::Distance ellipseDistance(const SkinShape& s) {
    const float cx = s.x + s.width / 2;
    const float cy = s.y + s.height / 2;
    const float rx = std::max(s.width / 2, 0.5f);
    const float ry = std::max(s.height / 2, 0.5f);
    return [=](float px, float py) {
        // Length of the point scaled to the unit circle, corrected by the
        // gradient so the edge ramp stays about one pixel wide.
        const float dx = px - cx;
        const float dy = py - cy;
        // k0 is the scaled radius and k1 the gradient's length; for a circle of radius 10 and a
        // point 12 from its centre, k0 = 1.2, k1 = 0.12 and the result is 1.2 * 0.2 / 0.12 = 2,
        // the exact distance.
        const float k0 = std::sqrt((dx * dx) / (rx * rx) + (dy * dy) / (ry * ry));
        const float k1 = std::sqrt((dx * dx) / (rx * rx * rx * rx) + (dy * dy) / (ry * ry * ry * ry));
        // At the exact centre the gradient vanishes, so the centre is given as lying deep inside.
        if (k1 == 0.0f) return -std::min(rx, ry);
        return k0 * (k0 - 1.0f) / k1;
    };
}

// The radius is held to half the smaller side: radius 0 gives a sharp box, and a radius of half
// the height (as for Select and Start) gives a pill.
Canvas::Distance roundedRectDistance(const SkinShape& s, float radius) {
    const float cx = s.x + s.width / 2;
    const float cy = s.y + s.height / 2;
    const float hw = s.width / 2;
    const float hh = s.height / 2;
    const float r = std::min({radius, hw, hh});
    return [=](float px, float py) {
        const float qx = std::fabs(px - cx) - (hw - r);
        const float qy = std::fabs(py - cy) - (hh - r);
        const float ox = std::max(qx, 0.0f);
        const float oy = std::max(qy, 0.0f);
        // Outside a corner this is the distance to the corner circle; inside, the negative
        // distance to the nearest side.
        return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
    };
}

// A convex polygon given clockwise in screen coordinates (y down).
Canvas::Distance convexDistance(std::vector<std::array<float, 2>> points) {
    // The value is the largest signed distance to any edge's line: inside it is minus the distance
    // to the nearest edge, and outside it is positive, growing with the distance from the shape.
    return [points = std::move(points)](float px, float py) {
        float d = -1e9f;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const auto& a = points[i];
            const auto& b = points[(i + 1) % points.size()];
            const float ex = b[0] - a[0];
            const float ey = b[1] - a[1];
            const float len = std::sqrt(ex * ex + ey * ey);
            // Outward normal of a clockwise edge in a y-down frame.
            const float nx = -ey / len;
            const float ny = ex / len;
            d = std::max(d, (px - a[0]) * nx + (py - a[1]) * ny);
        }
        return d;
    };
}

// The polygon's bounding box, used as the area that Canvas::fill scans.
SkinShape boxOf(const std::vector<std::array<float, 2>>& points) {
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (const auto& p : points) {
        x0 = std::min(x0, p[0]);
        y0 = std::min(y0, p[1]);
        x1 = std::max(x1, p[0]);
        y1 = std::max(y1, p[1]);
    }
    return SkinShape{x0, y0, x1 - x0, y1 - y0};
}

// Control coordinates are fractions of the skin's width and height; a control at x 0.5 on an
// 800-pixel skin starts at pixel 400.
SkinShape controlShape(const SkinControl& c, int width, int height) {
    return SkinShape{c.x * width, c.y * height, c.width * width, c.height * height};
}

void fillTriangle(Canvas& canvas, std::array<float, 2> a, std::array<float, 2> b, std::array<float, 2> c,
                  std::uint32_t argb) {
    // Orient clockwise (y down) so the edge normals point outwards.
    const float cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    std::vector<std::array<float, 2>> pts =
        cross > 0 ? std::vector<std::array<float, 2>>{a, b, c} : std::vector<std::array<float, 2>>{a, c, b};
    canvas.fill(boxOf(pts), convexDistance(pts), argb);
}

// The symbol on a transport button, in the button's own box.
void drawTransportIcon(Canvas& canvas, const SkinShape& b, int kind, std::uint32_t argb) {
    const float cx = b.x + b.width / 2;
    const float cy = b.y + b.height / 2;
    // The icon's size follows the button's smaller side, so the icons stay in proportion on
    // buttons of any shape.
    const float s = std::min(b.width, b.height) * 0.22f;  // half the icon's height
    auto tri = [&](float tipX, float baseX) {
        fillTriangle(canvas, {baseX, cy - s}, {tipX, cy}, {baseX, cy + s}, argb);
    };
    // The kind values match the kind field of the transport controls in the table (1 to 4); any
    // other kind draws nothing.
    switch (kind) {
        case 1:  // previous: bar, two triangles pointing left
            canvas.fillRect(cx - 1.25f * s, cy - s, cx - 0.95f * s, cy + s, argb);
            tri(cx - 0.95f * s, cx);
            tri(cx, cx + 0.95f * s);
            break;
        case 2:  // stop
            canvas.fillRect(cx - 0.8f * s, cy - 0.8f * s, cx + 0.8f * s, cy + 0.8f * s, argb);
            break;
        case 3:  // play / pause
            tri(cx + 0.35f * s, cx - 0.9f * s);
            canvas.fillRect(cx + 0.55f * s, cy - s, cx + 0.8f * s, cy + s, argb);
            canvas.fillRect(cx + 1.0f * s, cy - s, cx + 1.25f * s, cy + s, argb);
            break;
        case 4:  // next: two triangles pointing right, bar
            tri(cx, cx - 0.95f * s);
            tri(cx + 0.95f * s, cx);
            canvas.fillRect(cx + 0.95f * s, cy - s, cx + 1.25f * s, cy + s, argb);
            break;
        default: break;
    }
}

// The handheld drawn in code: body, LCD bezel, d-pad, face buttons,
// transport row, Select/Start and a speaker grille.
void drawArtwork(Canvas& canvas) {
    const float w = static_cast<float>(canvas.width());
    const float h = static_cast<float>(canvas.height());
    // Turns a rectangle given as fractions of the canvas into pixels, so the artwork scales with
    // the window.
    auto frac = [&](float x0, float y0, float x1, float y1) {
        return SkinShape{x0 * w, y0 * h, (x1 - x0) * w, (y1 - y0) * h};
    };

    constexpr std::uint32_t kBody = 0xFF2C4657;
    constexpr std::uint32_t kBodyRim = 0xFF4D7186;
    constexpr std::uint32_t kBodyShade = 0x38000000;
    constexpr std::uint32_t kBodyGloss = 0x18FFFFFF;
    constexpr std::uint32_t kBezel = 0xFF0E1419;
    constexpr std::uint32_t kWell = 0xFF223746;
    constexpr std::uint32_t kKey = 0xFF18242D;
    constexpr std::uint32_t kKeyRim = 0xFF3E5B6C;
    constexpr std::uint32_t kIcon = 0xFFB7C7D1;
    constexpr std::uint32_t kFaceA = 0xFFC0404A;
    constexpr std::uint32_t kFaceC = 0xFFD6A23C;
    constexpr std::uint32_t kFaceRim = 0xFF5B1D22;

    const SkinShape body = frac(0.02f, 0.05f, 0.98f, 0.97f);
    canvas.fill(body, roundedRectDistance(body, 0.11f * h), kBody);
    const SkinShape lower = frac(0.02f, 0.62f, 0.98f, 0.97f);
    // Above lower.y the distance is forced to 1 (outside), so the shade darkens only the body's
    // lower part and keeps its rounded corners.
    canvas.fill(
        body,
        [&, d = roundedRectDistance(body, 0.11f * h)](float px, float py) { return py < lower.y ? 1.0f : d(px, py); },
        kBodyShade);
    const SkinShape gloss = frac(0.05f, 0.07f, 0.95f, 0.16f);
    canvas.fill(gloss, roundedRectDistance(gloss, 0.045f * h), kBodyGloss);
    // The rim is at least two pixels wide, however small the canvas.
    canvas.outline(body, roundedRectDistance(body, 0.11f * h), std::max(2.0f, 0.004f * w), kBodyRim);

    const SkinShape bezel = frac(0.262f, 0.205f, 0.738f, 0.702f);
    canvas.fill(bezel, roundedRectDistance(bezel, 0.025f * w), kBezel);
    // The LCD opening comes from the shared display layout, so the screen image lines up with the
    // black window painted here.
    canvas.fillRect(kSkinLcdLeft * w, kSkinLcdTop * h, kSkinLcdRight * w, kSkinLcdBottom * h, 0xFF000000);

    const auto& controls = ConsoleSkin::controls();
    // D-pad: a round well with a cross of the four direction controls.
    const SkinShape well = frac(0.085f, 0.258f, 0.253f, 0.514f);
    canvas.fill(well, ellipseDistance(well), kWell);
    // The first four table entries are taken as up, down, left and right; reordering the table
    // would break the cross.
    const SkinShape up = controlShape(controls[0], canvas.width(), canvas.height());
    const SkinShape down = controlShape(controls[1], canvas.width(), canvas.height());
    const SkinShape left = controlShape(controls[2], canvas.width(), canvas.height());
    const SkinShape right = controlShape(controls[3], canvas.width(), canvas.height());
    // Each arm runs from the outer edge of one control to the outer edge of the one opposite it.
    const SkinShape vertical{up.x, up.y, up.width, down.y + down.height - up.y};
    const SkinShape horizontal{left.x, left.y, right.x + right.width - left.x, left.height};
    const float armRadius = 0.008f * w;
    for (const SkinShape& arm : {vertical, horizontal}) canvas.fill(arm, roundedRectDistance(arm, armRadius), kKey);
    for (const SkinShape& arm : {vertical, horizontal})
        canvas.outline(arm, roundedRectDistance(arm, armRadius), 1.5f, kKeyRim);
    // Refills the crossing, inset by one pixel top and bottom, so the outlines drawn over it do
    // not show across the centre.
    canvas.fill(SkinShape{vertical.x, horizontal.y + 1, vertical.width, horizontal.height - 2},
                roundedRectDistance(SkinShape{vertical.x, horizontal.y + 1, vertical.width, horizontal.height - 2}, 0),
                kKey);
    // Small arrows on the arms.
    const float a = 0.010f * w;
    auto centre = [](const SkinShape& s) { return std::array<float, 2>{s.x + s.width / 2, s.y + s.height / 2}; };
    {
        const auto [ux, uy] = centre(up);
        fillTriangle(canvas, {ux, uy - a}, {ux + a, uy + a * 0.6f}, {ux - a, uy + a * 0.6f}, kIcon);
        const auto [dx, dy] = centre(down);
        fillTriangle(canvas, {dx, dy + a}, {dx - a, dy - a * 0.6f}, {dx + a, dy - a * 0.6f}, kIcon);
        const auto [lx, ly] = centre(left);
        fillTriangle(canvas, {lx - a, ly}, {lx + a * 0.6f, ly - a}, {lx + a * 0.6f, ly + a}, kIcon);
        const auto [rx, ry] = centre(right);
        fillTriangle(canvas, {rx + a, ry}, {rx - a * 0.6f, ry + a}, {rx - a * 0.6f, ry - a}, kIcon);
    }

    // Face buttons C, B, A.
    for (std::size_t i = 4; i <= 6; ++i) {
        const SkinShape b = controlShape(controls[i], canvas.width(), canvas.height());
        canvas.fill(b, ellipseDistance(b), i == 4 ? kFaceC : kFaceA);
        canvas.outline(b, ellipseDistance(b), 2.0f, kFaceRim);
        const SkinShape shine{b.x + b.width * 0.22f, b.y + b.height * 0.14f, b.width * 0.38f, b.height * 0.26f};
        canvas.fill(shine, ellipseDistance(shine), 0x40FFFFFF);
    }

    // Transport row.
    for (std::size_t i = 7; i <= 10; ++i) {
        const SkinShape b = controlShape(controls[i], canvas.width(), canvas.height());
        canvas.fill(b, roundedRectDistance(b, 0.2f * b.height), kKey);
        canvas.outline(b, roundedRectDistance(b, 0.2f * b.height), 1.5f, kKeyRim);
        drawTransportIcon(canvas, b, controls[i].kind, kIcon);
    }

    // Select and Start: pills.
    for (std::size_t i = 11; i <= 12; ++i) {
        const SkinShape b = controlShape(controls[i], canvas.width(), canvas.height());
        const SkinShape pill{b.x, b.y + b.height * 0.25f, b.width, b.height * 0.5f};
        canvas.fill(pill, roundedRectDistance(pill, pill.height / 2), kKey);
        canvas.outline(pill, roundedRectDistance(pill, pill.height / 2), 1.5f, kKeyRim);
    }

    // Speaker grille: a block of holes at the lower right.
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 5; ++col) {
            const float cx = (0.815f + 0.022f * col) * w;
            const float cy = (0.70f + 0.035f * row) * h;
            const float r = 0.0055f * w;
            const SkinShape hole{cx - r, cy - r, 2 * r, 2 * r};
            canvas.fill(hole, ellipseDistance(hole), kBezel);
        }
    }
}

// Reads the /proc/self/exe link, which exists on Linux; on any error the result is empty, and only
// the working-directory candidate is left to try.
std::filesystem::path executableDirectory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
}

}  // namespace

ConsoleSkin::ConsoleSkin() : ConsoleSkin(pictureCandidates()) {}

// The first candidate that loads wins; when none does, no picture is kept and rebuildCache draws
// the artwork.
ConsoleSkin::ConsoleSkin(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& path : candidates) {
        if (loadPicture(path)) break;
    }
}

// Searched in order: beside the executable, one and two levels above it, then relative to the
// working directory.
std::vector<std::filesystem::path> ConsoleSkin::pictureCandidates() {
    std::vector<std::filesystem::path> places;
    const auto dir = executableDirectory();
    if (!dir.empty()) {
        places.push_back(dir / "assets/digiblast-skin.png");
        places.push_back(dir / "../assets/digiblast-skin.png");
        places.push_back(dir / "../../assets/digiblast-skin.png");
    }
    places.emplace_back("assets/digiblast-skin.png");
    return places;
}

bool ConsoleSkin::loadPicture(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path return false rather than throw.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    SDL_Surface* loaded = IMG_Load(path.c_str());
    if (loaded == nullptr) return false;
    // Converting to ARGB8888 lets rows be copied as 32-bit pixels; rows are copied one by one
    // because the surface's pitch may be wider than width * 4.
    SDL_Surface* argb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(loaded);
    if (argb == nullptr) return false;
    pictureWidth_ = argb->w;
    pictureHeight_ = argb->h;
    picture_.resize(static_cast<std::size_t>(argb->w) * argb->h);
    SDL_LockSurface(argb);
    for (int y = 0; y < argb->h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(argb->pixels) +
                                                                 static_cast<std::size_t>(y) * argb->pitch);
        std::copy(row, row + argb->w, picture_.begin() + static_cast<std::ptrdiff_t>(y) * argb->w);
    }
    SDL_UnlockSurface(argb);
    SDL_FreeSurface(argb);
    picturePath_ = path;
    // An image with no pixels counts as a failure, and the constructor goes on to the next
    // candidate.
    return !picture_.empty();
}

const std::vector<SkinControl>& ConsoleSkin::controls() {
    // Each entry holds a box in fractions of the skin, the button mask it sends and a transport
    // kind (0 for none). drawArtwork, controlLit and paint address the entries by position, so the
    // order is part of the contract.
    static const std::vector<SkinControl> kControls = {
        {0.145f, 0.285f, 0.048f, 0.066f, 0x1, 0},    {0.145f, 0.421f, 0.048f, 0.066f, 0x2, 0},
        {0.104f, 0.352f, 0.046f, 0.062f, 0x4, 0},    {0.188f, 0.352f, 0.046f, 0.062f, 0x8, 0},
        {0.807f, 0.258f, 0.067f, 0.094f, 0x400, 0},  {0.746f, 0.358f, 0.067f, 0.099f, 0x20, 0},
        {0.746f, 0.487f, 0.067f, 0.099f, 0x10, 0},   {0.310f, 0.757f, 0.084f, 0.110f, 0x800, 1},
        {0.408f, 0.753f, 0.083f, 0.109f, 0x4000, 2}, {0.510f, 0.753f, 0.083f, 0.109f, 0x2000, 3},
        {0.610f, 0.757f, 0.082f, 0.110f, 0x1000, 4}, {0.436f, 0.875f, 0.034f, 0.051f, 0x200, 0},
        {0.528f, 0.875f, 0.034f, 0.051f, 0x100, 0},
    };
    return kControls;
}

// The point is in pixels of a skin of the given size; edges are half-open, the first control
// containing the point wins, and 0 means no control.
std::uint32_t ConsoleSkin::controlMaskAt(int x, int y, int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    for (const SkinControl& c : controls()) {
        const float left = c.x * static_cast<float>(width);
        const float top = c.y * static_cast<float>(height);
        const float right = left + c.width * static_cast<float>(width);
        const float bottom = top + c.height * static_cast<float>(height);
        const auto fx = static_cast<float>(x);
        const auto fy = static_cast<float>(y);
        if (fx >= left && fx < right && fy >= top && fy < bottom) return c.mask;
    }
    return 0;
}

bool ConsoleSkin::controlLit(std::size_t index, std::uint32_t mask) {
    const auto& list = controls();
    if (index >= list.size()) return false;
    // A mask of 0x100 lights both Start (entry 12) and the stop button (entry 8).
    if ((mask & list[index].mask) != 0) return true;
    // The stop and play buttons share their keys with Start and Select.
    if (index == 8 && (mask & 0x100) != 0) return true;
    if (index == 9 && (mask & 0x200) != 0) return true;
    return false;
}

std::optional<SkinShape> ConsoleSkin::dpadThumb(int width, int height, std::uint32_t mask) {
    if ((mask & kDirectionBits) == 0) return std::nullopt;
    const bool up = (mask & 0x1) != 0, down = (mask & 0x2) != 0;
    const bool left = (mask & 0x4) != 0, right = (mask & 0x8) != 0;
    // Opposite directions cancel: mask 0x1 | 0x8 gives dx = 1 and dy = -1, moving the thumb 0.003
    // of the width right and 0.004 of the height up; up and down alone leave it centred but still
    // drawn.
    const int dx = (left && !right) ? -1 : (right && !left) ? 1 : 0;
    const int dy = (up && !down) ? -1 : (down && !up) ? 1 : 0;
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    return SkinShape{0.157f * w + static_cast<float>(dx) * 0.003f * w, 0.362f * h + static_cast<float>(dy) * 0.004f * h,
                     0.025f * w, 0.039f * h};
}

void ConsoleSkin::rebuildCache(int width, int height) {
    cached_.assign(static_cast<std::size_t>(width) * height, kBackground);
    if (hasPicture()) {
        // Both surfaces wrap the existing vectors, so the stretch writes straight into cached_.
        SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(picture_.data(), pictureWidth_, pictureHeight_, 32,
                                                              pictureWidth_ * 4, SDL_PIXELFORMAT_ARGB8888);
        SDL_Surface* dst =
            SDL_CreateRGBSurfaceWithFormatFrom(cached_.data(), width, height, 32, width * 4, SDL_PIXELFORMAT_ARGB8888);
        bool scaled = false;
        if (src != nullptr && dst != nullptr) {
            scaled = SDL_SoftStretchLinear(src, nullptr, dst, nullptr) == 0;
        }
        if (src != nullptr) SDL_FreeSurface(src);
        if (dst != nullptr) SDL_FreeSurface(dst);
        if (scaled) {
            // The picture's transparent parts show the background colour.
            for (std::uint32_t& px : cached_) {
                const std::uint32_t a = px >> 24;
                if (a == 0xFF) continue;
                const auto mix = [&](int shift) {
                    const std::uint32_t s = (px >> shift) & 0xFF;
                    const std::uint32_t d = (kBackground >> shift) & 0xFF;
                    // Blends over the background with rounding: alpha 128, source 200 and
                    // background 0 give (25600 + 127) / 255 = 100.
                    return ((s * a + d * (255 - a) + 127) / 255) << shift;
                };
                px = 0xFF000000u | mix(16) | mix(8) | mix(0);
            }
        } else {
            // The failed stretch may have written part of the buffer, so the background is laid
            // down again before drawing.
            std::fill(cached_.begin(), cached_.end(), kBackground);
            Canvas canvas(cached_.data(), width, height);
            drawArtwork(canvas);
        }
    } else {
        Canvas canvas(cached_.data(), width, height);
        drawArtwork(canvas);
    }
    cachedWidth_ = width;
    cachedHeight_ = height;
    ++cacheRebuilds_;
}

const std::vector<std::uint32_t>& ConsoleSkin::paint(int width, int height, std::uint32_t mask) {
    // Sizes below 1 are raised to 1, so the buffers are never empty.
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (width != cachedWidth_ || height != cachedHeight_) rebuildCache(width, height);
    // Overlays go on a fresh copy each call, so highlights from earlier masks never build up in
    // the cache.
    frame_ = cached_;
    Canvas canvas(frame_.data(), width, height);

    if (auto thumb = dpadThumb(width, height, mask)) {
        canvas.fill(*thumb, ellipseDistance(*thumb), kThumbFill);
        canvas.outline(*thumb, ellipseDistance(*thumb), 2.0f, kThumbOutline);
    }
    const auto& list = controls();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!controlLit(i, mask)) continue;
        const SkinShape shape = controlShape(list[i], width, height);
        // Face buttons and Select/Start (kind 0, no direction bit) light as ellipses; d-pad arms
        // and transport buttons light as sharp rectangles.
        const bool round = list[i].kind == 0 && (list[i].mask & kDirectionBits) == 0;
        const auto distance = round ? ellipseDistance(shape) : roundedRectDistance(shape, 0.0f);
        canvas.fill(shape, distance, kPressedFill);
        canvas.outline(shape, distance, 2.0f, kPressedOutline);
    }
    // The returned reference stays valid, and its contents unchanged, only until the next call of
    // paint.
    return frame_;
}

}  // namespace zelmorvant
