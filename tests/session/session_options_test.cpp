/*
 * Exercises the command-line parser: parseSessionOptions fills a SessionOptions from an argument
 * list whose first entry is the cartridge path, and the tests then read its run settings, window
 * settings, save-state paths and the resolve helpers that derive values the user left out. The
 * parser's return value says whether the arguments were accepted, and a missing option value is
 * recorded rather than failing the parse. The last test checks printBanner's fixed layout on its
 * own stream.
 */
#include "session/session_options.h"

#include "session/session_config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelmorvant {
namespace {

// Prepends a cartridge path so each test lists only options; the result is returned even when
// parsing fails, and EXPECT lets the calling test go on to inspect it.
SessionOptions parse(std::vector<std::string> options, bool expectOk = true) {
    std::vector<std::string> args{"cart.bin"};
    args.insert(args.end(), options.begin(), options.end());
    SessionOptions o;
    std::string error;
    EXPECT_EQ(parseSessionOptions(args, o, error), expectOk) << error;
    return o;
}

// A cartridge path with no options must yield these defaults, so changing any default in the
// parser breaks this test.
TEST(SessionOptions, PathAloneGivesTheHeadlessDefaults) {
    const auto o = parse({});
    EXPECT_EQ(o.cartridgePath, "cart.bin");
    EXPECT_FALSE(o.windowed);
    EXPECT_EQ(o.run.stepBudget, 500000u);
    EXPECT_TRUE(o.nativeEngineRequested);
    EXPECT_FALSE(o.run.automaticTiming);
    EXPECT_TRUE(o.presetAutomatic);
    EXPECT_EQ(o.window.scale, 3);
    EXPECT_FALSE(o.sound);
    EXPECT_EQ(o.run.modeledTimeBudget, kNoLimit);
    EXPECT_EQ(o.run.executionBatch, 4096u);
    EXPECT_FALSE(o.clockedNative);
}

// Any windowing option lifts the step budget to kNoLimit, but an explicit --steps still wins.
// Frame recording and a parent window handle count as windowed too.
TEST(SessionOptions, WindowedSessionsRunWithoutABudgetUnlessStepsAreGiven) {
    for (const char* windowing : {"--gui", "--window", "--fullscreen"}) {
        EXPECT_EQ(parse({windowing}).run.stepBudget, kNoLimit) << windowing;
        EXPECT_EQ(parse({windowing, "--steps", "1000"}).run.stepBudget, 1000u) << windowing;
    }
    const auto recorded = parse({"--record-frames", "out.rgb"});
    EXPECT_TRUE(recorded.windowed);
    EXPECT_EQ(recorded.frameRecordingPath, "out.rgb");
    EXPECT_EQ(recorded.run.stepBudget, kNoLimit);
    const auto child = parse({"--parent-hwnd", "0x1A2B"});
    EXPECT_TRUE(child.windowed);
    EXPECT_EQ(child.window.parentWindow, 0x1A2Bu);
    EXPECT_EQ(parse({"--parent-hwnd", "017"}).window.parentWindow, 15u);  // leading 0 is octal
}

// Each option consumes exactly the following arguments, so "--out" after "--checkpoint" is taken
// as its value rather than parsed as an option.
TEST(SessionOptions, ValuesAreConvertedAndLaterOccurrencesWin) {
    const auto o = parse({"--steps",
                          "7",
                          "--steps",
                          "9",
                          "--emulated-seconds",
                          "86400",
                          "--trace-pc",
                          "4096",
                          "0x2000",
                          "--display-format",
                          "rgb444",
                          "--engine",
                          "interpreter",
                          "--timing",
                          "auto",
                          "--checkpoint",
                          "--out",
                          "--audio-rate",
                          "44100",
                          "--scale",
                          "-1"});
    EXPECT_EQ(o.run.stepBudget, 9u);
    EXPECT_TRUE(o.stepBudgetGiven);
    // 86400 seconds become 1,728,000,000,000, which is 20,000,000 per second; by that rate
    // 0.00000005 seconds gives exactly 1 below.
    EXPECT_EQ(o.run.modeledTimeBudget, 1'728'000'000'000u);
    EXPECT_TRUE(o.run.tracePcEnabled);
    EXPECT_EQ(o.run.tracePcStart, 4096u);
    EXPECT_EQ(o.run.tracePcEnd, 0x2000u);
    EXPECT_EQ(o.displayFormat, DisplayFormat::Rgb444);
    EXPECT_FALSE(o.displaySelectionAutomatic);
    EXPECT_FALSE(o.nativeEngineRequested);
    EXPECT_TRUE(o.run.automaticTiming);
    EXPECT_EQ(o.checkpointPrefix, "--out");  // values that look like options are still values
    EXPECT_EQ(o.audioRate, 44100);
    EXPECT_EQ(o.window.scale, -1);  // the window decides what to make of odd factors

    // A fractional duration truncates to whole ticks.
    EXPECT_EQ(parse({"--emulated-seconds", "0.00000005"}).run.modeledTimeBudget, 1u);
    EXPECT_EQ(parse({"--display-format", "auto"}).displayFormat, DisplayFormat::LcdRegisters);
    EXPECT_TRUE(parse({"--display-format", "auto"}).displaySelectionAutomatic);
}

TEST(SessionOptions, SaveStatePathsReachTheSessionConfiguration) {
    // A SessionOptions is accepted where a SessionConfig is expected, so the save-state paths are
    // read through the configuration type.
    const SessionConfig none = parse({});
    EXPECT_TRUE(none.loadStatePath.empty());
    EXPECT_TRUE(none.saveStateOnExitPath.empty());

    const SessionConfig both =
        parse({"--load-state", "in.state", "--save-state-on-exit", "--out.state", "--steps", "5"});
    EXPECT_EQ(both.loadStatePath, "in.state");
    EXPECT_EQ(both.saveStateOnExitPath, "--out.state");  // a value that looks like an option is still a value
    EXPECT_EQ(both.run.stepBudget, 5u);
    // Without its value an option is ignored and named in a warning, like every other.
    for (const char* option : {"--load-state", "--save-state-on-exit"}) {
        const SessionOptions missing = parse({option});
        EXPECT_TRUE(missing.loadStatePath.empty() && missing.saveStateOnExitPath.empty()) << option;
        // A trailing option with no value leaves both paths empty and is listed once by its exact
        // spelling.
        EXPECT_EQ(missing.optionsMissingValues, std::vector<std::string>{option});
    }
}

// Without --jit-clocked, automatic timing alone does not turn clockedNative on.
TEST(SessionOptions, ClockedNativeIsInForceOnlyWithJitAndAutomaticTiming) {
    EXPECT_TRUE(parse({"--jit-clocked", "--timing", "auto"}).clockedNative);
    EXPECT_FALSE(parse({"--timing", "auto"}).clockedNative);
}

// The resolve helpers take a preset and return it or a value derived from it when the option is
// absent; given values pass through unchanged, even a clock of 0.
TEST(SessionOptions, PresetRatioAndPacingLimitAreDerivedUnlessGiven) {
    const auto plain = parse({});
    EXPECT_EQ(plain.resolveCpuStepsPerTick(4), 4u);
    EXPECT_DOUBLE_EQ(plain.resolveClockMips(4), 80.0);

    const auto given = parse({"--cpu-steps-per-tick", "2", "--clock-mips", "0"});
    EXPECT_EQ(given.resolveCpuStepsPerTick(4), 2u);
    EXPECT_DOUBLE_EQ(given.resolveClockMips(2), 0.0);

    // Automatic timing forces one CPU step per tick whatever preset is passed.
    EXPECT_EQ(parse({"--timing", "auto"}).resolveCpuStepsPerTick(4), 1u);
    EXPECT_TRUE(parse({"--execution-batch", "1"}).scalarExecution());
    EXPECT_FALSE(parse({}).scalarExecution());
}

// getline strips the newline, so every banner line must be exactly 49 visible characters, four
// lines in all.
TEST(Banner, FourLinesOfFortyNineCharacters) {
    std::ostringstream out;
    printBanner(out);
    std::istringstream lines(out.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.size(), 49u) << line;
        ++count;
    }
    EXPECT_EQ(count, 4);
    EXPECT_NE(out.str().find("\n  Hardware: Samsung "), std::string::npos);
    EXPECT_NE(out.str().find(" (S3C2410 ARM920T)"), std::string::npos);
}

}  // namespace
}  // namespace zelmorvant
