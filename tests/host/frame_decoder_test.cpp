// Frame decoding: the handheld's two pixel encodings, the vector RGB565
// path against the byte-by-byte one, and the bounds of frames in SDRAM.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "host/frame_decoder.h"
#include "support/lcd_pixels.h"

namespace zelmorvant {
namespace {

// The formats' independent decoding: tests/support/lcd_pixels.h.
using zelmorvant::testing::rgb444Pixel;
using zelmorvant::testing::rgb565Pixel;

// The low byte of each generator output fills one byte, so a given seed always yields the same
// bytes and any failure can be reproduced.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

// Each word goes little-endian into the first pixel of one 240-pixel row, and the frame path and
// rgb565ToHost must agree. Every field is widened by repeating its top bits: for 0x8410, red 16
// gives (16<<3)|(16>>2) = 0x84, green 32 gives (32<<2)|(32>>4) = 0x82, and blue 16 gives 0x84.
TEST(FrameDecoderTest, Rgb565WordsFromTheHardwareNotes) {
    struct Case {
        std::uint16_t word;
        std::uint32_t host;
    };
    const Case cases[] = {
        {0xF800, 0x00FF0000}, {0x07E0, 0x0000FF00}, {0x001F, 0x000000FF}, {0x0841, 0x00080808},
        {0xFFFF, 0x00FFFFFF}, {0x0000, 0x00000000}, {0x8410, 0x00848284},
    };
    for (const Case& c : cases) {
        // A row is 480 bytes, two per pixel for 240 pixels, and the bytes after the first pixel
        // stay zero.
        std::vector<std::uint8_t> row(480);
        row[0] = static_cast<std::uint8_t>(c.word);
        row[1] = static_cast<std::uint8_t>(c.word >> 8);
        std::vector<std::uint32_t> out;
        decodeFrame(row.data(), true, 480, 1, out);
        EXPECT_EQ(out[0], c.host) << std::hex << c.word;
        EXPECT_EQ(rgb565ToHost(c.word), c.host) << std::hex << c.word;
    }
}

// In the 12-bit format, three bytes hold two pixels as six nibbles read high nibble first: 0x12
// 0x34 0x56 gives even pixel 1,2,3 and odd pixel 4,5,6. Each nibble is doubled to a byte, so 0x1
// becomes 0x11.
TEST(FrameDecoderTest, PackedPairsFromTheHardwareNotes) {
    struct Case {
        std::uint8_t b0, b1, b2;
        std::uint32_t even, odd;
    };
    const Case cases[] = {
        {0xF0, 0x0F, 0xFF, 0x00FF0000, 0x00FFFFFF},  // red, white
        {0x0F, 0x00, 0x0F, 0x0000FF00, 0x000000FF},  // green, blue
        {0x12, 0x34, 0x56, 0x00112233, 0x00445566},
        {0x00, 0x00, 0x00, 0x00000000, 0x00000000},
    };
    for (const Case& c : cases) {
        // A 12-bit row is 360 bytes, that is 240 pixels at one and a half bytes each.
        std::vector<std::uint8_t> row(360);
        row[0] = c.b0;
        row[1] = c.b1;
        row[2] = c.b2;
        std::vector<std::uint32_t> out;
        decodeFrame(row.data(), false, 360, 1, out);
        EXPECT_EQ(out[0], c.even) << int(c.b0) << " " << int(c.b1) << " " << int(c.b2);
        EXPECT_EQ(out[1], c.odd) << int(c.b0) << " " << int(c.b1) << " " << int(c.b2);
    }
}

// Because 65536 / 240 is about 273.07, it takes 274 rows to hold every word. The index is cut to
// 16 bits, so the last 224 pixels wrap around to the words at the start.
TEST(FrameDecoderTest, EveryRgb565WordMatchesTheIndependentDecoding) {
    // 65536 words = 273 rows of 240 (the last one partly repeated).
    const int rows = 274;
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(rows) * 480);
    // Pixel i holds the word i, stored low byte first, with the casts dropping the high bits.
    for (std::size_t i = 0; i < frame.size() / 2; ++i) {
        frame[2 * i] = static_cast<std::uint8_t>(i);
        frame[2 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    }
    std::vector<std::uint32_t> out;
    decodeFrame(frame.data(), true, 480, rows, out);
    // The output is sized to rows times 240, one host pixel for each LCD pixel.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(rows) * 240);
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], rgb565Pixel(frame[2 * i], frame[2 * i + 1])) << "pixel " << i;
    }
}

