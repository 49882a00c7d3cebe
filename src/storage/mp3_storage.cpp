// The FAT16 side of the music image: creating it, validating and loading its
// tables, listing tracks, following chains and writing directory entries.

#include "storage/mp3_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "storage/fat_directory.h"

namespace zelmorvant {

namespace {

// Every byte offset in this file is a sector number times this size. reload() rejects any image
// whose boot sector claims a different sector size.
constexpr std::uint32_t kSectorBytes = 512;

// Geometry of the images this program creates: one partition from sector 1
// to the end of the 256 MB disk, 4 KB clusters, two FATs of 256 sectors and a
// 512-entry root directory. That leaves 65,467 clusters, a FAT16 volume.
constexpr std::uint32_t kPartitionStart = 1;
// 524,288 - 1 = 524,287 sectors. This value is written both as the partition size in the MBR and
// as the 32-bit total in the boot sector.
constexpr std::uint32_t kPartitionSectors = Mp3Storage::kImageSectors - kPartitionStart;
constexpr std::uint16_t kSectorsPerFat = 256;
constexpr std::uint16_t kRootEntries = 512;
constexpr std::uint8_t kSectorsPerCluster = 8;
constexpr char kVolumeLabel[] = "ZELMORVANT ";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Little-endian reads, the counterparts of fat::put16 and fat::put32.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Only the first partition entry is filled: the type byte at 450, the first sector at 454 and the
// sector count at 458. reload() reads these last two fields back.
std::array<std::uint8_t, kSectorBytes> masterBootRecord() {
    std::array<std::uint8_t, kSectorBytes> mbr{};
    mbr[450] = 0x06;  // FAT16 with more than 32 MB; status and CHS fields stay 0
    fat::put32(&mbr[454], kPartitionStart);
    fat::put32(&mbr[458], kPartitionSectors);
    fat::put16(&mbr[510], 0xAA55);
    return mbr;
}

// With 1 reserved sector, 2 FATs of 256 sectors and 512 root entries (32 sectors), data starts 545
// sectors into the partition, at absolute sector 546.
std::array<std::uint8_t, kSectorBytes> bootSector() {
    std::array<std::uint8_t, kSectorBytes> boot{};
    boot[0] = 0xEB;
    boot[1] = 0x3C;
    boot[2] = 0x90;
    std::memcpy(&boot[3], "ZEORVANT", 8);
    fat::put16(&boot[11], kSectorBytes);
    boot[13] = kSectorsPerCluster;
    fat::put16(&boot[14], 1);  // reserved sectors
    boot[16] = 2;              // FATs
    fat::put16(&boot[17], kRootEntries);
    fat::put16(&boot[19], 0);  // the 32-bit count at offset 32 applies
    boot[21] = 0xF8;           // fixed disk
    fat::put16(&boot[22], kSectorsPerFat);
    fat::put16(&boot[24], 56);  // sectors per track
    fat::put16(&boot[26], 9);   // heads
    fat::put32(&boot[28], kPartitionStart);
    fat::put32(&boot[32], kPartitionSectors);
    boot[36] = 0x80;
    boot[38] = 0x29;
    boot[39] = 0x52;
    boot[40] = 0x4F;
    boot[41] = 0x45;
    boot[42] = 0x5A;
    std::memcpy(&boot[43], kVolumeLabel, 11);
    std::memcpy(&boot[54], "FAT16   ", 8);
    fat::put16(&boot[510], 0xAA55);
    return boot;
}

}  // namespace

// There are two phases: the first only reserves a zero-filled file of the full size, and the
// second writes the tables into it. Either phase unlinks the file when it fails, so a half-made
// image is never left under the name.
void Mp3Storage::create(const std::filesystem::path& path) {
    {
        // O_EXCL makes creation fail instead of overwriting an existing file.
        StorageStream file = StorageStream::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!file.valid()) fail("Could not create storage (the file may already exist).");
        // Sized by truncation: the image starts sparse and takes disk space only
        // where data is written.
        int result;
        // ftruncate is retried only while a signal interrupts it; any other error ends the loop.
        do {
            result = ::ftruncate(file.fd(), static_cast<off_t>(kImageBytes));
        } while (result != 0 && errno == EINTR);
        // A failed close counts as a failed allocation too.
        if (result != 0 || !file.close()) {
            file.close();
            ::unlink(path.c_str());
            fail("Could not allocate storage.");
        }
    }

