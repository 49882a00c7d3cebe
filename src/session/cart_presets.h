#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "bus/bus.h"
#include "session/session_config.h"

namespace zelmorvant {

// One cartridge title that needs settings of its own, known by the length
// and CRC-32 of its whole NAND image.
struct KnownCartridge {
    std::uint64_t size;
    std::uint32_t crc;
    const char* title;
    std::uint64_t ratio;  // CPU steps per peripheral tick
    bool video;           // video cartridge: frames are taken from complete sweeps
};

// The row of the known-title table for this image, or nullptr. Both the
// length and the CRC must match.
const KnownCartridge* identifyCartridge(std::uint64_t size, std::uint32_t crc);

// The known-title table in its order, for inspection.
std::size_t knownCartridgeCount();
const KnownCartridge& knownCartridge(std::size_t index);

// Length and standard CRC-32 (reflected, polynomial 0xEDB88320) of an image.
struct ImageIdentity {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// Over bytes already in memory, fed to the CRC in bounded chunks.
ImageIdentity identifyImage(const std::uint8_t* data, std::size_t size);
// Over a stream read chunk by chunk; the image is never held whole. False
// when the stream fails before its end.
bool identifyImageStream(std::istream& in, ImageIdentity& identity);

// What the content identification decides for a session.
struct CartridgePreset {
    ImageIdentity image;
    const KnownCartridge* row = nullptr;  // found whatever the preset selection
    std::string profileName;
    std::uint64_t cpuRatio = 1;
    bool titleShortcut = false;
    bool crazyJackProfile = false;
    bool videoCartridge = false;
};

// Identifies the image and derives the session's values: profile name and
// CPU ratio (automatic timing, then an explicit ratio, then the table when
// the selection is automatic), the title shortcut, the Crazy Jack profile
// and the video flag.
CartridgePreset resolveCartridgePreset(const ImageIdentity& image, const SessionConfig& config);

// The "[Preset] " and "[Display] Cartridge CRC32: " lines.
void printCartridgePreset(const CartridgePreset& preset, const SessionConfig& config, std::ostream& out);

// The Crazy Jack cartridge draws a 12-bit frame behind 16-bit LCD registers
// once its game starts; the menu before it is an ordinary 16-bit frame. The
// switch is recognised by the frame going blank after it had content.
class CrazyJackLayoutDetector {
public:
    static constexpr std::uint32_t kFrameAddress = 0x302A0000;
    static constexpr std::uint32_t kLcdcon1 = 0x579;
    static constexpr std::uint32_t kStride = 480;

    // Looks at the frame once; writes the "[Display] Crazy Jack game layout"
    // line and returns true when the layout flag changed.
    bool check(Bus& bus, std::uint64_t step, std::ostream& out);

    bool contentSeen() const { return contentSeen_; }
    bool layoutOn() const { return layoutOn_; }

private:
    bool contentSeen_ = false;
    bool layoutOn_ = false;
};

// The guest virtual address of the function `name` exported by an ELF shared
// object that a guest loader mapped on a 4 KiB page between 0x40000000 and
// 0x40FFF000, or 0. Reads guest memory only through the inspection reads,
// so an unmapped page is skipped without recording a fault.
std::uint32_t findGuestExport(const Bus& bus, const std::string& name);

}  // namespace zelmorvant
