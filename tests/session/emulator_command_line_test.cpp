/*
 * Checks how launcher settings become emulator arguments, both as the single quoted command-line
 * string from buildEmulatorCommandLine and as the unquoted vector from buildEmulatorArguments.
 * Settings are mostly small integer indices, each mapped to an option word or left out. Every test
 * starts from a fresh copy of baseSettings and changes only the fields it checks. The last test
 * passes each generated vector, minus the executable, through parseSessionOptions, so the launcher
 * and the emulator's parser are held to the same option names.
 */
#include "session/emulator_command_line.h"

#include "session/session_options.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelmorvant {
namespace {

// Fixed starting settings: scale index 1, window mode 0 (skin), timing 0, decoder 0 and language 0
// (auto), so the base line carries no timing or display options.
EmulatorLaunchSettings baseSettings() {
    EmulatorLaunchSettings s;
    s.executablePath = "/opt/zv/zelmorvant";
    s.romPath = "/roms/My Game.bin";
    // The index is sent as scale + 2, so 1 appears as "--scale 3".
    s.scale = 1;
    s.parentWindow = 4194311;
    return s;
}

// The two paths are quoted in the string form because they contain spaces; the option order is
// fixed whichever settings are on.
TEST(EmulatorCommandLine, JoinsThePiecesInOrder) {
    auto s = baseSettings();
    EXPECT_EQ(buildEmulatorCommandLine(s),
              "\"/opt/zv/zelmorvant\" \"/roms/My Game.bin\" --gui --scale 3 --parent-hwnd 4194311 "
              "--window-mode skin --cart-language auto");

    // Every optional setting is switched on at once, which shows where each one lands: USB storage
    // before the window mode, then sound, profile, debug, timing, display format, nvram and,
    // always last, the language.
    s.mp3Cartridge = true;
    s.storagePath = "/data/mp3-storage.img";
    s.windowMode = 1;
    s.audioEnabled = s.fpsLog = s.debugLog = true;
    s.timing = 2;
    s.decoder = 1;
    s.nvram = true;
    s.nvramPath = "/data/nvram/My Game.nvram";
    s.cartLanguage = 3;
    s.scale = 2;
    EXPECT_EQ(buildEmulatorCommandLine(s),
              "\"/opt/zv/zelmorvant\" \"/roms/My Game.bin\" --gui --scale 4 --parent-hwnd 4194311 "
              "--usb-storage \"/data/mp3-storage.img\" --window-mode plain --sound --profile --debug --timing auto "
              "--display-format rgb444 --display-stride 480 --nvram \"/data/nvram/My Game.nvram\" --cart-language de");
}

TEST(EmulatorCommandLine, TimingDecoderAndLanguageSettingsMapToTheirOptions) {
    // Indices 0 and 6 add nothing, so an out-of-range timing behaves like the default. Indices 3
    // to 5 give 2, 4 and 8 steps per tick.
    const std::pair<int, const char*> timings[] = {{0, ""},
                                                   {1, " --preset off"},
                                                   {2, " --timing auto"},
                                                   {3, " --cpu-steps-per-tick 2"},
                                                   {4, " --cpu-steps-per-tick 4"},
                                                   {5, " --cpu-steps-per-tick 8"},
                                                   {6, ""}};
    for (auto [timing, text] : timings) {
        auto s = baseSettings();
        s.timing = timing;
        EXPECT_EQ(buildEmulatorCommandLine(s), "\"/opt/zv/zelmorvant\" \"/roms/My Game.bin\" --gui --scale 3 "
                                               "--parent-hwnd 4194311 --window-mode skin" +
                                                   std::string(text) + " --cart-language auto");
    }
    // Decoder 1 is the only one that adds a stride. Decoder 0 adds nothing, which leaves the
    // display selection automatic.
    const std::pair<int, const char*> decoders[] = {{0, ""},
                                                    {1, " --display-format rgb444 --display-stride 480"},
                                                    {2, " --display-format rgb444"},
                                                    {3, " --display-format rgb565"},
                                                    {4, " --display-format lcd"}};
    for (auto [decoder, text] : decoders) {
        auto s = baseSettings();
        s.decoder = decoder;
        const auto line = buildEmulatorCommandLine(s);
        // " --window-mode skin" is 19 characters long, so the substring starts right after it.
        // Timing 0 adds nothing, so only the display options and the language remain.
        EXPECT_EQ(line.substr(line.find(" --window-mode skin") + 19), std::string(text) + " --cart-language auto");
    }
    // The language word is always the last argument. Indices 9, 10 and -1 all send "keep", so any
    // index outside 0..8 maps to it.
    const std::pair<int, const char*> languages[] = {{0, "auto"}, {1, "ask"},   {8, "tr"},
                                                     {9, "keep"}, {10, "keep"}, {-1, "keep"}};
    for (auto [index, word] : languages) {
        auto s = baseSettings();
        s.cartLanguage = index;
        EXPECT_EQ(buildEmulatorArguments(s).back(), word) << index;
    }
}

// In the vector form each path is one element, kept byte for byte, so quotes, semicolons and
// "$HOME" reach the emulator without any shell interpretation.
TEST(EmulatorCommandLine, ArgumentVectorKeepsPathsIntact) {
    auto s = baseSettings();
    s.romPath = "/roms/a \"quoted\" name; rm -rf x.bin";
    s.nvram = true;
    s.nvramPath = "/nv/$HOME.nvram";
    const auto args = buildEmulatorArguments(s);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], s.executablePath);
    EXPECT_EQ(args[1], s.romPath);
    const auto nvram = std::find(args.begin(), args.end(), "--nvram");
    ASSERT_NE(nvram, args.end());
    EXPECT_EQ(*(nvram + 1), s.nvramPath);
    // The ROM path sits at index 1 and "--gui" follows directly after it, ahead of every option.
    EXPECT_EQ(args[2], "--gui");
}

