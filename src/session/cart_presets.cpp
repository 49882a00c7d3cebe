/*
 * Turns a cartridge's identity and the session configuration into the preset a session runs with,
 * prints it, and offers helpers that look into guest memory. lcdFrameView reads the LCD frame's
 * address, stride and control register from the bus. It hands out a direct pixel pointer only when
 * the whole frame lies in SDRAM. findGuestExport scans guest pages for ELF headers and follows
 * each object's program headers and dynamic section to its hash, string and symbol tables. It
 * returns the relocated address of a function symbol with the wanted name; a failed peek ends that
 * candidate rather than throwing.
 */
#include "session/cart_presets.h"

#include <algorithm>
#include <ostream>

#include "session/hex_text.h"

namespace zelmorvant {

CartridgePreset resolveCartridgePreset(const ImageIdentity& image, const SessionConfig& config) {
    CartridgePreset p;
    p.image = image;
    p.title = titleQuirks(image);

    std::uint64_t presetRatio = 1;
    // Precedence: automatic timing, then an explicit CPU ratio, then the automatic preset, and
    // otherwise Standard.
    if (config.run.automaticTiming) {
        p.profileName = "Register clocks (experimental)";
    } else if (config.cpuRatioGiven) {
        p.profileName = "Manual CPU ratio";
    } else if (config.presetAutomatic) {
        p.profileName = p.title.row != nullptr ? p.title.row->title : "Default (unrecognized cartridge)";
        presetRatio = p.title.ratio;
    } else {
        p.profileName = "Standard";
    }
    // Only the automatic-preset branch passes the title's ratio; every other branch passes 1.
    p.cpuRatio = config.resolveCpuStepsPerTick(presetRatio);

    // The shortcut follows the title itself, not the preset selection; the
    // native engine translates the routine's code and never reaches it.
    p.titleShortcut = p.title.titleBlit && !config.nativeEngineRequested && !config.titleShortcutOff;
    p.crazyJackProfile = p.title.crazyJackLayout;
    p.videoCartridge = p.title.videoSweeps;
    return p;
}

void printCartridgePreset(const CartridgePreset& p, const SessionConfig& config, std::ostream& out) {
    out << "[Preset] " << p.profileName << "; CPU ratio: " << p.cpuRatio
        << "; selection: " << (config.presetAutomatic ? "automatic" : "disabled") << "\n";
    out << "[Display] Cartridge CRC32: " << Hex{p.image.crc}
        << "; selection: " << (config.displaySelectionAutomatic ? "automatic" : "explicit")
        << "; profile: " << (p.crazyJackProfile ? "Crazy Jack" : "LCD registers") << "\n";
}

LcdFrameView lcdFrameView(Bus& bus) {
    LcdFrameView frame;
    frame.address = bus.frameAddress();
    frame.stride = bus.getFramebufferStride();
    frame.lcdcon1 = bus.readMmio(lcd_reg::kBase + lcd_reg::kLcdcon1, false);
    // A negative height is treated as 0.
    const std::uint64_t height = static_cast<std::uint64_t>(std::max(bus.getFramebufferHeight(), 0));
    // Computed in 64 bits, so offset plus stride times height cannot wrap. When the frame is not
    // wholly inside SDRAM, pixels keeps its default.
    const bool inSdram = frame.address >= Bus::kSdramBase &&
                         std::uint64_t{frame.address - Bus::kSdramBase} + frame.stride * height <= Bus::kSdramSize;
    if (inSdram) frame.pixels = bus.sdram() + (frame.address - Bus::kSdramBase);
    return frame;
}

namespace {

// Guest memory seen through the inspection reads; any failed read is false.
class GuestView {
public:
    explicit GuestView(const Bus& bus) : bus_(bus) {}

