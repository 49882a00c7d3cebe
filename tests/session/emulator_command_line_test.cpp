#include "session/emulator_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelmorvant {
namespace {

EmulatorLaunchSettings baseSettings() {
  EmulatorLaunchSettings s;
  s.executablePath = "/opt/zv/zelmorvant";
  s.romPath = "/roms/My Game.bin";
  s.scale = 1;
  s.parentWindow = 4194311;
  return s;
}

TEST(EmulatorCommandLine, JoinsThePiecesInOrder) {
  auto s = baseSettings();
  EXPECT_EQ(buildEmulatorCommandLine(s),
            "\"/opt/zv/zelmorvant\" \"/roms/My Game.bin\" --gui --scale 3 --parent-hwnd 4194311 "
            "--window-mode skin --cart-language auto");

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
  const std::pair<int, const char*> timings[] = {
      {0, ""}, {1, " --preset off"}, {2, " --timing auto"}, {3, " --cpu-steps-per-tick 2"},
      {4, " --cpu-steps-per-tick 4"}, {5, " --cpu-steps-per-tick 8"}, {6, ""}};
  for (auto [timing, text] : timings) {
    auto s = baseSettings();
    s.timing = timing;
    EXPECT_EQ(buildEmulatorCommandLine(s), "\"/opt/zv/zelmorvant\" \"/roms/My Game.bin\" --gui --scale 3 "
                                           "--parent-hwnd 4194311 --window-mode skin" +
                                               std::string(text) + " --cart-language auto");
  }
  const std::pair<int, const char*> decoders[] = {{0, ""},
                                                  {1, " --display-format rgb444 --display-stride 480"},
                                                  {2, " --display-format rgb444"},
                                                  {3, " --display-format rgb565"},
                                                  {4, " --display-format lcd"}};
  for (auto [decoder, text] : decoders) {
    auto s = baseSettings();
    s.decoder = decoder;
    const auto line = buildEmulatorCommandLine(s);
    EXPECT_EQ(line.substr(line.find(" --window-mode skin") + 19), std::string(text) + " --cart-language auto");
  }
  const std::pair<int, const char*> languages[] = {{0, "auto"}, {1, "ask"}, {8, "tr"}, {9, "keep"},
                                                   {10, "keep"}, {-1, "keep"}};
  for (auto [index, word] : languages) {
    auto s = baseSettings();
    s.cartLanguage = index;
    EXPECT_EQ(buildEmulatorArguments(s).back(), word) << index;
  }
}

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
  EXPECT_EQ(args[2], "--gui");
}

}  // namespace
}  // namespace zelmorvant