    try {
        StorageStream file = StorageStream::open(path, O_RDWR);
        if (!file.valid()) fail("Could not initialize storage.");

        // One table image serves both FAT copies. Every entry except the two reserved ones is 0,
        // meaning free.
        std::vector<std::uint8_t> table(std::size_t{kSectorsPerFat} * kSectorBytes, 0);
        fat::put16(&table[0], 0xFFF8);  // entry 0 repeats the media byte
        // Entry 1 is reserved as well and holds an end-of-chain value, so cluster 2 is the first
        // usable one.
        fat::put16(&table[2], 0xFFFF);
        std::vector<std::uint8_t> root(std::size_t{kRootEntries} * fat::kEntryBytes, 0);
        // The boot sector names the volume; the root carries the same label so
        // that the two agree, as FAT checkers expect.
        std::uint8_t* label = &root[0];
        std::memcpy(label, kVolumeLabel, 11);
        label[11] = fat::kAttrVolumeLabel;
        fat::put16(&label[24], fat::kDefaultDate);

        const auto mbr = masterBootRecord();
        const auto boot = bootSector();
        // This is sector 2: the partition starts at sector 1 and its single reserved sector is the
        // boot sector. So FAT 1 is at byte 1024, FAT 2 at sector 258 and the root at sector 514.
        const std::uint64_t fatOffset = std::uint64_t{kPartitionStart + 1} * kSectorBytes;
        const std::uint64_t fatBytes = std::uint64_t{kSectorsPerFat} * kSectorBytes;
        // The && chain stops at the first failed write, flush or close; the catch below then
        // unlinks the file.
        const bool written = file.writeAt(0, mbr.data(), mbr.size()) &&
                             file.writeAt(std::uint64_t{kPartitionStart} * kSectorBytes, boot.data(), boot.size()) &&
                             file.writeAt(fatOffset, table.data(), table.size()) &&
                             file.writeAt(fatOffset + fatBytes, table.data(), table.size()) &&
                             file.writeAt(fatOffset + 2 * fatBytes, root.data(), root.size()) && file.flush() &&
                             file.close();
        if (!written) fail("Could not initialize storage.");
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

// reload() throws on an invalid image, so no Mp3Storage exists for a file it cannot load.
Mp3Storage::Mp3Storage(std::filesystem::path path) : path_(std::move(path)) { reload(); }

std::filesystem::path Mp3Storage::imageFile() const {
    // Edits replace the file a symbolic link points to, not the link: the
    // link keeps working and the side file lands on the image's own file
    // system, where the rename can take place.
    std::error_code error;
    if (!std::filesystem::is_symlink(path_, error)) return path_;
    // canonical resolves every link in the chain. If it fails, the link path itself is used.
    const std::filesystem::path target = std::filesystem::canonical(path_, error);
    return error ? path_ : target;
}

std::filesystem::path Mp3Storage::sidePath() const {
    std::filesystem::path side = imageFile();
    side += ".editing";
    return side;
}

void Mp3Storage::reload() {
    {
        std::error_code error;
        // Checked through the name before any open, so a wrong file gets the image message. The
        // fstat below repeats the check on the descriptor that is actually read.
        const auto status = std::filesystem::status(path_, error);
        if (error || !std::filesystem::is_regular_file(status) ||
            std::filesystem::file_size(path_, error) != kImageBytes || error) {
            fail("Expected a 256 MB regular storage image.");
        }
    }
    StorageStream file = StorageStream::open(path_, O_RDONLY);
    if (!file.valid()) fail("Could not read MP3 storage.");
    {
        // The name may have been pointed elsewhere since the check above.
        struct stat info {};
        if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) != kImageBytes) {
            fail("Expected a 256 MB regular storage image.");
        }
    }

    std::array<std::uint8_t, kSectorBytes> sector{};
    if (!file.readAt(0, sector.data(), sector.size())) fail("Could not read MP3 storage.");
    // The start sector and sector count of the first partition entry.
    const std::uint32_t start = get32(&sector[454]);
    const std::uint32_t sectors = get32(&sector[458]);
    // Summed in 64 bits: a corrupt table must not wrap around into range.
    if (get16(&sector[510]) != 0xAA55 || start == 0 || std::uint64_t{start} + sectors > kImageSectors) {
        fail("Unsupported storage partition. Storage was not modified.");
    }

