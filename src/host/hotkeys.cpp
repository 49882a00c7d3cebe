/*
 * Maps virtual-key codes to the window's actions and to emulated button masks through fixed tables
 * and the user's StateKeys. Each lookup stands alone: hotkeyFor and builtInKeyMask scan their
 * tables for an exact code, while stateHotkeyFor, isFullscreenKey and launcherCommandFor compare
 * only the code's low byte.
 */
#include "host/hotkeys.h"

#include "host/virtual_keys.h"
#include "host/window_messages.h"

namespace zelmorvant {

namespace vk = win::vk;

namespace {

struct HotkeyEntry {
    std::uint32_t key;
    Hotkey hotkey;
};

// Searched in order by hotkeyFor. The media keys pulse the same masks that the built-in table
// gives Next, Prior, Backspace and P.
constexpr HotkeyEntry kHotkeys[] = {
    {vk::kEscape, {HotkeyAction::Escape, false, 0}},
    {vk::kF5, {HotkeyAction::TogglePause, false, 0}},
    {vk::kF6, {HotkeyAction::Step, true, 0}},
    {vk::kF7, {HotkeyAction::Snapshot, true, 0}},
    {vk::kF12, {HotkeyAction::Screenshot, false, 0}},
    {vk::kMediaNextTrack, {HotkeyAction::PulseButtons, false, 0x1000}},
    {vk::kMediaPrevTrack, {HotkeyAction::PulseButtons, false, 0x800}},
    {vk::kMediaStop, {HotkeyAction::PulseButtons, false, 0x4000}},
    {vk::kMediaPlayPause, {HotkeyAction::PulseButtons, false, 0x2000}},
};

struct ButtonKey {
    std::uint32_t key;
    std::uint32_t mask;
};

// F12 would also give 0x1000 here; it takes screenshots instead.
constexpr ButtonKey kBuiltInButtonKeys[] = {
    {vk::kUp, 0x1},           {vk::kDown, 0x2},          {vk::kLeft, 0x4},
    {vk::kRight, 0x8},        {vk::letter('K'), 0x10},   {vk::letter('Z'), 0x10},
    {vk::letter('J'), 0x20},  {vk::letter('X'), 0x20},   {vk::letter('A'), 0x40},
    {vk::letter('Q'), 0x40},  {vk::letter('S'), 0x80},   {vk::letter('W'), 0x80},
    {vk::kReturn, 0x100},     {vk::kSpace, 0x200},       {vk::letter('C'), 0x400},
    {vk::kPrior, 0x800},      {vk::letter('B'), 0x800},  {vk::kF8, 0x800},
    {vk::kOemComma, 0x800},   {vk::kNext, 0x1000},       {vk::letter('N'), 0x1000},
    {vk::kOemPeriod, 0x1000}, {vk::letter('P'), 0x2000}, {vk::kF10, 0x2000},
    {vk::kBack, 0x4000},      {vk::kF9, 0x4000},
};

}  // namespace

Hotkey hotkeyFor(std::uint32_t virtualKey) {
    for (const HotkeyEntry& entry : kHotkeys) {
        if (entry.key == virtualKey) return entry.hotkey;
    }
    // A default Hotkey has action None, no repeat and pulse mask 0.
    return Hotkey{};
}

HotkeyAction stateHotkeyFor(std::uint32_t virtualKey, const StateKeys& keys) {
    // Only the low byte is compared, so a code with extra high bits still matches a key of 0..255.
    const std::uint32_t code = virtualKey & 0xFF;
    // Returning early on 0 means a StateKeys field set to 0 can never match, which leaves that
    // action without a key.
    if (code == 0) return HotkeyAction::None;
    // The checks run in this order, so when two fields share a code the earlier wins: save and
    // load both 0x71 gives SaveState.
    if (code == keys.save) return HotkeyAction::SaveState;
    if (code == keys.load) return HotkeyAction::LoadState;
    if (code == keys.nextSlot) return HotkeyAction::NextStateSlot;
    if (code == keys.fastForward) return HotkeyAction::FastForwardHold;
    if (code == keys.fastForwardToggle) return HotkeyAction::FastForwardToggle;
    if (code == keys.rewind) return HotkeyAction::RewindHold;
    return HotkeyAction::None;
}

bool isFullscreenKey(const KeyInput& key) {
    const std::uint32_t code = key.virtualKey & 0xFF;
    return code == vk::kF11 || (key.alt && code == vk::kReturn);
}

std::uint32_t launcherCommandFor(const KeyInput& key) {
    // Released keys and keys without Ctrl give 0 before the code is looked at.
    if (!key.down || !key.ctrl) return 0;
    const std::uint32_t code = key.virtualKey & 0xFF;
    if (code == vk::letter('O')) return win::kCommandOpen;
    if (code == vk::letter('R')) return win::kCommandRestart;
    // That is Ctrl+F11 or Ctrl+Alt+Enter.
    if (isFullscreenKey(key)) return win::kCommandFullscreen;
    return 0;
}

std::uint32_t builtInKeyMask(std::uint32_t virtualKey) {
    for (const ButtonKey& entry : kBuiltInButtonKeys) {
        // Compared without masking, unlike the functions above; several keys share one mask, e.g.
        // K and Z both give 0x10.
        if (entry.key == virtualKey) return entry.mask;
    }
    return 0;
}

}  // namespace zelmorvant