// The 16 offsets give every start position within a 16-byte block. The 16 extra bytes let a
// 480-byte row start at offset 15 and still stay inside the buffer.
TEST(FrameDecoderTest, VectorAndByteRowsGiveIdenticalPixelsAtAnyAlignment) {
    const auto bytes = randomBytes(480 + 16, 7);
    for (int misalign = 0; misalign < 16; ++misalign) {
        std::uint32_t vec[240];
        std::uint32_t scalar[240];
        decodeRgb565Row(bytes.data() + misalign, vec);
        decodeRgb565RowScalar(bytes.data() + misalign, scalar);
        EXPECT_EQ(0, std::memcmp(vec, scalar, sizeof vec)) << "misalignment " << misalign;
    }
}

TEST(FrameDecoderTest, RowOverlappingItsDestinationStillDecodesCorrectly) {
    // The source row sits in the second half of the destination buffer: a
    // vector pass would read bytes it has already overwritten.
    const auto bytes = randomBytes(480, 11);
    std::vector<std::uint32_t> buffer(240);
    // The 480 source bytes are copied to the second half of the 960-byte destination, so writing
    // the early output pixels overwrites source bytes that later pixels still need.
    std::memcpy(reinterpret_cast<std::uint8_t*>(buffer.data()) + 480, bytes.data(), 480);
    decodeRgb565Row(reinterpret_cast<const std::uint8_t*>(buffer.data()) + 480, buffer.data());
    // The expected values come from the saved copy, because the buffer itself has been
    // overwritten.
    for (int j = 0; j < 240; ++j) EXPECT_EQ(buffer[j], rgb565Pixel(bytes[2 * j], bytes[2 * j + 1])) << j;
}

// rgb444Pixel decodes one pixel from a row pointer and a pixel index, which gives a per-pixel
// reference to compare against for all 160 random rows.
TEST(FrameDecoderTest, PackedFrameMatchesTheBitStreamDecoding) {
    const int rows = 160;
    const auto frame = randomBytes(static_cast<std::size_t>(rows) * 360, 3);
    std::vector<std::uint32_t> out;
    decodeFrame(frame.data(), false, 360, rows, out);
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < 240; ++j)
            ASSERT_EQ(out[r * 240 + j], rgb444Pixel(frame.data() + r * 360, j)) << r << "," << j;
}

TEST(FrameDecoderTest, StrideSkipsTheBytesAfterEachRowsPixels) {
    struct Case {
        bool rgb565;
        std::uint32_t stride;
    };
    // 12-bit rows with stride 480 use the first 360 bytes and skip 120.
    for (const Case c : {Case{false, 480}, Case{false, 361}, Case{true, 512}, Case{true, 960}}) {
        const int rows = 20;
        // Each stride value also serves as the random seed, so every case gets different bytes.
        auto frame = randomBytes(c.stride * rows, c.stride);
        // minimumFrameStride gives the bytes of pixel data in a row. Stride 361 checks that an odd
        // stride one byte over the minimum still lines rows up.
        const std::uint32_t used = minimumFrameStride(c.rgb565);
        std::vector<std::uint8_t> packed;  // the same rows without the gaps
        for (int r = 0; r < rows; ++r) {
            packed.insert(packed.end(), frame.begin() + r * c.stride, frame.begin() + r * c.stride + used);
        }
        std::vector<std::uint32_t> withGaps, without;
        decodeFrame(frame.data(), c.rgb565, c.stride, rows, withGaps);
        decodeFrame(packed.data(), c.rgb565, used, rows, without);
        EXPECT_EQ(withGaps, without) << c.stride;
        // The skipped bytes really are ignored: changing them changes nothing.
        for (int r = 0; r < rows; ++r)
            for (std::uint32_t k = used; k < c.stride; ++k) frame[r * c.stride + k] ^= 0xA5;
        std::vector<std::uint32_t> again;
        decodeFrame(frame.data(), c.rgb565, c.stride, rows, again);
        EXPECT_EQ(again, withGaps) << c.stride;
    }
}

