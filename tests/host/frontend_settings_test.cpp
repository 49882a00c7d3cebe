// The settings file: defaults, range rules and junk on load, the key order
// and content on save checked with Python's configparser as an independent
// INI reader (and writer), failed saves that leave the old file alone, and
// where the file lives.
#include "host/frontend_settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelmorvant::win {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::runProcess;
using zelmorvant::testing::TempDir;

// Opens in binary mode with truncation so the bytes land exactly as given, with no newline
// translation and nothing left from an earlier, longer file. The fatal assertion ends only this
// helper, not the calling test.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// Reads every byte unchanged. A file that cannot be opened yields an empty string, because the
// stream iterator then starts at its end.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory iteration order is unspecified, so the names are sorted to compare them against fixed
// expected lists.
std::vector<std::string> listFolder(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every section, key and value in file order as configparser reads them:
// "section|key|value" per line.
std::vector<std::string> readWithConfigParser(const fs::path& ini) {
    // The script goes in its own temporary folder, which is removed when this function returns,
    // after the reader has run.
    TempDir dir("zv-py");
    const fs::path script = dir.path() / "read.py";
    // interpolation=None keeps '%' in values literal, and optionxform=str keeps key case.
    // strict=True makes a duplicated section or key an error, so a save that writes a key twice
    // fails the exit-code check below.
    writeText(script, "import configparser, sys\n"
                      "p = configparser.ConfigParser(interpolation=None, strict=True)\n"
                      "p.optionxform = str\n"
                      "with open(sys.argv[1], encoding='utf-8') as f:\n"
                      "    p.read_file(f)\n"
                      "for s in p.sections():\n"
                      "    for k, v in p.items(s):\n"
                      "        sys.stdout.write(s + '|' + k + '|' + v + '\\n')\n");
    // Python is found through env on PATH rather than at a fixed location.
    const auto result = runProcess({"/usr/bin/env", "python3", script.string(), ini.string()});
    // EXPECT, not ASSERT, because fatal gtest assertions need a void function. A failed read still
    // returns whatever lines were printed.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream out(result.out);
    // One entry per printed line; none of the tested values contain a newline, so the split is
    // exact.
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

// pythonDict is pasted verbatim into the script as a Python dict literal. configparser writes the
// sections in that dict's order, with "key = value" lines.
void writeWithConfigParser(const fs::path& ini, const std::string& pythonDict) {
    TempDir dir("zv-py");
    const fs::path script = dir.path() / "write.py";
    writeText(script, "import configparser, sys\n"
                      "p = configparser.ConfigParser(interpolation=None)\n"
                      "p.read_dict(" +
                          pythonDict +
                          ")\n"
                          "with open(sys.argv[1], 'w', encoding='utf-8') as f:\n"
                          "    p.write(f)\n");
    const auto result = runProcess({"/usr/bin/env", "python3", script.string(), ini.string()});
    // A nonzero exit stops only this helper. The caller's later checks then see whatever file
    // exists.
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

// The first four slots hold hat codes 200-203 and the rest hold buttons 0-7, per the code ranges
// listed in the range test below.
const std::array<int, 12> kControllerDefaults = {200, 201, 202, 203, 0, 1, 2, 3, 4, 5, 6, 7};
const std::array<std::uint32_t, 12> kKeyDefaults = {38, 40, 37, 39, 90, 88, 67, 86, 65, 83, 32, 13};

// what labels every failure with the case being checked, since one call covers many fields.
void expectDefaults(const FrontendSettings& s, const std::string& what) {
    EXPECT_EQ(s.romFolder, "") << what;
    EXPECT_EQ(s.lastRom, "") << what;
    EXPECT_EQ(s.device, "") << what;
    EXPECT_EQ(s.language, 0) << what;
    EXPECT_EQ(s.cartLanguage, 0) << what;
    EXPECT_EQ(s.preset, 0) << what;
    EXPECT_EQ(s.controllerBindings, kControllerDefaults) << what;
    EXPECT_EQ(s.keyboardBindings, kKeyDefaults) << what;
    EXPECT_TRUE(s.audioEnabled) << what;
    EXPECT_EQ(s.volume, 100) << what;
    EXPECT_EQ(s.scale, 1) << what;
    EXPECT_EQ(s.windowMode, 2) << what;
    EXPECT_EQ(s.aspect, 0) << what;
    EXPECT_FALSE(s.integerScaling) << what;
    EXPECT_FALSE(s.smoothScaling) << what;
    EXPECT_EQ(s.decoder, 0) << what;
    EXPECT_EQ(s.timing, 0) << what;
    EXPECT_TRUE(s.nvram) << what;
    EXPECT_TRUE(s.fpsLog) << what;
    EXPECT_FALSE(s.debugLog) << what;
    // The save-state keys: F2 save, F3 next slot, F4 load.
    EXPECT_EQ(s.saveStateKey, 0x71u) << what;
    EXPECT_EQ(s.nextStateSlotKey, 0x72u) << what;
    EXPECT_EQ(s.loadStateKey, 0x73u) << what;
    // Fast-forward: Tab held, the key left of 1 toggles.
    EXPECT_EQ(s.fastForwardKey, 0x09u) << what;
    EXPECT_EQ(s.fastForwardToggleKey, 0xC0u) << what;
    // Rewind: Delete held, 10 MB of states.
    EXPECT_EQ(s.rewindKey, 0x2Eu) << what;
    EXPECT_EQ(s.rewindMegabytes, 10) << what;
}

// Each name is a file that gives load nothing usable: absent, zero bytes, blank lines, comment
// lines only, or a folder.
TEST(FrontendSettingsLoad, MissingEmptyOrUnreadableFileGivesTheDefaults) {
    TempDir dir;
    writeText(dir.path() / "empty.ini", "");
    writeText(dir.path() / "blank.ini", "\n\n   \n");
    writeText(dir.path() / "comments.ini", "; nothing here\n# nor here\n");
    // The right keys under an unknown section must not count; keys are read only in their own
    // section.
    writeText(dir.path() / "other.ini", "[elsewhere]\nlanguage=3\nvolume=5\n");
    // A folder with the file's name exercises a path that exists but cannot be read as a file.
    fs::create_directory(dir.path() / "folder.ini");
    for (const char* name : {"missing.ini", "empty.ini", "blank.ini", "comments.ini", "other.ini", "folder.ini"}) {
        // A fresh record for each name, so a value taken from one case cannot carry into the next.
        FrontendSettings s;
        s.load(dir.path() / name);
        expectDefaults(s, name);
    }
}

// load overlays only the keys present in the file. The one exception is the controller section,
// which is reread from built-in defaults when absent.
TEST(FrontendSettingsLoad, MissingKeysKeepTheCurrentValuesButControllerBindingsReset) {
    TempDir dir;
    // scale=0 is the file's only key, so everything else shows what load does with absent keys.
    writeText(dir.path() / "s.ini", "[video]\nscale=0\n");
    FrontendSettings s;
    s.romFolder = "/roms";
    s.language = 4;
    s.volume = 30;
    s.windowMode = 0;
    s.fpsLog = false;
    s.keyboardBindings[3] = 68;
    // Preset and a controller slot are moved off their defaults to show that they do not survive a
    // load.
    s.preset = 1;
    s.controllerBindings[4] = 9;
    s.load(dir.path() / "s.ini");
    EXPECT_EQ(s.scale, 0);  // from the file
    EXPECT_EQ(s.romFolder, "/roms");
    EXPECT_EQ(s.language, 4);
    EXPECT_EQ(s.volume, 30);
    EXPECT_EQ(s.windowMode, 0);
    EXPECT_FALSE(s.fpsLog);
    EXPECT_EQ(s.keyboardBindings[3], 68u);
    // The controller section is read with the built-in defaults.
    EXPECT_EQ(s.preset, 0);
    EXPECT_EQ(s.controllerBindings, kControllerDefaults);
}

// One key with one text in the file, and the field value that results when
// the record started from the defaults.
struct ValueCase {
    // Section name as written between the brackets in the generated file.
    const char* section;
    const char* key;
    const char* text;
    // Returns the field under test widened to long long, so int, bool and uint32 fields compare
    // against one expected type.
    std::function<long long(const FrontendSettings&)> field;
    long long expected;
};

// Plain accessors convert to the std::function in ValueCase. The two that take a slot are wrapped
// by the pad and key lambdas in the range test.
long long language(const FrontendSettings& s) { return s.language; }
long long cartLanguage(const FrontendSettings& s) { return s.cartLanguage; }
long long volume(const FrontendSettings& s) { return s.volume; }
long long scale(const FrontendSettings& s) { return s.scale; }
long long windowMode(const FrontendSettings& s) { return s.windowMode; }
long long aspect(const FrontendSettings& s) { return s.aspect; }
long long decoder(const FrontendSettings& s) { return s.decoder; }
long long timing(const FrontendSettings& s) { return s.timing; }
long long preset(const FrontendSettings& s) { return s.preset; }
long long audioEnabled(const FrontendSettings& s) { return s.audioEnabled; }
long long debugLog(const FrontendSettings& s) { return s.debugLog; }
long long nvram(const FrontendSettings& s) { return s.nvram; }
long long integerScaling(const FrontendSettings& s) { return s.integerScaling; }
long long controller(const FrontendSettings& s, int slot) { return s.controllerBindings[slot]; }
long long keyboard(const FrontendSettings& s, int slot) { return s.keyboardBindings[slot]; }
long long saveStateKey(const FrontendSettings& s) { return s.saveStateKey; }
long long nextStateSlotKey(const FrontendSettings& s) { return s.nextStateSlotKey; }
long long loadStateKey(const FrontendSettings& s) { return s.loadStateKey; }
long long fastForwardKey(const FrontendSettings& s) { return s.fastForwardKey; }
long long fastForwardToggleKey(const FrontendSettings& s) { return s.fastForwardToggleKey; }
long long rewindKey(const FrontendSettings& s) { return s.rewindKey; }
long long rewindMegabytes(const FrontendSettings& s) { return s.rewindMegabytes; }

TEST(FrontendSettingsLoad, OutOfRangeAndJunkValues) {
    // pad(slot) and key(slot) capture the slot by value and return one-argument callables that fit
    // ValueCase::field.
    const auto pad = [](int slot) { return [slot](const FrontendSettings& s) { return controller(s, slot); }; };
    const auto key = [](int slot) { return [slot](const FrontendSettings& s) { return keyboard(s, slot); }; };
    // Fields show three outcomes. An in-range number is kept. An out-of-range number, including
    // one too large for any integer type, gets a per-field fallback that can differ from the
    // default: language 7 gives 6 while "abc" gives 0. Text that is not wholly a decimal number
    // (surrounding spaces and '+' allowed, hex not) gives the default. Flags turn any nonzero
    // number into true. Controller slots fall back to their own default, so slot 6 with 150 gives
    // kControllerDefaults[6], which is 2. Keyboard slots give 255 for bad numbers but their
    // default for text, so slot 11 with "Q" gives 13.
    const ValueCase cases[] = {
        {"system", "language", "3", language, 3},
        {"system", "language", "6", language, 6},
        {"system", "language", "7", language, 6},
        {"system", "language", "9", language, 6},
        {"system", "language", "-1", language, 6},
        {"system", "language", "99999999999999999999999", language, 6},
        {"system", "language", "-99999999999999999999999", language, 6},
        {"system", "language", "abc", language, 0},   // no number: the default
        {"system", "language", "2abc", language, 0},  // not all of it a number
        {"system", "language", "", language, 0},
        {"system", "language", "0x3", language, 0},
        {"system", "language", "  5  ", language, 5},
        {"system", "language", "+5", language, 5},
        {"system", "cart_language", "9", cartLanguage, 9},
        {"system", "cart_language", "10", cartLanguage, 9},
        {"system", "cart_language", "-3", cartLanguage, 9},
        {"system", "cart_language", "4", cartLanguage, 4},
        {"audio", "volume", "0", volume, 0},
        {"audio", "volume", "55", volume, 55},
        {"audio", "volume", "101", volume, 100},
        {"audio", "volume", "-1", volume, 100},
        {"video", "scale", "0", scale, 0},
        {"video", "scale", "3", scale, 2},
        {"video", "scale", "-1", scale, 2},
        {"video", "window_mode", "1", windowMode, 1},
        {"video", "window_mode", "7", windowMode, 2},
        {"video", "aspect", "1", aspect, 1},
        {"video", "aspect", "3", aspect, 2},
        {"video", "decoder", "3", decoder, 3},
        {"video", "decoder", "5", decoder, 4},
        {"video", "decoder", "-2", decoder, 4},
        {"system", "timing", "5", timing, 5},
        {"system", "timing", "6", timing, 5},
        {"system", "timing", "-6", timing, 5},
        {"controller-keyboard", "preset", "1", preset, 1},
        {"controller-keyboard", "preset", "3", preset, 2},
        {"controller-keyboard", "preset", "-1", preset, 2},
        {"audio", "enabled", "0", audioEnabled, 0},
        {"audio", "enabled", "2", audioEnabled, 1},
        {"audio", "enabled", "-1", audioEnabled, 1},
        {"audio", "enabled", "yes", audioEnabled, 1},  // no number: the default
        {"system", "debug_log", "1", debugLog, 1},
        {"system", "debug_log", "7", debugLog, 1},
        {"system", "nvram", "0", nvram, 0},
        {"video", "integer", "1", integerScaling, 1},
        // Controller codes: buttons 0-127, axis directions 128-139, hat 200-203.
        {"controller-keyboard", "0", "203", pad(0), 203},
        {"controller-keyboard", "4", "139", pad(4), 139},
        {"controller-keyboard", "4", "0", pad(4), 0},
        {"controller-keyboard", "5", "127", pad(5), 127},
        {"controller-keyboard", "6", "150", pad(6), 2},
        {"controller-keyboard", "7", "140", pad(7), 3},
        {"controller-keyboard", "8", "199", pad(8), 4},
        {"controller-keyboard", "9", "204", pad(9), 5},
        {"controller-keyboard", "10", "-1", pad(10), 6},
        {"controller-keyboard", "11", "junk", pad(11), 7},
        {"controller-keyboard", "1", "200", pad(1), 200},
        // Keyboard codes: 0-255, else 255.
        {"keyboard", "0", "0", key(0), 0},
        {"keyboard", "0", "255", key(0), 255},
        {"keyboard", "1", "300", key(1), 255},
        {"keyboard", "2", "-1", key(2), 255},
        {"keyboard", "11", "81", key(11), 81},
        {"keyboard", "11", "Q", key(11), 13},
        // Save-state keys: 0-255 (0: no key), else the key's default.
        {"hotkeys", "save_state", "112", saveStateKey, 112},
        {"hotkeys", "save_state", "0", saveStateKey, 0},
        {"hotkeys", "save_state", "256", saveStateKey, 0x71},
        {"hotkeys", "save_state", "F2", saveStateKey, 0x71},
        {"hotkeys", "next_state_slot", "49", nextStateSlotKey, 49},
        {"hotkeys", "next_state_slot", "-1", nextStateSlotKey, 0x72},
        {"hotkeys", "load_state", "255", loadStateKey, 255},
        {"hotkeys", "load_state", "1000", loadStateKey, 0x73},
        {"hotkeys", "load_state", "", loadStateKey, 0x73},
        {"hotkeys", "fast_forward", "70", fastForwardKey, 70},
        {"hotkeys", "fast_forward", "256", fastForwardKey, 0x09},
        {"hotkeys", "fast_forward_toggle", "0", fastForwardToggleKey, 0},
        {"hotkeys", "fast_forward_toggle", "-5", fastForwardToggleKey, 0xC0},
        {"hotkeys", "rewind", "82", rewindKey, 82},
        {"hotkeys", "rewind", "0", rewindKey, 0},
        {"hotkeys", "rewind", "300", rewindKey, 0x2E},
        // The rewind bound: 0 (off) to 4096 MB, else 10.
        {"system", "rewind_mb", "0", rewindMegabytes, 0},
        {"system", "rewind_mb", "4096", rewindMegabytes, 4096},
        {"system", "rewind_mb", "4097", rewindMegabytes, 10},
        {"system", "rewind_mb", "-1", rewindMegabytes, 10},
        {"system", "rewind_mb", "lots", rewindMegabytes, 10},
    };
    // One file path reused by every case; writeText truncates it each time.
    TempDir dir;
    const fs::path file = dir.path() / "s.ini";
    for (const auto& c : cases) {
        // Each file holds exactly one section header and one key line.
        writeText(file, std::string("[") + c.section + "]\n" + c.key + "=" + c.text + "\n");
        // Each case starts from a default record, so expected values are relative to the defaults.
        FrontendSettings s;
        s.load(file);
        EXPECT_EQ(c.field(s), c.expected) << "[" << c.section << "] " << c.key << "=" << c.text;
    }
}

// Unparseable lines, unknown keys and a broken header must be skipped without losing the valid
// keys around them.
TEST(FrontendSettingsLoad, JunkInTheFileKeepsWhatIsRight) {
    TempDir dir;
    const fs::path file = dir.path() / "s.ini";
    // "[video" never closes, so it opens no section. [audio] and the case-differing [Video] that
    // follow still work. cart_language=banana, the raw-byte line, "=4" (empty key), VOLUME2 and
    // keyboard slot 12 all match nothing that load keeps.
    std::string text = "garbage before any section\n"
                       "[system]\n"
                       "language=5\n"
                       "this line has no equals sign\n"
                       "cart_language=banana\n"
                       "\x01\x02\xfe\xff=\x80\x81\n"
                       "=4\n"
                       "[video\n"  // never closed
                       "[audio]\n"
                       "volume=40\n"
                       "VOLUME2=1\n"
                       "[Video]\n"  // section and key names are not case-sensitive
                       "Window_Mode=0\n"
                       "[keyboard]\n"
                       "3=68\n"
                       "12=99\n";
    writeText(file, text);
    FrontendSettings s;
    s.load(file);
    EXPECT_EQ(s.language, 5);
    // A non-number keeps the default, the same rule as in the single-key cases.
    EXPECT_EQ(s.cartLanguage, 0);
    EXPECT_EQ(s.volume, 40);
    EXPECT_EQ(s.windowMode, 0);
    EXPECT_EQ(s.keyboardBindings[3], 68u);
    // The whole array is compared so that slot 12's value cannot have landed in any of slots 0-11.
    std::array<std::uint32_t, 12> keys = kKeyDefaults;
    keys[3] = 68;
    EXPECT_EQ(s.keyboardBindings, keys);
    // No scale key was read from the unclosed header, and no controller section exists, so both
    // stay at their defaults.
    EXPECT_EQ(s.scale, 1);
    EXPECT_EQ(s.controllerBindings, kControllerDefaults);
}

// Every field away from its default.
FrontendSettings unusualSettings() {
    // Each field differs from its default, so a key that save skipped or load ignored would show
    // as a mismatch in the round trip.
    FrontendSettings s;
    // '=', ';' and '#' have meaning in INI syntax, and the non-ASCII letter tests UTF-8, so the
    // value checks that save writes such text so a reader gets it back unchanged.
    s.romFolder = "/home/user/My ROMs (2005)/Größe=1;#x";
    s.lastRom = "/home/user/My ROMs (2005)/Winx Club (IT ES).bin";
    s.device = "sdl-030000005e0400008e02000014010000";
    s.language = 6;
    s.cartLanguage = 9;
    s.preset = 1;
    // Codes from each range: hat, buttons from 0 up to the maximum 127, and axis directions 128
    // and 139.
    s.controllerBindings = {200, 201, 202, 203, 1, 2, 0, 3, 139, 128, 127, 6};
    // 255 is the top of the keyboard range, and also the value that out-of-range numbers load as.
    s.keyboardBindings = {87, 83, 65, 68, 74, 75, 76, 85, 81, 69, 9, 255};
    s.audioEnabled = false;
    s.volume = 0;
    s.scale = 2;
    s.windowMode = 0;
    s.aspect = 2;
    s.integerScaling = true;
    s.smoothScaling = true;
    s.decoder = 4;
    s.timing = 5;
    s.nvram = false;
    s.fpsLog = false;
    s.debugLog = true;
    s.saveStateKey = 0x70;
    s.nextStateSlotKey = 0;
    s.loadStateKey = 0x31;
    s.fastForwardKey = 0x46;
    s.fastForwardToggleKey = 0;
    s.rewindKey = 0x52;
    s.rewindMegabytes = 300;
    return s;
}

TEST(FrontendSettingsSave, AnyIniReaderSeesEveryKeyInOrder) {
    TempDir dir;
    const fs::path file = dir.path() / "windows.ini";
    const FrontendSettings s = unusualSettings();
    // The first argument names the controller section, here "controller-" plus the device string.
    ASSERT_TRUE(s.save(s.device, file));
    // The whole list is compared, which fixes the section and key order: folders, audio, video,
    // system, hotkeys, input, the device's controller section, then keyboard. recentRoms is empty,
    // so no recent_ keys appear.
    std::vector<std::string> expected = {
        "folders|rom_folder|/home/user/My ROMs (2005)/Größe=1;#x",
        "folders|last_rom|/home/user/My ROMs (2005)/Winx Club (IT ES).bin",
        "audio|enabled|0",
        "audio|volume|0",
        "video|scale|2",
        "video|window_mode|0",
        "video|aspect|2",
        "video|integer|1",
        "video|smooth|1",
        "video|decoder|4",
        "system|language|6",
        "system|cart_language|9",
        "system|timing|5",
        "system|nvram|0",
        "system|fps_log|0",
        "system|debug_log|1",
        "system|rewind_mb|300",
        "hotkeys|save_state|112",
        "hotkeys|next_state_slot|0",
        "hotkeys|load_state|49",
        "hotkeys|fast_forward|70",
        "hotkeys|fast_forward_toggle|0",
        "hotkeys|rewind|82",
        "input|device|sdl-030000005e0400008e02000014010000",
        "controller-sdl-030000005e0400008e02000014010000|preset|1",
    };
    // Slots 0-11 follow preset in the controller section, in slot order.
    const char* pads[] = {"200", "201", "202", "203", "1", "2", "0", "3", "139", "128", "127", "6"};
    for (int i = 0; i < 12; ++i) {
        expected.push_back("controller-sdl-030000005e0400008e02000014010000|" + std::to_string(i) + "|" + pads[i]);
    }
    const char* keys[] = {"87", "83", "65", "68", "74", "75", "76", "85", "81", "69", "9", "255"};
    for (int i = 0; i < 12; ++i) expected.push_back("keyboard|" + std::to_string(i) + "|" + keys[i]);
    // configparser must also accept the file under strict rules, or readWithConfigParser's
    // exit-code check fails.
    EXPECT_EQ(readWithConfigParser(file), expected);
    // No side file stays behind.
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"windows.ini"});

    // Loading into a default record must give back a record equal to s, field for field.
    FrontendSettings back;
    back.load(file);
    EXPECT_EQ(back, s);
}

TEST(FrontendSettingsSave, DefaultsRoundTripThroughTheFile) {
    TempDir dir;
    const fs::path file = dir.path() / "windows.ini";
    // An empty name makes save write "keyboard" as the device and use controller-keyboard, as the
    // device-name cases below confirm.
    ASSERT_TRUE(FrontendSettings{}.save("", file));
    // Starting from the unusual record means every default must come from the file; a key that was
    // not saved would leave an unusual value behind.
    FrontendSettings back = unusualSettings();
    back.load(file);
    back.device.clear();  // the file names the keyboard explicitly
    expectDefaults(back, "saved defaults");
}

TEST(FrontendSettingsLoad, ReadsAFileAnotherIniWriterMade) {
    TempDir dir;
    const fs::path file = dir.path() / "windows.ini";
    // configparser writes "key = value" and its own order.
    writeWithConfigParser(file, "{'keyboard': {'0': '87', '11': '300'},"
                                " 'controller-pad-7': {'preset': '2', '3': '136', '5': '150'},"
                                " 'system': {'debug_log': '1', 'language': '1', 'cart_language': '3', 'timing': '2'},"
                                " 'input': {'device': 'pad-7'},"
                                " 'video': {'smooth': '1', 'decoder': '2'},"
                                " 'folders': {'last_rom': '/r/a b.bin'}}");
    FrontendSettings s;
    s.load(file);
    EXPECT_EQ(s.keyboardBindings[0], 87u);
    // 300 is past the 0-255 range, so the slot loads as 255.
    EXPECT_EQ(s.keyboardBindings[11], 255u);
    EXPECT_EQ(s.device, "pad-7");
    EXPECT_EQ(s.preset, 2);
    EXPECT_EQ(s.controllerBindings[3], 136);
    // 150 lies in no controller range, so slot 5 falls back to its default,
    // kControllerDefaults[5], which is 1.
    EXPECT_EQ(s.controllerBindings[5], 1);
    EXPECT_TRUE(s.debugLog);
    EXPECT_EQ(s.language, 1);
    EXPECT_EQ(s.cartLanguage, 3);
    EXPECT_EQ(s.timing, 2);
    EXPECT_TRUE(s.smoothScaling);
    EXPECT_EQ(s.decoder, 2);
    EXPECT_EQ(s.lastRom, "/r/a b.bin");
}

// The input device written is the device field if set, otherwise the name, otherwise "keyboard".
// The controller section is controller-<name>, or controller-keyboard when the name is empty.
TEST(FrontendSettingsSave, DeviceNameAndControllerSection) {
    const struct {
        const char* device;
        const char* name;
        const char* inputDevice;
        const char* section;
    } cases[] = {
        {"", "", "keyboard", "controller-keyboard"},
        {"", "pad-1", "pad-1", "controller-pad-1"},
        {"pad-2", "pad-1", "pad-2", "controller-pad-1"},
        {"keyboard", "", "keyboard", "controller-keyboard"},
    };
    // A new folder for each case, so every save starts with no file.
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = dir.path() / "windows.ini";
        FrontendSettings s;
        s.device = c.device;
        s.preset = 1;
        // 130 is an axis-direction code, away from slot 0's default of 200.
        s.controllerBindings[0] = 130;
        ASSERT_TRUE(s.save(c.name, file));
        const auto lines = readWithConfigParser(file);
        const auto has = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        EXPECT_TRUE(has(std::string("input|device|") + c.inputDevice)) << c.device << "/" << c.name;
        EXPECT_TRUE(has(std::string(c.section) + "|preset|1")) << c.device << "/" << c.name;
        EXPECT_TRUE(has(std::string(c.section) + "|0|130")) << c.device << "/" << c.name;
        // The controller section read back under the name it was saved with.
        FrontendSettings back;
        // loadControllerFor reads only the section for the given name. An empty name reads
        // controller-keyboard, matching where save put it.
        back.loadControllerFor(c.name, file);
        EXPECT_EQ(back.preset, 1);
        EXPECT_EQ(back.controllerBindings[0], 130);
    }
}

