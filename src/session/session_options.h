#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "bus/guest_tick.h"

namespace zelmorvant {

// Which pixel decoder the display uses.
enum class DisplayFormat : int { LcdRegisters = 0, Rgb444 = 1, Rgb565 = 2 };

inline constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// Everything the emulator's command line can set, with its defaults.
struct SessionOptions {
    std::string cartridgePath;
    bool windowed = false;
    std::uint64_t stepBudget = 500000;
    bool stepBudgetGiven = false;
    int scale = 3;
    bool sound = false;
    int audioRate = 22050;
    double clockMips = 20.0;
    bool clockMipsGiven = false;
    bool nativeEngineRequested = true;
    bool clockedNativeRequested = false;
    bool titleShortcutOff = false;
    std::string checkpointPrefix;
    bool presetAutomatic = true;
    bool automaticTiming = false;
    std::uint64_t modeledTimeBudget = kNoLimit;  // in guest ticks
    std::uint64_t cpuStepsPerTick = 1;
    bool cpuRatioGiven = false;
    std::uint64_t executionBatch = 4096;
    bool simpleAlu = true;
    bool fpa11 = true;
    bool waitableTimerWait = true;
    bool performanceLog = false;
    std::uint64_t hostCostStartStep = 0;
    bool hostCostRequested = false;
    std::uint64_t snapshotInterval = 0;
    bool exitOnLimit = false;
    std::string nvramPath;
    std::string usbStoragePath;
    std::string loadStatePath;
    std::string saveStateOnExitPath;
    std::string cartLanguageMode;
    std::uint64_t pcProfileInterval = 0;
    bool i2cLog = false;
    bool mmioProfile = false;
    bool displaySelectionAutomatic = true;
    DisplayFormat displayFormat = DisplayFormat::LcdRegisters;
    bool frameSyncAutomatic = true;
    std::string frameRecordingPath;
    bool skinWindow = false;
    bool startFullscreen = false;
    bool gdiRendererForced = false;
    std::uint64_t displayStride = 0;
    bool faultLog = false;
    bool debugWatch = false;
    bool traceFirstSteps = false;
    bool tracePcEnabled = false;
    std::uint32_t tracePcStart = 0;
    std::uint32_t tracePcEnd = 0;
    std::string inputScriptPath;
    std::uint64_t parentWindowHandle = 0;

    // Derived while checking: the clocked native mode is in force only when it
    // was requested together with the native engine and automatic timing.
    bool clockedNative = false;

    // What the parse skipped, in order: words that name no option, and options
    // given without (all of) their values. The run goes on without them.
    std::vector<std::string> unknownArguments;
    std::vector<std::string> optionsMissingValues;

    // A batch of one instruction selects step-by-step execution.
    bool scalarExecution() const { return executionBatch == 1; }
    // The preset's CPU ratio applies unless the ratio was given or timing is automatic.
    std::uint64_t resolveCpuStepsPerTick(std::uint64_t presetRatio) const;
    // Without an explicit limit, pacing follows 20 MIPS per unit of CPU ratio.
    double resolveClockMips(std::uint64_t finalCpuRatio) const;
};

// Reads the arguments after the cartridge path (args[0] is the cartridge path)
// and applies every check. On failure returns false with the one-line message
// (ending in a line feed) for standard error; the exit code is then 1.
bool parseSessionOptions(const std::vector<std::string>& args, SessionOptions& options, std::string& error);

// One warning line naming every skipped argument, for standard error; empty
// when nothing was skipped.
std::string skippedArgumentsWarning(const SessionOptions& options);

void printBanner(std::ostream& out);
void printUsage(std::ostream& out, const std::string& programName);

}  // namespace zelmorvant
