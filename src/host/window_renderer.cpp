/*
 * Keeps one SDL renderer and two streaming textures: a background picture drawn at its own pixel
 * size from the top-left corner, and an LCD picture stretched into a caller-given rectangle.
 * create() must succeed before anything else does work; every other method returns false or does
 * nothing while no renderer exists. Each texture is rebuilt only when its size changes, and
 * otherwise refilled in place. draw() clears to black, copies the background, then copies the LCD
 * over it, and presents. Failures store SDL's message in error_.
 */
#include "host/window_renderer.h"

#include "host/frame_decoder.h"

namespace zelmorvant::win {

WindowRenderer::~WindowRenderer() { destroy(); }

bool WindowRenderer::create(SDL_Window* window, int driverIndex, Uint32 flags) {
    // A second create() first releases the old renderer and its textures, because textures cannot
    // be moved to a new renderer.
    destroy();
    renderer_ = SDL_CreateRenderer(window, driverIndex, flags);
    if (renderer_ == nullptr) {
        error_ = SDL_GetError();
        return false;
    }
    return true;
}

void WindowRenderer::destroy() {
    // The textures belong to the renderer, so they are destroyed before it.
    if (lcd_ != nullptr) SDL_DestroyTexture(lcd_);
    if (background_ != nullptr) SDL_DestroyTexture(background_);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    lcd_ = nullptr;
    background_ = nullptr;
    renderer_ = nullptr;
    lcdRows_ = 0;
    backgroundWidth_ = backgroundHeight_ = 0;
    showBackground_ = false;
}

std::string WindowRenderer::driverName() const {
    SDL_RendererInfo info{};
    if (renderer_ == nullptr || SDL_GetRendererInfo(renderer_, &info) != 0 || info.name == nullptr) return {};
    return info.name;
}

bool WindowRenderer::vsynced() const {
    SDL_RendererInfo info{};
    if (renderer_ == nullptr || SDL_GetRendererInfo(renderer_, &info) != 0) return false;
    return (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0;
}

bool WindowRenderer::setBackground(const std::uint32_t* argb, int width, int height) {
    if (renderer_ == nullptr) return false;
    // The texture is reused while the size matches. Any new size, or the first call, makes a fresh
    // texture.
    if (background_ == nullptr || width != backgroundWidth_ || height != backgroundHeight_) {
        if (background_ != nullptr) SDL_DestroyTexture(background_);
        background_ =
            SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
        if (background_ == nullptr) {
            error_ = SDL_GetError();
            // The size is zeroed so the next call tries again instead of reusing a texture that
            // does not exist.
            backgroundWidth_ = backgroundHeight_ = 0;
            return false;
        }
        SDL_SetTextureBlendMode(background_, SDL_BLENDMODE_NONE);
        SDL_SetTextureScaleMode(background_, SDL_ScaleModeNearest);
        backgroundWidth_ = width;
        backgroundHeight_ = height;
    }
    // The pitch is 4 bytes per ARGB pixel. A 640-wide skin gives 2560 bytes per row.
    if (SDL_UpdateTexture(background_, nullptr, argb, width * 4) != 0) {
        error_ = SDL_GetError();
        return false;
    }
    showBackground_ = true;
    return true;
}

void WindowRenderer::clearBackground() { showBackground_ = false; }

bool WindowRenderer::createLcdTexture(int rows) {
    if (renderer_ == nullptr) return false;
    if (lcd_ != nullptr) SDL_DestroyTexture(lcd_);
    // XRGB: the decoded pixels leave the top byte 0.
    lcd_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, kLcdWidth, rows);
    if (lcd_ == nullptr) {
        error_ = SDL_GetError();
        lcdRows_ = 0;
        return false;
    }
    SDL_SetTextureBlendMode(lcd_, SDL_BLENDMODE_NONE);
    // The texture takes the current smoothing choice at creation, so a rebuild after setSmooth()
    // keeps that choice.
    SDL_SetTextureScaleMode(lcd_, smooth_ ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    lcdRows_ = rows;
    // Counts every successful rebuild. A changing row count shows up here as repeated creations.
    ++lcdCreations_;
    return true;
}

bool WindowRenderer::setLcd(const std::uint32_t* pixels, int rows) {
    if (renderer_ == nullptr) return false;
    // The texture is only rebuilt when the row count differs from the last one that was built.
    if ((lcd_ == nullptr || rows != lcdRows_) && !createLcdTexture(rows)) return false;
    if (SDL_UpdateTexture(lcd_, nullptr, pixels, kLcdWidth * 4) != 0) {
        error_ = SDL_GetError();
        return false;
    }
    return true;
}

void WindowRenderer::setSmooth(bool smooth) {
    smooth_ = smooth;
    if (lcd_ != nullptr) SDL_SetTextureScaleMode(lcd_, smooth ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
}

bool WindowRenderer::draw(const LcdRect& rect) {
    if (renderer_ == nullptr) return false;
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    if (SDL_RenderClear(renderer_) != 0) {
        error_ = SDL_GetError();
        return false;
    }
    if (showBackground_ && background_ != nullptr) {
        // The background is copied 1:1 at its own size, not scaled to the output. Any area it does
        // not cover stays black from the clear.
        const SDL_Rect full{0, 0, backgroundWidth_, backgroundHeight_};
        if (SDL_RenderCopy(renderer_, background_, nullptr, &full) != 0) {
            error_ = SDL_GetError();
            return false;
        }
    }
    // The LCD is drawn after the background so it lies on top. Blending is off, so it replaces the
    // pixels under it.
    if (lcd_ != nullptr) {
        const SDL_Rect dst{rect.x, rect.y, rect.width, rect.height};
        if (SDL_RenderCopy(renderer_, lcd_, nullptr, &dst) != 0) {
            error_ = SDL_GetError();
            return false;
        }
    }
    SDL_RenderPresent(renderer_);
    return true;
}

bool WindowRenderer::readPixels(std::vector<std::uint32_t>& out, int& width, int& height) {
    if (renderer_ == nullptr || SDL_GetRendererOutputSize(renderer_, &width, &height) != 0) return false;
    // The pixel count is computed in size_t, so a large output cannot overflow int before the
    // allocation.
    out.assign(static_cast<std::size_t>(width) * height, 0);
    if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGB888, out.data(), width * 4) != 0) return false;
    // The top byte is cleared so every pixel reads as 0x00RRGGBB, whatever the driver leaves
    // there.
    for (auto& px : out) px &= 0x00FFFFFF;
    return true;
}

}  // namespace zelmorvant::win
