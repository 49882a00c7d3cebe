#pragma once

// Names for the binding buttons of the settings window: the controller codes
// ("Button 3", "Axis 1 -", "D-Pad Up") and the keyboard's virtual-key codes
// ("Up", "Page Down", "Num 7"), and the virtual-key code of a Qt key press.
//
// The settings file keeps Windows virtual-key codes, and the key names are
// the ones a US keyboard layout gives for the key's scan code: the names do
// not follow the UI language, only the "Key n" fallback does.

#include <QString>
#include <Qt>

#include <cstdint>
#include <string>

namespace zelmorvant::launcher {

// The key name of a virtual-key code; empty when the key has no name.
// Page Up, Page Down, End, Home and the arrows (codes 33 to 40) are named as
// the extended keys they are; every other code is named by the scan code
// the layout gives it, so Insert (45) reads "Num 0" and Delete (46) "Num Del"
// as the numeric keypad keys that share their scan codes.
std::string keyName(std::uint32_t virtualKey);

// The keyboard binding button's text: the key name, or the localized "Key "
// and the code in decimal.
QString keyBindingText(int language, std::uint32_t virtualKey);

// The controller binding button's text, counting from 1 as the user does:
// "Button n" (codes 0..127, n = code + 1), "Axis n -" / "Axis n +" (codes
// 128 + 2k / 129 + 2k, n = k + 1), the hat names (200..203), else "Unbound";
// the words in language (an out-of-range language is English).
QString controllerBindingText(int language, int code);

// The virtual-key code of a key press (0 when there is none). key and
// modifiers are Qt's; nativeVirtualKey (an X keysym on Linux) is used only
// when Qt does not know the key.
std::uint32_t virtualKeyFromQt(int key, Qt::KeyboardModifiers modifiers, std::uint32_t nativeVirtualKey);

}  // namespace zelmorvant::launcher
