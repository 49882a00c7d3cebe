#pragma once

#include <cstdint>
#include <string>

#include "session/session_options.h"

namespace zelmorvant {

struct SessionOptions;

// What one emulation session needs from the accepted command line, with the
// defaults that depend on other options already resolved. Kept apart from
// SessionOptions so that the machine side does not see the option parser.
struct SessionConfig {
    static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

    std::string cartridgePath;
    bool windowed = false;
    std::uint64_t stepBudget = 500000;
    std::uint64_t modeledTimeBudget = kUnlimited;  // guest ticks
    std::uint64_t executionBatch = 4096;
    bool automaticTiming = false;
    // CPU steps per peripheral tick as given; presetless sessions use it as is.
    std::uint64_t cpuStepsPerTick = 1;
    bool cpuRatioGiven = false;
    double clockMips = 20.0;
    bool clockMipsGiven = false;
    bool nativeEngineRequested = true;
    bool clockedNative = false;
    bool titleShortcutOff = false;
    // --preset auto: known cartridges get their own settings.
    bool presetAutomatic = true;
    bool simpleAlu = true;
    bool fpa11 = true;
    bool faultLog = false;
    bool traceFirstSteps = false;
    bool debugWatch = false;
    bool tracePcEnabled = false;
    std::uint32_t tracePcStart = 0;
    std::uint32_t tracePcEnd = 0;
    std::string checkpointPrefix;
    std::string nvramPath;
    // --cart-language word; empty when not given.
    std::string cartLanguageMode;
    bool i2cLog = false;
    // Diagnostic profiles: PC samples every N steps (0: off), guest register
    // accesses, and host cost from a start step on.
    std::uint64_t pcProfileInterval = 0;
    bool mmioProfile = false;
    bool hostCostRequested = false;
    std::uint64_t hostCostStartStep = 0;
    std::string inputScriptPath;
    std::string usbStoragePath;
    // Save states: the file to start from and the one to write at the end.
    std::string loadStatePath;
    std::string saveStateOnExitPath;

    // Window and frame output.
    int scale = 3;
    bool skinWindow = false;
    bool startFullscreen = false;
    std::uint64_t parentWindow = 0;
    bool gdiRendererForced = false;
    bool displaySelectionAutomatic = true;
    DisplayFormat displayFormat = DisplayFormat::LcdRegisters;
    std::uint64_t displayStride = 0;
    bool frameSyncAutomatic = true;
    std::string frameRecordingPath;
    std::uint64_t snapshotInterval = 0;
    bool exitOnLimit = false;
    bool waitableTimerWait = true;
    bool performanceLog = false;
    bool sound = false;
    int audioRate = 22050;

    // The CPU ratio in force: the given one, or the preset's unless timing is automatic.
    std::uint64_t resolveCpuStepsPerTick(std::uint64_t presetRatio) const {
        return (cpuRatioGiven || automaticTiming) ? cpuStepsPerTick : presetRatio;
    }
    // Without an explicit limit, pacing follows 20 MIPS per unit of CPU ratio.
    double resolveClockMips(std::uint64_t cpuRatio) const {
        return clockMipsGiven ? clockMips : 20.0 * static_cast<double>(cpuRatio);
    }
};

SessionConfig makeSessionConfig(const SessionOptions& options);

}  // namespace zelmorvant
