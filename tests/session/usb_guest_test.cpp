// The real binary with --usb-storage on a music image made by our storage
// code: the usb_host guest drives the OHCI controller as a small host stack
// (enumeration, bulk-only SCSI, the error paths) and rewrites the first three
// sectors of the first track. Afterwards outside tools judge the image:
// fsck.fat must find nothing to fix, mdir must list every track and mcopy
// must return the track with the guest's bytes over its start and the
// original bytes behind them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/mp3_storage.h"
#include "support/file_bytes.h"
#include "support/run_process.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::runProcess;
using zelmorvant::testing::TempDir;

const std::string kCartridge = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/guest/usb_host.nand";
constexpr std::size_t kSector = 512;
// The guest reaches PASS after some 2.5 million legacy-model steps (boot
// loader, about 100 frames of 20,000 instructions, the console) and idles
// after it; the rest is margin for the automatic timing model.
const char kStepBudget[] = "12000000";

struct TrackFile {
    const char* name;
    std::size_t size;
    std::uint32_t seed;
};
// The first one in directory order is the one the guest rewrites: two
// clusters long, so the rewrite covers only part of it.
const TrackFile kTracks[] = {{"first.mp3", 5000, 1}, {"second.mp3", 700, 2}, {"third.mp3", 9000, 3}};

