#pragma once

// FAT directory-entry layout and the small rules shared by the image code
// and the name checks.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelmorvant::fat {

constexpr std::size_t kEntryBytes = 32;
constexpr std::uint8_t kEndMarker = 0x00;   // first byte: no entries follow
constexpr std::uint8_t kFreeMarker = 0xE5;  // first byte: deleted entry
constexpr std::uint8_t kAttrVolumeLabel = 0x08;
constexpr std::uint8_t kAttrDirectory = 0x10;
constexpr std::uint8_t kAttrArchive = 0x20;
constexpr std::uint8_t kAttrLongName = 0x0F;
constexpr std::uint8_t kLastLongNameEntry = 0x40;   // added to the sequence number of the name's last part
constexpr std::uint8_t kLowerCaseBase = 0x08;       // byte 12 of a short entry
constexpr std::uint8_t kLowerCaseExtension = 0x10;  // byte 12 of a short entry
constexpr std::size_t kMaxLongNameEntries = 20;
constexpr std::size_t kLongNameChars = 13;
// Byte offsets of the 13 UTF-16 characters inside a long-name entry.
constexpr std::size_t kLongNameOffsets[kLongNameChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr std::uint16_t kDefaultDate = 0x0021;  // 1 January 1980

inline void put16(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put32(std::uint8_t* p, std::uint32_t value) {
    put16(p, value);
    put16(p + 2, value >> 16);
}

// Checksum of the 11 short-name bytes that long-name entries repeat.
inline std::uint8_t shortNameChecksum(const std::uint8_t* name) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// Whether the last four characters, with A to Z lowered, are ".mp3".
bool hasMp3Extension(const std::u16string& name);

// Comparison of UTF-16 units after simple upper-case mapping, the way FAT
// names clash regardless of case.
bool equalIgnoringCase(const std::u16string& a, const std::u16string& b);

}  // namespace zelmorvant::fat
