/*
 * Identifies cartridge images by their length and zlib CRC-32 against a fixed table, and turns a
 * matching row into per-session quirk flags. identifyImage and identifyImageStream compute the
 * identity in 1 MiB chunks, and titleQuirks looks it up through identifyCartridge and unpacks the
 * row's quirk bits. isMusicPlayerImage filters by file size before it reads a file.
 * CrazyJackLayoutDetector keeps two flags between calls to notice when the game's frame layout
 * starts and ends.
 */
#include "titles/known_titles.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>
#include <system_error>
#include <vector>

#include <zlib.h>

namespace zelmorvant {

namespace {

constexpr std::uint64_t k16M = 0x1080000;  // 32,768 pages of 528 bytes
constexpr std::uint64_t k32M = 0x2100000;
constexpr std::uint64_t k64M = 0x4200000;

// Searched linearly and matched on size and CRC together, so rows that share a size, and even a
// title, are told apart only by their CRC.
const std::array<KnownCartridge, 25> known = {{
    {k16M, 0x9BCE041A, "Crazy Jack", 2, false, kCrazyJackLayout},
    {k64M, 0x40A18574, "Cuccioli Cerca Amici", 3, false, kNoQuirk},
    {k16M, 0xC57E4B7C, "DigiQUAD", 2, false, kNoQuirk},
    {k32M, 0xB0B98AD1, "Gormiti: 2 episodi (Video)", 3, true, kNoQuirk},
    {k64M, 0x8BF52908, "Gormiti: Dalle Origini all'Eclissi (Video)", 3, true, kNoQuirk},
    {k32M, 0xDDEEC7EA, "Gormiti: Agguato nella Valle", 3, false, kNoQuirk},
    {k32M, 0xD11135F5, "Gormiti: Lotta Oscura", 3, false, kNoQuirk},
    {k16M, 0xF890F74C, "Gormiti: Masters of the Gorm Island", 3, false, kNoQuirk},
    {k16M, 0xD1D6118F, "Pitfall", 3, false, kNoQuirk},
    {k16M, 0xE3E1953E, "Rayman 3", 4, false, kNoQuirk},
    {k64M, 0xC24CB643, "Sonic X: Volume 1 (Video)", 3, true, kNoQuirk},
    {k16M, 0x142577EE, "Spider-Man: Mysterio's Menace", 3, false, kNoQuirk},
    {k32M, 0x69AB74C0, "SpongeBob + 5 Atari Games", 3, false, kNoQuirk},
    {k64M, 0x56DECCB3, "SpongeBob SquarePants: Volume 1 (Video)", 3, true, kNoQuirk},
    {k16M, 0x93209877, "Superstar Chefs", 3, false, kNoQuirk},
    {k64M, 0x2F88BAAF, "Totally Spies!: Volume 1 (IT Video)", 3, true, kNoQuirk},
    {k64M, 0x93E46AFB, "Totally Spies!: Volume 1 (Video)", 3, true, kNoQuirk},
    {k16M, 0xEBA2A2C3, "Wade Hixton's Counter Punch", 6, false, kTitleBlit},
    {k16M, 0xB048A789, "MP3 player 256MB", 3, false, kMusicPlayer},
    {k32M, 0x6B5CA82E, "Winx Club + 5 Atari Games (IT ES)", 3, false, kNoQuirk},
    {k32M, 0xEB1D8FDA, "Winx Club + 5 Atari Games", 3, false, kNoQuirk},
    {k32M, 0x653ADFEB, "Winx Club + 5 Atari Games", 3, false, kNoQuirk},
    {k64M, 0xA870766E, "Winx Club: Volume 1 (IT ES Video)", 3, true, kNoQuirk},
    {k64M, 0xEE696172, "Winx Club: Volume 1 (Video)", 3, true, kNoQuirk},
    {k64M, 0x2494E958, "Yu-Gi-Oh!: Volume 1 (Video)", 3, true, kNoQuirk},
}};

// zlib takes lengths as 32-bit values; feeding it in bounded chunks also
// keeps a stream read to one buffer.
constexpr std::size_t kCrcChunk = 1u << 20;

std::uint32_t crcUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    // The cast to uInt cannot truncate because both callers pass at most kCrcChunk bytes.
    return static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
}

// crc32 with a null buffer returns the initial CRC value, which every computation here starts
// from.
std::uint32_t crcStart() { return static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0)); }

}  // namespace

