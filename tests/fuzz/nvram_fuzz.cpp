// An NVRAM file: the EEPROM loader takes exactly 2048 bytes and leaves the
// EEPROM untouched otherwise; the per-cartridge preparation seeds a new
// cartridge save from an older board.nvram (or refuses it); and a loaded
// image is saved back byte for byte.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "bus/bus.h"
#include "fuzz_support.h"
#include "session/cart_language.h"

namespace {

// Reads a whole file into bytes. A file that cannot be opened yields an empty vector, which the
// size checks below then report as a mismatch.
std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes a scratch file, replacing any earlier content. A failed write becomes a finding rather
// than an exception.
void writeBytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) zelmorvant::fuzz::finding("cannot write the scratch file " + path.string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelmorvant;
    // One bus for the process: the EEPROM is all a load touches.
    static Bus* bus = new Bus;
    // Only an input of exactly I2cEeprom::kBytes bytes may load. Every other size must be refused,
    // both by the loader here and by the cartridge preparation below.
    const bool wellSized = size == I2cEeprom::kBytes;

    // This is a copy of the EEPROM as the previous inputs left it in the shared bus, so a refused
    // load can be shown to have changed nothing.
    const auto before = bus->i2c.eeprom;
    const fuzz::MemoryFile file(data, size);
    const bool loaded = bus->loadEeprom(file.path());
    if (loaded != wellSized) fuzz::finding("the loader's answer does not follow the file's size");
    // On success the input has exactly the EEPROM's size, so comparing size bytes from its start
    // covers all of it.
    if (loaded ? !std::equal(data, data + size, bus->i2c.eeprom.begin()) : bus->i2c.eeprom != before) {
        fuzz::finding(loaded ? "the EEPROM does not hold the loaded file" : "a refused file changed the EEPROM");
    }

    const std::filesystem::path& folder = fuzz::scratchFolder();
    // The folder is emptied first, so a board.nvram or saved.nvram left by an earlier input cannot
    // steer this run.
    fuzz::emptyFolder(folder);
    const std::uint8_t cartridge[] = {'c', 'a', 'r', 't'};
    writeBytes(folder / "cart.nand", cartridge, sizeof cartridge);
    writeBytes(folder / "board.nvram", data, size);
    std::filesystem::path prepared;
    // Throwing is how the preparation refuses a file. That is only a finding for a well-sized
    // input; for any other size it is the expected end of the run.
    try {
        prepared = prepareCartridgeNvram(folder, folder / "cart.nand");
    } catch (const std::exception&) {
        if (wellSized) fuzz::finding("a well-sized board.nvram was refused");
        return 0;
    }
    if (!wellSized) fuzz::finding("a board.nvram of " + std::to_string(size) + " bytes was taken");
    const auto seeded = fileBytes(prepared);
    if (seeded.size() != size || !std::equal(seeded.begin(), seeded.end(), data)) {
        fuzz::finding("the cartridge save is not the board.nvram it was seeded from");
    }
    // Round trip: the prepared file is loaded into the shared EEPROM and saved again, and the
    // saved file must match the input.
    if (!bus->loadEeprom(prepared.string())) fuzz::finding("the prepared cartridge save does not load");
    const std::filesystem::path saved = folder / "saved.nvram";
    if (!bus->saveEeprom(saved.string())) fuzz::finding("the EEPROM could not be saved");
    const auto written = fileBytes(saved);
    if (written.size() != size || !std::equal(written.begin(), written.end(), data)) {
        fuzz::finding("the saved EEPROM differs from the loaded one");
    }
    return 0;
}
