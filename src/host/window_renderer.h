#pragma once

// One SDL renderer drawing the whole client area of the display window:
// the background (the skin picture, or black), then the 240-column LCD
// texture stretched over the LCD rectangle. The plain path uses one on the
// main thread; the vsynced presenter owns one on its own thread. SDL allows
// one renderer per window, so the two never exist at the same time.

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/display_layout.h"

namespace zelmorvant::win {

class WindowRenderer {
public:
    WindowRenderer() = default;
    ~WindowRenderer();
    WindowRenderer(const WindowRenderer&) = delete;
    WindowRenderer& operator=(const WindowRenderer&) = delete;

    // driverIndex -1 lets SDL choose. False with error() set on failure.
    bool create(SDL_Window* window, int driverIndex, Uint32 flags);
    void destroy();
    bool valid() const { return renderer_ != nullptr; }
    SDL_Renderer* sdl() const { return renderer_; }
    const std::string& error() const { return error_; }

    // The driver's name ("opengl", "software", ...) and whether it waits for
    // the vertical blank when presenting.
    std::string driverName() const;
    bool vsynced() const;

    // The background: ARGB pixels of width x height (the skin), or none
    // (black). False when the texture cannot be made.
    bool setBackground(const std::uint32_t* argb, int width, int height);
    void clearBackground();

    // The LCD picture, 240 x rows pixels of 0x00RRGGBB. The texture is made
    // again only when the number of rows changes.
    bool setLcd(const std::uint32_t* pixels, int rows);
    bool createLcdTexture(int rows);
    int lcdTextureRows() const { return lcdRows_; }
    int lcdTextureCreations() const { return lcdCreations_; }

    void setSmooth(bool smooth);
    // Clears, draws background and LCD at rect, presents. False on failure.
    bool draw(const LcdRect& rect);

    // Reads back the presented client area as 0x00RRGGBB (plain path only).
    bool readPixels(std::vector<std::uint32_t>& out, int& width, int& height);

private:
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* background_ = nullptr;
    int backgroundWidth_ = 0;
    int backgroundHeight_ = 0;
    bool showBackground_ = false;
    SDL_Texture* lcd_ = nullptr;
    int lcdRows_ = 0;
    int lcdCreations_ = 0;
    bool smooth_ = false;
    std::string error_;
};

}  // namespace zelmorvant::win
