/*
 * Turns guest frames of kLcdWidth-pixel rows, stored as RGB565 or as packed 12-bit colour, into
 * host 32-bit pixels. frameDataAcceptable and locateSdramFrame check the row count and stride
 * before decoding, and locateSdramFrame also keeps the whole frame inside SDRAM. decodeFrame then
 * decodes row by row with the decoder the format selects. The RGB565 row decoder uses SSE2 where
 * it can and otherwise falls back to the scalar loop.
 */
#include "host/frame_decoder.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelmorvant {

void decodeRgb565RowScalar(const std::uint8_t* src, std::uint32_t* dst) {
    for (int j = 0; j < kLcdWidth; ++j) {
        // Little-endian words, read byte by byte so an overlapping row stays correct.
        const auto word = static_cast<std::uint16_t>(src[2 * j] | (src[2 * j + 1] << 8));
        dst[j] = rgb565ToHost(word);
    }
}

void decodeRgb565Row(const std::uint8_t* src, std::uint32_t* dst) {
#if defined(__SSE2__)
    const auto* srcEnd = src + 2 * kLcdWidth;
    const auto* dstBytes = reinterpret_cast<const std::uint8_t*>(dst);
    const auto* dstEnd = dstBytes + 4 * kLcdWidth;
    // The vector loop runs only when the source and destination byte ranges are disjoint;
    // overlapping rows go to the scalar loop.
    if (srcEnd <= dstBytes || dstEnd <= src) {
        const __m128i mask5 = _mm_set1_epi16(0x1F);
        const __m128i mask6 = _mm_set1_epi16(0x3F);
        for (int j = 0; j < kLcdWidth; j += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * j));
            const __m128i r5 = _mm_srli_epi16(v, 11);
            const __m128i g6 = _mm_and_si128(_mm_srli_epi16(v, 5), mask6);
            const __m128i b5 = _mm_and_si128(v, mask5);
            // Each channel widens to 8 bits by repeating its top bits in the low bits. For
            // example, r5=0x1F gives 0xFF, and r5=0x10 gives 0x84.
            const __m128i r8 = _mm_or_si128(_mm_slli_epi16(r5, 3), _mm_srli_epi16(r5, 2));
            const __m128i g8 = _mm_or_si128(_mm_slli_epi16(g6, 2), _mm_srli_epi16(g6, 4));
            const __m128i b8 = _mm_or_si128(_mm_slli_epi16(b5, 3), _mm_srli_epi16(b5, 2));
            // Low half of each host pixel is G:B, high half is 0:R.
            const __m128i gb = _mm_or_si128(b8, _mm_slli_epi16(g8, 8));
            // Interleaving the 16-bit G:B and 0:R lanes forms 32-bit 0x00RRGGBB pixels: the low
            // unpack gives pixels j..j+3 and the high unpack gives j+4..j+7.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), _mm_unpacklo_epi16(gb, r8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j + 4), _mm_unpackhi_epi16(gb, r8));
        }
        return;
    }
#endif
    decodeRgb565RowScalar(src, dst);
}

void decodePacked12Row(const std::uint8_t* src, std::uint32_t* dst) {
    // Three bytes hold two 12-bit pixels. The bytes 0xAB 0xCD 0xEF decode to 0xABC and 0xDEF.
    for (int j = 0; j < kLcdWidth; j += 2) {
        const std::uint8_t b0 = src[3 * (j / 2)];
        const std::uint8_t b1 = src[3 * (j / 2) + 1];
        const std::uint8_t b2 = src[3 * (j / 2) + 2];
        dst[j] = rgb444ToHost(static_cast<std::uint16_t>((b0 << 4) | (b1 >> 4)));
        dst[j + 1] = rgb444ToHost(static_cast<std::uint16_t>(((b1 & 0x0F) << 8) | b2));
    }
}

bool frameDataAcceptable(const std::uint8_t* data, bool rgb565, std::uint32_t stride, int rows) {
    // Unlike locateSdramFrame, this check does not turn a stride of 0 into the minimum.
    return data != nullptr && rows >= 1 && rows <= kMaxFrameRows && stride >= minimumFrameStride(rgb565);
}

std::optional<SdramFrame> locateSdramFrame(std::uint32_t frameAddress, bool rgb565, std::uint32_t stride, int rows) {
    if (rows < 1 || rows > kMaxFrameRows) return std::nullopt;
    const std::uint32_t minimum = minimumFrameStride(rgb565);
    // A stride of 0 means rows are packed at the minimum stride.
    if (stride == 0) {
        stride = minimum;
    } else if (stride < minimum || stride > kSdramSize / static_cast<std::uint32_t>(rows)) {
        return std::nullopt;
    }
    if (frameAddress < kSdramBase) return std::nullopt;
    // The end is computed in 64 bits so offset plus rows times stride cannot wrap. The returned
    // offset is relative to kSdramBase.
    const std::uint64_t offset = frameAddress - kSdramBase;
    const std::uint64_t end = offset + static_cast<std::uint64_t>(rows) * stride;
    if (end > kSdramSize) return std::nullopt;
    return SdramFrame{static_cast<std::uint32_t>(offset), stride};
}

void decodeFrame(const std::uint8_t* data, bool rgb565, std::uint32_t stride, int rows,
                 std::vector<std::uint32_t>& out) {
    // Each row starts at r*stride in the source, so padding past a row's pixels is skipped. The
    // caller must supply rows*stride readable bytes.
    out.resize(static_cast<std::size_t>(rows) * kLcdWidth);
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* src = data + static_cast<std::size_t>(r) * stride;
        std::uint32_t* dst = out.data() + static_cast<std::size_t>(r) * kLcdWidth;
        if (rgb565) {
            decodeRgb565Row(src, dst);
        } else {
            decodePacked12Row(src, dst);
        }
    }
}

}  // namespace zelmorvant