TEST(FrontendSettingsSave, EachDeviceKeepsItsOwnControllerSection) {
    TempDir dir;
    const fs::path file = dir.path() / "windows.ini";
    // The hand-written section must survive both saves, which is checked at the end. configparser
    // drops the comment line, so only the section is checked.
    writeText(file, "; kept by hand\n[launcher-extra]\nwindow_x=12\n");
    FrontendSettings s;
    s.device = "pad-a";
    s.preset = 1;
    s.controllerBindings = {200, 201, 202, 203, 1, 2, 0, 3, 4, 5, 6, 7};
    ASSERT_TRUE(s.save("pad-a", file));
    s.device = "pad-b";
    s.preset = 2;
    s.controllerBindings = {128, 129, 130, 131, 10, 11, 12, 13, 14, 15, 16, 17};
    // A second save under another name must add a section, not replace pad-a's.
    ASSERT_TRUE(s.save("pad-b", file));

    FrontendSettings back;
    back.loadControllerFor("pad-a", file);
    EXPECT_EQ(back.preset, 1);
    EXPECT_EQ(back.controllerBindings, (std::array<int, 12>{200, 201, 202, 203, 1, 2, 0, 3, 4, 5, 6, 7}));
    back.loadControllerFor("pad-b", file);
    EXPECT_EQ(back.preset, 2);
    EXPECT_EQ(back.controllerBindings[0], 128);
    // An absent section resets preset and bindings to defaults, even though back held pad-b's
    // values.
    back.loadControllerFor("pad-never-saved", file);
    EXPECT_EQ(back.preset, 0);
    EXPECT_EQ(back.controllerBindings, kControllerDefaults);
    // The full load follows [input] device to the last saved pad.
    FrontendSettings full;
    // The full load takes pad-b because [input] device records the device of the last save.
    full.load(file);
    EXPECT_EQ(full.device, "pad-b");
    EXPECT_EQ(full.controllerBindings[11], 17);
    const auto lines = readWithConfigParser(file);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "launcher-extra|window_x|12"), lines.end());
}