// The launcher's command line for every setting it can produce goes through
// the emulator's own parser: every argument is an option the emulator knows,
// with its values, and each setting lands in the session's options. (The
// parser skips unknown words by design, so a renamed option would otherwise
// vanish without a trace.)
TEST(EmulatorCommandLine, EveryLauncherSettingIsUnderstoodByTheEmulator) {
    // Indexed by the language setting. Index 10 lies outside the launcher's range, which is why it
    // is expected to arrive as "keep", the same as index 9.
    const char* const languages[] = {"auto", "ask", "en", "de", "es", "it", "nl", "fr", "tr", "keep", "keep"};
    // Every combination is built: 3 scales × 2 × 2 × 8 flag sets × 6 timings × 5 decoders × 2 × 11
    // languages gives 63,360 argument vectors. Timing 6 is left out because it produces the same
    // line as timing 0.
    for (int scale = 0; scale < 3; ++scale)
        for (int mp3 = 0; mp3 < 2; ++mp3)
            for (int windowMode = 0; windowMode < 2; ++windowMode)
                for (int flags = 0; flags < 8; ++flags)  // audio, FPS log, debug log
                    for (int timing = 0; timing < 6; ++timing)
                        for (int decoder = 0; decoder < 5; ++decoder)
                            for (int nvram = 0; nvram < 2; ++nvram)
                                for (int language = 0; language < 11; ++language) {  // 10: out of range, sent as "keep"
                                    auto s = baseSettings();
                                    s.scale = scale;
                                    s.mp3Cartridge = mp3 != 0;
                                    s.storagePath = "/data/mp3 storage.img";
                                    s.windowMode = windowMode;
                                    s.audioEnabled = (flags & 1) != 0;
                                    s.fpsLog = (flags & 2) != 0;
                                    s.debugLog = (flags & 4) != 0;
                                    s.timing = timing;
                                    s.decoder = decoder;
                                    s.nvram = nvram != 0;
                                    s.nvramPath = "/data/nvram/My Game.nvram";
                                    s.cartLanguage = language;
                                    const auto args = buildEmulatorArguments(s);
                                    SCOPED_TRACE(buildEmulatorCommandLine(s));

                                    SessionOptions o;
                                    std::string error;
                                    // Element 0 is the executable, which the parser does not take,
                                    // so parsing starts with the ROM path.
                                    ASSERT_TRUE(parseSessionOptions({args.begin() + 1, args.end()}, o, error)) << error;
                                    EXPECT_TRUE(o.unknownArguments.empty()) << o.unknownArguments.front();
                                    EXPECT_TRUE(o.optionsMissingValues.empty()) << o.optionsMissingValues.front();
                                    EXPECT_EQ(o.cartridgePath, s.romPath);
                                    EXPECT_TRUE(o.windowed);
                                    EXPECT_EQ(o.window.scale, scale + 2);
                                    EXPECT_EQ(o.window.parentWindow, s.parentWindow);
                                    EXPECT_EQ(o.usbStoragePath, mp3 ? s.storagePath : "");
                                    EXPECT_EQ(o.window.skinWindow, windowMode == 0);
                                    EXPECT_EQ(o.sound, s.audioEnabled);
                                    EXPECT_EQ(o.performanceLog, s.fpsLog);
                                    EXPECT_EQ(o.run.debugWatch, s.debugLog);
                                    // Only timing 1 ("--preset off") turns the automatic preset
                                    // off. Only timing 2 turns on automatic timing.
                                    EXPECT_EQ(o.presetAutomatic, timing != 1);
                                    EXPECT_EQ(o.run.automaticTiming, timing == 2);
                                    // Timings 0 to 2 send no steps-per-tick option, so the
                                    // parser's value of 1 is expected for them.
                                    const std::uint64_t ratios[] = {1, 1, 1, 2, 4, 8};
                                    EXPECT_EQ(o.cpuStepsPerTick, ratios[timing]);
                                    // Decoders 0 and 4 both end up as LcdRegisters. Only decoder 0
                                    // leaves the selection automatic, because decoder 4 sends
                                    // "--display-format lcd" explicitly.
                                    const DisplayFormat formats[] = {DisplayFormat::LcdRegisters, DisplayFormat::Rgb444,
                                                                     DisplayFormat::Rgb444, DisplayFormat::Rgb565,
                                                                     DisplayFormat::LcdRegisters};
                                    EXPECT_EQ(o.displayFormat, formats[decoder]);
                                    EXPECT_EQ(o.displaySelectionAutomatic, decoder == 0);
                                    // A stride of 0 means none was given, and only decoder 1 sends
                                    // 480.
                                    EXPECT_EQ(o.displayStride, decoder == 1 ? 480u : 0u);
                                    EXPECT_EQ(o.nvramPath, nvram ? s.nvramPath : "");
                                    EXPECT_EQ(o.cartLanguageMode, languages[language]);
                                }
}

}  // namespace
}  // namespace zelmorvant
