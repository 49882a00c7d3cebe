#pragma once

// Windows virtual-key codes for SDL keys. The settings file stores key
// bindings as virtual-key codes so one file serves both platforms; the
// window translates every SDL key to that code before it looks anything up.

#include <SDL_keycode.h>

#include <cstdint>

namespace zelmorvant::win {

// The virtual-key codes the window itself refers to.
namespace vk {
inline constexpr std::uint32_t kBack = 0x08;
inline constexpr std::uint32_t kTab = 0x09;
inline constexpr std::uint32_t kReturn = 0x0D;
inline constexpr std::uint32_t kShift = 0x10;
inline constexpr std::uint32_t kControl = 0x11;
inline constexpr std::uint32_t kMenu = 0x12;  // Alt
inline constexpr std::uint32_t kEscape = 0x1B;
inline constexpr std::uint32_t kSpace = 0x20;
inline constexpr std::uint32_t kPrior = 0x21;  // Page Up
inline constexpr std::uint32_t kNext = 0x22;   // Page Down
inline constexpr std::uint32_t kLeft = 0x25;
inline constexpr std::uint32_t kUp = 0x26;
inline constexpr std::uint32_t kRight = 0x27;
inline constexpr std::uint32_t kDown = 0x28;
inline constexpr std::uint32_t kF1 = 0x70;  // F1..F24 are consecutive
inline constexpr std::uint32_t kF2 = 0x71;
inline constexpr std::uint32_t kF3 = 0x72;
inline constexpr std::uint32_t kF4 = 0x73;
inline constexpr std::uint32_t kF5 = 0x74;
inline constexpr std::uint32_t kF6 = 0x75;
inline constexpr std::uint32_t kF7 = 0x76;
inline constexpr std::uint32_t kF8 = 0x77;
inline constexpr std::uint32_t kF9 = 0x78;
inline constexpr std::uint32_t kF10 = 0x79;
inline constexpr std::uint32_t kF11 = 0x7A;
inline constexpr std::uint32_t kF12 = 0x7B;
inline constexpr std::uint32_t kMediaNextTrack = 0xB0;
inline constexpr std::uint32_t kMediaPrevTrack = 0xB1;
inline constexpr std::uint32_t kMediaStop = 0xB2;
inline constexpr std::uint32_t kMediaPlayPause = 0xB3;
inline constexpr std::uint32_t kOemComma = 0xBC;
inline constexpr std::uint32_t kOemPeriod = 0xBE;
constexpr std::uint32_t letter(char c) { return static_cast<std::uint32_t>(c); }  // 'A'..'Z', '0'..'9'
}  // namespace vk

// The virtual-key code of an SDL key; 0 for keys Windows has no code for.
// Left and right modifier keys give the generic Shift, Ctrl and Alt codes,
// as the window messages the settings were recorded from do.
std::uint32_t virtualKeyFromSdl(SDL_Keycode key);

// The SDL key for a virtual-key code (SDLK_UNKNOWN when there is none);
// the generic modifier codes give the left-hand key.
SDL_Keycode sdlKeyFromVirtualKey(std::uint32_t virtualKey);

}  // namespace zelmorvant::win
