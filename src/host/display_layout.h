#pragma once

// Where the LCD goes inside the window, and how big a skinned window is.
// Pure arithmetic so the numbers are tested without a window.

namespace zelmorvant {

// Aspect modes of the settings file.
enum class AspectMode : int { Ratio3x2 = 0, Ratio4x3 = 1, Stretch = 2 };

struct LcdRect {
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;
    bool operator==(const LcdRect&) const = default;
};

struct LayoutRequest {
    int clientWidth = 240;
    int clientHeight = 160;
    bool skin = false;  // the console skin is shown (never in fullscreen)
    bool fullscreen = false;
    bool integerScaling = false;
    AspectMode aspect = AspectMode::Ratio3x2;
};

// The skin's LCD window, as fractions of the client size.
inline constexpr float kSkinLcdLeft = 0.293f;
inline constexpr float kSkinLcdTop = 0.243f;
inline constexpr float kSkinLcdRight = 0.707f;
inline constexpr float kSkinLcdBottom = 0.664f;

// The LCD rectangle for a client area. Sizes below 1 count as 1.
LcdRect computeLcdRect(const LayoutRequest& request);

struct ClientSize {
    int width = 0;
    int height = 0;
    bool operator==(const ClientSize&) const = default;
};

// Client size of a skinned window: the smallest of 480 x scale, nine tenths
// of the work area's width, 1536 and (3 x work height - 180) / 2; the
// height is two thirds of the width.
ClientSize skinClientSize(int scale, int workAreaWidth, int workAreaHeight);

}  // namespace zelmorvant
