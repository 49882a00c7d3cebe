/*
 * Decides where the displayed frame lies and how to decode it, and presents it when it changes.
 * chooseFrameGeometry starts from the LCD values on the bus and lets the Crazy Jack layout or the
 * command-line settings override them. frameBytesInSdram bounds the frame and hashFrame
 * fingerprints it. FrameCheck keeps the previous geometry, hash and capture readiness between
 * calls, and while video sweeps are active it reads the capture buffer instead of SDRAM.
 */
#include "session/frame_check.h"

#include <algorithm>
#include <cstring>

#include "titles/known_titles.h"

namespace zelmorvant {

namespace {
// LCDSADDR1 holds the frame's address bits A30..A1.
constexpr std::uint32_t kCrazyJackFrameBits = crazy_jack::kFrameAddress >> 1;
}  // namespace

std::uint64_t frameBytesInSdram(const FrameGeometry& frame) {
    // Widened to 64 bits so stride times height cannot overflow. A negative height counts as zero
    // rows.
    const std::uint64_t bytes = std::uint64_t{frame.stride} * static_cast<std::uint64_t>(std::max(frame.height, 0));
    // For example, stride 480 and height 320 give 153600 bytes, which must end at or before the
    // end of SDRAM.
    if (frame.address < Bus::kSdramBase || std::uint64_t{frame.address - Bus::kSdramBase} + bytes > Bus::kSdramSize) {
        return 0;
    }
    return bytes;
}

FrameGeometry chooseFrameGeometry(const Bus& bus, const DisplayDecoderSettings& s) {
    FrameGeometry g;
    g.address = bus.frameAddress();
    g.height = bus.getFramebufferHeight();
    g.stride = bus.getFramebufferStride();
    g.rgb565 = bus.isLcd16Bpp();

    const std::uint32_t lcdsaddr1 = bus.registerValue(lcd_reg::kBase + lcd_reg::kLcdsaddr1);
    // All six conditions must hold, so with automatic selection off the cartridge's layout is
    // never applied. LCDSADDR1 is compared after masking it to its low 29 bits.
    if (lcdsaddr1 != 0 && s.crazyJackLayoutOn && s.selectionAutomatic && s.crazyJackProfile &&
        (lcdsaddr1 & 0x1FFFFFFF) == kCrazyJackFrameBits &&
        bus.registerValue(lcd_reg::kBase + lcd_reg::kLcdcon1) == crazy_jack::kLcdcon1 &&
        g.stride == crazy_jack::kStride) {
        // The frame is 12-bit pixels in 480-byte lines although the
        // controller is set up for 16 bits per pixel.
        g.rgb565 = false;
        g.compatibility = true;
        if (s.displayStride != 0) {
            g.compatibility = false;
            // An explicit stride wins but is floored at 360, and the frame is then not marked as
            // the compatibility layout.
            g.stride = std::max<std::uint32_t>(s.displayStride, 360);
        } else {
            g.stride = 480;
        }
        return g;
    }
    if (!s.selectionAutomatic) {
        if (s.format == DisplayFormat::Rgb565) g.rgb565 = true;
        if (s.format == DisplayFormat::Rgb444) g.rgb565 = false;
    }
    if (s.displayStride != 0) g.stride = s.displayStride;
    // For example, a register stride of 320 with RGB565 becomes 480.
    g.stride = std::max<std::uint32_t>(g.stride, g.rgb565 ? 480 : 360);
    return g;
}

std::uint32_t hashFrame(const std::uint8_t* data, std::uint64_t bytes) {
    std::uint32_t hash = 0x811C9DC5u;
    // Bytes after the last whole word are not hashed, and fewer than 4 bytes return the offset
    // basis 0x811C9DC5.
    for (std::uint64_t i = 0; i + 4 <= bytes; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, data + i, 4);
        hash = (hash ^ word) * 16777619u;
    }
    return hash;
}

bool FrameCheck::check() {
    const FrameGeometry g = chooseFrameGeometry(bus_, settings_);
    // A frame below SDRAM has nothing to hash. Returning true means the check is not retried
    // early.
    if (g.address < Bus::kSdramBase) return true;
    const std::uint64_t bytes = frameBytesInSdram(g);
    if (bytes == 0) return false;

    const bool sweepsActive = bus_.frameCaptureBytes != 0;
    const bool ready = bus_.capture.frameReady;
    std::uint32_t hash;
    if (sweepsActive) {
        // The capture buffer holds the last complete sweep of the region.
        hash = hashFrame(bus_.capture.buffer.data(), std::min<std::uint64_t>(bytes, bus_.capture.buffer.size()));
    } else {
        hash = hashFrame(bus_.sdram() + (g.address - Bus::kSdramBase), bytes);
    }

    bool show = false;
    // The first frame is shown but not counted as changed.
    if (!havePrevious_) {
        show = true;
    } else if (hash != prevHash_ || g.address != prev_.address || g.stride != prev_.stride ||
               g.height != prev_.height || g.rgb565 != prev_.rgb565) {
        ++changed;
        show = true;
    } else if (sweepsActive && ready && !prevReady_) {
        ++changed;
        show = true;
    }
    // While sweeps are active, a frame is shown only once it is complete. The state below is
    // updated either way, so a change seen before readiness is presented through the branch above
    // when the sweep completes.
    if (show && (!sweepsActive || ready)) present(g, sweepsActive);

    havePrevious_ = true;
    prevHash_ = hash;
    prev_ = g;
    prevReady_ = ready;
    return true;
}

void FrameCheck::present(const FrameGeometry& g, bool sweepsActive) {
    if (sweepsActive) {
        display_.updateFrameData(bus_.capture.buffer.data(), g.rgb565, g.stride, g.height);
    } else {
        display_.updateFrame(bus_.sdram(), g.address, g.rgb565, g.stride, g.height);
    }
    ++presented;
}

void FrameCheck::presentBootPicture() { display_.updateFrame(bus_.sdram(), 0x30300000, false, 360, 160); }

void FrameCheck::presentCurrent() {
    const FrameGeometry g = chooseFrameGeometry(bus_, settings_);
    if (bus_.frameCaptureBytes != 0) {
        // While sweeping, an incomplete capture shows nothing instead of falling back to SDRAM.
        if (bus_.capture.frameReady) display_.updateFrameData(bus_.capture.buffer.data(), g.rgb565, g.stride, g.height);
        return;
    }
    display_.updateFrame(bus_.sdram(), g.address, g.rgb565, g.stride, g.height);
}

}  // namespace zelmorvant
