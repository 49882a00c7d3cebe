/*
 * Reads and writes FrontendSettings as an INI file through SimpleIni. Every load or save parses
 * the file afresh into a CSimpleIniA, and the fields are copied through small readers that share
 * one number parser, readNumber. The readers differ only in what they do with a missing key or an
 * out-of-range number. save reloads the file first so that sections it does not write survive,
 * sets every key, serializes to a string and hands it to replaceFile. The overloads without a path
 * use settingsPath, which picks the file from environment variables.
 */
#include "host/frontend_settings.h"

#include "storage/storage_file.h"

#include <SimpleIni.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace zelmorvant::win {

namespace {

// Key names of the twelve binding slots in [keyboard] and [controller-NAME], indexed by slot; the
// declared size ties the array to kBindingSlots.
constexpr const char* kSlotKeys[kBindingSlots] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};

// A value as the profile functions would read it: a decimal number, or
// nothing when the key is missing, empty or not a number. Numbers beyond
// 64 bits keep their sign so that range checks still send them the right way.
struct Number {
    // The parsed value, or the long long limit on the matching side when the text overflows.
    long long value = 0;
};

std::optional<Number> readNumber(const CSimpleIniA& ini, const char* section, const char* key) {
    // A null default tells a missing key apart from an empty value.
    const char* text = ini.GetValue(section, key, nullptr);
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    // One leading plus is dropped because std::from_chars takes a minus sign but not a plus, so
    // "+42" reads as 42.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Trailing text rejects the whole value: "12abc" or "1.5" gives nothing rather than 12 or 1.
    if (end != s.data() + s.size()) return std::nullopt;
    // On overflow std::from_chars still consumes all the digits but leaves value untouched, so the
    // sign of the text picks the limit: "-99999999999999999999" becomes the minimum, and the range
    // checks treat it as too small.
    if (error == std::errc::result_out_of_range) {
        value = s.front() == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    return Number{value};
}

// A number in lo..hi, anything else out of range becomes `otherwise`.
int readRanged(const CSimpleIniA& ini, const char* section, const char* key, int current, int lo, int hi,
               int otherwise) {
    const auto number = readNumber(ini, section, key);
    if (!number) return current;
    // With lo 0, hi 100 and otherwise 100, as for volume: "150" and "-3" both give 100, "  42\r"
    // gives 42, and "abc" or a missing key keeps the current value.
    return (number->value >= lo && number->value <= hi) ? static_cast<int>(number->value) : otherwise;
}

bool readBool(const CSimpleIniA& ini, const char* section, const char* key, bool current) {
    const auto number = readNumber(ini, section, key);
    // Any nonzero number, negatives included, is true; text such as "yes" keeps the current value.
    return number ? number->value != 0 : current;
}

std::string readText(const CSimpleIniA& ini, const char* section, const char* key, const std::string& current) {
    const char* text = ini.GetValue(section, key, nullptr);
    // Unlike the number readers, an empty value comes back as an empty string rather than counting
    // as missing.
    return text != nullptr ? std::string(text) : current;
}

// A key code 0..255 (0: no key); another number gives the default.
std::uint32_t readKey(const CSimpleIniA& ini, const char* section, const char* key, std::uint32_t current,
                      std::uint32_t otherwise) {
    const auto number = readNumber(ini, section, key);
    if (!number) return current;
    // 0 passes through as a real value, which leaves the action without a key.
    return (number->value >= 0 && number->value <= 255) ? static_cast<std::uint32_t>(number->value) : otherwise;
}

// The accepted controller codes are 0..139 and 200..203; in loadController any other number falls
// back to the slot's default.
bool validControllerCode(long long code) { return (code >= 0 && code <= 139) || (code >= 200 && code <= 203); }

std::string controllerSection(const std::string& name) {
    // An empty name maps to "controller-keyboard", the same section that save writes when
    // controllerName is empty.
    return "controller-" + (name.empty() ? std::string("keyboard") : name);
}

// An absent or unreadable file reads as an empty one: every key takes its default.
void readFile(CSimpleIniA& ini, const std::filesystem::path& file) {
    // Set before the regular-file check, so an absent file still leaves the object in UTF-8 mode
    // for save.
    ini.SetUnicode(true);
    // Only a regular file is read: the INI reader sizes its buffer from the
    // stream's length, which a directory in the file's place does not have.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return;
    // A failed parse may have filled part of the object; Reset discards it so the result matches
    // the absent-file case.
    if (ini.LoadFile(file.c_str()) < 0) ini.Reset();
}

void loadController(FrontendSettings& s, const CSimpleIniA& ini, const std::string& name) {
    const std::string section = controllerSection(name);
    // A missing preset gives 0 here, not the field's current value; an out-of-range one gives 2
    // (custom).
    s.preset = readRanged(ini, section.c_str(), "preset", 0, 0, 2, 2);
    for (int slot = 0; slot < kBindingSlots; ++slot) {
        const auto number = readNumber(ini, section.c_str(), kSlotKeys[slot]);
        // Each slot is recomputed from the file, so a missing key gives the default instead of
        // keeping the previous binding, unlike the keyboard loop in load.
        s.controllerBindings[slot] = (number && validControllerCode(number->value)) ? static_cast<int>(number->value)
                                                                                    : kDefaultControllerBindings[slot];
    }
}

// Side file, flushed to the disk, then renamed over the file: readers see
// the old file or the new one, never a part.
bool replaceFile(const std::filesystem::path& file, const std::string& data) {
    std::filesystem::path side = file;
    // The process id in the side file's name keeps two running processes off the same side file,
    // e.g. windows.ini.tmp.4242.
    side += ".tmp." + std::to_string(::getpid());
    return writeFileReplacing(side, file, data.data(), data.size());
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    // Unset and set-but-empty both give an empty string, so callers test only empty().
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

void FrontendSettings::load() { load(settingsPath()); }

void FrontendSettings::load(const std::filesystem::path& file) {
    CSimpleIniA ini;
    // An absent file leaves the ini empty, so every reader returns the field's current value and
    // the fields keep what they held before the call.
    readFile(ini, file);
    romFolder = readText(ini, "folders", "rom_folder", romFolder);
    lastRom = readText(ini, "folders", "last_rom", lastRom);
    // The list is rebuilt from scratch and empty entries are skipped: recent_0="a", recent_1="",
    // recent_2="b" loads as {"a", "b"}.
    recentRoms.clear();
    for (int index = 0; index < kRecentRomCount; ++index) {
        const std::string key = "recent_" + std::to_string(index);
        const std::string entry = readText(ini, "folders", key.c_str(), "");
        if (!entry.empty()) recentRoms.push_back(entry);
    }
    device = readText(ini, "input", "device", device);
    language = readRanged(ini, "system", "language", language, 0, 6, 6);
    cartLanguage = readRanged(ini, "system", "cart_language", cartLanguage, 0, 9, 9);
    audioEnabled = readBool(ini, "audio", "enabled", audioEnabled);
    volume = readRanged(ini, "audio", "volume", volume, 0, 100, 100);
    scale = readRanged(ini, "video", "scale", scale, 0, 2, 2);
    windowMode = readRanged(ini, "video", "window_mode", windowMode, 0, 2, 2);
    aspect = readRanged(ini, "video", "aspect", aspect, 0, 2, 2);
    integerScaling = readBool(ini, "video", "integer", integerScaling);
    smoothScaling = readBool(ini, "video", "smooth", smoothScaling);
    decoder = readRanged(ini, "video", "decoder", decoder, 0, 4, 4);
    timing = readRanged(ini, "system", "timing", timing, 0, 5, 5);
    nvram = readBool(ini, "system", "nvram", nvram);
    fpsLog = readBool(ini, "system", "fps_log", fpsLog);
    debugLog = readBool(ini, "system", "debug_log", debugLog);
    // A missing keyboard key keeps the current binding, but an out-of-range number becomes 255
    // rather than the slot's default.
    for (int slot = 0; slot < kBindingSlots; ++slot) {
        const auto number = readNumber(ini, "keyboard", kSlotKeys[slot]);
        if (!number) continue;
        keyboardBindings[slot] =
            (number->value >= 0 && number->value <= 255) ? static_cast<std::uint32_t>(number->value) : 255u;
    }
    // The last arguments, the fallbacks for out-of-range numbers, equal the fields' initial values
    // in the header.
    saveStateKey = readKey(ini, "hotkeys", "save_state", saveStateKey, 0x71);
    nextStateSlotKey = readKey(ini, "hotkeys", "next_state_slot", nextStateSlotKey, 0x72);
    loadStateKey = readKey(ini, "hotkeys", "load_state", loadStateKey, 0x73);
    fastForwardKey = readKey(ini, "hotkeys", "fast_forward", fastForwardKey, 0x09);
    fastForwardToggleKey = readKey(ini, "hotkeys", "fast_forward_toggle", fastForwardToggleKey, 0xC0);
    rewindKey = readKey(ini, "hotkeys", "rewind", rewindKey, 0x2E);
    // Out-of-range values become 10, not the 4096 limit.
    rewindMegabytes = readRanged(ini, "system", "rewind_mb", rewindMegabytes, 0, 4096, 10);
    // Runs last so that the [input] device just read chooses the controller section for preset and
    // bindings.
    loadController(*this, ini, device);
}

void FrontendSettings::loadControllerFor(const std::string& name) { loadControllerFor(name, settingsPath()); }

void FrontendSettings::loadControllerFor(const std::string& name, const std::filesystem::path& file) {
    CSimpleIniA ini;
    readFile(ini, file);
    // Only preset and controllerBindings change; every other field keeps its value.
    loadController(*this, ini, name);
}

bool FrontendSettings::save(const std::string& controllerName) const { return save(controllerName, settingsPath()); }

bool FrontendSettings::save(const std::string& controllerName, const std::filesystem::path& file) const {
    // Other devices' controller sections and anything else in the file stay.
    CSimpleIniA ini;
    // Reading the existing file first keeps other controllers' sections and unknown keys; the
    // SetValue calls below overwrite only the keys written here.
    readFile(ini, file);
    // Keys are written as key=value, without spaces around the equals sign.
    ini.SetSpaces(false);
    bool ok = true;
    auto put = [&](const char* section, const char* key, const std::string& value) {
        // ok stands right of && so SetValue runs for every key even after an earlier failure;
        // SimpleIni reports errors as negative values.
        ok = ini.SetValue(section, key, value.c_str()) >= 0 && ok;
    };
    auto putInt = [&](const char* section, const char* key, long long value) {
        put(section, key, std::to_string(value));
    };
    put("folders", "rom_folder", romFolder);
    put("folders", "last_rom", lastRom);
    // Only the entries there are: a shorter list drops the keys it no longer fills.
    for (int index = 0; index < kRecentRomCount; ++index) {
        const std::string key = "recent_" + std::to_string(index);
        if (index < static_cast<int>(recentRoms.size())) {
            put("folders", key.c_str(), recentRoms[static_cast<std::size_t>(index)]);
        } else {
            // After the list shrinks from five entries to three, recent_3 and recent_4 are deleted
            // here, so a later load sees three.
            ini.Delete("folders", key.c_str());
        }
    }
    putInt("audio", "enabled", audioEnabled ? 1 : 0);
    putInt("audio", "volume", volume);
    putInt("video", "scale", scale);
    putInt("video", "window_mode", windowMode);
    putInt("video", "aspect", aspect);
    putInt("video", "integer", integerScaling ? 1 : 0);
    putInt("video", "smooth", smoothScaling ? 1 : 0);
    putInt("video", "decoder", decoder);
    putInt("system", "language", language);
    putInt("system", "cart_language", cartLanguage);
    putInt("system", "timing", timing);
    putInt("system", "nvram", nvram ? 1 : 0);
    putInt("system", "fps_log", fpsLog ? 1 : 0);
    putInt("system", "debug_log", debugLog ? 1 : 0);
    putInt("system", "rewind_mb", rewindMegabytes);
    putInt("hotkeys", "save_state", saveStateKey);
    putInt("hotkeys", "next_state_slot", nextStateSlotKey);
    putInt("hotkeys", "load_state", loadStateKey);
    putInt("hotkeys", "fast_forward", fastForwardKey);
    putInt("hotkeys", "fast_forward_toggle", fastForwardToggleKey);
    putInt("hotkeys", "rewind", rewindKey);
    // device is written as it stands; only when it is empty does controllerName take its place,
    // and "keyboard" when both are empty.
    put("input", "device", !device.empty() ? device : (!controllerName.empty() ? controllerName : "keyboard"));
    // The section follows controllerName, not device, so saving for one controller leaves every
    // other device's section as it was.
    const std::string section = controllerSection(controllerName);
    putInt(section.c_str(), "preset", preset);
    for (int slot = 0; slot < kBindingSlots; ++slot) {
        putInt(section.c_str(), kSlotKeys[slot], controllerBindings[slot]);
        putInt("keyboard", kSlotKeys[slot], keyboardBindings[slot]);
    }
    std::string text;
    // Serializing into a string first means a failure here returns before the file is touched.
    if (ini.Save(text) < 0) return false;
    // replaceFile runs even after a failed SetValue, so the file is written whenever serialization
    // worked; either failure makes the result false.
    return replaceFile(file, text) && ok;
}

std::filesystem::path settingsPath() {
    std::error_code ignored;  // a folder that cannot be made shows when the file is written
    const std::string explicitPath = environment("ZELMORVANT_SETTINGS_PATH");
    if (!explicitPath.empty()) {
        const std::filesystem::path file(explicitPath);
        // A bare file name has no parent path, so nothing is created.
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
        return file;
    }
    std::filesystem::path base;
    const std::string appData = environment("APPDATA");
    const std::string configHome = environment("XDG_CONFIG_HOME");
    if (!appData.empty()) {
        base = appData;
    } else if (!configHome.empty() && std::filesystem::path(configHome).is_absolute()) {
        base = configHome;
    } else {
        std::string home = environment("HOME");
        if (home.empty()) {
            // The password database supplies the home folder when HOME is unset or empty.
            if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
                home = entry->pw_dir;
            }
        }
        // When no home is found at all, base becomes the relative path ".config", resolved against
        // the current directory.
        base = std::filesystem::path(home) / ".config";
    }
    const std::filesystem::path folder = base / "Zelmorvant";
    std::filesystem::create_directories(folder, ignored);
    return folder / "windows.ini";
}

}  // namespace zelmorvant::win
