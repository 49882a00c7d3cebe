#pragma once

// The window's own keys and the fixed key-to-button assignments that work
// beside the user's bindings. Keys are virtual-key codes (host/virtual_keys.h),
// as the settings file and the launcher's forwarded keys carry them.

#include <cstdint>

namespace zelmorvant {

// A key as the window sees it: virtual-key code, direction, auto-repeat and
// the modifiers held.
struct KeyInput {
    std::uint32_t virtualKey = 0;
    bool down = true;
    bool repeat = false;
    bool ctrl = false;
    bool alt = false;
};

enum class HotkeyAction : std::uint8_t {
    None,
    // Esc: the embedding launcher's stop command, else leave fullscreen,
    // else close the window.
    Escape,
    TogglePause,   // F5
    Step,          // F6: pause and run one step
    Snapshot,      // F7
    Screenshot,    // F12
    PulseButtons,  // media keys: the video transport buttons for a moment
    // The save-state keys (StateKeys below, rebindable): write or read the
    // selected slot of the running cartridge, or select the next slot.
    SaveState,      // F2
    NextStateSlot,  // F3
    LoadState,      // F4
    // Fast-forward (StateKeys below, rebindable): run unpaced while held,
    // or until pressed again.
    FastForwardHold,    // Tab
    FastForwardToggle,  // the key left of 1 (` on US layouts)
    // Rewind (StateKeys below, rebindable): step back through the recent
    // past while held.
    RewindHold,  // Delete
};

struct Hotkey {
    HotkeyAction action = HotkeyAction::None;
    // Auto-repeat fires it again (holding F6 keeps stepping); otherwise only
    // the first press does.
    bool repeats = false;
    std::uint32_t pulseMask = 0;  // PulseButtons only
};

// The hotkey of a key code; action None for every other key. A hotkey's
// presses and releases never reach the button mask.
Hotkey hotkeyFor(std::uint32_t virtualKey);

// The save-state keys. F1 to F4 are the only function keys nothing else
// takes (F5 to F7 and F12 are hotkeys, F8 to F10 video buttons, F11
// fullscreen); F1 stays free for the usual help meaning. Save and load sit
// two keys apart with the slot key between them, so that a slip of one key
// never turns a save into a load. The settings file's [hotkeys] section
// rebinds them; 0 leaves an action without a key.
struct StateKeys {
    std::uint32_t save = 0x71;      // F2
    std::uint32_t nextSlot = 0x72;  // F3
    std::uint32_t load = 0x73;      // F4
    // Tab is held for fast-forward in many emulators and is free here; the
    // key left of 1 toggles it (no button, no binding, no window key).
    std::uint32_t fastForward = 0x09;        // Tab
    std::uint32_t fastForwardToggle = 0xC0;  // VK_OEM_3
    // Backspace, the usual rewind key elsewhere, is the Stop button here and
    // R is the launcher's Ctrl+R; Delete sits beside Backspace on most
    // keyboards and nothing takes it.
    std::uint32_t rewind = 0x2E;  // VK_DELETE

    bool operator==(const StateKeys&) const = default;
};

// The action of a key code among StateKeys: SaveState, LoadState,
// NextStateSlot, FastForwardHold, FastForwardToggle, RewindHold or None. A key the fixed table already takes
// (hotkeyFor, the fullscreen key) keeps its own meaning: the window asks hotkeyFor first.
HotkeyAction stateHotkeyFor(std::uint32_t virtualKey, const StateKeys& keys);

// F11 or Alt+Enter.
bool isFullscreenKey(const KeyInput& key);

// With an embedding launcher, Ctrl+O, Ctrl+R and Ctrl with a fullscreen key
// are its commands (kCommandOpen, kCommandRestart, kCommandFullscreen of
// host/window_messages.h); 0 for any other key or without Ctrl.
std::uint32_t launcherCommandFor(const KeyInput& key);

// The buttons a key presses whatever the bindings: the arrows, Z/K, X/J,
// A/Q, S/W, Enter, Space, C, and the video transport keys.
std::uint32_t builtInKeyMask(std::uint32_t virtualKey);

}  // namespace zelmorvant
