// Times the music storage's user-visible operations: adding a 4 MB track,
// listing 64 tracks and reloading a full 256 MB image.
//
// Usage: storage_bench [scratch folder]   (default: the system temp folder)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "storage/mp3_storage.h"

namespace fs = std::filesystem;
using zelmorvant::Mp3Storage;

namespace {

double secondsOf(const std::function<void()>& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median, best and worst of `runs` timings, in milliseconds.
void report(const char* what, std::vector<double> seconds) {
    // `seconds` is a by-value copy, so sorting it leaves the caller's vector alone. It needs at
    // least one timing. With an even count the median is the upper middle value: 20 runs give
    // index 10.
    std::sort(seconds.begin(), seconds.end());
    std::printf("%-38s median %9.3f ms  best %9.3f ms  worst %9.3f ms  (%zu runs)\n", what,
                seconds[seconds.size() / 2] * 1e3, seconds.front() * 1e3, seconds.back() * 1e3, seconds.size());
}

// Fills `size` bytes from a linear congruential sequence whose start depends on `seed`, taking the
// top byte of each state. Different seeds therefore give files with different contents.
fs::path makeFile(const fs::path& folder, const std::string& name, std::size_t size, unsigned seed) {
    std::vector<char> bytes(size);
    unsigned x = seed * 2654435761u + 1;
    for (char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 24);
    }
    const fs::path file = folder / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller adds it.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const fs::path folder = base / "zelmorvant-storage-bench";
    // Clearing the scratch folder first means create() always starts with no image left from an
    // earlier run.
    fs::remove_all(folder);
    fs::create_directories(folder / "music");
    const fs::path image = folder / "mp3-storage.img";

    try {
        // Creation is timed only once, so its median, best and worst are the same number.
        report("create (new 256 MB image)", {secondsOf([&] { Mp3Storage::create(image); })});
        Mp3Storage storage(image);

        constexpr std::size_t kFourMb = 4u << 20;
        std::vector<double> emptyAdds;
        for (int i = 0; i < 5; ++i) {
            const fs::path file = makeFile(folder / "music", "warm " + std::to_string(i) + ".mp3", kFourMb, i);
            emptyAdds.push_back(secondsOf([&] { storage.add({file}); }));
            // Removing the track just added keeps the image empty for every timed add. Only add()
            // falls inside the timing.
            storage.remove(0);
        }
        report("add 4 MB track (empty image)", emptyAdds);

        // Fill the image with 64 tracks that take every cluster between them.
        const std::uint64_t clustersEach = storage.freeClusters() / 64;
        std::vector<double> fillAdds;
        for (int i = 0; i < 64; ++i) {
            std::uint64_t clusters = clustersEach;
            // The last track takes whatever is still free, so the remainder of the division is
            // also used. For example, with 1000 free clusters each track gets 15; if the first 63
            // used exactly 15 each, the last gets 55.
            if (i == 63) clusters = storage.freeClusters();
            const fs::path file =
                makeFile(folder / "music", "Track number " + std::to_string(i) + " of the full image.mp3",
                         static_cast<std::size_t>(clusters * storage.bytesPerCluster()), 100 + i);
            fillAdds.push_back(secondsOf([&] { storage.add({file}); }));
            // The track stays in the image after this; only its source file is deleted.
            fs::remove(file);
        }
        report("add ~4 MB track (image filling up)", fillAdds);
        std::printf("full image: %zu tracks, %u free clusters\n", storage.tracks().size(), storage.freeClusters());

        std::vector<double> listings;
        // The cast discards the list, so the timing covers only building it.
        for (int i = 0; i < 200; ++i) listings.push_back(secondsOf([&] { static_cast<void>(storage.tracks()); }));
        report("tracks() with 64 tracks", listings);

        std::vector<double> reloads;
        for (int i = 0; i < 20; ++i) reloads.push_back(secondsOf([&] { storage.reload(); }));
        report("reload() of the full 256 MB image", reloads);

        std::vector<double> renames;
        for (int i = 0; i < 5; ++i) {
            renames.push_back(
                secondsOf([&] { storage.rename(0, u"Renamed " + std::u16string(1, u'a' + i) + u".mp3"); }));
        }
        report("rename (full image)", renames);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "storage_bench: %s\n", e.what());
        // Any failure still removes the scratch folder before exiting with status 1.
        fs::remove_all(folder);
        return 1;
    }
    fs::remove_all(folder);
    return 0;
}
