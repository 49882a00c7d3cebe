#pragma once

// The messages the launcher and its embedded display window exchange. They
// keep their Win32 numbers so both sides speak the same protocol on every
// platform. On X11 each one travels as a ClientMessage (format 32) of the
// atom kWindowMessageAtom: l[0] the message, l[1] wParam, l[2] lParam.
//
// The display window (an X11 child of the launcher's embedding widget)
// carries the WM_CLASS "ZelmorvantDisplayClass" so the launcher can find it.

#include <cstdint>

namespace zelmorvant::win {

inline constexpr const char* kWindowMessageAtom = "ZELMORVANT_WINDOW_MESSAGE";
inline constexpr const char* kDisplayWindowClass = "ZelmorvantDisplayClass";

inline constexpr std::uint32_t kMessageClose = 0x0010;       // WM_CLOSE
inline constexpr std::uint32_t kMessageKeyDown = 0x0100;     // WM_KEYDOWN
inline constexpr std::uint32_t kMessageKeyUp = 0x0101;       // WM_KEYUP
inline constexpr std::uint32_t kMessageSysKeyDown = 0x0104;  // WM_SYSKEYDOWN (Alt held)
inline constexpr std::uint32_t kMessageSysKeyUp = 0x0105;    // WM_SYSKEYUP
inline constexpr std::uint32_t kMessageCommand = 0x0111;     // WM_COMMAND, wParam = command id
// Launcher to display: reload the settings file and lay out again.
inline constexpr std::uint32_t kMessageReloadSettings = 0x8001;
// Launcher to display: hold the host buttons wParam for lParam milliseconds.
inline constexpr std::uint32_t kMessagePulse = 0x8002;
// Launcher to display: save to / load from state slot wParam (0..9), at the
// same safe point and with the same title line as the window's own keys.
inline constexpr std::uint32_t kMessageSaveState = 0x8003;
inline constexpr std::uint32_t kMessageLoadState = 0x8004;

// Display to launcher (as kMessageCommand): its own Ctrl+O, Ctrl+R,
// fullscreen and Esc keys.
inline constexpr std::uint32_t kCommandOpen = 100;
inline constexpr std::uint32_t kCommandRestart = 101;
inline constexpr std::uint32_t kCommandFullscreen = 103;
inline constexpr std::uint32_t kCommandEscape = 104;

// Key messages carry the Windows virtual-key code in wParam and the Win32
// key flags in lParam: bit 29 Alt held, bit 30 the key was already down (an
// auto-repeat), bit 31 released.
inline constexpr std::uint32_t kKeyFlagAlt = 1u << 29;
inline constexpr std::uint32_t kKeyFlagRepeat = 1u << 30;
inline constexpr std::uint32_t kKeyFlagRelease = 1u << 31;

struct WindowMessage {
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    bool operator==(const WindowMessage&) const = default;
};

// Posts message to the X11 window id over a connection of its own. False
// when there is no X display or no such window. Never blocks on the peer.
bool postWindowMessage(std::uint64_t window, const WindowMessage& message);

// The embedded display window below parent (a direct child with the class
// kDisplayWindowClass), or 0.
std::uint64_t findDisplayWindow(std::uint64_t parent);

// The X atom of kWindowMessageAtom on the default display (atoms are the
// same for every connection to a server), or 0 without an X display. A
// receiver compares a ClientMessage's type with it.
std::uint32_t windowMessageAtom();

// A ClientMessage's three 32-bit data words as the message they carry; the
// lParam word is signed (a negative duration stays below 1 ms).
inline WindowMessage windowMessageFromWords(std::uint32_t message, std::uint32_t wParam, std::uint32_t lParam) {
    return WindowMessage{message, wParam, static_cast<std::int32_t>(lParam)};
}

}  // namespace zelmorvant::win
