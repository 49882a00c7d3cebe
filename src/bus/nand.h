#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/state_stream.h"

namespace zelmorvant {

namespace detail {

// Entry for byte value b: bits 0-5 are the column parities of b under the
// masks 0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0; bit 6 is the parity of the whole
// byte; bit 7 stays clear.
constexpr std::array<std::uint8_t, 256> makeNandEccTable() {
    constexpr std::uint8_t masks[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};
    std::array<std::uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint8_t entry = 0;
        for (unsigned k = 0; k < 6; ++k) {
            if (__builtin_parity(b & masks[k])) entry |= static_cast<std::uint8_t>(1u << k);
        }
        if (__builtin_parity(b)) entry |= 0x40;
        table[b] = entry;
    }
    return table;
}

}  // namespace detail

// Column-parity table of the small-page NAND Hamming ECC.
inline constexpr std::array<std::uint8_t, 256> nand_ecc_table = detail::makeNandEccTable();

// Three ECC bytes over one 256-byte half page, in the order they sit in the
// spare area: inverted column parities, inverted line parities of the bytes
// whose index bit is 0, inverted line parities of those whose index bit is 1.
void calculateNandEcc256(const std::uint8_t* data, std::uint8_t* out);

// Register offsets inside the NAND controller block (0x4E000000).
namespace nand_reg {
inline constexpr std::uint32_t kNfconf = 0x00, kNfcmd = 0x04, kNfaddr = 0x08, kNfdata = 0x0C, kNfstat = 0x10,
                               kNfecc = 0x14;
}

// A read-only small-page NAND chip (512 data + 16 spare bytes per page) that
// holds a cartridge dump. Raw dumps (a multiple of 528 bytes) carry the spare
// area; flat dumps do not, and their spare area is synthesized with the ECC of
// the page data. The chip is never busy and never programs or erases.
class NandFlash {
public:
    static constexpr std::size_t kDataBytes = 512;
    static constexpr std::size_t kSpareBytes = 16;
    static constexpr std::size_t kRawPageBytes = kDataBytes + kSpareBytes;
    static constexpr std::size_t kBootBytes = 4096;

    // Reads the whole file and prints the "[Bus]" load and format lines.
    // Returns false (image left empty) when the file cannot be opened or read.
    bool load(const std::string& path);
    void setImage(std::vector<std::uint8_t> image);

    // The chip's autonomous boot copy: the data bytes of the first eight pages
    // that lie wholly inside the image go to the Steppingstone.
    void copyBootBlock(std::uint8_t* steppingstone) const;
    // With at least 512 pages, the 64 KB of data starting at page 384 is placed at
    // SDRAM offsets 0x300000 and 0x310000 (the two default frame buffers).
    void preloadSdram(std::uint8_t* sdram) const;

    void resetChip();
    void writeCommand(std::uint8_t command);
    void writeAddress(std::uint8_t address);
    // Next NFDATA byte (0..255); 0xFF wherever the chip has nothing to serve.
    std::uint32_t readByte();

    std::uint8_t command() const { return command_; }
    bool raw() const { return raw_; }
    std::size_t size() const { return image_.size(); }
    std::size_t pageBytes() const { return raw_ ? kRawPageBytes : kDataBytes; }
    std::size_t pageCount() const { return image_.size() / pageBytes(); }
    const std::vector<std::uint8_t>& image() const { return image_; }
    std::uint8_t deviceCode() const;

    // Where the controller stands in a command: what a save state keeps
    // (the image is the cartridge's, not the state's).
    struct Position {
        std::uint8_t command = 0x00;
        std::uint32_t addressCycles = 0;
        std::uint32_t column = 0;
        std::uint32_t page = 0;
        std::uint32_t idIndex = 0;
        bool readEnabled = false;
        bool spareMode = false;
        void saveState(StateWriter& w) const;
        bool loadState(StateReader& r);
    };
    Position position() const;
    void setPosition(const Position& position);

private:
    std::uint8_t spareByte(std::uint32_t index);
    bool servesStoredSpare();
    const std::array<std::uint8_t, kSpareBytes>& synthesizedSpare();
    void nextPage();

    std::vector<std::uint8_t> image_;
    bool raw_ = false;

    std::uint8_t command_ = 0x00;
    std::uint32_t addressCycles_ = 0;
    std::uint32_t column_ = 0;
    std::uint32_t page_ = 0;
    std::uint32_t idIndex_ = 0;
    bool readEnabled_ = false;
    bool spareMode_ = false;
    // Per-page answers that depend only on the (immutable) image, kept for the
    // page being streamed so a byte read does not rescan or rehash it.
    std::uint64_t storedSparePage_ = ~0ull;
    bool storedSpare_ = false;
    std::uint64_t synthesizedPage_ = ~0ull;
    std::array<std::uint8_t, kSpareBytes> synthesized_{};
};

}  // namespace zelmorvant
