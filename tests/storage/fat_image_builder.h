/*
 * Builds raw FAT16 root-directory entries and FAT cells and writes or reads them at fixed byte
 * offsets of an image laid out by Mp3Storage::create, through writeAt and readAt from the test
 * support header. shortEntry and longEntries produce 32-byte entries, with the long entries
 * carrying the checksum of the short name they belong to. writeEntries places a run of entries
 * into consecutive root slots, and setFat writes both FAT copies alike. rootSlot, shortNameAt and
 * le16 read results back for comparison. The offsets fit only that layout; on another geometry
 * they address the wrong bytes.
 */
#pragma once

// Raw FAT16 structures written straight into an image, for tests that need
// directory contents our own code would never produce. Written from the FAT
// layout, independently of the code under test.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage_test_support.h"

namespace zelmorvant::storage_test {

// Byte offsets in an image made by Mp3Storage::create.
constexpr std::uint64_t kFat1 = 0x400;
// Each FAT copy is 0x20000 bytes (256 sectors), so the second copy starts that far after the
// first, and the root directory that far after the second.
constexpr std::uint64_t kFat2 = 0x20400;
constexpr std::uint64_t kRoot = 0x40400;
// The root takes 0x4000 bytes (512 entries of 32 bytes); cluster 2, the first data cluster,
// follows it.
constexpr std::uint64_t kCluster2 = 0x44400;
// 8 sectors of 512 bytes.
constexpr std::uint32_t kClusterBytes = 4096;

using RawEntry = std::array<std::uint8_t, 32>;

// Rotates the running byte right by one bit and adds the next name byte, keeping 8 bits after each
// step; long entries store this at byte 13 to tie them to their short entry.
inline std::uint8_t checksumOf(const std::uint8_t* name11) {
    unsigned sum = 0;
    for (int i = 0; i < 11; ++i) sum = (((sum & 1u) ? 0x80u : 0u) | (sum >> 1)) + name11[i], sum &= 0xFFu;
    return static_cast<std::uint8_t>(sum);
}

// name11 is the padded 8+3 form without a dot, such as "SONG    MP3"; at() throws if it is shorter
// than 11. The first cluster goes little-endian to bytes 26-27, the size to 28-31, and all time
// fields stay zero.
inline RawEntry shortEntry(const std::string& name11, std::uint8_t attribute, std::uint16_t cluster, std::uint32_t size,
                           std::uint8_t caseFlags = 0) {
    RawEntry e{};
    for (int i = 0; i < 11; ++i) e[i] = static_cast<std::uint8_t>(name11.at(i));
    e[11] = attribute;
    e[12] = caseFlags;
    e[26] = static_cast<std::uint8_t>(cluster);
    e[27] = static_cast<std::uint8_t>(cluster >> 8);
    for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return e;
}

// Long-name entries in directory order (last part first) for a short name.
inline std::vector<RawEntry> longEntries(const std::u16string& name, const std::string& shortName11) {
    // Positions of the 13 UTF-16 units inside a long entry: five from byte 1, six from 14, two
    // from 28, skipping attribute, type, checksum and cluster fields.
    static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const std::uint8_t sum = checksumOf(reinterpret_cast<const std::uint8_t*>(shortName11.data()));
    // Rounds up: 13 units give one entry, 14 or 23 give two.
    const std::size_t parts = (name.size() + 12) / 13;
    std::vector<RawEntry> out;
    for (std::size_t p = parts; p >= 1; --p) {
        RawEntry e{};
        // The first entry written has the highest sequence number and carries the 0x40 last-part
        // flag.
        e[0] = static_cast<std::uint8_t>(p | (p == parts ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = sum;
        for (int k = 0; k < 13; ++k) {
            const std::size_t at = (p - 1) * 13 + static_cast<std::size_t>(k);
            // After the name comes one 0x0000 terminator, then 0xFFFF padding; a name of 13 units
            // fills its entry and gets no terminator. For 14 units, part 2 holds unit 13, 0x0000
            // and eleven 0xFFFF.
            const std::uint16_t unit = at < name.size() ? name[at] : at == name.size() ? 0x0000 : 0xFFFF;
            e[kOffsets[k]] = static_cast<std::uint8_t>(unit);
            e[kOffsets[k] + 1] = static_cast<std::uint8_t>(unit >> 8);
        }
        out.push_back(e);
    }
    return out;
}

inline void writeEntries(const std::filesystem::path& image, std::size_t firstSlot,
                         const std::vector<RawEntry>& entries) {
    std::vector<std::uint8_t> bytes;
    for (const RawEntry& e : entries) bytes.insert(bytes.end(), e.begin(), e.end());
    // Slot n lies at kRoot + 32n; nothing here keeps the run inside the 512 root slots.
    writeAt(image, kRoot + firstSlot * 32, bytes);
}

// Sets one FAT entry in both copies.
inline void setFat(const std::filesystem::path& image, std::uint32_t cluster, std::uint16_t value) {
    const std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    // Cluster n's cell is at byte 2n of each FAT; writing both copies keeps them equal, which
    // loading checks.
    writeAt(image, kFat1 + cluster * 2u, bytes);
    writeAt(image, kFat2 + cluster * 2u, bytes);
}

inline RawEntry rootSlot(const std::filesystem::path& image, std::size_t slot) {
    const std::vector<std::uint8_t> bytes = readAt(image, kRoot + slot * 32, 32);
    RawEntry e{};
    std::copy(bytes.begin(), bytes.end(), e.begin());
    return e;
}

inline std::string shortNameAt(const std::filesystem::path& image, std::size_t slot) {
    const RawEntry e = rootSlot(image, slot);
    // The raw 11 bytes, blanks included, without a dot.
    return std::string(e.begin(), e.begin() + 11);
}

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace zelmorvant::storage_test
