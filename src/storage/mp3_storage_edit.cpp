// Edits of the music image. Each edit is one transaction on a side copy of
// the image ("<image>.editing") that replaces the image in a single rename,
// so that a crash or an I/O error at any point leaves either the old image or
// the new one, never a mixture.

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "storage/fat_directory.h"
#include "storage/mp3_storage.h"
#include "storage/utf16_text.h"

namespace zelmorvant {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

char16_t upper(char16_t c) {
    if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;  // halves of a pair have no case
    static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (unicode == static_cast<locale_t>(0)) return c;
    const wint_t mapped = ::towupper_l(static_cast<wint_t>(c), unicode);
    // A mapping out of the basic plane would not fit one unit; keep the original.
    return mapped <= 0xFFFF ? static_cast<char16_t>(mapped) : c;
}

}  // namespace

namespace fat {

bool hasMp3Extension(const std::u16string& name) {
    if (name.size() < 4) return false;
    static constexpr char16_t kExtension[] = u".mp3";
    for (std::size_t i = 0; i < 4; ++i) {
        if (lowerAscii(name[name.size() - 4 + i]) != kExtension[i]) return false;
    }
    return true;
}

bool equalIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

}  // namespace fat

void Mp3Storage::validateName(const std::u16string& name) {
    if (name.size() < 5 || name.size() > 255 || name.back() == u' ' || name.back() == u'.') {
        fail("Use a filename ending in .mp3 (up to 255 characters).");
    }
    if (!fat::hasMp3Extension(name)) fail("The filename must end in .mp3.");
    for (const char16_t c : name) {
        if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) {
            fail("The filename contains an unsupported character.");
        }
    }
}

void Mp3Storage::transaction(const std::function<void(StorageStream&)>& edit) {
    const std::filesystem::path image = imageFile();
    StorageLock lock;
    switch (lock.acquire(image)) {
        case StorageLock::Result::Locked: break;
        case StorageLock::Result::Missing:
            // Nothing to lock: say what is wrong with the image rather than
            // blaming an emulator.
            fail("Expected a 256 MB regular storage image.");
        case StorageLock::Result::InUse: fail("Storage is in use. Stop the emulator before editing it.");
    }

    const std::filesystem::path side = sidePath();
    bool sideCreated = false;
    std::optional<Tables> loaded;
    try {
        reload();
        loaded = t_;
        StorageStream copy = copyToNewFile(lock.stream(), image, side, sideCreated);
        if (!copy.valid()) fail("Could not prepare storage copy.");
        storage_faults::hit(storage_faults::Point::SideFileCopied);

        edit(copy);

        const std::uint64_t fatOffset = std::uint64_t{t_.fatSector} * 512;
        write(copy, fatOffset, t_.fat.data(), t_.fat.size());
        write(copy, fatOffset + std::uint64_t{t_.sectorsPerFat} * 512, t_.fat.data(), t_.fat.size());
        write(copy, std::uint64_t{t_.rootSector} * 512, t_.root.data(), t_.root.size());
        if (storage_faults::hit(storage_faults::Point::Flush) || !copy.flush() || !copy.close()) {
            fail("Could not flush storage copy.");
        }

        const int error = storage_faults::hit(storage_faults::Point::Replace) ? EIO : replaceFile(side, image);
        if (error != 0) {
            throw std::runtime_error("Could not replace storage (system error " + std::to_string(error) +
                                     "). The previous image is unchanged.");
        }
        sideCreated = false;  // it is the image now
        storage_faults::hit(storage_faults::Point::Replaced);
    } catch (...) {
        lock.release();
        if (sideCreated) ::unlink(side.c_str());
        // The image is unchanged: drop whatever the edit did to the tables.
        if (loaded) t_ = std::move(*loaded);
        throw;
    }
    lock.release();
    reload();
}

void Mp3Storage::addFile(StorageStream& side, const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) fail("Select regular MP3 files.");
    const std::uint64_t size = std::filesystem::file_size(file, error);
    if (error) fail("Select regular MP3 files.");
    // Host names are UTF-8; one that is not valid UTF-8 has no track name.
    const std::optional<std::u16string> name = utf8ToUtf16(file.filename().native());
    if (!name) fail("The filename contains an unsupported character.");
    validateName(*name);

    if (std::uint64_t{freeClusters()} * t_.bytesPerCluster < size) fail("There is not enough free space.");

    // First fit: the lowest-numbered free clusters, in order.
    std::vector<std::uint16_t> clusters;
    for (std::uint32_t c = 2; c < t_.clusterCount + 2 && std::uint64_t{clusters.size()} * t_.bytesPerCluster < size;
         ++c) {
        if (fatEntry(c) == 0) clusters.push_back(static_cast<std::uint16_t>(c));
    }

    StorageStream input = StorageStream::open(file, O_RDONLY);
    if (!input.valid()) fail("Could not read MP3 file. Storage was not modified.");
    if (t_.bytesPerCluster > 65536) fail("Unsupported cluster size.");
    std::vector<std::uint8_t> buffer(t_.bytesPerCluster);
    std::uint64_t remaining = size;
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, t_.bytesPerCluster));
        // The cluster's tail past the end of the file is written as zeros.
        std::fill(buffer.begin(), buffer.end(), 0);
        if (!input.readAt(size - remaining, buffer.data(), chunk))
            fail("Could not read MP3 file. Storage was not modified.");
        const std::uint64_t offset =
            std::uint64_t{clusters[i] - 2u} * t_.bytesPerCluster + std::uint64_t{512} * t_.clusterSector;
        write(side, offset, buffer.data(), buffer.size());
        setFatEntry(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFF);
        remaining -= chunk;
    }

    entry(*name, clusters.empty() ? 0 : clusters.front(), static_cast<std::uint32_t>(size));
}

void Mp3Storage::add(const std::vector<std::filesystem::path>& paths) {
    transaction([&](StorageStream& side) {
        for (const std::filesystem::path& file : paths) addFile(side, file);
    });
}

void Mp3Storage::remove(std::uint64_t index) {
    transaction([&](StorageStream&) {
        const std::vector<Track> list = tracks();
        if (index >= list.size()) throw std::out_of_range("There is no track at this position.");
        const Track& track = list[index];
        for (const std::uint16_t cluster : chain(track.firstCluster, track.size)) setFatEntry(cluster, 0);
        for (const std::uint64_t slot : track.entries) t_.root[slot * fat::kEntryBytes] = fat::kFreeMarker;
    });
}

void Mp3Storage::rename(std::uint64_t index, const std::u16string& name) {
    transaction([&](StorageStream&) {
        const std::vector<Track> list = tracks();
        if (index >= list.size()) throw std::out_of_range("There is no track at this position.");
        const Track& track = list[index];
        // Freed first, so a change of letter case alone does not clash with itself.
        for (const std::uint64_t slot : track.entries) t_.root[slot * fat::kEntryBytes] = fat::kFreeMarker;
        entry(name, track.firstCluster, track.size);
    });
}

}  // namespace zelmorvant