    if (!file.readAt(std::uint64_t{start} * kSectorBytes, sector.data(), sector.size())) {
        fail("Could not read MP3 storage.");
    }
    const std::uint32_t bytesPerSector = get16(&sector[11]);
    const std::uint32_t perCluster = sector[13];
    const std::uint32_t reserved = get16(&sector[14]);
    const std::uint32_t fats = sector[16];
    const std::uint32_t rootEntries = get16(&sector[17]);
    const std::uint32_t perFat = get16(&sector[22]);
    // A nonzero 16-bit total wins; 0 defers to the 32-bit field, which is what created images use.
    const std::uint32_t total = get16(&sector[19]) != 0 ? get16(&sector[19]) : get32(&sector[32]);
    if (get16(&sector[510]) != 0xAA55 || bytesPerSector != kSectorBytes || fats != 2 || reserved == 0 ||
        perCluster == 0 || (perCluster & (perCluster - 1)) != 0 || perFat == 0 || rootEntries == 0 || sectors < total) {
        fail("Unsupported FAT16 geometry. Storage was not modified.");
    }
    // Rounded up to whole sectors: 512 entries x 32 bytes = 16,384 bytes = 32 sectors.
    const std::uint32_t rootSectors = (rootEntries * fat::kEntryBytes + kSectorBytes - 1) / kSectorBytes;
    const std::uint32_t firstData = reserved + 2 * perFat + rootSectors;
    if (firstData >= total) fail("Unsupported FAT16 geometry. Storage was not modified.");

    // For a created image: (524,287 - 545) / 8 = 65,467, with the remainder dropped.
    const std::uint32_t clusters = (total - firstData) / perCluster;
    // 4085 to 65524 is the FAT16 cluster-count range. The FAT must also have 2 bytes for each
    // cluster plus the two reserved entries: 2 x 65,467 + 4 = 130,938 bytes, within 256 x 512 =
    // 131,072.
    if (clusters < 4085 || clusters > 65524 || std::uint64_t{kSectorBytes} * perFat < 2ull * clusters + 4) {
        fail("Unsupported FAT16 capacity. Storage was not modified.");
    }

    Tables t;
    t.partitionStart = start;
    t.fatSector = start + reserved;
    t.rootSector = start + reserved + 2 * perFat;
    t.clusterSector = start + firstData;
    t.bytesPerCluster = kSectorBytes * perCluster;
    t.clusterCount = clusters;
    t.sectorsPerFat = perFat;
    t.rootEntries = rootEntries;
    // Only FAT 1 is kept. FAT 2 is read just to compare it, and every transaction writes the
    // single kept table to both positions.
    t.fat.resize(std::size_t{perFat} * kSectorBytes);
    t.root.resize(std::size_t{rootEntries} * fat::kEntryBytes);
    std::vector<std::uint8_t> second(t.fat.size());
    const std::uint64_t fatOffset = std::uint64_t{t.fatSector} * kSectorBytes;
    if (!file.readAt(fatOffset, t.fat.data(), t.fat.size()) ||
        !file.readAt(fatOffset + t.fat.size(), second.data(), second.size()) ||
        !file.readAt(std::uint64_t{t.rootSector} * kSectorBytes, t.root.data(), t.root.size())) {
        fail("Could not read MP3 storage.");
    }
    if (t.fat != second) fail("FAT copies differ. Storage was not modified.");

    // No two files may own the same cluster; directories count as files here.
    std::vector<bool> owned(std::size_t{clusters} + 2, false);
    // The scan stops at the end marker. Deleted slots, long-name pieces and volume labels own no
    // clusters. walkChain also rejects loops, out-of-range links and chains too short for the
    // size.
    for (std::uint32_t i = 0; i < rootEntries; ++i) {
        const std::uint8_t* e = &t.root[std::size_t{i} * fat::kEntryBytes];
        if (e[0] == fat::kEndMarker) break;
        if (e[0] == fat::kFreeMarker || e[11] == fat::kAttrLongName || (e[11] & fat::kAttrVolumeLabel) != 0) continue;
        for (const std::uint16_t cluster : walkChain(t, get16(&e[26]), get32(&e[28]))) {
            if (owned[cluster]) fail("Cross-linked FAT chains. Storage was not modified.");
            owned[cluster] = true;
        }
    }

