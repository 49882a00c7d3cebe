#pragma once

#include <cstdint>
#include <vector>

namespace zelmorvant {

// LCD controller register offsets in block 0x4D000000. The controller does
// not scan out: the registers only say where the frame lies and how its
// pixels are packed.
namespace lcd_reg {
inline constexpr std::uint32_t kBase = 0x4D000000;
inline constexpr std::uint32_t kLcdcon1 = 0x00;
inline constexpr std::uint32_t kLcdcon2 = 0x04;
inline constexpr std::uint32_t kLcdcon3 = 0x08;
inline constexpr std::uint32_t kLcdcon4 = 0x0C;
inline constexpr std::uint32_t kLcdcon5 = 0x10;
inline constexpr std::uint32_t kLcdsaddr1 = 0x14;
inline constexpr std::uint32_t kLcdsaddr2 = 0x18;
inline constexpr std::uint32_t kLcdsaddr3 = 0x1C;
}  // namespace lcd_reg

// The register values the frame geometry is derived from.
struct LcdGeometryInput {
    std::uint32_t lcdcon1 = 0;
    std::uint32_t lcdcon2 = 0;
    std::uint32_t lcdsaddr1 = 0;
    std::uint32_t lcdsaddr2 = 0;
    std::uint32_t lcdsaddr3 = 0;
    bool mmuEnabled = false;
};

namespace lcd {
inline constexpr std::uint32_t kWidth = 240;
inline constexpr std::uint32_t kDefaultHeight = 160;
inline constexpr std::uint32_t kRgb565Stride = 480;    // 240 pixels x 2 bytes
inline constexpr std::uint32_t kPacked12Stride = 360;  // 240 pixels x 1.5 bytes

// Frame start from LCDSADDR1 (LCDBANK:LCDBASEU hold address bits 30..1).
inline std::uint32_t frameStart(std::uint32_t lcdsaddr1) { return (lcdsaddr1 * 2u) & 0x3FFFFFFEu; }
// Bytes per line that LCDSADDR3 asks for: PAGEWIDTH + OFFSIZE halfwords.
std::uint32_t lineBytes(std::uint32_t lcdsaddr3);
bool isRgb565(const LcdGeometryInput& in);
std::uint32_t stride(const LcdGeometryInput& in);
std::int32_t height(const LcdGeometryInput& in);
}  // namespace lcd

// Complete-sweep capture of the framebuffer. Video players draw each picture
// by sweeping the whole frame from its first byte; the capture watches the
// stores into the frame and copies it out only once every byte has been
// written since the sweep began, so the host never shows half a picture.
struct FrameCapture {
    bool sweepsEnabled = false;
    bool videoCartridge = false;

    // The last complete frame (region size bytes).
    std::vector<std::uint8_t> buffer;
    // One bit per region byte written in the current sweep.
    std::vector<std::uint64_t> writtenBits;
    std::uint64_t writtenCount = 0;
    bool waitingForStart = true;
    bool frameReady = false;

    // Reported in diagnostics; never reset by the capture.
    std::uint64_t coherentFrames = 0;
    std::uint64_t partialSweeps = 0;
};

}  // namespace zelmorvant
