// First: Qt's keyword macros must not meet the machine headers.
#include "session/machine_state.h"

#include "launcher/state_slots.h"

#include <QFileInfo>

#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "launcher/launcher_context.h"

namespace zelmorvant::launcher {

// Ties the menu's slot count to the machine-state slot count at compile time, so each save file
// has exactly one StateSlot entry.
static_assert(kStateMenuSlots == kStateSlots);

QImage thumbnailImage(const std::vector<std::uint16_t>& pixels) {
    // The vector must hold exactly width times height values; any other count, empty included,
    // gives a null image.
    if (pixels.size() != std::size_t{kThumbnailWidth} * kThumbnailHeight) return {};
    QImage image(static_cast<int>(kThumbnailWidth), static_cast<int>(kThumbnailHeight), QImage::Format_RGB16);
    for (int y = 0; y < image.height(); ++y) {
        // Copies one row at a time through scanLine, because a QImage row may be padded past width
        // times two bytes, and a single flat copy would then shift the later rows.
        std::memcpy(image.scanLine(y), pixels.data() + std::size_t(y) * kThumbnailWidth,
                    kThumbnailWidth * sizeof(std::uint16_t));
    }
    return image;
}

// Tries each slot index in turn. A missing file, or an error while checking for it, leaves that
// entry at its defaults: not present, with no time and no thumbnail.
StateSlots readStateSlots(const std::filesystem::path& sessionsFolder, const ImageIdentity& cartridge) {
    StateSlots found;
    for (int slot = 0; slot < kStateMenuSlots; ++slot) {
        const std::filesystem::path path = stateSlotPath(sessionsFolder, cartridge, slot);
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) continue;
        StateSlot& entry = found[static_cast<std::size_t>(slot)];
        entry.present = true;
        // The time is set before the header is read, so a file whose header fails still shows as
        // present with its time and a null thumbnail.
        entry.written = QFileInfo(fromPath(path)).lastModified();
        StateHeader header;
        std::string reason;
        if (readStateHeader(path, header, reason)) entry.thumbnail = thumbnailImage(header.thumbnail);
    }
    return found;
}

// Reads and hashes the whole file only when the path, size or modification time differs from the
// last success. Otherwise it hands back the remembered identity.
bool CartridgeIdentityCache::identify(const std::filesystem::path& cartridge, ImageIdentity& identity) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(cartridge, error);
    if (error) return false;
    const std::filesystem::file_time_type time = std::filesystem::last_write_time(cartridge, error);
    if (error) return false;
    if (!valid_ || path_ != cartridge || size_ != size || time_ != time) {
        std::ifstream in(cartridge, std::ios::binary);
        ImageIdentity fresh;
        // On failure the members are left untouched. The next call compares against the old values
        // again and retries the read.
        if (!in || !identifyImageStream(in, fresh)) return false;
        path_ = cartridge;
        size_ = size;
        time_ = time;
        identity_ = fresh;
        valid_ = true;
    }
    identity = identity_;
    return true;
}

}  // namespace zelmorvant::launcher