    // Assigned only after every check has passed, so a throw anywhere above keeps the previous
    // tables.
    t_ = std::move(t);
}

// Each entry is two little-endian bytes, with cluster 0 at offset 0.
std::uint16_t Mp3Storage::fatEntry(std::uint32_t cluster) const { return get16(&t_.fat[std::size_t{cluster} * 2]); }

void Mp3Storage::setFatEntry(std::uint32_t cluster, std::uint16_t value) {
    fat::put16(&t_.fat[std::size_t{cluster} * 2], value);
}

std::uint32_t Mp3Storage::freeClusters() const {
    std::uint32_t count = 0;
    // Data clusters are numbered from 2, so N clusters span 2 to N + 1; for a created image that
    // is 2 to 65,468.
    for (std::uint32_t c = 2; c < t_.clusterCount + 2; ++c) count += fatEntry(c) == 0 ? 1 : 0;
    return count;
}

std::vector<std::uint16_t> Mp3Storage::chain(std::uint16_t firstCluster, std::uint32_t size) const {
    return walkChain(t_, firstCluster, size);
}

// Static, so that reload() can check chains in tables it has not adopted yet.
std::vector<std::uint16_t> Mp3Storage::walkChain(const Tables& t, std::uint16_t firstCluster, std::uint32_t size) {
    std::vector<std::uint16_t> clusters;
    // An empty file with no first cluster is a valid, empty chain.
    if (firstCluster == 0 && size == 0) return clusters;
    // A first cluster of 0xFFF8 or above is an end marker and yields no clusters, which the size
    // check accepts only for size 0.
    if (firstCluster < 0xFFF8) {
        const std::uint32_t limit = t.clusterCount + 2;
        std::vector<bool> visited(limit, false);
        std::uint32_t c = firstCluster;
        while (true) {
            // 0, 1, values past the last cluster and any revisited cluster all end in an error, so
            // a looping chain cannot run forever.
            if (c < 2 || c >= limit || visited[c]) fail("Invalid FAT chain. Storage was not modified.");
            visited[c] = true;
            clusters.push_back(static_cast<std::uint16_t>(c));
            c = get16(&t.fat[std::size_t{c} * 2]);
            if (c >= 0xFFF8) break;
        }
    }
    // The chain must hold the size; a longer chain is accepted. With 4,096-byte clusters, a
    // 10,000-byte file needs 3 clusters: a chain of 2 gives 8,192 bytes and fails.
    if (std::uint64_t{clusters.size()} * t.bytesPerCluster < size) {
        fail("Truncated FAT chain. Storage was not modified.");
    }
    return clusters;
}

