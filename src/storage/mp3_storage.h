#pragma once

// The MP3 cartridge's music disk: a 256 MB image holding one FAT16
// partition whose root directory carries the MP3 files. Mp3Storage creates
// such images, validates and loads their FAT and root directory, lists the
// tracks and edits them through crash-safe transactions: every edit is made
// on a side copy that then takes the image's place in one rename.
//
// Every failure is a std::exception whose message is a complete English
// sentence meant for the user.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/storage_file.h"

namespace zelmorvant {

class Mp3Storage {
public:
    struct Track {
        std::u16string name;
        std::uint32_t size = 0;
        std::uint16_t firstCluster = 0;
        std::uint64_t shortEntry = 0;
        // Its long-name entries (when they formed a valid name), then the short entry.
        std::vector<std::uint64_t> entries;
    };

    static constexpr std::uint64_t kImageBytes = 0x10000000;
    static constexpr std::uint32_t kImageSectors = 524288;

    // Creates a new, empty image; the file must not exist yet.
    static void create(const std::filesystem::path& path);

    explicit Mp3Storage(std::filesystem::path path);

    // Validates the image and loads its first FAT and root directory. On
    // failure the previously loaded tables stay as they were.
    void reload();

    std::vector<Track> tracks() const;
    // The clusters of one file, in chain order.
    std::vector<std::uint16_t> chain(std::uint16_t firstCluster, std::uint32_t size) const;
    // Writes the directory entries of a new file into the in-memory root.
    void entry(const std::u16string& name, std::uint16_t firstCluster, std::uint32_t size);
    // Positioned write; "Could not write MP3 storage." on any error.
    static void write(StorageStream& stream, std::uint64_t offset, const void* data, std::size_t length);

    // Edits, each one transaction: all files of a batch are added or none.
    void add(const std::vector<std::filesystem::path>& paths);
    void remove(std::uint64_t index);
    void rename(std::uint64_t index, const std::u16string& name);

    static void validateName(const std::u16string& name);

    // The common frame of every edit: lock, reload, copy to the side file, run
    // `edit` on the copy, write both FATs and the root, flush, replace, reload.
    void transaction(const std::function<void(StorageStream&)>& edit);

    const std::filesystem::path& path() const { return path_; }
    // The image path with ".editing" appended (of the link's target when the
    // image path is a symbolic link).
    std::filesystem::path sidePath() const;
    std::uint32_t bytesPerCluster() const { return t_.bytesPerCluster; }
    std::uint32_t clusterCount() const { return t_.clusterCount; }
    // Clusters 2 to N + 1 whose FAT entry is 0.
    std::uint32_t freeClusters() const;

private:
    // Everything reload() derives from the image; replaced as a whole so that a
    // failed reload or edit never leaves a half-updated view.
    struct Tables {
        std::vector<std::uint8_t> fat;   // the first FAT, sectors per FAT x 512 bytes
        std::vector<std::uint8_t> root;  // root entries x 32 bytes
        std::uint32_t partitionStart = 0;
        std::uint32_t fatSector = 0;      // absolute sector of FAT 1
        std::uint32_t rootSector = 0;     // absolute sector of the root directory
        std::uint32_t clusterSector = 0;  // absolute sector of cluster 2
        std::uint32_t bytesPerCluster = 0;
        std::uint32_t clusterCount = 0;
        std::uint32_t sectorsPerFat = 0;
        std::uint32_t rootEntries = 0;
    };

    std::filesystem::path imageFile() const;
    std::uint16_t fatEntry(std::uint32_t cluster) const;
    void setFatEntry(std::uint32_t cluster, std::uint16_t value);
    void addFile(StorageStream& side, const std::filesystem::path& file);

    static std::vector<std::uint16_t> walkChain(const Tables& tables, std::uint16_t firstCluster, std::uint32_t size);

    std::filesystem::path path_;
    Tables t_;
};

}  // namespace zelmorvant