TEST(FrontendSettingsSave, FailureIsReportedAndTheOldFileStays) {
    TempDir dir;
    const FrontendSettings s = unusualSettings();
    // The file is a folder; its folder is a file; its folder does not exist.
    fs::create_directory(dir.path() / "folder.ini");
    // A regular file used below as if it were a folder.
    writeText(dir.path() / "plain", "x");
    const fs::path targets[] = {dir.path() / "folder.ini", dir.path() / "plain" / "windows.ini",
                                dir.path() / "missing" / "windows.ini"};
    // Each target must make save return false rather than create or replace anything.
    for (const fs::path& target : targets) {
        EXPECT_FALSE(s.save("pad", target)) << target;
    }
    // The folder standing in for the file is neither replaced nor filled.
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder.ini"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder.ini"));
    // No temporary or partial file is left next to the failed targets.
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"folder.ini", "plain"}));

    // The disk fills up while the new file is written: the old one is intact.
    const fs::path file = dir.path() / "windows.ini";
    // Old content, much shorter than the full settings text, so it stays under the 64-byte limit
    // set below.
    writeText(file, "[system]\nlanguage=2\n");
    // The size limit is set only for the length of one save. Past the limit a write raises
    // SIGXFSZ, which by default ends the process, so the signal is ignored and the write fails
    // with an error instead.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The unusual settings produce far more than 64 bytes, so this save must hit the limit
    // part-way through.
    const bool saved = s.save("pad", file);
    // Both are restored before any check, so gtest output and later tests can write freely.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(saved);
    // The earlier content must be byte-for-byte unchanged after the failed save.
    EXPECT_EQ(readText(file), "[system]\nlanguage=2\n");
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"folder.ini", "plain", "windows.ini"}));
}