// Lists only files whose name ends in .mp3, in directory order; the list position is the index
// that remove() and rename() take. pending holds the slot numbers of the long-name entries seen
// since the last short entry.
std::vector<Mp3Storage::Track> Mp3Storage::tracks() const {
    std::vector<Track> list;
    std::vector<std::uint64_t> pending;
    for (std::uint32_t i = 0; i < t_.rootEntries; ++i) {
        const std::uint8_t* e = &t_.root[std::size_t{i} * fat::kEntryBytes];
        if (e[0] == fat::kEndMarker) break;
        // A deleted slot breaks any long name in progress.
        if (e[0] == fat::kFreeMarker) {
            pending.clear();
            continue;
        }
        if (e[11] == fat::kAttrLongName) {
            // A name's long entries start with the one flagged last (it holds
            // the name's end); whatever came before belongs to no name. A
            // rename can leave such orphans right in front of the new name.
            if ((e[0] & fat::kLastLongNameEntry) != 0) pending.clear();
            pending.push_back(i);
            continue;
        }
        if ((e[11] & (fat::kAttrVolumeLabel | fat::kAttrDirectory)) != 0) {
            pending.clear();
            continue;
        }

        Track track;
        const std::uint8_t checksum = fat::shortNameChecksum(e);
        const std::size_t count = pending.size();
        // The first long entry must carry the last-entry flag and number the count of pieces. For
        // example, a 27-character name needs 3 entries, numbered 0x43, 0x02, 0x01 before the short
        // entry.
        bool longName = count >= 1 && count <= fat::kMaxLongNameEntries &&
                        t_.root[pending[0] * fat::kEntryBytes] == (count | fat::kLastLongNameEntry);
        for (std::size_t j = 0; longName && j < count; ++j) {
            const std::uint8_t* slot = &t_.root[pending[j] * fat::kEntryBytes];
            // Each piece must count down by one, repeat the short name's checksum, and have 0 in
            // both the type byte and the cluster field. Any mismatch falls back to the 8.3 name.
            longName = (slot[0] & 0x1Fu) == count - j && slot[13] == checksum && slot[12] == 0 && get16(&slot[26]) == 0;
        }
        if (longName) {
            std::u16string units(count * fat::kLongNameChars, u'\0');
            for (std::size_t j = 0; j < count; ++j) {
                const std::uint8_t* slot = &t_.root[pending[j] * fat::kEntryBytes];
                // Sequence n holds characters (n - 1) x 13 through n x 13 - 1.
                const std::size_t base = ((slot[0] & 0x1Fu) - 1u) * fat::kLongNameChars;
                for (std::size_t k = 0; k < fat::kLongNameChars; ++k) {
                    units[base + k] = static_cast<char16_t>(get16(&slot[fat::kLongNameOffsets[k]]));
                }
            }
            // The length 2 makes the search include the literal's NUL, so the name ends at the
            // first 0x0000 or 0xFFFF. If neither occurs, the name uses all the units.
            const std::size_t end = units.find_first_of(u"\u0000\uFFFF", 0, 2);
            track.name = units.substr(0, end);
            track.entries = pending;
        } else {
            // The 8.3 name, each byte one character. Bits 3 and 4 of byte 12 say
            // that the base name or the extension was written in lower case (how
            // a lower-case name such as song.mp3 is stored without long entries).
            const auto unit = [&](int k, std::uint8_t lowerFlag) {
                const std::uint8_t c = e[k];
                const bool lower = (e[12] & lowerFlag) != 0 && c >= 'A' && c <= 'Z';
                return static_cast<char16_t>(lower ? c + ('a' - 'A') : c);
            };
            for (int k = 0; k < 8 && e[k] != ' '; ++k) track.name.push_back(unit(k, fat::kLowerCaseBase));
            if (e[8] != ' ') {
                track.name.push_back(u'.');
                for (int k = 8; k < 11 && e[k] != ' '; ++k) track.name.push_back(unit(k, fat::kLowerCaseExtension));
            }
        }
        pending.clear();

        // Non-MP3 files are skipped and take no index.
        if (!fat::hasMp3Extension(track.name)) continue;
        track.size = get32(&e[28]);
        track.firstCluster = get16(&e[26]);
        track.shortEntry = i;
        track.entries.push_back(i);
        list.push_back(std::move(track));
    }
    return list;
}

