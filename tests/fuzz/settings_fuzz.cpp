// The settings file (windows.ini), read by the launcher, the window and the
// session start: every value read lies in its range, and what is saved reads
// back as the same settings.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "host/frontend_settings.h"

namespace {

void checkRanges(const zelmorvant::win::FrontendSettings& s) {
    using zelmorvant::fuzz::finding;
    auto within = [](int value, int lo, int hi) { return value >= lo && value <= hi; };
    if (!within(s.language, 0, 6) || !within(s.cartLanguage, 0, 9) || !within(s.preset, 0, 2) ||
        !within(s.volume, 0, 100) || !within(s.scale, 0, 2) || !within(s.windowMode, 0, 2) || !within(s.aspect, 0, 2) ||
        !within(s.decoder, 0, 4) || !within(s.timing, 0, 5)) {
        finding("a setting outside its range was read");
    }
    if (s.recentRoms.size() > static_cast<std::size_t>(zelmorvant::win::kRecentRomCount)) {
        finding("more recent cartridges than the list keeps");
    }
    for (const std::string& rom : s.recentRoms) {
        if (rom.empty()) finding("an empty recent cartridge");
    }
    for (int code : s.controllerBindings) {
        if (!((code >= 0 && code <= 139) || (code >= 200 && code <= 203))) finding("an invalid controller binding");
    }
    for (std::uint32_t key : s.keyboardBindings) {
        if (key > 255) finding("an invalid keyboard binding");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zelmorvant::win::FrontendSettings;
    const zelmorvant::fuzz::MemoryFile file(data, size);
    FrontendSettings settings;
    settings.load(file.path());
    checkRanges(settings);
    FrontendSettings controller = settings;
    controller.loadControllerFor(settings.device, file.path());
    checkRanges(controller);

    // Saved under the device it names, into a fresh file, then read again.
    const std::filesystem::path saved = zelmorvant::fuzz::scratchFolder() / "windows.ini";
    std::filesystem::remove(saved);
    if (!settings.save(settings.device, saved)) zelmorvant::fuzz::finding("the settings could not be saved");
    FrontendSettings reread;
    reread.load(saved);
    FrontendSettings expected = settings;
    // An empty device is written as the keyboard's name.
    if (expected.device.empty()) expected.device = "keyboard";
    if (!(reread == expected)) zelmorvant::fuzz::finding("the saved settings read back differently");
    return 0;
}
