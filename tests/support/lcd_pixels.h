#pragma once

// The handheld's two LCD pixel formats, worked out from their definition
// alone: the one reference that our frame decoder, the pictures on the
// screen and the frames guest programs leave in SDRAM are checked against.
//
// RGB565: each pixel a little-endian halfword, red in the top five bits,
// green in the middle six, blue in the low five. 12-bit: a line is one long
// big-endian bit string of 12-bit pixels (red, green, blue nibbles), so two
// pixels share three bytes. Host pixels are 0x00RRGGBB.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelmorvant::testing {

inline constexpr int kLcdPixelsPerRow = 240;

// An n-bit channel widened to eight bits by repeating its bit pattern and
// keeping the first eight bits: the binary fraction v / (2^n - 1) to eight
// places, floor(v * 256 / (2^n - 1)), kept below 256 for all ones.
inline std::uint32_t widenChannel(std::uint32_t v, int bits) {
    return std::min<std::uint32_t>(255, v * 256 / ((1u << bits) - 1));
}

inline std::uint32_t rgb565Pixel(std::uint8_t low, std::uint8_t high) {
    const std::uint32_t word = low + 256u * high;
    const std::uint32_t blue = word % 32, green = (word / 32) % 64, red = word / 2048;
    return widenChannel(red, 5) << 16 | widenChannel(green, 6) << 8 | widenChannel(blue, 5);
}

// Pixel x of a packed 12-bit line, read bit by bit.
inline std::uint32_t rgb444Pixel(const std::uint8_t* line, int x) {
    std::uint32_t value = 0;
    for (int bit = 12 * x; bit < 12 * x + 12; ++bit) value = value * 2 + ((line[bit / 8] >> (7 - bit % 8)) & 1);
    return widenChannel(value >> 8, 4) << 16 | widenChannel((value >> 4) & 15, 4) << 8 | widenChannel(value & 15, 4);
}

// rows lines of stride bytes as 240 host pixels each, top line first.
inline std::vector<std::uint32_t> decodeLcdFrame(const std::uint8_t* frame, bool rgb565, std::size_t stride, int rows) {
    std::vector<std::uint32_t> out;
    out.reserve(static_cast<std::size_t>(rows) * kLcdPixelsPerRow);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* line = frame + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < kLcdPixelsPerRow; ++x) {
            out.push_back(rgb565 ? rgb565Pixel(line[2 * x], line[2 * x + 1]) : rgb444Pixel(line, x));
        }
    }
    return out;
}

inline std::vector<std::uint32_t> decodeLcdFrame(const std::vector<std::uint8_t>& frame, bool rgb565,
                                                 std::size_t stride, int rows) {
    return decodeLcdFrame(frame.data(), rgb565, stride, rows);
}

// The other way, for pictures described in 8-bit channels: each channel
// keeps its top bits.
using Rgb = std::array<std::uint8_t, 3>;

inline void appendRgb565(std::vector<std::uint8_t>& out, const Rgb& c) {
    const unsigned word = (c[0] >> 3) << 11 | (c[1] >> 2) << 5 | c[2] >> 3;
    out.push_back(static_cast<std::uint8_t>(word));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
}

// A line of an even number of pixels, packed two in three bytes.
inline void appendRgb444Line(std::vector<std::uint8_t>& out, const std::vector<Rgb>& line) {
    std::uint64_t bits = 0;
    int count = 0;
    for (const Rgb& c : line) {
        bits = bits << 12 | static_cast<unsigned>(c[0] >> 4) << 8 | static_cast<unsigned>(c[1] >> 4) << 4 | c[2] >> 4;
        if (++count == 2) {
            for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
            bits = 0;
            count = 0;
        }
    }
}

}  // namespace zelmorvant::testing
