// Edits of the music image: name rules, add/remove/rename, the lock, the side
// file, failures at every step and crashes at every step.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <functional>
#include <map>
#include <stdexcept>
#include <system_error>

#include "fat_image_builder.h"
#include "storage/mp3_storage.h"
#include "storage/utf16_text.h"
#include "storage_test_support.h"

namespace zelmorvant::storage_test {
namespace {

using Point = storage_faults::Point;

// Runs the action and returns the what() text of any std::exception it throws, or the fixed string
// "(no exception)" when it returns normally, so a test can compare one string whether or not the
// call threw; exceptions not derived from std::exception are not caught.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// The three messages Mp3Storage::validateName is expected to throw, one per rule; the cases below
// compare against them as exact text.
const char* const kLength = "Use a filename ending in .mp3 (up to 255 characters).";
const char* const kExtension = "The filename must end in .mp3.";
const char* const kCharacter = "The filename contains an unsupported character.";

struct NameCase {
    std::u16string name;
    const char* message;  // null: accepted
};

TEST(StorageNames, ValidateNameAppliesTheRulesInOrder) {
    // 251 letters plus ".mp3" is 255 units and passes, while 252 letters makes 256 and gets the
    // length message; per the table, a bare ".mp3", an empty name and a name with a trailing space
    // or dot after ".mp3" also get the length message rather than the extension one.
    const NameCase cases[] = {
        {u"x.mp3", nullptr},
        {u"song.MP3", nullptr},
        {u"  spaced  out .Mp3", nullptr},
        {u"\u00dcber \u97f3\u697d.mp3", nullptr},
        {std::u16string(251, u'a') + u".mp3", nullptr},
        {u".mp3", kLength},
        {u"", kLength},
        {std::u16string(252, u'a') + u".mp3", kLength},
        {u"song.mp3 ", kLength},
        {u"song.mp3.", kLength},
        {u"song.wav", kExtension},
        {u"song.mp3x", kExtension},
        {u"songmp3", kExtension},
        {u"a:b.mp3", kCharacter},
        {u"tab\t.mp3", kCharacter},
        {u"\u001f.mp3", kCharacter},
        // Length is judged before the extension, the extension before characters.
        {u"a:b.wav", kExtension},
        {u"a:b", kLength},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(utf16ToUtf8(c.name));
        EXPECT_EQ(messageOf([&] { Mp3Storage::validateName(c.name); }), c.message ? c.message : "(no exception)");
    }
    // Each of the nine reserved characters is placed in "a?.mp3", a name that passes the length
    // and extension rules, so only the character rule can reject it.
    for (const char16_t bad : std::u16string(u"\\/:*?\"<>|")) {
        std::u16string name = u"a";
        name.push_back(bad);
        name += u".mp3";
        EXPECT_EQ(messageOf([&] { Mp3Storage::validateName(name); }), kCharacter);
    }
}

// Each test gets a freshly created image; TearDown clears the fault hook so a test that stops
// mid-loop with a hook installed does not make later tests fail.
class StorageEditTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        image_ = dir_ / "mp3-storage.img";
        Mp3Storage::create(image_);
    }
    void TearDown() override {
        storage_faults::setHook(nullptr);
        ScratchTest::TearDown();
    }

    // Every seed gets its own folder "src<seed>", so sources with the same file name but different
    // seeds do not overwrite each other; the contents are patternBytes(size, seed), so equal seeds
    // and sizes give equal bytes.
    fs::path source(const std::string& name, std::size_t size, std::uint32_t seed) {
        const fs::path folder = dir_ / ("src" + std::to_string(seed));
        fs::create_directories(folder);
        const fs::path file = folder / name;
        writeFile(file, patternBytes(size, seed));
        return file;
    }

    // The side file sits next to the image path as "<image>.editing"; tests expect it to exist
    // only while an edit is in progress or after a crash.
    fs::path side() const { return image_.string() + ".editing"; }

