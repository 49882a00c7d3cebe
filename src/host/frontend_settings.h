#pragma once

// The user's preferences, shared by the launcher, the emulator's window and
// the session start through one INI file ("windows.ini"): the same sections,
// keys and decimal values on every platform, so one file serves all of them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zelmorvant::win {

// The twelve binding slots, in order: Up, Down, Left, Right, A, B, C (X),
// C (Y), L, R, Select, Start. Slots 6 and 7 both drive the C button.
inline constexpr int kBindingSlots = 12;

// The launcher's list of recent cartridges keeps this many.
inline constexpr int kRecentRomCount = 8;

// Controller codes: hat up/down/left/right, then buttons 0 to 7.
inline constexpr std::array<int, kBindingSlots> kDefaultControllerBindings = {200, 201, 202, 203, 0, 1,
                                                                              2,   3,   4,   5,   6, 7};
// Windows virtual-key codes: the arrow keys, Z, X, C, V, A, S, Space, Enter.
inline constexpr std::array<std::uint32_t, kBindingSlots> kDefaultKeyboardBindings = {38, 40, 37, 39, 90, 88,
                                                                                      67, 86, 65, 83, 32, 13};

struct FrontendSettings {
    // [folders]
    std::string romFolder;
    std::string lastRom;
    // [folders] recent_0..recent_7: the cartridges launched last, newest
    // first (kRecentRomCount at most). An older file without these keys
    // gives an empty list.
    std::vector<std::string> recentRoms;
    // [input] device: the selected controller's id; empty or "keyboard" is
    // the keyboard alone.
    std::string device;
    // [system] language: 0 English, 1 German, 2 Spanish, 3 Italian, 4 Dutch,
    // 5 French, 6 Turkish.
    int language = 0;
    // [system] cart_language: 0 auto, 1 ask, 2 en, 3 de, 4 es, 5 it, 6 nl,
    // 7 fr, 8 tr, 9 keep.
    int cartLanguage = 0;
    // [controller-NAME]: 0 "Stadia / Xbox", 1 "PlayStation", 2 custom.
    int preset = 0;
    std::array<int, kBindingSlots> controllerBindings = kDefaultControllerBindings;
    // [keyboard]
    std::array<std::uint32_t, kBindingSlots> keyboardBindings = kDefaultKeyboardBindings;
    // [hotkeys] save_state, next_state_slot, load_state: the window's
    // save-state keys (virtual-key codes; 0 leaves the action without a key,
    // anything above 255 is read as the default). F2, F3, F4.
    std::uint32_t saveStateKey = 0x71;
    std::uint32_t nextStateSlotKey = 0x72;
    std::uint32_t loadStateKey = 0x73;
    // [hotkeys] fast_forward (held), fast_forward_toggle: Tab, the key left of 1.
    std::uint32_t fastForwardKey = 0x09;
    std::uint32_t fastForwardToggleKey = 0xC0;
    // [hotkeys] rewind (held): Delete.
    std::uint32_t rewindKey = 0x2E;
    // [system] rewind_mb: the memory the rewind states may take, in MB
    // (0 to 4096; 0 turns rewind off). 10 MB hold about 20 s of the demo.
    int rewindMegabytes = 10;
    // [audio]
    bool audioEnabled = true;
    int volume = 100;
    // [video] scale: window factor 2, 3 or 4 for 0, 1, 2.
    int scale = 1;
    // [video] window_mode: 0 console skin, 1 fullscreen, 2 standard window.
    int windowMode = 2;
    // [video] aspect: 0 the LCD's 3:2, 1 4:3, 2 stretch.
    int aspect = 0;
    bool integerScaling = false;
    bool smoothScaling = false;
    // [video] decoder: 0 automatic, 1 RGB444/480, 2 RGB444 packed/360,
    // 3 RGB565/480, 4 LCD registers only.
    int decoder = 0;
    // [system] timing: 0 ROM settings, 1 standard, 2 register clocks, 3 2x,
    // 4 4x, 5 8x.
    int timing = 0;
    bool nvram = true;
    bool fpsLog = true;
    bool debugLog = false;

    // Reads every key from settingsPath() (or file); a key that is missing
    // or no number keeps the field's current value, an out-of-range number
    // is brought into range. Then loadControllerFor(device). Never fails.
    void load();
    void load(const std::filesystem::path& file);
    // preset and the twelve controller bindings from [controller-NAME]
    // (NAME = name, or "keyboard" when empty), with the built-in defaults for
    // what is missing or invalid.
    void loadControllerFor(const std::string& name);
    void loadControllerFor(const std::string& name, const std::filesystem::path& file);
    // Writes every key, the controller section under controllerName (or
    // "keyboard"), keeping the file's other sections. The file is replaced
    // whole (side file, flush to disk, rename), so a failure never leaves a
    // half-written file. True only when everything was written.
    bool save(const std::string& controllerName) const;
    bool save(const std::string& controllerName, const std::filesystem::path& file) const;

    bool operator==(const FrontendSettings&) const = default;
};

// The settings file: $ZELMORVANT_SETTINGS_PATH when set and not empty (its
// folder is created when it names one); else Zelmorvant/windows.ini under
// $APPDATA, or under $XDG_CONFIG_HOME (default ~/.config), creating the
// Zelmorvant folder.
std::filesystem::path settingsPath();

}  // namespace zelmorvant::win
