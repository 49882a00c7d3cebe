#include "session/cart_presets.h"

#include <algorithm>
#include <array>
#include <istream>
#include <ostream>
#include <vector>

#include <zlib.h>

#include "session/hex_text.h"

namespace zelmorvant {

namespace {

constexpr std::uint64_t k16M = 0x1080000;  // 32,768 pages of 528 bytes
constexpr std::uint64_t k32M = 0x2100000;
constexpr std::uint64_t k64M = 0x4200000;

const std::array<KnownCartridge, 25> known = {{
    {k16M, 0x9BCE041A, "Crazy Jack", 2, false},
    {k64M, 0x40A18574, "Cuccioli Cerca Amici", 3, false},
    {k16M, 0xC57E4B7C, "DigiQUAD", 2, false},
    {k32M, 0xB0B98AD1, "Gormiti: 2 episodi (Video)", 3, true},
    {k64M, 0x8BF52908, "Gormiti: Dalle Origini all'Eclissi (Video)", 3, true},
    {k32M, 0xDDEEC7EA, "Gormiti: Agguato nella Valle", 3, false},
    {k32M, 0xD11135F5, "Gormiti: Lotta Oscura", 3, false},
    {k16M, 0xF890F74C, "Gormiti: Masters of the Gorm Island", 3, false},
    {k16M, 0xD1D6118F, "Pitfall", 3, false},
    {k16M, 0xE3E1953E, "Rayman 3", 4, false},
    {k64M, 0xC24CB643, "Sonic X: Volume 1 (Video)", 3, true},
    {k16M, 0x142577EE, "Spider-Man: Mysterio's Menace", 3, false},
    {k32M, 0x69AB74C0, "SpongeBob + 5 Atari Games", 3, false},
    {k64M, 0x56DECCB3, "SpongeBob SquarePants: Volume 1 (Video)", 3, true},
    {k16M, 0x93209877, "Superstar Chefs", 3, false},
    {k64M, 0x2F88BAAF, "Totally Spies!: Volume 1 (IT Video)", 3, true},
    {k64M, 0x93E46AFB, "Totally Spies!: Volume 1 (Video)", 3, true},
    {k16M, 0xEBA2A2C3, "Wade Hixton's Counter Punch", 6, false},
    {k16M, 0xB048A789, "MP3 player 256MB", 3, false},
    {k32M, 0x6B5CA82E, "Winx Club + 5 Atari Games (IT ES)", 3, false},
    {k32M, 0xEB1D8FDA, "Winx Club + 5 Atari Games", 3, false},
    {k32M, 0x653ADFEB, "Winx Club + 5 Atari Games", 3, false},
    {k64M, 0xA870766E, "Winx Club: Volume 1 (IT ES Video)", 3, true},
    {k64M, 0xEE696172, "Winx Club: Volume 1 (Video)", 3, true},
    {k64M, 0x2494E958, "Yu-Gi-Oh!: Volume 1 (Video)", 3, true},
}};

// The boxing title whose sprite routine the processor can take over.
constexpr std::uint32_t kTitleShortcutCrc = 0xEBA2A2C3;
constexpr std::uint64_t kCrazyJackSize = 0x1080000;
constexpr std::uint32_t kCrazyJackCrc = 0x9BCE041A;

// zlib takes lengths as 32-bit values; feeding it in bounded chunks also
// keeps a stream read to one buffer.
constexpr std::size_t kCrcChunk = 1u << 20;

std::uint32_t crcUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    return static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
}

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
    while (in) {
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        id.crc = crcUpdate(id.crc, buffer.data(), got);
        id.size += got;
    }
    if (!in.eof() || in.bad()) return false;
    identity = id;
    return true;
}