TEST(FrontendSettingsRecent, ListRoundTripsAndAShorterListDropsTheStaleKeys) {
    TempDir dir;
    const fs::path file = dir.path() / "windows.ini";
    FrontendSettings s;
    // A path with ';', quotes and a non-ASCII letter, to test quoting and encoding of recent
    // entries.
    s.recentRoms = {"/roms/Größe; \"x\" (1).bin", "/roms/b.rom", "/roms/c.bin"};
    ASSERT_TRUE(s.save("", file));
    std::vector<std::string> folders;
    // rfind with position 0 matches only at the start, so this keeps the [folders] lines.
    for (const auto& line : readWithConfigParser(file)) {
        if (line.rfind("folders|", 0) == 0) folders.push_back(line);
    }
    // rom_folder and last_rom are written even when empty. Recent entries are numbered from 0 in
    // list order.
    EXPECT_EQ(folders, (std::vector<std::string>{"folders|rom_folder|", "folders|last_rom|",
                                                 "folders|recent_0|/roms/Größe; \"x\" (1).bin",
                                                 "folders|recent_1|/roms/b.rom", "folders|recent_2|/roms/c.bin"}));
    FrontendSettings back;
    // The stale entry must be replaced by the loaded list, not added to it.
    back.recentRoms = {"stale"};
    back.load(file);
    EXPECT_EQ(back.recentRoms, s.recentRoms);

    // One entry left: recent_1 and recent_2 must not come back on the next load.
    s.recentRoms = {"/roms/only.bin"};
    ASSERT_TRUE(s.save("", file));
    back.load(file);
    EXPECT_EQ(back.recentRoms, s.recentRoms);
    const std::string text = readText(file);
    // The raw text is searched because the key must be gone from the file, not merely skipped on
    // load.
    EXPECT_EQ(text.find("recent_1"), std::string::npos) << text;
}

