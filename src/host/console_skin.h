#pragma once

// The picture of the handheld drawn around the LCD in skin mode, the
// pressed-button marks on it, and the clickable button areas.
//
// The picture is our own artwork drawn in code into an ARGB pixel buffer at
// the window's size. A picture file "assets/digiblast-skin.png" found beside
// the executable (or in the working directory) is preferred when present;
// it has to match the control rectangles below and leave the LCD window
// (0.293..0.707 of the width, 0.243..0.664 of the height) for the LCD.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace zelmorvant {

// A clickable control; position and size are fractions of the client size.
struct SkinControl {
    float x;
    float y;
    float width;
    float height;
    std::uint32_t mask;
    int kind;  // 0 plain, 1 previous, 2 stop, 3 play/pause, 4 next
};

// A shape in window pixels (top-left corner and size).
struct SkinShape {
    float x;
    float y;
    float width;
    float height;
};

class ConsoleSkin {
public:
    static constexpr std::uint32_t kBackground = 0xFF141C23;
    static constexpr std::uint32_t kPressedFill = 0x6E00B7F0;
    static constexpr std::uint32_t kPressedOutline = 0xE669EFFF;
    static constexpr std::uint32_t kThumbFill = 0xFF88C7D6;
    static constexpr std::uint32_t kThumbOutline = 0xFF244E5D;

    // Looks for the picture file in the usual places (pictureCandidates()).
    ConsoleSkin();
    // Looks for the picture file in the given places, first one that loads.
    explicit ConsoleSkin(const std::vector<std::filesystem::path>& candidates);

    // The 13 controls: d-pad, C/B/A, four transport buttons, Select, Start.
    static const std::vector<SkinControl>& controls();
    // Mask of the first control containing the point (window pixels), else 0.
    static std::uint32_t controlMaskAt(int x, int y, int width, int height);
    // Whether control number index is drawn pressed under mask: its own bit,
    // and the stop and play buttons also light with Start and Select.
    static bool controlLit(std::size_t index, std::uint32_t mask);
    // The d-pad thumb drawn while a direction is held; none otherwise.
    static std::optional<SkinShape> dpadThumb(int width, int height, std::uint32_t mask);

    // Where the picture file is looked up: beside the executable, one and
    // two folders up, then relative to the working directory.
    static std::vector<std::filesystem::path> pictureCandidates();

    // A picture file was loaded (otherwise the drawn artwork is used).
    bool hasPicture() const { return !picture_.empty(); }
    const std::filesystem::path& picturePath() const { return picturePath_; }

    // The whole client area (ARGB, width x height, top row first): the
    // scaled picture, cached per size, with the pressed controls on top.
    const std::vector<std::uint32_t>& paint(int width, int height, std::uint32_t mask);
    // How often the cached picture has been rebuilt (one per size change).
    int cacheRebuilds() const { return cacheRebuilds_; }

private:
    bool loadPicture(const std::filesystem::path& path);
    void rebuildCache(int width, int height);

    std::vector<std::uint32_t> picture_;
    int pictureWidth_ = 0;
    int pictureHeight_ = 0;
    std::filesystem::path picturePath_;

    std::vector<std::uint32_t> cached_;
    int cachedWidth_ = 0;
    int cachedHeight_ = 0;
    int cacheRebuilds_ = 0;
    std::vector<std::uint32_t> frame_;
};

}  // namespace zelmorvant