// Only whether the pointer is null seems to matter, so a single byte is enough. Rows must be 1 to
// 1024 and the stride at least the format's minimum, and a stride of 0 is rejected here.
TEST(FrameDecoderTest, FrameDataAcceptance) {
    const std::uint8_t byte = 0;
    struct Case {
        const std::uint8_t* data;
        bool rgb565;
        std::uint32_t stride;
        int rows;
        bool accepted;
    };
    const Case cases[] = {
        {&byte, true, 480, 1, true},     {&byte, true, 480, 1024, true},   {&byte, true, 480, 0, false},
        {&byte, true, 480, 1025, false}, {&byte, true, 479, 160, false},   {&byte, false, 360, 160, true},
        {&byte, false, 359, 160, false}, {nullptr, true, 480, 160, false}, {&byte, false, 0, 160, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frameDataAcceptable(c.data, c.rgb565, c.stride, c.rows), c.accepted)
            << c.rgb565 << " stride " << c.stride << " rows " << c.rows;
    }
}

TEST(FrameDecoderTest, SdramFrameBounds) {
    constexpr std::uint32_t base = 0x30000000;
    // SDRAM is taken as 32 MiB starting at 0x30000000.
    constexpr std::uint32_t size = 32u << 20;
    struct Case {
        std::uint32_t address;
        bool rgb565;
        std::uint32_t stride;
        int rows;
        bool accepted;
        std::uint32_t offset;
        std::uint32_t effectiveStride;
    };
    // A stride of 0 here means the minimum, and the stride comes back resolved. A stride of
    // size/160 + 1 over 160 rows is rejected, while size/1024 over 1024 rows covers exactly the
    // whole of SDRAM. A frame ending at the last byte passes and one byte more fails. 0xFFFFFFFF
    // checks that address plus frame length beyond 32 bits is rejected.
    const Case cases[] = {
        {base, true, 0, 160, true, 0, 480},  // stride 0 is the minimum
        {base, false, 0, 160, true, 0, 360},
        {base + 0x1000, true, 512, 160, true, 0x1000, 512},
        {base, true, 480, 0, false, 0, 0},  // rows out of range
        {base, true, 480, 1025, false, 0, 0},
        {base, true, 479, 160, false, 0, 0},  // below the minimum
        {base, false, 359, 160, false, 0, 0},
        {base, true, size / 160 + 1, 160, false, 0, 0},                          // above 32 MiB / rows
        {base, true, size / 1024, 1024, true, 0, size / 1024},                   // the whole of SDRAM
        {base - 2, true, 480, 1, false, 0, 0},                                   // below SDRAM
        {base + size - 480 * 160, true, 480, 160, true, size - 480 * 160, 480},  // ends at the last byte
        {base + size - 480 * 160 + 1, true, 480, 160, false, 0, 0},              // one byte beyond
        {0xFFFFFFFF, true, 480, 1, false, 0, 0},
    };
    for (const Case& c : cases) {
        // The result is an optional holding the offset from the SDRAM base and the stride in
        // effect, and it is empty when the frame is rejected.
        const auto frame = locateSdramFrame(c.address, c.rgb565, c.stride, c.rows);
        ASSERT_EQ(frame.has_value(), c.accepted)
            << std::hex << c.address << " stride " << std::dec << c.stride << " rows " << c.rows;
        if (frame) {
            EXPECT_EQ(frame->offset, c.offset);
            EXPECT_EQ(frame->stride, c.effectiveStride);
        }
    }
}

}  // namespace
}  // namespace zelmorvant