CartridgePreset resolveCartridgePreset(const ImageIdentity& image, const SessionConfig& config) {
    CartridgePreset p;
    p.image = image;
    p.row = identifyCartridge(image.size, image.crc);

    std::uint64_t presetRatio = 1;
    if (config.automaticTiming) {
        p.profileName = "Register clocks (experimental)";
    } else if (config.cpuRatioGiven) {
        p.profileName = "Manual CPU ratio";
    } else if (config.presetAutomatic) {
        p.profileName = p.row != nullptr ? p.row->title : "Default (unrecognized cartridge)";
        if (p.row != nullptr) presetRatio = p.row->ratio;
    } else {
        p.profileName = "Standard";
    }
    p.cpuRatio = config.resolveCpuStepsPerTick(presetRatio);

    // The shortcut follows the title itself, not the preset selection; the
    // native engine translates the routine's code and never reaches it.
    p.titleShortcut = p.row != nullptr && p.row->crc == kTitleShortcutCrc && !config.nativeEngineRequested &&
                      !config.titleShortcutOff;
    p.crazyJackProfile = image.size == kCrazyJackSize && image.crc == kCrazyJackCrc;
    p.videoCartridge = p.row != nullptr && p.row->video;
    return p;
}

void printCartridgePreset(const CartridgePreset& p, const SessionConfig& config, std::ostream& out) {
    out << "[Preset] " << p.profileName << "; CPU ratio: " << p.cpuRatio
        << "; selection: " << (config.presetAutomatic ? "automatic" : "disabled") << "\n";
    out << "[Display] Cartridge CRC32: " << Hex{p.image.crc}
        << "; selection: " << (config.displaySelectionAutomatic ? "automatic" : "explicit")
        << "; profile: " << (p.crazyJackProfile ? "Crazy Jack" : "LCD registers") << "\n";
}

bool CrazyJackLayoutDetector::check(Bus& bus, std::uint64_t step, std::ostream& out) {
    const bool wasOn = layoutOn_;
    const std::uint32_t address = bus.frameAddress();
    const std::uint64_t stride = bus.getFramebufferStride();
    const std::uint64_t height = static_cast<std::uint64_t>(std::max(bus.getFramebufferHeight(), 0));
    const std::uint32_t lcdcon1 = bus.readMmio(lcd_reg::kBase + lcd_reg::kLcdcon1, false);
    const bool usable =
        address >= Bus::kSdramBase && std::uint64_t{address - Bus::kSdramBase} + stride * height <= Bus::kSdramSize;

    if (address != kFrameAddress || lcdcon1 != kLcdcon1 || stride != kStride || !usable) {
        contentSeen_ = false;
        layoutOn_ = false;
    } else if (!layoutOn_) {
        // The first 360 bytes of 160 lines: a 240-pixel row of 12-bit pixels.
        const std::uint8_t* frame = bus.sdram() + (address - Bus::kSdramBase);
        std::uint64_t nonZero = 0;
        for (std::uint64_t row = 0; row < 160; ++row) {
            const std::uint8_t* line = frame + row * kStride;
            nonZero +=
                static_cast<std::uint64_t>(std::count_if(line, line + 360, [](std::uint8_t b) { return b != 0; }));
        }
        if (nonZero > 4095) {
            contentSeen_ = true;
        } else if (nonZero == 0 && contentSeen_) {
            layoutOn_ = true;
        }
    }
    if (layoutOn_ == wasOn) return false;
    out << "[Display] Crazy Jack game layout " << (layoutOn_ ? "enabled" : "disabled") << " at step " << step << "\n";
    return true;
}

namespace {

// Guest memory seen through the inspection reads; any failed read is false.
class GuestView {
public:
    explicit GuestView(const Bus& bus) : bus_(bus) {}