std::vector<std::uint8_t> trackBytes(const TrackFile& track) {
    std::vector<std::uint8_t> bytes(track.size);
    std::uint32_t x = 0x9E3779B9u * track.seed;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// What the guest writes over the first three sectors of the file: byte i of
// sector s is i * 7 + s * 0x35 + 0x11, modulo 256.
std::vector<std::uint8_t> guestSectors() {
    std::vector<std::uint8_t> bytes(3 * kSector);
    for (std::size_t s = 0; s < 3; ++s) {
        for (std::size_t i = 0; i < kSector; ++i)
            bytes[s * kSector + i] = static_cast<std::uint8_t>(i * 7 + s * 0x35 + 0x11);
    }
    return bytes;
}

std::string hexBytes(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

using zelmorvant::testing::runShell;
using zelmorvant::testing::ShellResult;

std::string shellQuoted(const fs::path& path) { return zelmorvant::testing::shellQuote(path.string()); }

// fsck.fat reads a bare volume: copy the partition (sector 1 to the end)
// out of the disk image, skipping holes so the 256 MB stay cheap.
void copyVolume(const fs::path& image, const fs::path& volume) {
    const int in = ::open(image.c_str(), O_RDONLY);
    const int out = ::open(volume.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    const off_t size = ::lseek(in, 0, SEEK_END);
    ASSERT_EQ(::ftruncate(out, size - static_cast<off_t>(kSector)), 0);
    std::vector<char> buffer(1 << 20);
    for (off_t at = static_cast<off_t>(kSector); at < size;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        for (off_t pos = data; pos < hole;) {
            const ssize_t got = ::pread(in, buffer.data(), std::min<off_t>(hole - pos, buffer.size()), pos);
            ASSERT_GT(got, 0);
            ASSERT_EQ(::pwrite(out, buffer.data(), static_cast<std::size_t>(got), pos - static_cast<off_t>(kSector)),
                      got);
            pos += got;
        }
        at = hole;
    }
    ::close(in);
    ::close(out);
}

// The image as the launcher makes it: created empty, then the tracks added
// in one edit.
fs::path makeImage(const fs::path& dir) {
    const fs::path image = dir / "music.img";
    Mp3Storage::create(image);
    std::vector<fs::path> files;
    for (const TrackFile& track : kTracks) {
        files.push_back(dir / track.name);
        zelmorvant::testing::writeFileBytes(files.back(), trackBytes(track));
    }
    Mp3Storage(image).add(files);
    return image;
}

// The guest's console: what follows the boot line, up to the last-steps trace.
std::string guestConsole(const std::string& out) {
    const auto boot = out.find(") <<<\n\n");
    if (boot == std::string::npos) return {};
    const auto begin = boot + 7;
    auto end = out.find("[Step ", begin);
    if (end == std::string::npos) end = out.size();
    return out.substr(begin, end - begin);
}

struct EngineCase {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const EngineCase& engine, std::ostream* os) { *os << engine.name; }

class UsbGuest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(UsbGuest, HostStackEnumeratesReadsWritesAndSurvivesErrorPaths) {
    TempDir dir("usb-guest");
    const fs::path image = makeImage(dir.path());

    std::vector<std::string> args = {"/usr/bin/timeout", "120",          ZELMORVANT_BINARY, kCartridge,
                                     "--usb-storage",    image.string(), "--steps",         kStepBudget};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    const ProcessResult r = runProcess(args);
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("[USB] Experimental mass-storage image attached; guest writes persist.\n"), std::string::npos)
        << r.out;

    const std::string console = guestConsole(r.out);
    EXPECT_EQ(console.find("FAIL"), std::string::npos) << console;
    ASSERT_NE(console.find("\nPASS\n"), std::string::npos) << console;
    const std::vector<std::uint8_t> original = trackBytes(kTracks[0]);
    // What the guest saw, checked against what the host side knows: the
    // image's geometry and the first track's first bytes before the rewrite.
    for (const std::string& line : {
             std::string("revision 00000010\n"),
             std::string("port 1 after reset 00100103\n"),
             std::string("string 1: Zelmorvant\n"),
             std::string("string 2: MP3 storage\n"),
             std::string("inquiry: Zelmornt|MP3 storage     |0001\n"),
             std::string("capacity: last block 0007ffff block length 512\n"),
             std::string("mode sense: status 0 residue 188 data 4\n"),
             std::string("partition start 00000001\n"),
             std::string("volume: ZELMORVANT |FAT16   \n"),
             std::string(" cluster 2 size 5000\n"),
             std::string("file starts " + hexBytes(original, 8) + "\n"),
             std::string("READ(10) one block past the end: status 1 residue 512 data 0\n"),
             std::string("unknown opcode: status 1 residue 0 data 0\n"),
             std::string("sense: key 5 asc 21\n"),
             std::string("sense: key 5 asc 20\n"),
             std::string("bad CBW completion 00000004\n"),
         }) {
        EXPECT_NE(console.find(line), std::string::npos) << "missing: " << line << console;
    }

    // The image after the session, judged by dosfstools and mtools.
    EXPECT_EQ(fs::file_size(image), Mp3Storage::kImageBytes);
    const fs::path volume = dir.path() / "volume.img";
    copyVolume(image, volume);
    const ShellResult fsck = runShell("fsck.fat -n " + shellQuoted(volume));
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    // Clusters in use: the tracks' 4 KB clusters, nothing the guest allocated.
    std::size_t clusters = 0;
    for (const TrackFile& track : kTracks) clusters += (track.size + 4095) / 4096;
    EXPECT_NE(fsck.output.find(" files, " + std::to_string(clusters) + "/"), std::string::npos) << fsck.output;
    const ShellResult listing = runShell("mdir -b -i " + shellQuoted(image.string() + "@@512") + " ::");
    ASSERT_EQ(listing.status, 0) << listing.output;
    for (const TrackFile& track : kTracks) {
        EXPECT_NE(listing.output.find(std::string("::/") + track.name + "\n"), std::string::npos) << listing.output;
        const fs::path out = dir.path() / (std::string("out-") + track.name);
        const ShellResult copy = runShell("mcopy -n -i " + shellQuoted(image.string() + "@@512") + " ::" + track.name +
                                          " " + shellQuoted(out));
        ASSERT_EQ(copy.status, 0) << copy.output;
        std::vector<std::uint8_t> expected = trackBytes(track);
        if (&track == &kTracks[0]) {
            const std::vector<std::uint8_t> written = guestSectors();
            std::copy(written.begin(), written.end(), expected.begin());
        }
        EXPECT_EQ(zelmorvant::testing::readFileBytes(out), expected) << track.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, UsbGuest,
                         ::testing::Values(EngineCase{"Interpreter", {"--engine", "interpreter"}},
                                           EngineCase{"Native", {}},
                                           EngineCase{"AutomaticTiming", {"--timing", "auto"}}),
                         [](const ::testing::TestParamInfo<EngineCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelmorvant
