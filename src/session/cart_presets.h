#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "bus/bus.h"
#include "session/session_config.h"
#include "titles/known_titles.h"

namespace zelmorvant {

// What the content identification decides for a session.
struct CartridgePreset {
    ImageIdentity image;
    TitleQuirks title;  // found whatever the preset selection
    std::string profileName;
    std::uint64_t cpuRatio = 1;
    bool titleShortcut = false;
    bool crazyJackProfile = false;
    bool videoCartridge = false;
};

// Weighs the title's quirks against the options: profile name and CPU ratio
// (automatic timing, then an explicit ratio, then the table when the
// selection is automatic), the title shortcut, the Crazy Jack profile and
// the video flag.
CartridgePreset resolveCartridgePreset(const ImageIdentity& image, const SessionConfig& config);

// The "[Preset] " and "[Display] Cartridge CRC32: " lines.
void printCartridgePreset(const CartridgePreset& preset, const SessionConfig& config, std::ostream& out);

// The frame the LCD registers describe, as the Crazy Jack layout detection
// sees it. Reads LCDCON1 through the register path.
LcdFrameView lcdFrameView(Bus& bus);

// The guest virtual address of the function `name` exported by an ELF shared
// object that a guest loader mapped on a 4 KiB page between 0x40000000 and
// 0x40FFF000, or 0. Reads guest memory only through the inspection reads,
// so an unmapped page is skipped without recording a fault.
std::uint32_t findGuestExport(const Bus& bus, const std::string& name);

}  // namespace zelmorvant
