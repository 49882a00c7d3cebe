// The MP3 storage image (see mp3_image.h for the input format): opened,
// listed and edited as the launcher's storage window does. Whatever the
// image holds, opening either refuses it with a message or gives tracks
// whose chains can be followed; every edit that succeeds leaves an image that
// opens again with one track more, one less or the renamed one.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mp3_image.h"
#include "storage/mp3_storage.h"

namespace {

using zelmorvant::Mp3Storage;
using zelmorvant::fuzz::finding;

bool hasTrack(const std::vector<Mp3Storage::Track>& tracks, const std::u16string& name) {
    return std::any_of(tracks.begin(), tracks.end(), [&](const Mp3Storage::Track& t) { return t.name == name; });
}

// Opens the image again from its file: what the next edit or the emulator sees.
std::vector<Mp3Storage::Track> reopen(const std::filesystem::path& image, const char* after) {
    try {
        Mp3Storage storage(image);
        const auto list = storage.tracks();
        for (const auto& track : list) storage.chain(track.firstCluster, track.size);
        return list;
    } catch (const std::exception& error) {
        finding(std::string("the image no longer opens after ") + after + ": " + error.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path& folder = zelmorvant::fuzz::scratchFolder();
    zelmorvant::fuzz::emptyFolder(folder);
    const std::filesystem::path image = folder / "storage.img";
    const std::filesystem::path song = folder / "added song.mp3";
    {
        const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(zelmorvant::fuzz::kMp3ImageBytes)) != 0) {
            finding("cannot make the scratch image");
        }
        zelmorvant::fuzz::forEachImageRun(data, size, [&](const zelmorvant::fuzz::ImageRun& run) {
            if (::pwrite(fd, run.bytes, run.length, static_cast<off_t>(run.offset)) !=
                static_cast<ssize_t>(run.length)) {
                finding("cannot write the scratch image");
            }
        });
        ::close(fd);
        const std::vector<std::uint8_t> music(9000, 0x5A);
        const int songFd = ::open(song.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (songFd < 0 || ::write(songFd, music.data(), music.size()) != static_cast<ssize_t>(music.size())) {
            finding("cannot write the scratch song");
        }
        ::close(songFd);
    }

    std::vector<Mp3Storage::Track> tracks;
    try {
        Mp3Storage storage(image);
        tracks = storage.tracks();
        storage.freeClusters();
    } catch (const std::exception&) {
        return 0;  // refused with a message: the image stays as it was
    }
    for (const auto& track : tracks) {
        try {
            Mp3Storage(image).chain(track.firstCluster, track.size);
        } catch (const std::exception& error) {
            finding(std::string("a listed track's chain cannot be followed: ") + error.what());
        }
    }

    const std::u16string newName = u"Renamed by the fuzzer.mp3";
    if (!tracks.empty()) {
        bool renamed = false;
        try {
            Mp3Storage(image).rename(0, newName);
            renamed = true;
        } catch (const std::exception&) {
        }
        if (renamed) {
            tracks = reopen(image, "a rename");
            if (!hasTrack(tracks, newName)) finding("the renamed track is not listed");
        }
    }
    if (!tracks.empty()) {
        bool removed = false;
        try {
            Mp3Storage(image).remove(tracks.size() - 1);
            removed = true;
        } catch (const std::exception&) {
        }
        if (removed) {
            const std::size_t before = tracks.size();
            tracks = reopen(image, "a removal");
            if (tracks.size() + 1 != before) finding("a removal did not take exactly one track away");
        }
    }
    bool added = false;
    try {
        Mp3Storage(image).add({song});
        added = true;
    } catch (const std::exception&) {
    }
    if (added) {
        const std::size_t before = tracks.size();
        tracks = reopen(image, "an addition");
        if (tracks.size() != before + 1 || !hasTrack(tracks, u"added song.mp3")) {
            finding("an addition did not list exactly the added track");
        }
    }
    return 0;
}