TEST(FrontendSettingsRecent, OlderFilesGiveAnEmptyListAndOnlyEightAreKept) {
    TempDir dir;
    const fs::path file = dir.path() / "windows.ini";
    // A file with no recent keys must empty the list, not keep what was in memory.
    writeText(file, "[folders]\nlast_rom=/r/a.bin\n");
    FrontendSettings s;
    s.recentRoms = {"left over"};
    s.load(file);
    EXPECT_TRUE(s.recentRoms.empty());
    EXPECT_EQ(s.lastRom, "/r/a.bin");

    // Gaps and empty values are skipped; keys past recent_7 are not read.
    writeText(file, "[folders]\nrecent_0=/r/0.bin\nrecent_1=\nrecent_3=/r/3.bin\nrecent_7=/r/7.bin\n"
                    "recent_8=/r/8.bin\n");
    s.load(file);
    EXPECT_EQ(s.recentRoms, (std::vector<std::string>{"/r/0.bin", "/r/3.bin", "/r/7.bin"}));

    // A longer list in memory writes its first eight.
    s.recentRoms.clear();
    // Ten entries, two more than save writes.
    for (int i = 0; i < 10; ++i) s.recentRoms.push_back("/r/" + std::to_string(i) + ".bin");
    ASSERT_TRUE(s.save("", file));
    FrontendSettings back;
    back.load(file);
    // Only recent_0 through recent_7 reach the file, so the first and last kept are /r/0.bin and
    // /r/7.bin.
    ASSERT_EQ(back.recentRoms.size(), 8u);
    EXPECT_EQ(back.recentRoms.front(), "/r/0.bin");
    EXPECT_EQ(back.recentRoms.back(), "/r/7.bin");
}

