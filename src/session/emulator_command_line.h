#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelmorvant {

// The settings the launcher turns into its emulator child's command line.
struct EmulatorLaunchSettings {
    std::string executablePath;
    std::string romPath;
    int scale = 1;  // 0..2 selects a window factor of 2..4
    std::uint64_t parentWindow = 0;
    bool mp3Cartridge = false;
    std::string storagePath;  // the music image, for the MP3 cartridge only
    int windowMode = 0;       // 0 = skin, anything else = plain
    bool audioEnabled = false;
    bool fpsLog = false;
    bool debugLog = false;
    int timing = 0;
    int decoder = 0;
    bool nvram = false;
    std::string nvramPath;  // what the per-cartridge NVRAM preparation returned
    int cartLanguage = 0;
};

// The argument vector (argv[0] is the executable) the child is started with.
// It goes straight to the process start, never through a shell, so paths
// with blanks or quotes arrive unchanged.
std::vector<std::string> buildEmulatorArguments(const EmulatorLaunchSettings& settings);

// The same command as one line, paths in double quotes, for the session log.
std::string buildEmulatorCommandLine(const EmulatorLaunchSettings& settings);

}  // namespace zelmorvant
