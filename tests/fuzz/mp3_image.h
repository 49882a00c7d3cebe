#pragma once

// The MP3 fuzz target's input format: a 256 MB storage image written as the
// runs of bytes that differ from zero, so that inputs stay small and every
// mutation lands on something the storage code reads. Each run is a 32-bit
// little-endian offset (taken modulo the image size), a 16-bit little-endian
// length and that many bytes; a run cut short by the end of the input keeps
// the bytes it has.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelmorvant::fuzz {

inline constexpr std::uint64_t kMp3ImageBytes = 0x10000000;

struct ImageRun {
    std::uint64_t offset;
    const std::uint8_t* bytes;
    std::size_t length;
};

// Calls put(run) for every run of the input, in order.
template <typename Put>
void forEachImageRun(const std::uint8_t* data, std::size_t size, Put put) {
    std::size_t pos = 0;
    while (pos + 6 <= size) {
        const std::uint32_t offset = static_cast<std::uint32_t>(data[pos]) | (data[pos + 1] << 8) |
                                     (data[pos + 2] << 16) | (static_cast<std::uint32_t>(data[pos + 3]) << 24);
        std::size_t length = data[pos + 4] | (data[pos + 5] << 8);
        pos += 6;
        length = std::min(length, size - pos);
        const std::uint64_t at = offset % kMp3ImageBytes;
        length = static_cast<std::size_t>(std::min<std::uint64_t>(length, kMp3ImageBytes - at));
        put(ImageRun{at, data + pos, length});
        pos += length;
    }
}

// The runs of an image given as (offset, bytes) blocks: zero stretches of at
// least `gap` bytes split runs, and no run is longer than 65535 bytes.
inline void appendImageRuns(std::vector<std::uint8_t>& out, std::uint64_t base, const std::uint8_t* bytes,
                            std::size_t size, std::size_t gap = 16) {
    std::size_t i = 0;
    while (i < size) {
        while (i < size && bytes[i] == 0) ++i;
        if (i == size) break;
        std::size_t end = i;
        std::size_t zeros = 0;
        while (end < size && end - i < 65535 && zeros < gap) {
            zeros = bytes[end] == 0 ? zeros + 1 : 0;
            ++end;
        }
        end -= zeros;
        const std::uint64_t at = base + i;
        const std::size_t length = end - i;
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(at >> (8 * k)));
        out.push_back(static_cast<std::uint8_t>(length));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.insert(out.end(), bytes + i, bytes + end);
        i = end;
    }
}

}  // namespace zelmorvant::fuzz