    // Raw contents of a track's clusters, cut to its size.
    std::vector<std::uint8_t> clusterBytes(const Mp3Storage& storage, const Mp3Storage::Track& track) {
        std::vector<std::uint8_t> bytes;
        for (const std::uint16_t c : storage.chain(track.firstCluster, track.size)) {
            // Data clusters are numbered from 2, so cluster c starts (c - 2) cluster sizes after
            // kCluster2.
            const auto part = readAt(image_, kCluster2 + std::uint64_t{c - 2u} * kClusterBytes, kClusterBytes);
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        // Cuts off the padding of the last cluster so the result compares equal to the source
        // file.
        bytes.resize(track.size);
        return bytes;
    }

    fs::path image_;
};

TEST_F(StorageEditTest, AddAllocatesFirstFitAndZeroPadsTheLastCluster) {
    // Leftovers in free clusters must not survive behind a file's end.
    writeAt(image_, kCluster2 + 2 * kClusterBytes, std::vector<std::uint8_t>(kClusterBytes, 0xAA));
    // Per the chains checked below, 4096 bytes fill one cluster exactly and 4097 spill a single
    // byte into a second one.
    const fs::path exact = source("exact.mp3", 4096, 1);
    const fs::path over = source("over.mp3", 4097, 2);
    const fs::path empty = source("empty.mp3", 0, 3);
    Mp3Storage storage(image_);
    storage.add({exact, over, empty});

    const auto tracks = storage.tracks();
    ASSERT_EQ(tracks.size(), 3u);
    // First fit on an empty volume: exact.mp3 takes cluster 2 and over.mp3 takes 3 and 4; the
    // empty file gets first cluster 0 and no chain.
    EXPECT_EQ(storage.chain(tracks[0].firstCluster, tracks[0].size), (std::vector<std::uint16_t>{2}));
    EXPECT_EQ(storage.chain(tracks[1].firstCluster, tracks[1].size), (std::vector<std::uint16_t>{3, 4}));
    EXPECT_EQ(tracks[2].firstCluster, 0);
    EXPECT_EQ(tracks[2].size, 0u);
    EXPECT_EQ(clusterBytes(storage, tracks[0]), readFile(exact));
    EXPECT_EQ(clusterBytes(storage, tracks[1]), readFile(over));

    // Cluster 4 is the one filled with 0xAA before the add; it must now hold over.mp3's last byte
    // followed by 4095 zeros.
    std::vector<std::uint8_t> last = readAt(image_, kCluster2 + 2 * kClusterBytes, kClusterBytes);
    EXPECT_EQ(last[0], readFile(over).back());
    EXPECT_EQ(std::vector<std::uint8_t>(last.begin() + 1, last.end()), std::vector<std::uint8_t>(kClusterBytes - 1, 0));
    // A fresh image has 65467 free clusters; the three used clusters leave 65464.
    EXPECT_EQ(storage.freeClusters(), 65467u - 3);
    EXPECT_FALSE(fs::exists(side()));
    EXPECT_EQ(fsckProblems(image_), "");
}

TEST_F(StorageEditTest, HostNamesAreUtf8) {
    const fs::path file = source("\xc3\x9c"
                                 "ber \xe9\x9f\xb3.mp3",
                                 10, 1);
    Mp3Storage storage(image_);
    storage.add({file});
    ASSERT_EQ(storage.tracks().size(), 1u);
    EXPECT_EQ(storage.tracks()[0].name, u"\u00dcber \u97f3.mp3");
}

TEST_F(StorageEditTest, FailedBatchAddsNothing) {
    Mp3Storage storage(image_);
    storage.add({source("existing.mp3", 5000, 9)});
    const fs::path before = dir_ / "before.img";
    sparseCopy(image_, before);

    // Each batch starts with an acceptable file, so the test also proves that the valid file is
    // not written when a later one is rejected; "a.mp3" and "A.MP3" count as the same name.
    const std::vector<std::pair<const char*, std::pair<std::vector<fs::path>, const char*>>> cases = {
        {"same name twice, differing in case",
         {{source("a.mp3", 100, 1), source("A.MP3", 100, 2)}, "A track with this name already exists."}},
        {"name already stored",
         {{source("ok.mp3", 100, 1), source("EXISTING.mp3", 10, 3)}, "A track with this name already exists."}},
        {"missing file", {{source("ok.mp3", 100, 1), dir_ / "nowhere.mp3"}, "Select regular MP3 files."}},
        {"directory", {{source("ok.mp3", 100, 1), dir_ / "src1"}, "Select regular MP3 files."}},
        {"not an MP3 name", {{source("ok.mp3", 100, 1), source("song.wav", 10, 4)}, kExtension}},
        {"host name not UTF-8", {{source("ok.mp3", 100, 1), source("bad\xff.mp3", 10, 5)}, kCharacter}},
    };
    for (const auto& [what, c] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(messageOf([&, &files = c.first] { storage.add(files); }), c.second);
        EXPECT_TRUE(sameContents(image_, before));
        EXPECT_FALSE(fs::exists(side()));
        // The object's view follows the unchanged image.
        EXPECT_EQ(trackNames(storage), std::vector<std::string>{"existing.mp3"});
        // existing.mp3 holds 5000 bytes, which needs two clusters, so 65465 must stay free after
        // each failed batch.
        EXPECT_EQ(storage.freeClusters(), 65467u - 2);
    }
}

TEST_F(StorageEditTest, FileThatReadsShortIsNotAdded) {
    // A sysfs attribute claims 4096 bytes but yields only a few: a read failure
    // in the middle of copying data, reached through an ordinary file name.
    const fs::path attribute = "/sys/devices/system/cpu/online";
    std::error_code error;
    // Skips unless the attribute exists and reports a size larger than what reading it yields,
    // since only then does the copy run short.
    if (!fs::is_regular_file(attribute, error) || fs::file_size(attribute, error) <= readFile(attribute).size()) {
        GTEST_SKIP() << "no sysfs attribute to read short";
    }
    const fs::path link = dir_ / "short.mp3";
    // The link gives the attribute a name ending in .mp3 so it passes the name checks and fails
    // only when it is read.
    fs::create_symlink(attribute, link);
    Mp3Storage storage(image_);
    const fs::path before = dir_ / "before.img";
    sparseCopy(image_, before);
    // ok.mp3 comes first, so the short read happens after another file's data may already have
    // been copied, yet the image must still match the snapshot.
    EXPECT_EQ(messageOf([&] {
                  storage.add({source("ok.mp3", 6000, 1), link});
              }),
              "Could not read MP3 file. Storage was not modified.");
    EXPECT_TRUE(sameContents(image_, before));
    EXPECT_FALSE(fs::exists(side()));
    EXPECT_TRUE(storage.tracks().empty());
}

TEST_F(StorageEditTest, NotEnoughFreeSpace) {
    Mp3Storage storage(image_);
    // Exactly the free space fits; one byte more does not.
    const std::uint64_t capacity = std::uint64_t{65467} * kClusterBytes;
    const fs::path tooBig = dir_ / "huge.mp3";
    writeFile(tooBig, {});
    fs::resize_file(tooBig, capacity + 1);
    EXPECT_EQ(messageOf([&] { storage.add({tooBig}); }), "There is not enough free space.");
    // The small files would fit alone, but the whole batch is refused, and none of them may
    // remain.
    EXPECT_EQ(messageOf([&] {
                  storage.add({source("small.mp3", 4096, 1), source("rest.mp3", 0, 2), tooBig});
              }),
              "There is not enough free space.");
    EXPECT_TRUE(storage.tracks().empty());
    EXPECT_FALSE(fs::exists(side()));
}

TEST_F(StorageEditTest, RemovedClustersAreReusedLowestFirst) {
    Mp3Storage storage(image_);
    // a.mp3 needs 8192 bytes, or clusters 2 and 3; b.mp3 takes cluster 4.
    storage.add({source("a.mp3", 2 * 4096, 1), source("b.mp3", 100, 2)});  // a: 2, 3; b: 4
    storage.remove(0);
    EXPECT_EQ(trackNames(storage), std::vector<std::string>{"b.mp3"});
    EXPECT_EQ(storage.freeClusters(), 65467u - 1);
    const fs::path c = source("c.mp3", 3 * 4096, 3);
    storage.add({c});
    // Its directory entries went into the slots a.mp3 left behind, so it is listed first.
    EXPECT_EQ(trackNames(storage), (std::vector<std::string>{"c.mp3", "b.mp3"}));
    const auto track = storage.tracks()[0];
    // c.mp3 needs one long-name slot plus its short entry, and slots 1 and 2 are the ones a.mp3
    // freed.
    EXPECT_EQ(track.entries, (std::vector<std::uint64_t>{1, 2}));
    // 3 clusters are needed: the freed 2 and 3 come first, 4 is still b.mp3's, so the third is 5.
    EXPECT_EQ(storage.chain(track.firstCluster, track.size), (std::vector<std::uint16_t>{2, 3, 5}));
    EXPECT_EQ(clusterBytes(storage, track), readFile(c));
    EXPECT_EQ(fsckProblems(image_), "");
}

TEST_F(StorageEditTest, ShortNameOfADeletedTrackIsReused) {
    Mp3Storage storage(image_);
    storage.add({source("first.mp3", 10, 1), source("second.mp3", 10, 2)});
    // After first.mp3 is removed, third.mp3 must get the freed short name again instead of a new
    // one.
    EXPECT_EQ(shortNameAt(image_, storage.tracks()[0].shortEntry), "ZV000001MP3");
    storage.remove(0);
    storage.add({source("third.mp3", 10, 3)});
    ASSERT_EQ(trackNames(storage), (std::vector<std::string>{"third.mp3", "second.mp3"}));
    EXPECT_EQ(shortNameAt(image_, storage.tracks()[0].shortEntry), "ZV000001MP3");
}

TEST_F(StorageEditTest, RenameKeepsDataAndAcceptsACaseChange) {
    Mp3Storage storage(image_);
    const fs::path a = source("a.mp3", 9000, 1);
    storage.add({a, source("b.mp3", 10, 2)});
    const Mp3Storage::Track before = storage.tracks()[0];

    // A change of case only must not collide with the track's own old name.
    storage.rename(0, u"A.MP3");
    EXPECT_EQ(trackNames(storage), (std::vector<std::string>{"A.MP3", "b.mp3"}));
    // A longer name needs more slots than the old ones: it moves behind b.mp3.
    storage.rename(0, u"A much longer name for the first track.mp3");
    EXPECT_EQ(trackNames(storage), (std::vector<std::string>{"b.mp3", "A much longer name for the first track.mp3"}));
    const Mp3Storage::Track after = storage.tracks()[1];
    EXPECT_EQ(after.firstCluster, before.firstCluster);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(clusterBytes(storage, after), readFile(a));
    // Renaming moves only directory entries: 9000 bytes is three clusters plus one for b.mp3, the
    // same four as before.
    EXPECT_EQ(storage.freeClusters(), 65467u - 4);

    // "B.mp3" collides with b.mp3 regardless of case; the failed renames must leave order and
    // names as they were.
    EXPECT_EQ(messageOf([&] { storage.rename(1, u"B.mp3"); }), "A track with this name already exists.");
    EXPECT_EQ(messageOf([&] { storage.rename(0, u"b.wav"); }), kExtension);
    EXPECT_EQ(trackNames(storage), (std::vector<std::string>{"b.mp3", "A much longer name for the first track.mp3"}));
    EXPECT_EQ(fsckProblems(image_), "");
}

TEST_F(StorageEditTest, IndexOutsideTheListIsARangeError) {
    Mp3Storage storage(image_);
    storage.add({source("a.mp3", 10, 1)});
    const fs::path before = dir_ / "before.img";
    sparseCopy(image_, before);
    // Both bad indexes must throw before anything touches the image or creates a side file.
    EXPECT_THROW(storage.remove(1), std::out_of_range);
    EXPECT_THROW(storage.rename(7, u"x.mp3"), std::out_of_range);
    EXPECT_TRUE(sameContents(image_, before));
    EXPECT_FALSE(fs::exists(side()));
}

TEST_F(StorageEditTest, EditFailsWhileTheEmulatorHoldsTheImage) {
    Mp3Storage storage(image_);
    const fs::path before = dir_ / "before.img";
    sparseCopy(image_, before);
    // An emulator holds the image open for writing with the lock.
    const int emulator = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(emulator, 0);
    ASSERT_TRUE(StorageLock::lockDescriptor(emulator));
    EXPECT_EQ(messageOf([&] { storage.add({source("a.mp3", 10, 1)}); }),
              "Storage is in use. Stop the emulator before editing it.");
    EXPECT_TRUE(sameContents(image_, before));
    EXPECT_FALSE(fs::exists(side()));
    // And the emulator cannot take the image while an edit holds it.
    StorageLock editor;
    ::close(emulator);
    // Closing the emulator's descriptor drops its lock, so the editor can take it; while the
    // editor holds it, a new descriptor cannot lock it.
    ASSERT_EQ(editor.acquire(image_), StorageLock::Result::Locked);
    const int second = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_FALSE(StorageLock::lockDescriptor(second));
    ::close(second);
    // Once the editor releases the lock, an ordinary edit succeeds again.
    editor.release();
    storage.add({source("a.mp3", 10, 1)});
    EXPECT_EQ(storage.tracks().size(), 1u);
}

TEST_F(StorageEditTest, EditThroughASymbolicLinkUpdatesItsTarget) {
    fs::create_directories(dir_ / "links");
    const fs::path link = dir_ / "links" / "mp3-storage.img";
    // The storage is opened through the link; the edit must write the target, keep the link a
    // link, and leave no side file beside either path.
    fs::create_symlink(image_, link);
    Mp3Storage storage(link);
    storage.add({source("a.mp3", 10, 1)});
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(trackNames(Mp3Storage(image_)), std::vector<std::string>{"a.mp3"});
    EXPECT_FALSE(fs::exists(side()));
    EXPECT_FALSE(fs::exists(link.string() + ".editing"));
}

TEST_F(StorageEditTest, MissingImageIsReportedAsSuch) {
    Mp3Storage storage(image_);
    fs::remove(image_);
    // The image is deleted after the object is built, so the check happens when the edit starts,
    // with no side file left behind.
    EXPECT_EQ(messageOf([&] { storage.add({source("a.mp3", 10, 1)}); }), "Expected a 256 MB regular storage image.");
    EXPECT_FALSE(fs::exists(side()));
}

TEST_F(StorageEditTest, LeftoverSideFileBlocksEditsUntilDeleted) {
    Mp3Storage storage(image_);
    writeFile(side(), {1, 2, 3});
    const fs::path before = dir_ / "before.img";
    sparseCopy(image_, before);
    const std::string message = messageOf([&] { storage.add({source("a.mp3", 10, 1)}); });
    // The file system's own words for an existing destination, naming the file.
    EXPECT_NE(message.find(std::generic_category().message(EEXIST)), std::string::npos) << message;
    EXPECT_NE(message.find(side().string()), std::string::npos) << message;
    // The volume is empty, so index 0 is out of range, yet remove gives the same side-file
    // message: the side file is created before the index is checked.
    EXPECT_EQ(messageOf([&] { storage.remove(0); }), message);
    // Nobody's side file is deleted by a transaction that did not create it.
    EXPECT_EQ(readFile(side()), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(sameContents(image_, before));

    fs::remove(side());
    storage.add({source("a.mp3", 10, 1)});
    EXPECT_EQ(trackNames(storage), std::vector<std::string>{"a.mp3"});
}

// The hook is given a plain function, so the point to fail at is kept in a global that failAt
// reads; returning true makes that step fail.
Point failingPoint;
bool failAt(Point point) { return point == failingPoint; }

TEST_F(StorageEditTest, FailureAtAnyStepLeavesTheImageAndRemovesTheSideFile) {
    const struct {
        Point point;
        const char* message;
    } cases[] = {
        {Point::Write, "Could not write MP3 storage."},
        {Point::Flush, "Could not flush storage copy."},
        {Point::Replace, "Could not replace storage (system error 5). The previous image is unchanged."},
    };
    Mp3Storage storage(image_);
    // keep.mp3 holds 6000 bytes, two clusters, which is why 65465 clusters must stay free after
    // every failed edit.
    storage.add({source("keep.mp3", 6000, 1)});
    const fs::path before = dir_ / "before.img";
    sparseCopy(image_, before);
    for (const auto& c : cases) {
        failingPoint = c.point;
        storage_faults::setHook(failAt);
        // Each edit (add, rename, remove) is tried at every fault point and must fail with that
        // point's message, leave the image unchanged and delete its own side file.
        for (const auto& edit :
             std::vector<std::function<void()>>{[&] { storage.add({source("new.mp3", 5000, 2)}); },
                                                [&] { storage.rename(0, u"other.mp3"); }, [&] { storage.remove(0); }}) {
            EXPECT_EQ(messageOf(edit), c.message);
            EXPECT_TRUE(sameContents(image_, before));
            EXPECT_FALSE(fs::exists(side()));
            EXPECT_EQ(trackNames(storage), std::vector<std::string>{"keep.mp3"});
            EXPECT_EQ(storage.freeClusters(), 65467u - 2);
        }
        storage_faults::setHook(nullptr);
    }
}

// Crash safety: the edit runs in a child that is killed at one point of the
// transaction; the image must then be exactly the old or the new one.

std::map<Point, int> reached;
// Counts each pass through every point during a normal run and never fails a step.
bool countPoints(Point point) {
    ++reached[point];
    return false;
}

Point killPoint;
int killAfter;
// Kills the process on the killAfter-th pass of killPoint; SIGKILL runs no handlers or
// destructors, so the side file and image are left as a real crash would leave them.
bool killAt(Point point) {
    if (point == killPoint && --killAfter == 0) ::raise(SIGKILL);
    return false;
}

struct CrashScenario {
    const char* what;
    std::function<void(Mp3Storage&, const fs::path& dir)> edit;
};

TEST_F(StorageEditTest, KilledEditLeavesTheOldOrTheNewImage) {
    {
        Mp3Storage storage(image_);
        storage.add({source("one.mp3", 3 * 4096 + 7, 1), source("two.mp3", 100, 2)});
    }
    const fs::path oldImage = dir_ / "old.img";
    const fs::path newImage = dir_ / "new.img";
    sparseCopy(image_, oldImage);
    const fs::path extra = source("three.mp3", 2 * 4096 + 1, 3);
    const fs::path empty = source("four.mp3", 0, 4);

    const CrashScenario scenarios[] = {
        {"add two files",
         [&](Mp3Storage& s, const fs::path&) {
             s.add({extra, empty});
         }},
        {"remove", [&](Mp3Storage& s, const fs::path&) { s.remove(0); }},
        {"rename", [&](Mp3Storage& s, const fs::path&) { s.rename(1, u"A new name for track two.mp3"); }},
    };
    for (const CrashScenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.what);
        // The uninterrupted edit, on a copy, gives the new image and the points it passes.
        sparseCopy(oldImage, newImage);
        reached.clear();
        storage_faults::setHook(countPoints);
        {
            Mp3Storage storage(newImage);
            scenario.edit(storage, dir_);
        }
        storage_faults::setHook(nullptr);
        // The edit must change the image, copy the side file once and write at least three times,
        // or the kill points below would test little.
        ASSERT_FALSE(sameContents(oldImage, newImage));
        ASSERT_EQ(reached[Point::SideFileCopied], 1);
        ASSERT_GE(reached[Point::Write], 3);

        // One kill is planned for every pass of every point; a point passed three times yields
        // kills at passes 1, 2 and 3.
        std::vector<std::pair<Point, int>> kills;
        for (const auto& [point, count] : reached) {
            for (int n = 1; n <= count; ++n) kills.emplace_back(point, n);
        }
        for (const auto& [point, n] : kills) {
            SCOPED_TRACE("killed at point " + std::to_string(static_cast<int>(point)) + " #" + std::to_string(n));
            // Each kill starts from the old image again, so runs do not affect each other.
            sparseCopy(oldImage, image_);
            // The child edits with killAt installed; if it throws or finishes, it exits with
            // status 2 or 0, which fails the parent's SIGKILL check. _exit skips the test
            // framework's teardown in the child.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                killPoint = point;
                killAfter = n;
                storage_faults::setHook(killAt);
                try {
                    Mp3Storage storage(image_);
                    scenario.edit(storage, dir_);
                } catch (...) {
                    ::_exit(2);
                }
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

            // Only a kill at Replaced may leave the new image; a kill at any earlier point must
            // leave the old image together with a side file.
            const bool replaced = point == Point::Replaced;
            EXPECT_TRUE(sameContents(image_, replaced ? newImage : oldImage));
            EXPECT_EQ(fsckProblems(image_), "");
            EXPECT_EQ(fs::exists(side()), !replaced);
            if (replaced) continue;

            // The crash's side file stops every edit until it is deleted.
            Mp3Storage storage(image_);
            // The leftover side file makes the edit fail with the file-exists error and leaves the
            // image alone; after it is deleted, the same edit must give exactly the new image.
            const std::string message = messageOf([&] { scenario.edit(storage, dir_); });
            EXPECT_NE(message.find(std::generic_category().message(EEXIST)), std::string::npos) << message;
            EXPECT_TRUE(sameContents(image_, oldImage));
            fs::remove(side());
            scenario.edit(storage, dir_);
            EXPECT_TRUE(sameContents(image_, newImage));
        }
    }
}

}  // namespace
}  // namespace zelmorvant::storage_test
