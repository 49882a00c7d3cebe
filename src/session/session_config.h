#pragma once

#include <cstdint>
#include <string>

#include "session/run_loop_settings.h"
#include "session/session_display.h"

namespace zelmorvant {

// Which pixel decoder the display uses.
enum class DisplayFormat : int { LcdRegisters = 0, Rgb444 = 1, Rgb565 = 2 };

inline constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// What one emulation session needs from the accepted command line, with the
// defaults that depend on other options already resolved. The option parser
// fills it as the base of SessionOptions, so the machine side sees this
// record and never the parser. Where a consumer takes a group of it whole
// (the run loop, the host's window), the group is that consumer's own record.
struct SessionConfig {
    static constexpr std::uint64_t kUnlimited = kNoLimit;

    std::string cartridgePath;
    bool windowed = false;
    // Budgets, batch, timing model (also the processor's and the timeline's)
    // and traces (also the processor's).
    RunLoopSettings run;
    // CPU steps per peripheral tick as given; presetless sessions use it as is.
    std::uint64_t cpuStepsPerTick = 1;
    bool cpuRatioGiven = false;
    double clockMips = 20.0;
    bool clockMipsGiven = false;
    bool nativeEngineRequested = true;
    // In force only when it was requested together with the native engine
    // and automatic timing.
    bool clockedNative = false;
    bool titleShortcutOff = false;
    // --preset auto: known cartridges get their own settings.
    bool presetAutomatic = true;
    bool simpleAlu = true;
    bool fpa11 = true;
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

    // Window and frame output: the window's size, kind and parent as the
    // host opens it, then the frame decoding and the outputs.
    DisplaySetup window;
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
    // Rewind: a state every so many ticks of guest time (18 frames of 60
    // Hz, 300 ms), and while the key is held one step back every so many
    // nanoseconds of host time (three times as fast as the guest ran; 0: one
    // at every refresh of the window). The memory bound comes from the
    // settings file.
    std::uint64_t rewindIntervalTicks = 6'000'000;
    std::uint64_t rewindStepNs = 100'000'000;

    // The CPU ratio in force: the given one, or the preset's unless timing is automatic.
    std::uint64_t resolveCpuStepsPerTick(std::uint64_t presetRatio) const {
        return (cpuRatioGiven || run.automaticTiming) ? cpuStepsPerTick : presetRatio;
    }
    // Without an explicit limit, pacing follows 20 MIPS per unit of CPU ratio.
    double resolveClockMips(std::uint64_t cpuRatio) const {
        return clockMipsGiven ? clockMips : 20.0 * static_cast<double>(cpuRatio);
    }
};

}  // namespace zelmorvant
