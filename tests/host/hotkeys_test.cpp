// The window's own keys: which key does what, on which presses, and what
// the fixed key assignments press. The display tests drive the same keys
// through the window; these pin the tables themselves.

#include <gtest/gtest.h>

#include "host/frontend_settings.h"
#include "host/hotkeys.h"
#include "host/virtual_keys.h"
#include "host/window_messages.h"

namespace zelmorvant {
namespace {

namespace vk = win::vk;

TEST(HotkeysTest, EachHotkeyAndWhatItDoes) {
    struct Case {
        std::uint32_t key;
        HotkeyAction action;
        bool repeats;
        std::uint32_t pulse;
    };
    const Case cases[] = {
        {vk::kEscape, HotkeyAction::Escape, false, 0},
        {vk::kF5, HotkeyAction::TogglePause, false, 0},
        {vk::kF6, HotkeyAction::Step, true, 0},
        {vk::kF7, HotkeyAction::Snapshot, true, 0},
        {vk::kF12, HotkeyAction::Screenshot, false, 0},
        {vk::kMediaNextTrack, HotkeyAction::PulseButtons, false, 0x1000},
        {vk::kMediaPrevTrack, HotkeyAction::PulseButtons, false, 0x800},
        {vk::kMediaStop, HotkeyAction::PulseButtons, false, 0x4000},
        {vk::kMediaPlayPause, HotkeyAction::PulseButtons, false, 0x2000},
        // Keys that are no hotkeys: fullscreen has its own rule, the rest
        // are buttons or nothing.
        {vk::kF11, HotkeyAction::None, false, 0},
        {vk::kF8, HotkeyAction::None, false, 0},
        {vk::kF9, HotkeyAction::None, false, 0},
        {vk::kF10, HotkeyAction::None, false, 0},
        {vk::kReturn, HotkeyAction::None, false, 0},
        {vk::letter('O'), HotkeyAction::None, false, 0},
        {0, HotkeyAction::None, false, 0},
    };
    for (const Case& c : cases) {
        const Hotkey h = hotkeyFor(c.key);
        EXPECT_EQ(h.action, c.action) << std::hex << c.key;
        EXPECT_EQ(h.repeats, c.repeats) << std::hex << c.key;
        EXPECT_EQ(h.pulseMask, c.pulse) << std::hex << c.key;
    }
}

TEST(HotkeysTest, FullscreenKeysAndTheLaunchersCtrlKeys) {
    struct Case {
        std::uint32_t key;
        bool down, ctrl, alt;
        bool fullscreen;
        std::uint32_t command;
    };
    const Case cases[] = {
        {vk::kF11, true, false, false, true, 0},
        {vk::kF11, false, false, false, true, 0},
        {vk::kF11, true, true, false, true, win::kCommandFullscreen},
        {vk::kF11, false, true, false, true, 0},  // a release is no command
        {vk::kReturn, true, false, false, false, 0},
        {vk::kReturn, true, false, true, true, 0},
        {vk::kReturn, true, true, true, true, win::kCommandFullscreen},
        {vk::kReturn, true, true, false, false, 0},
        {vk::letter('O'), true, true, false, false, win::kCommandOpen},
        {vk::letter('R'), true, true, false, false, win::kCommandRestart},
        {vk::letter('R'), true, true, true, false, win::kCommandRestart},
        {vk::letter('O'), true, false, false, false, 0},
        {vk::letter('R'), false, true, false, false, 0},
        {vk::letter('P'), true, true, false, false, 0},
        {vk::kEscape, true, true, false, false, 0},
        {0x100 | vk::kF11, true, false, false, true, 0},  // only the low byte counts
    };
    for (const Case& c : cases) {
        KeyInput key;
        key.virtualKey = c.key;
        key.down = c.down;
        key.ctrl = c.ctrl;
        key.alt = c.alt;
        EXPECT_EQ(isFullscreenKey(key), c.fullscreen) << std::hex << c.key << " ctrl " << c.ctrl << " alt " << c.alt;
        EXPECT_EQ(launcherCommandFor(key), c.command)
            << std::hex << c.key << " down " << c.down << " ctrl " << c.ctrl << " alt " << c.alt;
    }
}

TEST(HotkeysTest, BuiltInButtonKeys) {
    struct Case {
        std::uint32_t key;
        std::uint32_t mask;
    };
    const Case cases[] = {
        {vk::kUp, 0x1},
        {vk::kDown, 0x2},
        {vk::kLeft, 0x4},
        {vk::kRight, 0x8},
        {'K', 0x10},
        {'Z', 0x10},
        {'J', 0x20},
        {'X', 0x20},
        {'A', 0x40},
        {'Q', 0x40},
        {'S', 0x80},
        {'W', 0x80},
        {vk::kReturn, 0x100},
        {vk::kSpace, 0x200},
        {'C', 0x400},
        {vk::kPrior, 0x800},
        {'B', 0x800},
        {vk::kF8, 0x800},
        {vk::kOemComma, 0x800},
        {vk::kNext, 0x1000},
        {'N', 0x1000},
        {vk::kOemPeriod, 0x1000},
        {'P', 0x2000},
        {vk::kF10, 0x2000},
        {vk::kBack, 0x4000},
        {vk::kF9, 0x4000},
        // No built-in button: V is only a default binding, F12 takes
        // screenshots, the rest are unassigned.
        {'V', 0},
        {vk::kF12, 0},
        {vk::kF11, 0},
        {vk::kEscape, 0},
        {'L', 0},
        {'1', 0},
        {vk::kShift, 0},
        {vk::kControl, 0},
        {0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(builtInKeyMask(c.key), c.mask) << std::hex << c.key;
}

TEST(HotkeysTest, SaveStateKeysAndRebinding) {
    struct Case {
        std::uint32_t key;
        StateKeys keys;
        HotkeyAction action;
    };
    const StateKeys defaults;
    const StateKeys rebound{vk::letter('1'), vk::letter('2'), vk::letter('3')};
    const StateKeys unbound{0, 0, 0, 0, 0};
    const Case cases[] = {
        {vk::kF2, defaults, HotkeyAction::SaveState},
        {vk::kF3, defaults, HotkeyAction::NextStateSlot},
        {vk::kF4, defaults, HotkeyAction::LoadState},
        {0x100 | vk::kF2, defaults, HotkeyAction::SaveState},  // only the low byte counts
        {vk::kF1, defaults, HotkeyAction::None},
        {vk::kF5, defaults, HotkeyAction::None},
        {vk::letter('1'), rebound, HotkeyAction::SaveState},
        {vk::letter('2'), rebound, HotkeyAction::NextStateSlot},
        {vk::letter('3'), rebound, HotkeyAction::LoadState},
        {vk::kF2, rebound, HotkeyAction::None},
        {vk::kF4, rebound, HotkeyAction::None},
        // 0 is no key: neither a key code of 0 nor any other key acts.
        {0, unbound, HotkeyAction::None},
        {0x100, unbound, HotkeyAction::None},
        {vk::kF2, unbound, HotkeyAction::None},
        // Fast-forward: Tab while held, the key left of 1 as a toggle.
        {vk::kTab, defaults, HotkeyAction::FastForwardHold},
        {0xC0, defaults, HotkeyAction::FastForwardToggle},
        {vk::letter('F'), StateKeys{0x71, 0x72, 0x73, vk::letter('F'), 0}, HotkeyAction::FastForwardHold},
        {vk::kTab, StateKeys{0x71, 0x72, 0x73, vk::letter('F'), 0}, HotkeyAction::None},
        {0xC0, StateKeys{0x71, 0x72, 0x73, vk::letter('F'), 0}, HotkeyAction::None},
        // Rewind: Delete while held, or the key it is bound to.
        {0x2E, defaults, HotkeyAction::RewindHold},
        {vk::kBack, defaults, HotkeyAction::None},
        {vk::letter('R'), StateKeys{0x71, 0x72, 0x73, 0x09, 0xC0, vk::letter('R')}, HotkeyAction::RewindHold},
        {0x2E, StateKeys{0x71, 0x72, 0x73, 0x09, 0xC0, vk::letter('R')}, HotkeyAction::None},
        {0x2E, StateKeys{0x71, 0x72, 0x73, 0x09, 0xC0, 0}, HotkeyAction::None},
    };
    for (const Case& c : cases) EXPECT_EQ(stateHotkeyFor(c.key, c.keys), c.action) << std::hex << c.key;
}

// The default save-state and fast-forward keys take no key that already means something:
// no hotkey, no fullscreen or launcher key (with or without Ctrl and Alt),
// no built-in button and no default keyboard binding.
TEST(HotkeysTest, DefaultSaveStateKeysCollideWithNoOtherKey) {
    const StateKeys keys;
    const std::uint32_t stateKeys[] = {keys.save,        keys.nextSlot,          keys.load,
                                       keys.fastForward, keys.fastForwardToggle, keys.rewind};
    for (std::size_t i = 0; i < std::size(stateKeys); ++i) {
        for (std::size_t j = i + 1; j < std::size(stateKeys); ++j) EXPECT_NE(stateKeys[i], stateKeys[j]);
    }
    for (const std::uint32_t code : stateKeys) {
        SCOPED_TRACE(code);
        EXPECT_NE(code, 0u);
        EXPECT_EQ(hotkeyFor(code).action, HotkeyAction::None);
        EXPECT_EQ(builtInKeyMask(code), 0u);
        for (const std::uint32_t binding : win::kDefaultKeyboardBindings) EXPECT_NE(code, binding);
        for (const bool ctrl : {false, true}) {
            for (const bool alt : {false, true}) {
                KeyInput key;
                key.virtualKey = code;
                key.ctrl = ctrl;
                key.alt = alt;
                EXPECT_FALSE(isFullscreenKey(key));
                EXPECT_EQ(launcherCommandFor(key), 0u);
            }
        }
    }
    // And every key that already means something is no save-state key.
    for (std::uint32_t code = 1; code < 256; ++code) {
        KeyInput key;
        key.virtualKey = code;
        const bool taken =
            hotkeyFor(code).action != HotkeyAction::None || builtInKeyMask(code) != 0 || isFullscreenKey(key);
        if (taken) EXPECT_EQ(stateHotkeyFor(code, keys), HotkeyAction::None) << std::hex << code;
    }
}

}  // namespace
}  // namespace zelmorvant
