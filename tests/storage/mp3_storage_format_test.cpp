// The image format: creation, validation on load, chains, the track list and
// the directory entries written for new files.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <functional>
#include <stdexcept>

#include "fat_image_builder.h"
#include "storage/mp3_storage.h"
#include "storage/utf16_text.h"
#include "storage_test_support.h"

namespace zelmorvant::storage_test {
namespace {

// Returns what() of any std::exception the action throws, or "(no exception)" when it returns, so
// error texts can be compared with EXPECT_EQ.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

void poke(const fs::path& image, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    writeAt(image, offset, bytes);
}
// Fields are stored little-endian, low byte first.
void poke32(const fs::path& image, std::uint64_t offset, std::uint32_t value) {
    poke(image, offset,
         {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}
void poke16(const fs::path& image, std::uint64_t offset, std::uint16_t value) {
    poke(image, offset, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
}

// Each test starts from a freshly created image; ScratchTest::SetUp runs first so dir_ exists
// before the image path is formed.
class StorageFormatTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        image_ = dir_ / "mp3-storage.img";
        Mp3Storage::create(image_);
    }
    fs::path image_;
};

// Expected sectors written out from the on-disk layout of the handheld's
// music disk: one FAT16 partition from sector 1 to the end.
std::vector<std::uint8_t> expectedSector(const std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>& fields) {
    // Every byte not named by a field is expected to be zero.
    std::vector<std::uint8_t> sector(512, 0);
    for (const auto& [offset, bytes] : fields) std::copy(bytes.begin(), bytes.end(), sector.begin() + offset);
    return sector;
}

TEST_F(StorageFormatTest, CreateWritesTheExactDiskLayout) {
    // 0x10000000 bytes are 256 MiB, 524288 sectors of 512 bytes.
    EXPECT_EQ(fs::file_size(image_), 0x10000000u);
    // Partition entry from byte 446: type 0x06 at 450, first sector 1 at 454, and 0x7FFFF = 524287
    // sectors at 458, so it runs from sector 1 to the disk's last sector.
    const auto mbr =
        expectedSector({{450, {0x06}}, {454, {1, 0, 0, 0}}, {458, {0xFF, 0xFF, 0x07, 0}}, {510, {0x55, 0xAA}}});
    EXPECT_EQ(readAt(image_, 0, 512), mbr);
    // Offsets 11-27 hold 512 bytes a sector, 8 sectors a cluster, 1 reserved sector, 2 FATs, 512
    // root entries, media 0xF8 and 256 sectors a FAT; 28 onward hold 1 hidden sector, 524287 total
    // sectors and the drive number, signature and serial.
    const auto boot = expectedSector({{0, {0xEB, 0x3C, 0x90}},
                                      {3, {'Z', 'E', 'O', 'R', 'V', 'A', 'N', 'T'}},
                                      {11, {0x00, 0x02, 8, 1, 0, 2, 0x00, 0x02, 0, 0, 0xF8, 0x00, 0x01, 56, 0, 9, 0}},
                                      {28, {1, 0, 0, 0, 0xFF, 0xFF, 0x07, 0, 0x80, 0, 0x29, 0x52, 0x4F, 0x45, 0x5A}},
                                      {43, {'Z', 'E', 'L', 'M', 'O', 'R', 'V', 'A', 'N', 'T', ' '}},
                                      {54, {'F', 'A', 'T', '1', '6', ' ', ' ', ' '}},
                                      {510, {0x55, 0xAA}}});
    EXPECT_EQ(readAt(image_, 512, 512), boot);

    // Cell 0 is 0xFFF8 (media byte in the low half), cell 1 is 0xFFFF, and every other cell is
    // zero, so all clusters start free.
    std::vector<std::uint8_t> fat(0x20000, 0);
    fat[0] = 0xF8;
    fat[1] = fat[2] = fat[3] = 0xFF;
    EXPECT_EQ(readAt(image_, kFat1, fat.size()), fat);
    EXPECT_EQ(readAt(image_, kFat2, fat.size()), fat);

    // The root holds only the volume label matching the boot sector's, then ends.
    const RawEntry label = rootSlot(image_, 0);
    EXPECT_EQ(std::string(label.begin(), label.begin() + 11), "ZELMORVANT ");
    EXPECT_EQ(label[11], 0x08);
    // The other 511 slots are zero, so slot 1 marks the directory's end.
    EXPECT_EQ(readAt(image_, kRoot + 32, 0x4000 - 32), std::vector<std::uint8_t>(0x4000 - 32, 0));
    // The file reaches its full size: the last cluster exists and reads as zero.
    EXPECT_EQ(readAt(image_, 0x10000000 - 4096, 4096), std::vector<std::uint8_t>(4096, 0));

    EXPECT_EQ(fsckProblems(image_), "");
    EXPECT_TRUE(mtoolsNames(image_).empty());

    const Mp3Storage storage(image_);
    // Data starts after 1 reserved, 512 FAT and 32 root sectors: (524287 - 545) / 8 = 65467.75,
    // giving 65467 whole clusters.
    EXPECT_EQ(storage.clusterCount(), 65467u);
    EXPECT_EQ(storage.freeClusters(), 65467u);
    EXPECT_EQ(storage.bytesPerCluster(), 4096u);
    EXPECT_TRUE(storage.tracks().empty());
}

TEST_F(StorageFormatTest, CreateRefusesAnExistingFileAndAMissingFolder) {
    // Bytes placed at cluster 2 of an existing file must survive the refused create, so create
    // neither truncates nor overwrites.
    writeAt(image_, 0x44400, {1, 2, 3});
    EXPECT_EQ(messageOf([&] { Mp3Storage::create(image_); }), "Could not create storage (the file may already exist).");
    EXPECT_EQ(readAt(image_, 0x44400, 3), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(messageOf([&] { Mp3Storage::create(dir_ / "missing" / "x.img"); }),
              "Could not create storage (the file may already exist).");
    // The refused create makes no missing parent folder.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(StorageFormatTest, CreateRemovesAnImageItCouldNotSize) {
    // A file-size limit below 256 MB makes sizing the new file fail for real.
    const fs::path image = dir_ / "limited.img";
    // The file-size limit is set in a child process so it does not bind the test runner.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // 1 MiB soft and hard limits, far below the 256 MiB the image needs.
        const struct rlimit limit = {1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string message = messageOf([&] { Mp3Storage::create(image); });
        ::_exit(message == "Could not allocate storage." ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The partly made image file is removed after the failure.
    EXPECT_FALSE(fs::exists(image));
}

// One kind of damage applied to a good image, with the exact message loading must give.
struct BadImage {
    const char* what;
    std::function<void(const fs::path&)> damage;
    const char* message;
};

const char* const kSize = "Expected a 256 MB regular storage image.";
const char* const kPartition = "Unsupported storage partition. Storage was not modified.";
const char* const kGeometry = "Unsupported FAT16 geometry. Storage was not modified.";
const char* const kCapacity = "Unsupported FAT16 capacity. Storage was not modified.";
const char* const kInvalidChain = "Invalid FAT chain. Storage was not modified.";
const char* const kTruncated = "Truncated FAT chain. Storage was not modified.";

// Changes only the file length, which the size check catches in both directions.
void resize(const fs::path& image, std::uint64_t size) { fs::resize_file(image, size); }

// Offsets 512 + n address field n of the boot sector, which is disk sector 1, where the partition
// begins.
const BadImage kBadImages[] = {
    {"one byte short", [](const fs::path& p) { resize(p, 0x10000000 - 1); }, kSize},
    {"one byte long", [](const fs::path& p) { resize(p, 0x10000000 + 1); }, kSize},
    {"a directory",
     [](const fs::path& p) {
         // A directory of that name replaces the image file.
         fs::remove(p);
         fs::create_directory(p);
     },
     kSize},
    {"missing", [](const fs::path& p) { fs::remove(p); }, kSize},
    {"no MBR signature", [](const fs::path& p) { poke16(p, 510, 0); }, kPartition},
    {"partition at sector 0", [](const fs::path& p) { poke32(p, 454, 0); }, kPartition},
    {"partition past the disk end", [](const fs::path& p) { poke32(p, 458, 524288); }, kPartition},
    {"partition end wrapping 32 bits",
     [](const fs::path& p) {
         // Start 0xFFFFFFFF plus 2 sectors wraps to 1 in 32 bits, which must not pass as a
         // partition inside the disk.
         poke32(p, 454, 0xFFFFFFFF);
         poke32(p, 458, 2);
     },
     kPartition},
    {"no boot signature", [](const fs::path& p) { poke16(p, 512 + 510, 0); }, kGeometry},
    {"1024-byte sectors", [](const fs::path& p) { poke16(p, 512 + 11, 1024); }, kGeometry},
    {"one FAT", [](const fs::path& p) { poke(p, 512 + 16, {1}); }, kGeometry},
    {"no reserved sector", [](const fs::path& p) { poke16(p, 512 + 14, 0); }, kGeometry},
    {"3 sectors per cluster", [](const fs::path& p) { poke(p, 512 + 13, {3}); }, kGeometry},
    {"0 sectors per cluster", [](const fs::path& p) { poke(p, 512 + 13, {0}); }, kGeometry},
    {"0 sectors per FAT", [](const fs::path& p) { poke16(p, 512 + 22, 0); }, kGeometry},
    {"0 root entries", [](const fs::path& p) { poke16(p, 512 + 17, 0); }, kGeometry},
    {"more sectors than the partition", [](const fs::path& p) { poke32(p, 512 + 32, 524288); }, kGeometry},
    {"data area past the end", [](const fs::path& p) { poke32(p, 512 + 32, 545); }, kGeometry},
    {"too few clusters (FAT12)", [](const fs::path& p) { poke32(p, 512 + 32, 545 + 8 * 4084 + 7); }, kCapacity},
    {"too many clusters (FAT32)", [](const fs::path& p) { poke(p, 512 + 13, {4}); }, kCapacity},
    {"FAT too small for the clusters", [](const fs::path& p) { poke16(p, 512 + 22, 255); }, kCapacity},
    {"FAT copies differ", [](const fs::path& p) { poke(p, kFat2 + 0x1234, {0x01}); },
     "FAT copies differ. Storage was not modified."},
    {"cross-linked chains",
     [](const fs::path& p) {
         // A's 8000 bytes take clusters 2 and 3, while B starts at 3, so cluster 3 belongs to both
         // chains.
         setFat(p, 2, 3);
         setFat(p, 3, 0xFFFF);
         writeEntries(p, 1, {shortEntry("A       MP3", 0x20, 2, 8000), shortEntry("B       MP3", 0x20, 3, 10)});
     },
     "Cross-linked FAT chains. Storage was not modified."},
    {"truncated chain: 5,000 bytes in one cluster",
     [](const fs::path& p) {
         // 5000 bytes need two 4096-byte clusters, but the chain ends after one.
         setFat(p, 2, 0xFFFF);
         writeEntries(p, 1, {shortEntry("A       MP3", 0x20, 2, 5000)});
     },
     kTruncated},
    {"chain into a free cluster",
     [](const fs::path& p) {
         // The file starts at cluster 2, whose cell marks it free.
         setFat(p, 2, 0);
         writeEntries(p, 1, {shortEntry("A       MP3", 0x20, 2, 10)});
     },
     kInvalidChain},
    {"chain of a non-MP3 file is checked too",
     [](const fs::path& p) {
         // Cluster 2 points to itself; the file is not an MP3, so loading checks every file's
         // chain, not only tracks.
         setFat(p, 2, 2);
         writeEntries(p, 1, {shortEntry("README  TXT", 0x20, 2, 10)});
     },
     kInvalidChain},
};

TEST_F(StorageFormatTest, ReloadRejectsDamagedImagesAndKeepsItsTables) {
    for (const BadImage& bad : kBadImages) {
        SCOPED_TRACE(bad.what);
        std::error_code ignored;
        // remove_all with an error code also copes when the last case left a folder, or nothing,
        // at the path.
        fs::remove_all(image_, ignored);
        Mp3Storage::create(image_);
        Mp3Storage storage(image_);
        // A track entered before the damage shows whether the loaded tables survive the failed
        // reload.
        storage.transaction([&](StorageStream&) { storage.entry(u"kept.mp3", 0, 0); });
        bad.damage(image_);
        // Reloading the open storage and opening a new one must fail with the same text.
        EXPECT_EQ(messageOf([&] { storage.reload(); }), bad.message);
        EXPECT_EQ(messageOf([&] { Mp3Storage again(image_); }), bad.message);
        // A failed reload leaves what was loaded before.
        EXPECT_EQ(trackNames(storage), std::vector<std::string>{"kept.mp3"});
    }
}

// FAT cells to set, the file's first cluster and size, and either the cluster list expected or,
// when message is set, the error chain() must throw.
struct ChainCase {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> fat;
    std::uint16_t first;
    std::uint32_t size;
    std::vector<std::uint16_t> clusters;  // empty with a message: the chain fails
    const char* message;
};

// Clusters run from 2 to 65468 (65467 clusters), so 65469 lies outside; 8192 bytes fill two
// 4096-byte clusters exactly, while 8193 would need a third; 0xFFF8 to 0xFFFF end a chain and
// 0xFFF7 marks a bad cluster.
const ChainCase kChains[] = {
    {"empty file", {}, 0, 0, {}, nullptr},
    {"size without a cluster", {}, 0, 1, {}, kInvalidChain},
    {"end mark as first cluster, no size", {}, 0xFFF8, 0, {}, nullptr},
    {"end mark as first cluster with size", {}, 0xFFFF, 1, {}, kTruncated},
    {"two clusters, full", {{2, 3}, {3, 0xFFFF}}, 2, 8192, {2, 3}, nullptr},
    {"two clusters, one byte too many", {{2, 3}, {3, 0xFFFF}}, 2, 8193, {}, kTruncated},
    {"out of order clusters", {{9, 4}, {4, 7}, {7, 0xFFF8}}, 9, 9000, {9, 4, 7}, nullptr},
    {"cluster without size", {{5, 0xFFFF}}, 5, 0, {5}, nullptr},
    {"loop", {{2, 3}, {3, 2}}, 2, 10, {}, kInvalidChain},
    {"free cluster in chain", {{2, 0}}, 2, 10, {}, kInvalidChain},
    {"reserved value 1", {{2, 1}}, 2, 10, {}, kInvalidChain},
    {"first cluster 1", {}, 1, 10, {}, kInvalidChain},
    {"past the last cluster", {{2, 65469}}, 2, 10, {}, kInvalidChain},
    {"bad-cluster mark", {{2, 0xFFF7}}, 2, 10, {}, kInvalidChain},
    {"last cluster", {{65468, 0xFFFF}}, 65468, 1, {65468}, nullptr},
    {"first cluster past the end", {}, 65469, 1, {}, kInvalidChain},
};

TEST_F(StorageFormatTest, ChainFollowsTheFat) {
    for (const ChainCase& c : kChains) {
        SCOPED_TRACE(c.what);
        // Construction sits outside messageOf, so loading must accept cells no directory entry
        // reaches, even the loop; only chain() judges them here.
        for (const auto& [cluster, value] : c.fat) setFat(image_, cluster, value);
        const Mp3Storage storage(image_);
        if (c.message == nullptr) {
            EXPECT_EQ(storage.chain(c.first, c.size), c.clusters);
        } else {
            EXPECT_EQ(messageOf([&] { storage.chain(c.first, c.size); }), c.message);
        }
        // Clearing the cells again gives the next case an empty FAT.
        for (const auto& [cluster, value] : c.fat) setFat(image_, cluster, 0);
    }
}

// Entries are written from slot 1; slots lists, for each track, the root slots it occupies, long
// entries first and its short entry last.
struct ListingCase {
    const char* what;
    std::vector<RawEntry> entries;  // from slot 1
    std::vector<std::string> names;
    std::vector<std::vector<std::uint64_t>> slots;  // entries of each track
};

std::vector<RawEntry> join(std::vector<RawEntry> a, const std::vector<RawEntry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

RawEntry with(RawEntry e, std::size_t offset, std::uint8_t value) {
    e[offset] = value;
    return e;
}

const std::string kShort = "LONGNA~1MP3";
const std::u16string kLong = u"Long Name \u00dcber Song.mp3";  // 23 units: two long entries

// A long name is used only when its entries are complete, in order, flagged, of type 0 and match
// the checksum; otherwise the track covers just its short entry. The 0x18 case flags turn both
// halves of the short name lower case, and an all-zero entry ends the listing.
const ListingCase kListings[] = {
    {"8.3 name without long entries", {shortEntry("SONG    MP3", 0x20, 0, 0)}, {"SONG.MP3"}, {{1}}},
    {"non-MP3 file is not listed", {shortEntry("README  TXT", 0x20, 0, 0)}, {}, {}},
    {"lower-case flags of a short-only name", {shortEntry("SONG    MP3", 0x20, 0, 0, 0x18)}, {"song.mp3"}, {{1}}},
    {"long name",
     join(longEntries(kLong, kShort), {shortEntry(kShort, 0x20, 0, 0)}),
     {utf16ToUtf8(kLong)},
     {{1, 2, 3}}},
    {"long name of exactly 13 units (no terminator)",
     join(longEntries(u"abcdefghi.mp3", kShort), {shortEntry(kShort, 0x20, 0, 0)}),
     {"abcdefghi.mp3"},
     {{1, 2}}},
    {"wrong checksum falls back to the short name",
     join({with(longEntries(u"song.mp3", kShort)[0], 13, 0)}, {shortEntry(kShort, 0x20, 0, 0)}),
     {"LONGNA~1.MP3"},
     {{2}}},
    {"missing last-part flag",
     join({with(longEntries(u"song.mp3", kShort)[0], 0, 0x01)}, {shortEntry(kShort, 0x20, 0, 0)}),
     {"LONGNA~1.MP3"},
     {{2}}},
    {"parts out of order",
     join({longEntries(kLong, kShort)[1], longEntries(kLong, kShort)[0]}, {shortEntry(kShort, 0x20, 0, 0)}),
     {"LONGNA~1.MP3"},
     {{3}}},
    {"non-zero type byte",
     join({with(longEntries(u"song.mp3", kShort)[0], 12, 1)}, {shortEntry(kShort, 0x20, 0, 0)}),
     {"LONGNA~1.MP3"},
     {{2}}},
    {"deleted entry between long and short entries",
     join(longEntries(u"song.mp3", kShort),
          {with(shortEntry("X       MP3", 0x20, 0, 0), 0, 0xE5), shortEntry(kShort, 0x20, 0, 0)}),
     {"LONGNA~1.MP3"},
     {{3}}},
    {"orphan long entries before a directory do not carry over",
     join(longEntries(u"song.mp3", kShort), {shortEntry("MUSIC   MP3", 0x10, 0, 0), shortEntry(kShort, 0x20, 0, 0)}),
     {"LONGNA~1.MP3"},
     {{3}}},
    {"orphan long entries before a complete long name are not part of it",
     join({longEntries(kLong, "OTHER   MP3")[0]},
          join(longEntries(u"song.mp3", kShort), {shortEntry(kShort, 0x20, 0, 0)})),
     {"song.mp3"},
     {{2, 3}}},
    {"nothing after the end marker",
     {shortEntry("A       MP3", 0x20, 0, 0), RawEntry{}, shortEntry("B       MP3", 0x20, 0, 0)},
     {"A.MP3"},
     {{1}}},
};

TEST_F(StorageFormatTest, TracksReassembleLongNamesOrFallBackToShortNames) {
    for (const ListingCase& c : kListings) {
        SCOPED_TRACE(c.what);
        // Slots 1-511 are cleared so one case's entries cannot leak into the next; the label in
        // slot 0 stays.
        writeAt(image_, kRoot + 32, std::vector<std::uint8_t>(0x4000 - 32, 0));
        writeEntries(image_, 1, c.entries);
        const Mp3Storage storage(image_);
        const auto tracks = storage.tracks();
        EXPECT_EQ(trackNames(storage), c.names);
        ASSERT_EQ(tracks.size(), c.slots.size());
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            EXPECT_EQ(tracks[i].entries, c.slots[i]);
            EXPECT_EQ(tracks[i].shortEntry, c.slots[i].back());
        }
    }
}

TEST_F(StorageFormatTest, TrackCarriesSizeAndFirstClusterOfItsShortEntry) {
    // An end mark in cluster 7 gives the 1234-byte file a one-cluster chain that passes
    // validation.
    setFat(image_, 7, 0xFFFF);
    writeEntries(image_, 1, {shortEntry("SONG    MP3", 0x20, 7, 1234)});
    const auto tracks = Mp3Storage(image_).tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].size, 1234u);
    EXPECT_EQ(tracks[0].firstCluster, 7u);
}

// Reads the long name stored in slots [first, first + count) the way the
// FAT layout defines it, and checks the entries' fixed fields.
void expectLongEntries(const fs::path& image, std::size_t first, const std::u16string& name,
                       const std::vector<std::vector<std::uint16_t>>& units, std::uint8_t checksum) {
    static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (std::size_t j = 0; j < units.size(); ++j) {
        const RawEntry e = rootSlot(image, first + j);
        // Sequence numbers count down, so the first slot holds the highest, flagged with 0x40.
        const std::size_t sequence = units.size() - j;
        EXPECT_EQ(e[0], sequence | (j == 0 ? 0x40 : 0)) << "slot " << first + j;
        EXPECT_EQ(e[11], 0x0F);
        EXPECT_EQ(e[12], 0);
        EXPECT_EQ(e[13], checksum);
        // Bytes 26-27, the cluster field, must be zero in a long entry.
        EXPECT_EQ(le16(&e[26]), 0);
        std::vector<std::uint16_t> got;
        for (const int o : kOffsets) got.push_back(le16(&e[o]));
        EXPECT_EQ(got, units[j]) << "slot " << first + j;
    }
    // The name is not compared directly; the cast keeps the parameter from being reported unused.
    static_cast<void>(name);
}

std::vector<std::uint16_t> unitsOf(const std::u16string& text) { return {text.begin(), text.end()}; }

TEST_F(StorageFormatTest, EntryLaysOutLongAndShortEntries) {
    Mp3Storage storage(image_);
    const std::u16string thirteen = u"abcdefghi.mp3";
    const std::u16string fourteen = u"abcdefghij.mp3";
    storage.transaction([&](StorageStream&) {
        storage.entry(thirteen, 0, 0);
        storage.entry(fourteen, 0, 0);
    });

    // 13 units: one entry holding all of them, no terminator.
    const RawEntry short1 = rootSlot(image_, 2);
    expectLongEntries(image_, 1, thirteen, {unitsOf(thirteen)}, checksumOf(short1.data()));
    // Generated short names count up from ZV000001 with the MP3 extension.
    EXPECT_EQ(std::string(short1.begin(), short1.begin() + 11), "ZV000001MP3");

    // 14 units: the first slot holds the 14th unit, the terminator and padding.
    std::vector<std::uint16_t> tail = {u'3', 0x0000};
    tail.resize(13, 0xFFFF);
    const RawEntry short2 = rootSlot(image_, 5);
    // The 14-unit name takes slots 3-4 for its long entries, last part first, and slot 5 for its
    // short entry.
    expectLongEntries(image_, 3, fourteen, {tail, unitsOf(fourteen.substr(0, 13))}, checksumOf(short2.data()));
    EXPECT_EQ(std::string(short2.begin(), short2.begin() + 11), "ZV000002MP3");
    EXPECT_EQ(short2[11], 0x20);
    EXPECT_EQ(std::vector<std::uint8_t>(short2.begin() + 12, short2.begin() + 24), std::vector<std::uint8_t>(12, 0));
    EXPECT_EQ(le16(&short2[24]), 0x0021);
    // The directory still ends right after the last entry written.
    EXPECT_EQ(rootSlot(image_, 6)[0], 0x00);

    EXPECT_EQ(trackNames(storage), (std::vector<std::string>{"abcdefghi.mp3", "abcdefghij.mp3"}));
    EXPECT_EQ(fsckProblems(image_), "");
}

TEST_F(StorageFormatTest, EntryReusesFreedSlotsThatFitAndClearsPastTheEnd) {
    // Slots: 1 free, 2-3 taken, 4-5 free, 6 end marker, garbage at 9.
    writeEntries(image_, 1,
                 {with(shortEntry("GONE    MP3", 0x20, 0, 0), 0, 0xE5), shortEntry("KEEP1   MP3", 0x20, 0, 0),
                  shortEntry("KEEP2   MP3", 0x20, 0, 0), with(shortEntry("GONE2   MP3", 0x20, 0, 0), 0, 0xE5),
                  with(shortEntry("GONE3   MP3", 0x20, 0, 0), 0, 0xE5), RawEntry{}, RawEntry{}, RawEntry{},
                  shortEntry("STALE   MP3", 0x20, 0, 0)});
    Mp3Storage storage(image_);
    EXPECT_EQ(trackNames(storage), (std::vector<std::string>{"KEEP1.MP3", "KEEP2.MP3"}));
    storage.transaction([&](StorageStream&) {
        storage.entry(u"a.mp3", 0, 0);       // needs 2 slots: 4-5, not the lone slot 1
        storage.entry(u"b-long.mp3", 0, 0);  // needs 2 slots: from the end marker on
    });
    // The lone free slot 1 is skipped because a two-slot name does not fit there.
    EXPECT_EQ(rootSlot(image_, 1)[0], 0xE5);
    // 0x41 is sequence 1 with the last-part flag: a name of at most 13 units needs one long entry.
    EXPECT_EQ(rootSlot(image_, 4)[0], 0x41);
    EXPECT_EQ(shortNameAt(image_, 5), "ZV000001MP3");
    // The second name starts at the old end marker, slots 6-7.
    EXPECT_EQ(rootSlot(image_, 6)[0], 0x41);
    EXPECT_EQ(shortNameAt(image_, 7), "ZV000002MP3");
    // Slots past the new end are cleared, so the old entry at slot 9 cannot resurface in a
    // listing.
    EXPECT_EQ(rootSlot(image_, 9), RawEntry{});  // the stale entry past the old end is gone
    EXPECT_EQ(trackNames(storage), (std::vector<std::string>{"KEEP1.MP3", "KEEP2.MP3", "a.mp3", "b-long.mp3"}));
    EXPECT_EQ(fsckProblems(image_), "");
}

TEST_F(StorageFormatTest, EntrySkipsShortNamesInUse) {
    // ZV000001MP3 is taken; ZV000002TXT differs only in its extension, so all 11 bytes decide
    // whether a name is in use.
    writeEntries(image_, 1, {shortEntry("ZV000001MP3", 0x20, 0, 0), shortEntry("ZV000002TXT", 0x20, 0, 0)});
    Mp3Storage storage(image_);
    storage.transaction([&](StorageStream&) { storage.entry(u"new.mp3", 0, 0); });
    // Slots 1-2 are taken, slot 3 gets the long entry and slot 4 the short name, numbered 2.
    EXPECT_EQ(shortNameAt(image_, 4), "ZV000002MP3");
}

TEST_F(StorageFormatTest, EntryRejectsDuplicatesIgnoringCaseAndAFullDirectory) {
    Mp3Storage storage(image_);
    storage.entry(u"Song.mp3", 0, 0);
    storage.entry(u"\u00dcber.mp3", 0, 0);
    // Duplicates are found ignoring case, including the non-ASCII Ü/ü pair.
    for (const std::u16string name : {u"SONG.MP3", u"song.Mp3", u"\u00fcBER.MP3"}) {
        EXPECT_EQ(messageOf([&] { storage.entry(name, 0, 0); }), "A track with this name already exists.");
    }
    EXPECT_EQ(messageOf([&] { storage.entry(u"bad", 0, 0); }), "Use a filename ending in .mp3 (up to 255 characters).");

    // 511 usable slots (slot 0 is the label); 4 are taken by now. Two-slot
    // names fill 506 more, leaving one slot: too few for another such name,
    // enough for nothing with a long name.
    for (int i = 0; i < 253; ++i) {
        std::u16string name = u"t";
        for (const char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
        name += u".mp3";
        storage.entry(name, 0, 0);
    }
    // Only one free slot is left, and this name needs two.
    EXPECT_EQ(messageOf([&] { storage.entry(u"one-more.mp3", 0, 0); }), "The storage directory is full.");
    // 2 earlier tracks plus 253 from the loop.
    EXPECT_EQ(storage.tracks().size(), 255u);
}

}  // namespace
}  // namespace zelmorvant::storage_test
