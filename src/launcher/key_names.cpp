#include "launcher/key_names.h"

#include "host/input_manager.h"
#include "launcher/ui_text.h"

#include <array>

namespace zelmorvant::launcher {

namespace {

struct NamedKey {
    std::uint32_t virtualKey;
    const char* name;
};

// What a US layout calls each key. Keys without an entry here and outside
// the letter, digit and function-key runs have no name. The keys that share
// their scan code with a keypad key (Clear, Insert, Delete) carry the keypad
// name, because only codes 33 to 40 are looked up as extended keys.
constexpr NamedKey kKeyNames[] = {
    {0x08, "Backspace"},   {0x09, "Tab"},     {0x0C, "Num 5"},     {0x0D, "Enter"},       {0x10, "Shift"},
    {0x11, "Ctrl"},        {0x12, "Alt"},     {0x13, "Pause"},     {0x14, "Caps Lock"},   {0x1B, "Esc"},
    {0x20, "Space"},       {0x21, "Page Up"}, {0x22, "Page Down"}, {0x23, "End"},         {0x24, "Home"},
    {0x25, "Left"},        {0x26, "Up"},      {0x27, "Right"},     {0x28, "Down"},        {0x2C, "Sys Req"},
    {0x2D, "Num 0"},       {0x2E, "Num Del"}, {0x6A, "Num *"},     {0x6B, "Num +"},       {0x6D, "Num -"},
    {0x6E, "Num Del"},     {0x6F, "/"},       {0x90, "Pause"},     {0x91, "Scroll Lock"}, {0xA0, "Shift"},
    {0xA1, "Right Shift"}, {0xA2, "Ctrl"},    {0xA3, "Ctrl"},      {0xA4, "Alt"},         {0xA5, "Alt"},
    {0xBA, ";"},           {0xBB, "="},       {0xBC, ","},         {0xBD, "-"},           {0xBE, "."},
    {0xBF, "/"},           {0xC0, "`"},       {0xDB, "["},         {0xDC, "\\"},          {0xDD, "]"},
    {0xDE, "'"},           {0xE2, "\\"},
};

struct QtKey {
    int key;
    std::uint32_t virtualKey;
};

// Keys that are not a run of letters, digits or function keys. Shifted
// punctuation gives the code of the key it is typed on (US layout).
constexpr QtKey kQtKeys[] = {
    {Qt::Key_Backspace, 0x08},
    {Qt::Key_Tab, 0x09},
    {Qt::Key_Backtab, 0x09},
    {Qt::Key_Clear, 0x0C},
    {Qt::Key_Return, 0x0D},
    {Qt::Key_Enter, 0x0D},
    {Qt::Key_Shift, 0x10},
    {Qt::Key_Control, 0x11},
    {Qt::Key_Alt, 0x12},
    {Qt::Key_AltGr, 0x12},
    {Qt::Key_Pause, 0x13},
    {Qt::Key_CapsLock, 0x14},
    {Qt::Key_Escape, 0x1B},
    {Qt::Key_Space, 0x20},
    {Qt::Key_PageUp, 0x21},
    {Qt::Key_PageDown, 0x22},
    {Qt::Key_End, 0x23},
    {Qt::Key_Home, 0x24},
    {Qt::Key_Left, 0x25},
    {Qt::Key_Up, 0x26},
    {Qt::Key_Right, 0x27},
    {Qt::Key_Down, 0x28},
    {Qt::Key_Print, 0x2C},
    {Qt::Key_Insert, 0x2D},
    {Qt::Key_Delete, 0x2E},
    {Qt::Key_Meta, 0x5B},
    {Qt::Key_Super_L, 0x5B},
    {Qt::Key_Super_R, 0x5C},
    {Qt::Key_Menu, 0x5D},
    {Qt::Key_NumLock, 0x90},
    {Qt::Key_ScrollLock, 0x91},
    {Qt::Key_Semicolon, 0xBA},
    {Qt::Key_Colon, 0xBA},
    {Qt::Key_Equal, 0xBB},
    {Qt::Key_Plus, 0xBB},
    {Qt::Key_Comma, 0xBC},
    {Qt::Key_Less, 0xBC},
    {Qt::Key_Minus, 0xBD},
    {Qt::Key_Underscore, 0xBD},
    {Qt::Key_Period, 0xBE},
    {Qt::Key_Greater, 0xBE},
    {Qt::Key_Slash, 0xBF},
    {Qt::Key_Question, 0xBF},
    {Qt::Key_QuoteLeft, 0xC0},
    {Qt::Key_AsciiTilde, 0xC0},
    {Qt::Key_BracketLeft, 0xDB},
    {Qt::Key_BraceLeft, 0xDB},
    {Qt::Key_Backslash, 0xDC},
    {Qt::Key_Bar, 0xDC},
    {Qt::Key_BracketRight, 0xDD},
    {Qt::Key_BraceRight, 0xDD},
    {Qt::Key_Apostrophe, 0xDE},
    {Qt::Key_QuoteDbl, 0xDE},
    {Qt::Key_Exclam, '1'},
    {Qt::Key_At, '2'},
    {Qt::Key_NumberSign, '3'},
    {Qt::Key_Dollar, '4'},
    {Qt::Key_Percent, '5'},
    {Qt::Key_AsciiCircum, '6'},
    {Qt::Key_Ampersand, '7'},
    {Qt::Key_Asterisk, '8'},
    {Qt::Key_ParenLeft, '9'},
    {Qt::Key_ParenRight, '0'},
    {Qt::Key_MediaNext, 0xB0},
    {Qt::Key_MediaPrevious, 0xB1},
    {Qt::Key_MediaStop, 0xB2},
    {Qt::Key_MediaPlay, 0xB3},
    {Qt::Key_MediaTogglePlayPause, 0xB3},
    {Qt::Key_MediaPause, 0xB3},
    {Qt::Key_VolumeMute, 0xAD},
    {Qt::Key_VolumeDown, 0xAE},
    {Qt::Key_VolumeUp, 0xAF},
};

// Keypad digits and operators arrive with the keypad modifier.
std::uint32_t keypadVirtualKey(int key) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return 0x60 + static_cast<std::uint32_t>(key - Qt::Key_0);
    switch (key) {
        case Qt::Key_Asterisk: return 0x6A;
        case Qt::Key_Plus: return 0x6B;
        case Qt::Key_Minus: return 0x6D;
        case Qt::Key_Period:
        case Qt::Key_Comma: return 0x6E;
        case Qt::Key_Slash: return 0x6F;
        case Qt::Key_Enter:
        case Qt::Key_Return: return 0x0D;
        // With Num Lock off the keypad's keys are Home, Up, ..., Insert and
        // Delete, with those keys' own codes.
        default: return 0;
    }
}

// X keysyms of keys Qt may report as unknown (dead keys, keys of other
// layouts): Latin letters and digits by their character, the keypad digits.
std::uint32_t virtualKeyFromKeysym(std::uint32_t keysym) {
    if (keysym >= 'a' && keysym <= 'z') return keysym - 'a' + 'A';
    if ((keysym >= 'A' && keysym <= 'Z') || (keysym >= '0' && keysym <= '9')) return keysym;
    if (keysym >= 0xFFB0 && keysym <= 0xFFB9) return 0x60 + (keysym - 0xFFB0);  // XK_KP_0..XK_KP_9
    if (keysym >= 0xFFBE && keysym <= 0xFFD5) return 0x70 + (keysym - 0xFFBE);  // XK_F1..XK_F24
    return 0;
}

}  // namespace