// Changes only the in-memory root; the enclosing transaction writes it to the side file.
// Duplicates are checked only against listed MP3 tracks, ignoring case.
void Mp3Storage::entry(const std::u16string& name, std::uint16_t firstCluster, std::uint32_t size) {
    validateName(name);
    for (const Track& track : tracks()) {
        if (fat::equalIgnoringCase(track.name, name)) fail("A track with this name already exists.");
    }

    // The short name: the first ZVnnnnnnMP3 that no live entry carries.
    std::unordered_set<std::string> taken;
    // Every live short entry counts as taken, including the volume label and non-MP3 files.
    for (std::uint32_t i = 0; i < t_.rootEntries; ++i) {
        const std::uint8_t* e = &t_.root[std::size_t{i} * fat::kEntryBytes];
        if (e[0] == fat::kEndMarker) break;
        if (e[0] == fat::kFreeMarker || e[11] == fat::kAttrLongName) continue;
        taken.emplace(reinterpret_cast<const char*>(e), 11);
    }
    std::array<char, 12> shortName{};
    bool found = false;
    for (unsigned i = 1; i <= 99999 && !found; ++i) {
        // For example, i = 1 gives ZV000001MP3: 2 letters, 6 digits and the 3-letter extension
        // make the 11 name bytes, and the 12th byte is snprintf's terminator.
        std::snprintf(shortName.data(), shortName.size(), "ZV%06uMP3", i);
        found = taken.count(std::string(shortName.data(), 11)) == 0;
    }
    if (!found) fail("No available short filename.");
    if (t_.rootEntries == 0) fail("The storage directory is full.");

    // A run of free slots for the long-name entries plus the short entry;
    // every slot from the end marker on is free.
    std::size_t endMarker = t_.rootEntries;
    for (std::size_t i = 0; i < t_.rootEntries; ++i) {
        if (t_.root[i * fat::kEntryBytes] == fat::kEndMarker) {
            endMarker = i;
            break;
        }
    }
    // 13 characters per long entry, rounded up: a 30-character name needs 3 entries plus the short
    // one, 4 slots in all.
    const std::size_t longEntries = (name.size() + fat::kLongNameChars - 1) / fat::kLongNameChars;
    const std::size_t needed = longEntries + 1;
    std::size_t runStart = 0;
    std::size_t runLength = 0;
    // Finds the first run of consecutive free slots. A free slot is a deleted one or any slot from
    // the end marker on; a live entry restarts the count.
    for (std::size_t i = 0; i < t_.rootEntries && runLength < needed; ++i) {
        if (i >= endMarker || t_.root[i * fat::kEntryBytes] == fat::kFreeMarker) {
            if (runLength == 0) runStart = i;
            ++runLength;
        } else {
            runLength = 0;
        }
    }
    if (runLength < needed) fail("The storage directory is full.");

    // Whatever lies past the end marker is not part of the directory.
    std::fill(t_.root.begin() + static_cast<std::ptrdiff_t>(endMarker * fat::kEntryBytes), t_.root.end(), 0);

    std::uint8_t shortEntry[fat::kEntryBytes] = {};
    std::memcpy(shortEntry, shortName.data(), 11);
    shortEntry[11] = fat::kAttrArchive;
    fat::put16(&shortEntry[24], fat::kDefaultDate);
    fat::put16(&shortEntry[26], firstCluster);
    fat::put32(&shortEntry[28], size);
    // The checksum covers only the 11 name bytes, so it can be computed before the long entries
    // that store it.
    const std::uint8_t checksum = fat::shortNameChecksum(shortEntry);

    // Long entries are written in reverse order, the first slot holding the flagged last piece, as
    // tracks() expects. For a 20-character name, the first slot (0x42) holds characters 13 to 19,
    // a 0x0000 at 20 and 0xFFFF for 21 to 25; the second slot (1) holds characters 0 to 12.
    for (std::size_t j = 0; j < longEntries; ++j) {
        const std::size_t sequence = longEntries - j;
        std::uint8_t* slot = &t_.root[(runStart + j) * fat::kEntryBytes];
        std::memset(slot, 0, fat::kEntryBytes);
        slot[0] = static_cast<std::uint8_t>(sequence | (j == 0 ? fat::kLastLongNameEntry : 0));
        slot[11] = fat::kAttrLongName;
        slot[13] = checksum;
        for (std::size_t k = 0; k < fat::kLongNameChars; ++k) {
            // A name that fills its last entry exactly, such as one of 26 characters, gets no
            // terminator.
            const std::size_t position = (sequence - 1) * fat::kLongNameChars + k;
            std::uint16_t unit;
            if (position < name.size()) {
                unit = name[position];
            } else {
                unit = position == name.size() ? 0x0000 : 0xFFFF;  // terminator, then padding
            }
            fat::put16(&slot[fat::kLongNameOffsets[k]], unit);
        }
    }
    // The short entry goes directly after its long entries, which is the order tracks() requires
    // to join them.
    std::memcpy(&t_.root[(runStart + longEntries) * fat::kEntryBytes], shortEntry, fat::kEntryBytes);
}

void Mp3Storage::write(StorageStream& stream, std::uint64_t offset, const void* data, std::size_t length) {
    // When storage_faults::hit reports the Write point, the write is treated as failed without
    // touching the stream.
    if (storage_faults::hit(storage_faults::Point::Write) || !stream.writeAt(offset, data, length)) {
        fail("Could not write MP3 storage.");
    }
}

}  // namespace zelmorvant
