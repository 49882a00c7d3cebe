#pragma once

// What the State menu shows of the running cartridge's save-state slots: for
// each of the ten, whether a file is there, when it was written and the
// thumbnail its header carries. Only the header is read, never the machine.

#include <QDateTime>
#include <QImage>

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "titles/known_titles.h"

namespace zelmorvant::launcher {

// The slots of a cartridge (kStateSlots of the save-state files; the
// machine-state header is kept out of Qt code, whose macros clash with it).
inline constexpr int kStateMenuSlots = 10;

struct StateSlot {
    bool present = false;
    // The file's modification time (local time).
    QDateTime written;
    // 240x160, or null when the header cannot be read (a damaged file is
    // still listed: loading it says what is wrong).
    QImage thumbnail;
};

using StateSlots = std::array<StateSlot, kStateMenuSlots>;

// The slots of cartridge under the sessions folder.
StateSlots readStateSlots(const std::filesystem::path& sessionsFolder, const ImageIdentity& cartridge);

// A header's RGB565 thumbnail as an image of its own (null when the pixel
// count is not 240x160).
QImage thumbnailImage(const std::vector<std::uint16_t>& pixels);

// The cartridge file's identity (length and CRC-32), remembered for the last
// file asked about until its size or time changes: the menu asks each time
// it opens, and a NAND image is tens of megabytes.
class CartridgeIdentityCache {
public:
    // False when the file cannot be read.
    bool identify(const std::filesystem::path& cartridge, ImageIdentity& identity);

private:
    std::filesystem::path path_;
    std::filesystem::file_time_type time_{};
    std::uintmax_t size_ = 0;
    ImageIdentity identity_;
    bool valid_ = false;
};

}  // namespace zelmorvant::launcher