// ---------------------------------------------------------------------------
// Where the file lives.

class SettingsPathTest : public ::testing::Test {
protected:
    // Some tests change the working folder, so it is saved here and restored after each test for
    // the ones that follow.
    void SetUp() override { previousFolder_ = fs::current_path(); }
    void TearDown() override { fs::current_path(previousFolder_); }
    // Unset for each test; whatever a test sets comes back when it ends.
    zelmorvant::testing::ScopedEnv env_{{"ZELMORVANT_SETTINGS_PATH", std::nullopt},
                                        {"APPDATA", std::nullopt},
                                        {"XDG_CONFIG_HOME", std::nullopt},
                                        {"HOME", std::nullopt}};
    // Working folder at the start of the test.
    fs::path previousFolder_;
};

// Order of choice: ZELMORVANT_SETTINGS_PATH as given, then APPDATA, then XDG_CONFIG_HOME, each
// with Zelmorvant/windows.ini appended, then HOME/.config/Zelmorvant/windows.ini. An empty
// variable counts as unset.
TEST_F(SettingsPathTest, EnvironmentChoosesTheFileAndItsFolderIsMade) {
    const struct {
        const char* settings;  // nullptr: unset; paths are relative to a fresh folder
        const char* appData;
        const char* configHome;
        const char* home;
        const char* expected;
    } cases[] = {
        {"a/b/s.ini", "app", "xdg", "home", "a/b/s.ini"},
        {"", "app", "xdg", "home", "app/Zelmorvant/windows.ini"},
        {nullptr, "app", "xdg", "home", "app/Zelmorvant/windows.ini"},
        {nullptr, "", "xdg", "home", "xdg/Zelmorvant/windows.ini"},
        {nullptr, nullptr, "xdg", "home", "xdg/Zelmorvant/windows.ini"},
        {nullptr, nullptr, nullptr, "home", "home/.config/Zelmorvant/windows.ini"},
        {nullptr, nullptr, "", "home", "home/.config/Zelmorvant/windows.ini"},
    };
    // A new folder for each case, so folder creation is seen afresh each time.
    for (const auto& c : cases) {
        TempDir dir;
        // Every non-empty value is put under the temporary folder, so nothing is created in real
        // configuration locations.
        const std::string base = dir.path().string() + "/";
        // nullptr unsets the variable, "" sets it to empty without the prefix, and any other value
        // becomes an absolute path under base.
        const auto set = [&](const char* name, const char* value) {
            if (value == nullptr) unsetenv(name);
            else
                setenv(name, *value ? (base + value).c_str() : "", 1);
        };
        set("ZELMORVANT_SETTINGS_PATH", c.settings);
        set("APPDATA", c.appData);
        set("XDG_CONFIG_HOME", c.configHome);
        set("HOME", c.home);
        // settingsPath makes the parent folder as a side effect.
        const fs::path path = settingsPath();
        EXPECT_EQ(path, fs::path(base + c.expected)) << c.expected;
        EXPECT_TRUE(fs::is_directory(path.parent_path())) << c.expected;
        // Only the folder is made; the file must not exist until something saves.
        EXPECT_FALSE(fs::exists(path)) << "only the folder is made";
    }
}