    bool byte(std::uint32_t address, std::uint8_t& value) const { return bus_.peek8(address, value); }
    bool word(std::uint32_t address, std::uint32_t& value) const {
        if ((address & 3) == 0) return bus_.peek32(address, value);
        value = 0;
        for (std::uint32_t i = 0; i < 4; ++i) {
            std::uint8_t b;
            if (!bus_.peek8(address + i, b)) return false;
            value |= std::uint32_t{b} << (8 * i);
        }
        return true;
    }
    bool half(std::uint32_t address, std::uint16_t& value) const {
        std::uint8_t lo, hi;
        if (!bus_.peek8(address, lo) || !bus_.peek8(address + 1, hi)) return false;
        value = static_cast<std::uint16_t>(lo | (hi << 8));
        return true;
    }

private:
    const Bus& bus_;
};

constexpr std::uint32_t kElfMagic = 0x464C457F;  // "\x7FELF"
constexpr std::uint32_t kPtLoad = 1, kPtDynamic = 2;
constexpr std::uint32_t kDtHash = 4, kDtStrtab = 5, kDtSymtab = 6;
constexpr std::uint8_t kSttFunc = 2;

// The dynamic tables of the object whose ELF header lies at `page`.
struct DynamicTables {
    std::uint32_t bias = 0;
    std::uint32_t hash = 0, strtab = 0, symtab = 0;
    std::uint32_t symbols = 0;
};

bool readDynamicTables(const GuestView& g, std::uint32_t page, DynamicTables& t) {
    std::uint32_t magic, phoff;
    std::uint16_t phentsize, phnum;
    if (!g.word(page, magic) || magic != kElfMagic) return false;
    if (!g.word(page + 28, phoff) || !g.half(page + 42, phentsize) || !g.half(page + 44, phnum)) return false;
    if (phnum < 1 || phnum > 64 || phentsize < 32 || phoff > 0x10000) return false;

    bool sawLoad = false;
    std::uint32_t lowestLoad = 0, dynamicAddress = 0, dynamicSize = 0;
    for (std::uint32_t i = 0; i < phnum; ++i) {
        const std::uint32_t header = page + phoff + i * std::uint32_t{phentsize};
        std::uint32_t type, vaddr, filesz;
        if (!g.word(header, type) || !g.word(header + 8, vaddr) || !g.word(header + 16, filesz)) return false;
        if (type == kPtLoad) {
            const std::uint32_t start = vaddr & ~0xFFFu;
            if (!sawLoad || start < lowestLoad) lowestLoad = start;
            sawLoad = true;
        } else if (type == kPtDynamic) {
            dynamicAddress = vaddr;
            dynamicSize = filesz;
        }
    }
    if (!sawLoad || dynamicAddress == 0 || dynamicSize < 1 || dynamicSize > 0x8000) return false;

    t.bias = page - lowestLoad;
    bool haveHash = false, haveStrtab = false, haveSymtab = false;
    for (std::uint32_t offset = 0; offset + 8 <= dynamicSize; offset += 8) {
        const std::uint32_t entry = dynamicAddress + t.bias + offset;
        std::uint32_t tag, value;
        if (!g.word(entry, tag) || tag == 0 || !g.word(entry + 4, value)) break;
        // A loader may already have relocated the pointers in place.
        if (value < t.bias) value += t.bias;
        if (tag == kDtHash) t.hash = value, haveHash = true;
        if (tag == kDtStrtab) t.strtab = value, haveStrtab = true;
        if (tag == kDtSymtab) t.symtab = value, haveSymtab = true;
    }
    if (!haveHash || !haveStrtab || !haveSymtab) return false;
    // The second word of the SysV hash table is the number of symbols.
    if (!g.word(t.hash + 4, t.symbols)) return false;
    return t.symbols >= 1 && t.symbols <= 100000;
}

bool nameMatches(const GuestView& g, std::uint32_t address, const std::string& name) {
    // Byte by byte, the terminating NUL included.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        std::uint8_t b;
        if (!g.byte(address + static_cast<std::uint32_t>(i), b)) return false;
        const auto want = static_cast<std::uint8_t>(i < name.size() ? name[i] : '\0');
        if (b != want) return false;
    }
    return true;
}

}  // namespace

std::uint32_t findGuestExport(const Bus& bus, const std::string& name) {
    const GuestView g(bus);
    for (std::uint32_t page = 0x40000000; page <= 0x40FFF000; page += 0x1000) {
        DynamicTables t;
        if (!readDynamicTables(g, page, t)) continue;
        for (std::uint32_t i = 0; i < t.symbols; ++i) {
            const std::uint32_t symbol = t.symtab + i * 16;
            std::uint32_t nameOffset, value, infoWord;
            if (!g.word(symbol, nameOffset) || !g.word(symbol + 4, value) || !g.word(symbol + 12, infoWord)) break;
            const auto type = static_cast<std::uint8_t>(infoWord & 0xF);
            const auto section = static_cast<std::uint16_t>(infoWord >> 16);
            if (nameOffset == 0 || section == 0 || type != kSttFunc) continue;
            if (nameMatches(g, t.strtab + nameOffset, name)) return t.bias + value;
        }
    }
    return 0;
}

}  // namespace zelmorvant
