/*
 * Works out where the LCD picture sits inside the window's client area and how large a skinned
 * window should be, using integer and float arithmetic only. computeLcdRect picks among three
 * cases in a fixed order: the skin's LCD window, then integer scaling, then the aspect mode.
 * skinClientSize sizes a skinned window from the scale and the work area.
 */
#include "host/display_layout.h"

#include <algorithm>

namespace zelmorvant {

namespace {

LcdRect centred(int clientWidth, int clientHeight, int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    return LcdRect{(clientWidth - width) / 2, (clientHeight - height) / 2, width, height};
}

}  // namespace

LcdRect computeLcdRect(const LayoutRequest& request) {
    const int w = std::max(request.clientWidth, 1);
    const int h = std::max(request.clientHeight, 1);

    if (request.skin && !request.fullscreen) {
        // The skin's LCD window, truncated in single precision like the
        // picture's own coordinates, with a 3:2 picture fitted inside.
        const int x0 = static_cast<int>(kSkinLcdLeft * static_cast<float>(w));
        const int y0 = static_cast<int>(kSkinLcdTop * static_cast<float>(h));
        const int regionWidth = static_cast<int>(kSkinLcdRight * static_cast<float>(w)) - x0;
        const int regionHeight = static_cast<int>(kSkinLcdBottom * static_cast<float>(h)) - y0;
        LcdRect rect;
        // A region wider than 3:2 is limited by its height. For a 960x640 client: x0=281, y0=155,
        // region 397x269, and 3*269 is not below 2*397, so the picture is 397x264 at (281,157).
        if (3 * regionHeight < 2 * regionWidth) {
            rect.height = std::max(regionHeight, 1);
            rect.width = std::max(regionHeight * 3 / 2, 1);
            rect.x = x0 + (regionWidth - rect.width) / 2;
            rect.y = y0;
        } else {
            rect.width = std::max(regionWidth, 1);
            rect.height = std::max(regionWidth * 2 / 3, 1);
            rect.x = x0;
            rect.y = y0 + (regionHeight - rect.height) / 2;
        }
        return rect;
    }

    // The picture is the largest whole multiple of 240x160 that fits. For 1000x700, k=4 gives
    // 960x640 at (20,30). Clients smaller than 240x160 fall through to the aspect mode.
    if (request.integerScaling && w >= 240 && h >= 160) {
        const int k = std::min(w / 240, h / 160);
        return centred(w, h, 240 * k, 160 * k);
    }

    switch (request.aspect) {
        case AspectMode::Ratio4x3:
            if (4 * h < 3 * w) return centred(w, h, 4 * h / 3, h);
            return centred(w, h, w, 3 * w / 4);
        case AspectMode::Stretch: return LcdRect{0, 0, w, h};
        case AspectMode::Ratio3x2:
        // Any aspect value outside the enum is treated as 3:2.
        default:
            if (3 * h < 2 * w) return centred(w, h, 3 * h / 2, h);
            return centred(w, h, w, 2 * w / 3);
    }
}

ClientSize skinClientSize(int scale, int workAreaWidth, int workAreaHeight) {
    int width = 480 * scale;
    width = std::min(width, workAreaWidth * 9 / 10);
    width = std::min(width, 1536);
    // For scale 3 on a 1920x1080 work area the limits are 1440, 1728, 1536 and 1530, so the client
    // is 1440x960.
    width = std::min(width, (3 * workAreaHeight - 180) / 2);
    // A tiny work area must still leave room for the LCD's own 240 columns.
    width = std::max(width, 240);
    return ClientSize{width, width * 2 / 3};
}

}  // namespace zelmorvant
