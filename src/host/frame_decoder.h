#pragma once

// Turning the guest's LCD frame bytes into host pixels. Pure functions: no
// window, no SDL, so they are tested byte for byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zelmorvant {

// The handheld's LCD is 240 pixels wide; frames handed to the window may
// have up to 1024 rows.
inline constexpr int kLcdWidth = 240;
inline constexpr int kLcdDefaultRows = 160;
inline constexpr int kMaxFrameRows = 1024;
// SDRAM: 32 MiB at physical 0x30000000.
inline constexpr std::uint32_t kSdramBase = 0x30000000u;
inline constexpr std::uint32_t kSdramSize = 32u * 1024u * 1024u;

// Bytes of pixel data in one row: 240 x 2 for RGB565, 240 x 1.5 for the
// packed 12-bit pairs.
constexpr std::uint32_t minimumFrameStride(bool rgb565) { return rgb565 ? 480u : 360u; }

// One RGB565 word to 0x00RRGGBB: each field widened by repeating its top bits.
constexpr std::uint32_t rgb565ToHost(std::uint16_t v) {
    const std::uint32_t r5 = (v >> 11) & 0x1F;
    const std::uint32_t g6 = (v >> 5) & 0x3F;
    const std::uint32_t b5 = v & 0x1F;
    const std::uint32_t r = (r5 << 3) | (r5 >> 2);
    const std::uint32_t g = (g6 << 2) | (g6 >> 4);
    const std::uint32_t b = (b5 << 3) | (b5 >> 2);
    return (r << 16) | (g << 8) | b;
}

// One 12-bit RGB444 value to 0x00RRGGBB: each nibble times 17 (0xF -> 0xFF).
constexpr std::uint32_t rgb444ToHost(std::uint16_t v) {
    const std::uint32_t r = ((v >> 8) & 0xF) * 17;
    const std::uint32_t g = ((v >> 4) & 0xF) * 17;
    const std::uint32_t b = (v & 0xF) * 17;
    return (r << 16) | (g << 8) | b;
}

// One 240-pixel row. The RGB565 row uses 16-byte vector operations unless
// the source overlaps the destination; both forms give the same pixels.
void decodeRgb565Row(const std::uint8_t* src, std::uint32_t* dst);
void decodeRgb565RowScalar(const std::uint8_t* src, std::uint32_t* dst);
// Two pixels per three bytes: b0 b1 b2 -> even b0<<4 | b1>>4, odd (b1&15)<<8 | b2.
void decodePacked12Row(const std::uint8_t* src, std::uint32_t* dst);

// What updateFrameData accepts: rows 1..1024, data present, stride at least
// the row's pixel bytes.
bool frameDataAcceptable(const std::uint8_t* data, bool rgb565, std::uint32_t stride, int rows);

// Where a frame addressed in SDRAM lies, once its bounds are checked.
struct SdramFrame {
    std::uint32_t offset = 0;  // from the start of SDRAM
    std::uint32_t stride = 0;  // effective stride (0 became the minimum)
};

// The checks of a frame taken from SDRAM: a stride of 0 means the minimum;
// a given stride must lie between the minimum and 32 MiB / rows; rows must
// lie within 1..1024; the whole frame must lie inside the 32 MiB of SDRAM.
// Empty when the frame must be ignored.
std::optional<SdramFrame> locateSdramFrame(std::uint32_t frameAddress, bool rgb565, std::uint32_t stride, int rows);

// Decodes rows rows of stride bytes into out (resized to rows x 240).
// The caller has checked frameDataAcceptable.
void decodeFrame(const std::uint8_t* data, bool rgb565, std::uint32_t stride, int rows,
                 std::vector<std::uint32_t>& out);

}  // namespace zelmorvant