// A relative XDG_CONFIG_HOME is skipped in favour of HOME, and no folder is made for it.
TEST_F(SettingsPathTest, RelativeConfigHomeIsIgnored) {
    TempDir dir;
    // Moving into the temporary folder puts any wrongly made "relative" folder where the last
    // check can see it.
    fs::current_path(dir.path());
    setenv("XDG_CONFIG_HOME", "relative", 1);
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    EXPECT_EQ(settingsPath(), dir.path() / "home/.config/Zelmorvant/windows.ini");
    EXPECT_FALSE(fs::exists(dir.path() / "relative"));
}

// A bare name is returned as is and resolves against the working folder. APPDATA is ignored
// because ZELMORVANT_SETTINGS_PATH is set.
TEST_F(SettingsPathTest, BareFileNameIsUsedInTheWorkingFolderWithoutMakingFolders) {
    TempDir dir;
    fs::current_path(dir.path());
    setenv("ZELMORVANT_SETTINGS_PATH", "my.ini", 1);
    setenv("APPDATA", (dir.path() / "app").c_str(), 1);
    EXPECT_EQ(settingsPath(), fs::path("my.ini"));
    // The folder is still empty, so no APPDATA folder and no file were made.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // load() and save() without a path use it.
    FrontendSettings s;
    s.volume = 12;
    // Without a path argument, save writes to settingsPath(), so my.ini appears in the working
    // folder.
    ASSERT_TRUE(s.save(""));
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"my.ini"});
    FrontendSettings back;
    back.load();
    EXPECT_EQ(back.volume, 12);
    s.controllerBindings[2] = 131;
    // Saving under "pad" writes a controller-pad section, which loadControllerFor("pad") reads
    // back from the same default file.
    ASSERT_TRUE(s.save("pad"));
    back.loadControllerFor("pad");
    EXPECT_EQ(back.controllerBindings[2], 131);
}

}  // namespace
}  // namespace zelmorvant::win
