// Writes the generated seed inputs of the fuzz targets into one folder per
// target: storage images made by our storage code (in the MP3 target's run
// format), settings files written by the settings code, NVRAM images and
// USB transfers that enumerate the disk and read and write it.
//   fuzz_seed_writer <seed folder>

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/frontend_settings.h"
#include "mp3_image.h"
#include "save_state_machine.h"
#include "session/machine_state.h"
#include "storage/mp3_storage.h"
#include "storage/storage_file.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Missing parent folders are created, so seeds can go straight into a per-target folder. A failed
// write throws, and main turns that into exit status 1.
void writeFile(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Used to copy whatever the settings code wrote into the seed folder.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The non-zero runs of a whole image, read block by block (most of it is a hole).
Bytes imageRuns(const fs::path& image) {
    Bytes runs;
    zelmorvant::StorageStream file = zelmorvant::StorageStream::open(image, O_RDONLY);
    std::vector<std::uint8_t> block(1 << 20);
    // The image is walked in 1 MiB blocks up to kMp3ImageBytes. Each block's offset is passed
    // along so the runs keep their place in the image. A failed read throws.
    for (std::uint64_t offset = 0; offset < zelmorvant::fuzz::kMp3ImageBytes; offset += block.size()) {
        if (!file.readAt(offset, block.data(), block.size())) throw std::runtime_error("cannot read the image");
        zelmorvant::fuzz::appendImageRuns(runs, offset, block.data(), block.size());
    }
    return runs;
}

void storageSeeds(const fs::path& out, const fs::path& work) {
    using zelmorvant::Mp3Storage;
    const fs::path image = work / "storage.img";
    Mp3Storage::create(image);
    // empty.bin is the freshly created storage, before any track is added.
    writeFile(out / "empty.bin", imageRuns(image));
    // There are three sources: a short upper-case name, a long name with spaces, and a lower-case
    // name whose file holds zero bytes.
    const fs::path shortName = work / "SONG.MP3";
    const fs::path longName = work / "A long track name with spaces, and more than 26 characters.mp3";
    const fs::path lower = work / "lower.mp3";
    writeFile(shortName, Bytes(5000, 0x11));
    writeFile(longName, Bytes(12000, 0x22));
    writeFile(lower, Bytes(0));
    Mp3Storage storage(image);
    storage.add({shortName, longName, lower});
    writeFile(out / "three_tracks.bin", imageRuns(image));
    // The rename comes before the removal, so index 1 refers to a track's place before index 0 is
    // dropped. edited.bin then holds an image after both kinds of edit.
    storage.rename(1, u"Ünïcödé name ☃.mp3");
    storage.remove(0);
    writeFile(out / "edited.bin", imageRuns(image));
}

void settingsSeeds(const fs::path& out, const fs::path& work) {
    using zelmorvant::win::FrontendSettings;
    FrontendSettings defaults;
    const fs::path file = work / "windows.ini";
    // The defaults are saved under an empty device name. The file is then removed so the custom
    // settings are saved into no existing file.
    defaults.save("", file);
    writeFile(out / "defaults.ini", readFile(file));
    fs::remove(file);
    FrontendSettings custom;
    // Every value lies inside the ranges checkRanges in settings_fuzz.cpp accepts, several at
    // their edges: cartLanguage 9, preset 2, controller codes 139 and 200-203, keyboard key 255.
    custom.romFolder = "/home/user/cartridges";
    custom.lastRom = "/home/user/cartridges/game.nand";
    custom.recentRoms = {"/a.nand", "/b.nand", "/c d.nand"};
    custom.device = "03000000de280000ff11000001000000";
    custom.language = 5;
    custom.cartLanguage = 9;
    custom.preset = 2;
    custom.controllerBindings = {200, 201, 202, 203, 0, 1, 2, 3, 139, 5, 6, 7};
    custom.keyboardBindings = {38, 40, 37, 39, 90, 88, 67, 86, 65, 83, 32, 255};
    custom.audioEnabled = false;
    custom.volume = 35;
    custom.scale = 2;
    custom.windowMode = 0;
    custom.aspect = 1;
    custom.integerScaling = true;
    custom.decoder = 3;
    custom.timing = 4;
    custom.nvram = false;
    // Unlike the defaults, this is saved under the device it names.
    custom.save(custom.device, file);
    writeFile(out / "custom.ini", readFile(file));
}

void nvramSeeds(const fs::path& out) {
    // 2048 bytes is the size the EEPROM loader takes. The german seed is an erased image with two
    // bytes set, and short.nvram's 100 bytes must be refused.
    writeFile(out / "erased.nvram", Bytes(2048, 0xFF));
    Bytes german(2048, 0xFF);
    german[0] = 1;
    german[0x7F0] = 3;
    writeFile(out / "german.nvram", german);
    writeFile(out / "short.nvram", Bytes(100, 0));
}

// Operations in the USB target's format (see usb_storage_fuzz.cpp).
struct UsbScript {
    // bytes accumulates a target input. Each method appends an opcode and its operands, with
    // 16-bit values low byte first.
    Bytes bytes;
    // Packets here are 8 bytes, as the target reads 8. A shorter one would let the next
    // operation's bytes be read as part of the packet.
    void setup(std::initializer_list<std::uint8_t> packet) {
        bytes.push_back(0);
        bytes.insert(bytes.end(), packet);
    }
    void controlIn(std::uint16_t room) { bytes.insert(bytes.end(), {2, std::uint8_t(room), std::uint8_t(room >> 8)}); }
    // A zero-length control OUT (opcode 1, length 0) serves as the status stage.
    void status() { bytes.insert(bytes.end(), {1, 0}); }
    // The command block is padded with zeros to the 16 bytes the target reads, followed by its
    // real length. For example, INQUIRY's 6 bytes get 10 zeros and a length byte of 6. Flags 0x80
    // marks device-to-host and leaves bit 0 clear, so the signature stays valid. The fixed tag
    // bytes read as 0x44332211.
    void cbw(std::initializer_list<std::uint8_t> cb, bool in, std::uint16_t transfer) {
        bytes.push_back(3);
        Bytes block(cb);
        block.resize(16, 0);
        bytes.insert(bytes.end(), block.begin(), block.end());
        bytes.push_back(static_cast<std::uint8_t>(cb.size()));
        bytes.push_back(in ? 0x80 : 0x00);
        bytes.insert(bytes.end(), {std::uint8_t(transfer), std::uint8_t(transfer >> 8), 0x11, 0x22, 0x33, 0x44});
    }
    void bulkIn(std::uint16_t room) { bytes.insert(bytes.end(), {5, std::uint8_t(room), std::uint8_t(room >> 8)}); }
    // The length is followed by that many copies of fill.
    void bulkOut(std::uint16_t length, std::uint8_t fill) {
        bytes.insert(bytes.end(), {4, std::uint8_t(length), std::uint8_t(length >> 8)});
        bytes.insert(bytes.end(), length, fill);
    }
};

void usbSeeds(const fs::path& out) {
    // Each setup packet is followed by a control IN offering room. Requests without data offer 0.
    // Some are followed by a status stage.
    UsbScript enumerate;
    enumerate.setup({0x80, 6, 0, 1, 0, 0, 18, 0});
    enumerate.controlIn(64);
    enumerate.status();
    enumerate.setup({0x00, 5, 2, 0, 0, 0, 0, 0});
    enumerate.controlIn(0);
    enumerate.setup({0x80, 6, 0, 2, 0, 0, 255, 0});
    enumerate.controlIn(255);
    enumerate.status();
    enumerate.setup({0x80, 6, 2, 3, 9, 4, 255, 0});
    enumerate.controlIn(255);
    enumerate.setup({0x00, 9, 1, 0, 0, 0, 0, 0});
    enumerate.controlIn(0);
    enumerate.setup({0xA1, 0xFE, 0, 0, 0, 0, 1, 0});
    enumerate.controlIn(1);
    writeFile(out / "enumerate.bin", enumerate.bytes);

    // Each command is followed by bulk IN reads for its data and then a 13-byte read for its
    // status. Commands without a data stage go straight to the status read.
    UsbScript scsi;
    scsi.cbw({0x12, 0, 0, 0, 36, 0}, true, 36);  // INQUIRY
    scsi.bulkIn(64);
    scsi.bulkIn(13);
    scsi.cbw({0x00, 0, 0, 0, 0, 0}, false, 0);  // TEST UNIT READY
    scsi.bulkIn(13);
    scsi.cbw({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 8);  // READ CAPACITY(10)
    scsi.bulkIn(8);
    scsi.bulkIn(13);
    scsi.cbw({0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0}, true, 12);  // READ FORMAT CAPACITIES
    scsi.bulkIn(12);
    scsi.bulkIn(13);
    scsi.cbw({0x1A, 0, 0x3F, 0, 4, 0}, true, 4);  // MODE SENSE(6)
    scsi.bulkIn(4);
    scsi.bulkIn(13);
    scsi.cbw({0x28, 0, 0, 0, 0, 2, 0, 0, 2, 0}, true, 1024);  // READ(10) blocks 2-3
    scsi.bulkIn(512);
    scsi.bulkIn(512);
    scsi.bulkIn(13);
    scsi.cbw({0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0}, false, 512);  // WRITE(10) block 5
    scsi.bulkOut(512, 0xA5);
    scsi.bulkIn(13);
    // The 64 KB disk holds 128 blocks of 512 bytes, so block 200 lies past its end and only a
    // status read follows.
    scsi.cbw({0x28, 0, 0, 0, 0, 200, 0, 0, 1, 0}, true, 512);  // READ(10) past the end
    scsi.bulkIn(13);
    scsi.cbw({0x03, 0, 0, 0, 18, 0}, true, 18);  // REQUEST SENSE
    scsi.bulkIn(18);
    scsi.bulkIn(13);
    writeFile(out / "scsi.bin", scsi.bytes);
}

}  // namespace

// States of the counting machine early and later in its run (SDRAM partly
// written), under the identity the save-state target loads them as.
void saveStateSeeds(const fs::path& out) {
    using namespace zelmorvant;
    Machine machine;
    fuzz::loadCountingProgram(machine);
    RunLoop::Position position;
    // The budget counts from the start of the run and position carries over. The second seed
    // therefore continues from step 100 up to 40000 rather than starting again.
    for (const std::uint64_t steps : {100u, 40000u}) {
        fuzz::runMachine(machine, position, steps);
        writeFile(out / ("counting_" + std::to_string(steps) + ".state"),
                  encodeMachineState(machine, position, fuzz::kStateCartridge));
    }
}

// Returns 2 on wrong usage, 1 if any seed cannot be made, and 0 on success.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    try {
        const fs::path out = argv[1];
        const fs::path work = out / "work";
        // The work folder is cleared before use. It is removed again only on success, so a failure
        // leaves it in place.
        fs::remove_all(work);
        fs::create_directories(work);
        storageSeeds(out / "mp3_storage", work);
        settingsSeeds(out / "settings", work);
        nvramSeeds(out / "nvram");
        usbSeeds(out / "usb_storage");
        saveStateSeeds(out / "save_state");
        fs::remove_all(work);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz_seed_writer: %s\n", error.what());
        return 1;
    }
    return 0;
}
