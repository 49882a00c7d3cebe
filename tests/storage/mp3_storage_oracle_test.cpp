// Outside tools judge our images: mtools must see the tracks we write, with
// their long names and exact contents, fsck.fat must find nothing to fix,
// and we must read what mtools writes.

#include <gtest/gtest.h>

#include <algorithm>

#include "fat_image_builder.h"
#include "storage/mp3_storage.h"
#include "storage/utf16_text.h"
#include "storage_test_support.h"

namespace zelmorvant::storage_test {
namespace {

class StorageOracleTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        image_ = dir_ / "mp3-storage.img";
        Mp3Storage::create(image_);
        fs::create_directories(dir_ / "music");
    }

    struct Source {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };

    fs::path put(const Source& s) {
        const fs::path file = dir_ / "music" / s.name;
        writeFile(file, s.bytes);
        return file;
    }

    // What mtools reads back must be byte for byte what was stored.
    void expectMtoolsSees(const std::vector<Source>& expected) {
        std::vector<std::string> names;
        for (const Source& s : expected) names.push_back(s.name);
        EXPECT_EQ(mtoolsNames(image_), names);
        for (const Source& s : expected) {
            SCOPED_TRACE(s.name);
            EXPECT_EQ(mtoolsRead(image_, s.name, dir_), s.bytes);
        }
        EXPECT_EQ(fsckProblems(image_), "");
    }

    fs::path image_;
};

TEST_F(StorageOracleTest, MtoolsReadsBackWhatWeAddRenameAndRemove) {
    std::vector<Source> sources = {
        {"Long Name \xc3\x9cn\xc3\xaf"
         "code Track.mp3",
         patternBytes(3 * 4096 + 5, 1)},
        {"abcdefghi.mp3", patternBytes(4096, 2)},   // 13 units: one long entry, no terminator
        {"abcdefghij.mp3", patternBytes(4097, 3)},  // 14 units: two long entries
        {"x.mp3", patternBytes(1, 4)},
        {"empty.mp3", {}},
        {std::string(200, 'n') + ".MP3", patternBytes(70000, 5)},
    };
    std::vector<fs::path> files;
    for (const Source& s : sources) files.push_back(put(s));
    Mp3Storage storage(image_);
    storage.add(files);
    expectMtoolsSees(sources);

    storage.rename(3, u"Renamed \u00e9t\u00e9.mp3");
    sources[3].name = "Renamed \xc3\xa9t\xc3\xa9.mp3";
    // The renamed track is listed where its new entries went.
    std::vector<Source> listed;
    for (const std::string& name : trackNames(storage)) {
        listed.push_back(
            *std::find_if(sources.begin(), sources.end(), [&](const Source& s) { return s.name == name; }));
    }
    ASSERT_EQ(listed.size(), sources.size());
    expectMtoolsSees(listed);

    const auto tracks = storage.tracks();
    const auto removed = std::find_if(tracks.begin(), tracks.end(), [](const auto& t) { return t.size == 70000; });
    ASSERT_NE(removed, tracks.end());
    storage.remove(static_cast<std::uint64_t>(removed - tracks.begin()));
    listed.erase(std::remove_if(listed.begin(), listed.end(), [](const Source& s) { return s.bytes.size() == 70000; }),
                 listed.end());
    expectMtoolsSees(listed);
    EXPECT_EQ(storage.freeClusters(), 65467u - (4 + 1 + 2 + 1));
}

TEST_F(StorageOracleTest, WeListWhatMtoolsWrites) {
    const std::vector<Source> written = {
        {"song.mp3", patternBytes(100, 1)},  // short name with lower-case flags
        {"BIG.MP3", patternBytes(5 * 4096 + 3, 2)},
        {"Long Name \xc3\x9cn\xc3\xaf"
         "code.mp3",
         patternBytes(4096, 3)},
        {"notes.txt", patternBytes(10, 4)},
        {"Mixed Case Name With Spaces.Mp3", patternBytes(9000, 5)},
        {"zero.mp3", {}},
    };
    for (const Source& s : written) mtoolsWrite(image_, put(s), s.name);
    ASSERT_EQ(fsckProblems(image_), "");

    Mp3Storage storage(image_);
    const auto tracks = storage.tracks();
    std::vector<Source> mp3s;
    for (const Source& s : written) {
        if (s.name != "notes.txt") mp3s.push_back(s);
    }
    ASSERT_EQ(tracks.size(), mp3s.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        SCOPED_TRACE(mp3s[i].name);
        EXPECT_EQ(utf16ToUtf8(tracks[i].name), mp3s[i].name);
        EXPECT_EQ(tracks[i].size, mp3s[i].bytes.size());
        // Our own chain walk finds the same bytes mtools stored.
        std::vector<std::uint8_t> bytes;
        for (const std::uint16_t c : storage.chain(tracks[i].firstCluster, tracks[i].size)) {
            const auto part = readAt(image_, kCluster2 + std::uint64_t{c - 2u} * kClusterBytes, kClusterBytes);
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        bytes.resize(tracks[i].size);
        EXPECT_EQ(bytes, mp3s[i].bytes);
    }

    // Our edits on a volume mtools filled keep it consistent for mtools.
    EXPECT_EQ(Mp3Storage(image_).tracks().size(), 5u);
    const Source added{"added later.mp3", patternBytes(12345, 6)};
    storage.add({put(added)});
    storage.remove(0);
    std::vector<Source> expected(written.begin() + 1, written.end());
    expected.push_back(added);
    expectMtoolsSees(expected);
}

}  // namespace
}  // namespace zelmorvant::storage_test