std::string keyName(std::uint32_t virtualKey) {
    if ((virtualKey >= 'A' && virtualKey <= 'Z') || (virtualKey >= '0' && virtualKey <= '9'))
        return std::string(1, static_cast<char>(virtualKey));
    if (virtualKey >= 0x60 && virtualKey <= 0x69) return std::string("Num ").append(std::to_string(virtualKey - 0x60));
    if (virtualKey >= 0x70 && virtualKey <= 0x87) return std::string("F").append(std::to_string(virtualKey - 0x70 + 1));
    for (const NamedKey& key : kKeyNames) {
        if (key.virtualKey == virtualKey) return key.name;
    }
    return {};
}

QString keyBindingText(int language, std::uint32_t virtualKey) {
    const std::string name = keyName(virtualKey);
    if (!name.empty()) return QString::fromStdString(name);
    return QString::fromUtf8(keyWord(language)) + QString::number(virtualKey);
}

QString controllerBindingText(int language, int code) {
    if (code >= 0 && code < 128) return QString::fromUtf8(buttonWord(language)) + QString::number(code + 1);
    if (code >= win::kAxisCodeBase && code < win::kAxisCodeBase + 12) {
        return QString::fromUtf8(axisWord(language)) + QString::number(code / 2 - 63) +
               QString::fromLatin1(code % 2 != 0 ? " +" : " -");
    }
    if (code >= win::kHatUp && code <= win::kHatRight) return QString::fromUtf8(hatName(language, code - win::kHatUp));
    return QString::fromUtf8(unboundWord(language));
}

std::uint32_t virtualKeyFromQt(int key, Qt::KeyboardModifiers modifiers, std::uint32_t nativeVirtualKey) {
    if (modifiers.testFlag(Qt::KeypadModifier)) {
        if (const std::uint32_t code = keypadVirtualKey(key); code != 0) return code;
    }
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<std::uint32_t>('A' + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<std::uint32_t>('0' + (key - Qt::Key_0));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return 0x70 + static_cast<std::uint32_t>(key - Qt::Key_F1);
    for (const QtKey& entry : kQtKeys) {
        if (entry.key == key) return entry.virtualKey;
    }
    return virtualKeyFromKeysym(nativeVirtualKey);
}

}  // namespace zelmorvant::launcher