const KnownCartridge* identifyCartridge(std::uint64_t size, std::uint32_t crc) {
    for (const KnownCartridge& row : known) {
        if (row.size == size && row.crc == crc) return &row;
    }
    return nullptr;
}

std::size_t knownCartridgeCount() { return known.size(); }

const KnownCartridge& knownCartridge(std::size_t index) { return known.at(index); }

ImageIdentity identifyImage(const std::uint8_t* data, std::size_t size) {
    ImageIdentity id;
    id.size = size;
    id.crc = crcStart();
    // E.g. a k16M image of 17,301,504 bytes goes in as 16 full chunks and a last one of 524,288
    // bytes.
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(kCrcChunk, size - done);
        id.crc = crcUpdate(id.crc, data + done, n);
        done += n;
    }
    return id;
}

bool identifyImageStream(std::istream& in, ImageIdentity& identity) {
    std::vector<std::uint8_t> buffer(kCrcChunk);
    ImageIdentity id;
    id.crc = crcStart();
    // The read that reaches end of file sets failbit, yet gcount still reports the partial chunk,
    // which is counted before the loop ends.
    while (in) {
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        id.crc = crcUpdate(id.crc, buffer.data(), got);
        id.size += got;
    }
    // Stopping without eof means a read failed partway, and the caller's identity is left
    // unchanged.
    if (!in.eof() || in.bad()) return false;
    identity = id;
    return true;
}

TitleQuirks titleQuirks(const ImageIdentity& image) {
    TitleQuirks q;
    q.row = identifyCartridge(image.size, image.crc);
    // An unknown image keeps the defaults: ratio 1 and every flag false.
    if (q.row == nullptr) return q;
    q.ratio = q.row->ratio;
    q.videoSweeps = q.row->video;
    q.titleBlit = (q.row->quirks & kTitleBlit) != 0;
    q.crazyJackLayout = (q.row->quirks & kCrazyJackLayout) != 0;
    q.musicPlayer = (q.row->quirks & kMusicPlayer) != 0;
    return q;
}

bool isMusicPlayerImage(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return false;
    // Only an image as long as a music player's is worth reading through.
    const bool possible = std::any_of(known.begin(), known.end(), [size](const KnownCartridge& row) {
        return (row.quirks & kMusicPlayer) != 0 && row.size == size;
    });
    if (!possible) return false;
    std::ifstream in(path, std::ios::binary);
    ImageIdentity identity;
    // The CRC must still match a music player row, since another image could have the same length.
    return in && identifyImageStream(in, identity) && titleQuirks(identity).musicPlayer;
}

bool CrazyJackLayoutDetector::check(const LcdFrameView& frame, std::uint64_t step, std::ostream& out) {
    const bool wasOn = layoutOn_;
    // A different frame address, LCDCON1 or stride, or a frame outside SDRAM, resets both flags so
    // detection starts over.
    if (frame.address != kFrameAddress || frame.lcdcon1 != kLcdcon1 || frame.stride != kStride ||
        frame.pixels == nullptr) {
        contentSeen_ = false;
        layoutOn_ = false;
    } else if (!layoutOn_) {
        // The first 360 bytes of 160 lines: a 240-pixel row of 12-bit pixels.
        std::uint64_t nonZero = 0;
        // Scans 160 × 360 = 57,600 bytes; once the layout is on, no scanning happens until the
        // registers change.
        for (std::uint64_t row = 0; row < 160; ++row) {
            const std::uint8_t* line = frame.pixels + row * kStride;
            nonZero +=
                static_cast<std::uint64_t>(std::count_if(line, line + 360, [](std::uint8_t b) { return b != 0; }));
        }
        // More than 4095 non-zero bytes marks the menu as drawn; a blank frame turns the layout on
        // only after that, so a blank screen before the menu changes nothing.
        if (nonZero > 4095) {
            contentSeen_ = true;
        } else if (nonZero == 0 && contentSeen_) {
            layoutOn_ = true;
        }
    }
    // Only a change of layoutOn_ is logged and returned; a change to contentSeen_ alone stays
    // silent.
    if (layoutOn_ == wasOn) return false;
    out << "[Display] Crazy Jack game layout " << (layoutOn_ ? "enabled" : "disabled") << " at step " << step << "\n";
    return true;
}

}  // namespace zelmorvant