    bool byte(std::uint32_t address, std::uint8_t& value) const { return bus_.peek8(address, value); }
    bool word(std::uint32_t address, std::uint32_t& value) const {
        // An aligned address uses one 32-bit peek. An unaligned one is assembled little-endian
        // from four byte peeks and fails on the first failed byte.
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
    // Offsets 28, 42 and 44 are e_phoff, e_phentsize and e_phnum of a 32-bit ELF header.
    if (!g.word(page + 28, phoff) || !g.half(page + 42, phentsize) || !g.half(page + 44, phnum)) return false;
    // These bounds reject data that merely starts with the magic. 32 bytes is the size of a 32-bit
    // program header.
    if (phnum < 1 || phnum > 64 || phentsize < 32 || phoff > 0x10000) return false;

    bool sawLoad = false;
    std::uint32_t lowestLoad = 0, dynamicAddress = 0, dynamicSize = 0;
    for (std::uint32_t i = 0; i < phnum; ++i) {
        const std::uint32_t header = page + phoff + i * std::uint32_t{phentsize};
        std::uint32_t type, vaddr, filesz;
        // Offsets 0, 8 and 16 of a 32-bit program header are p_type, p_vaddr and p_filesz.
        if (!g.word(header, type) || !g.word(header + 8, vaddr) || !g.word(header + 16, filesz)) return false;
        if (type == kPtLoad) {
            // The segment start is rounded down to 4 KiB, and the lowest such start is taken as
            // the link-time base.
            const std::uint32_t start = vaddr & ~0xFFFu;
            if (!sawLoad || start < lowestLoad) lowestLoad = start;
            sawLoad = true;
        } else if (type == kPtDynamic) {
            dynamicAddress = vaddr;
            dynamicSize = filesz;
        }
    }
    // An object without PT_LOAD, or without a PT_DYNAMIC of sane size, is not used.
    if (!sawLoad || dynamicAddress == 0 || dynamicSize < 1 || dynamicSize > 0x8000) return false;

    // For example, a header found at page 0x40012000 whose lowest load address is 0 gives a bias
    // of 0x40012000. An object linked at that same address gives a bias of 0.
    t.bias = page - lowestLoad;
    bool haveHash = false, haveStrtab = false, haveSymtab = false;
    // Entries are 8 bytes, tag then value. The walk stops at a zero tag, at a failed read, or at
    // the end of the segment.
    for (std::uint32_t offset = 0; offset + 8 <= dynamicSize; offset += 8) {
        const std::uint32_t entry = dynamicAddress + t.bias + offset;
        std::uint32_t tag, value;
        if (!g.word(entry, tag) || tag == 0 || !g.word(entry + 4, value)) break;
        // A loader may already have relocated the pointers in place.
        if (value < t.bias) value += t.bias;
        // For example, with a bias of 0x40012000 a symbol table value of 0x1A0 becomes 0x400121A0.
        // An already relocated 0x400121A0 is not below the bias, so it stays.
        if (tag == kDtHash) t.hash = value, haveHash = true;
        if (tag == kDtStrtab) t.strtab = value, haveStrtab = true;
        if (tag == kDtSymtab) t.symtab = value, haveSymtab = true;
    }
    if (!haveHash || !haveStrtab || !haveSymtab) return false;
    // The second word of the SysV hash table is the number of symbols.
    if (!g.word(t.hash + 4, t.symbols)) return false;
    // A count of 0 or above 100000 rejects the object.
    return t.symbols >= 1 && t.symbols <= 100000;
}

// Compares in place in guest memory and stops at the first mismatch or failed read.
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
    // Checks the start of every 4 KiB page in this 16 MiB range; pages without usable tables are
    // skipped.
    for (std::uint32_t page = 0x40000000; page <= 0x40FFF000; page += 0x1000) {
        DynamicTables t;
        if (!readDynamicTables(g, page, t)) continue;
        for (std::uint32_t i = 0; i < t.symbols; ++i) {
            // Each 32-bit symbol entry is 16 bytes: st_name at 0, st_value at 4, and at 12 a word
            // whose low byte is st_info and whose high half is st_shndx.
            const std::uint32_t symbol = t.symtab + i * 16;
            std::uint32_t nameOffset, value, infoWord;
            if (!g.word(symbol, nameOffset) || !g.word(symbol + 4, value) || !g.word(symbol + 12, infoWord)) break;
            // The low four bits of st_info give the symbol type.
            const auto type = static_cast<std::uint8_t>(infoWord & 0xF);
            const auto section = static_cast<std::uint16_t>(infoWord >> 16);
            // Skips unnamed symbols, undefined ones (section index 0) and anything that is not a
            // function.
            if (nameOffset == 0 || section == 0 || type != kSttFunc) continue;
            // The first match in scan order wins, and its value is moved by the object's bias.
            if (nameMatches(g, t.strtab + nameOffset, name)) return t.bias + value;
        }
    }
    // 0 means no loaded object exports a function of that name.
    return 0;
}

}  // namespace zelmorvant
