// Qt key events as the key messages the launcher forwards to the embedded
// display: the Windows virtual-key codes (written out as Windows defines
// them) and the Win32 key flags.

#include <QKeyEvent>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "launcher/display_link.h"
#include "launcher/key_names.h"

namespace zelmorvant::launcher {
namespace {

// One row per key: the Qt key and modifiers that go in, and the virtual-key code that both
// keyMessageFor and virtualKeyFromQt must give.
struct KeyCase {
    const char* name;
    int qtKey;
    Qt::KeyboardModifiers modifiers;
    std::uint32_t virtualKey;
};

TEST(DisplayLinkKeys, QtKeysGiveTheirWindowsVirtualKeyCodes) {
    // In these rows only the keypad modifier changes the code. Shifted symbols give the code of
    // the key they sit on: Key_Less with Shift gives the comma key's 0xBC and Key_Exclam gives the
    // 1 key's 0x31. Ctrl+O gives plain O's 0x4F, and keypad Enter gives the same 0x0D as Return.
    const std::vector<KeyCase> cases = {
        {"A", Qt::Key_A, Qt::NoModifier, 0x41},
        {"Z", Qt::Key_Z, Qt::NoModifier, 0x5A},
        {"shifted letter", Qt::Key_Q, Qt::ShiftModifier, 0x51},
        {"0", Qt::Key_0, Qt::NoModifier, 0x30},
        {"9", Qt::Key_9, Qt::NoModifier, 0x39},
        {"keypad 0", Qt::Key_0, Qt::KeypadModifier, 0x60},
        {"keypad 7", Qt::Key_7, Qt::KeypadModifier, 0x67},
        {"keypad *", Qt::Key_Asterisk, Qt::KeypadModifier, 0x6A},
        {"keypad +", Qt::Key_Plus, Qt::KeypadModifier, 0x6B},
        {"keypad -", Qt::Key_Minus, Qt::KeypadModifier, 0x6D},
        {"keypad decimal", Qt::Key_Period, Qt::KeypadModifier, 0x6E},
        {"keypad /", Qt::Key_Slash, Qt::KeypadModifier, 0x6F},
        {"Left", Qt::Key_Left, Qt::NoModifier, 0x25},
        {"Up", Qt::Key_Up, Qt::NoModifier, 0x26},
        {"Right", Qt::Key_Right, Qt::NoModifier, 0x27},
        {"Down", Qt::Key_Down, Qt::NoModifier, 0x28},
        {"F1", Qt::Key_F1, Qt::NoModifier, 0x70},
        {"F5", Qt::Key_F5, Qt::NoModifier, 0x74},
        {"F11", Qt::Key_F11, Qt::NoModifier, 0x7A},
        {"F12", Qt::Key_F12, Qt::NoModifier, 0x7B},
        {"Return", Qt::Key_Return, Qt::NoModifier, 0x0D},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, 0x0D},
        {"Space", Qt::Key_Space, Qt::NoModifier, 0x20},
        {"Backspace", Qt::Key_Backspace, Qt::NoModifier, 0x08},
        {"Escape", Qt::Key_Escape, Qt::NoModifier, 0x1B},
        {"Tab", Qt::Key_Tab, Qt::NoModifier, 0x09},
        {"Page Up", Qt::Key_PageUp, Qt::NoModifier, 0x21},
        {"Page Down", Qt::Key_PageDown, Qt::NoModifier, 0x22},
        {"End", Qt::Key_End, Qt::NoModifier, 0x23},
        {"Home", Qt::Key_Home, Qt::NoModifier, 0x24},
        {"Delete", Qt::Key_Delete, Qt::NoModifier, 0x2E},
        {"comma", Qt::Key_Comma, Qt::NoModifier, 0xBC},
        {"shifted comma", Qt::Key_Less, Qt::ShiftModifier, 0xBC},
        {"period", Qt::Key_Period, Qt::NoModifier, 0xBE},
        {"shifted period", Qt::Key_Greater, Qt::ShiftModifier, 0xBE},
        {"minus", Qt::Key_Minus, Qt::NoModifier, 0xBD},
        {"equals", Qt::Key_Equal, Qt::NoModifier, 0xBB},
        {"slash", Qt::Key_Slash, Qt::NoModifier, 0xBF},
        {"Print", Qt::Key_Print, Qt::NoModifier, 0x2C},
        {"shifted 1", Qt::Key_Exclam, Qt::ShiftModifier, 0x31},
        {"Shift", Qt::Key_Shift, Qt::NoModifier, 0x10},
        {"Control", Qt::Key_Control, Qt::NoModifier, 0x11},
        {"Ctrl+O", Qt::Key_O, Qt::ControlModifier, 0x4F},
        {"media next", Qt::Key_MediaNext, Qt::NoModifier, 0xB0},
        {"media previous", Qt::Key_MediaPrevious, Qt::NoModifier, 0xB1},
        {"media stop", Qt::Key_MediaStop, Qt::NoModifier, 0xB2},
        {"media play", Qt::Key_MediaPlay, Qt::NoModifier, 0xB3},
        {"media play/pause", Qt::Key_MediaTogglePlayPause, Qt::NoModifier, 0xB3},
        {"volume up", Qt::Key_VolumeUp, Qt::NoModifier, 0xAF},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The event carries the modifiers, so keypad rows reach the mapping with KeypadModifier
        // set.
        const QKeyEvent press(QEvent::KeyPress, c.qtKey, c.modifiers);
        const win::WindowMessage message = keyMessageFor(press);
        // No row holds Alt, so every press here must become WM_KEYDOWN, 0x0100.
        EXPECT_EQ(message.message, 0x0100u);
        EXPECT_EQ(message.wParam, c.virtualKey);
        // The direct mapping must agree with the event path for the same key and modifiers.
        EXPECT_EQ(virtualKeyFromQt(c.qtKey, c.modifiers, 0), c.virtualKey);
    }
}

TEST(DisplayLinkKeys, KeysWithoutAVirtualKeyCodeAreNotForwarded) {
    // A key with no virtual-key code must give message 0 for both press and release, which is how
    // the test tells that it is not forwarded.
    for (int key : {int(Qt::Key_unknown), int(Qt::Key_Launch0), int(Qt::Key_Hyper_L), int(Qt::Key_Dead_Acute)}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(keyMessageFor(QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier)).message, 0u);
        EXPECT_EQ(keyMessageFor(QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier)).message, 0u);
    }
}

// One row per event: the event kind, key, modifiers and repeat flag that go in, and the message
// kind and lParam that must come out.
struct FlagCase {
    const char* name;
    QEvent::Type type;
    int qtKey;
    Qt::KeyboardModifiers modifiers;
    bool autoRepeat;
    std::uint32_t message;
    std::uint32_t lParam;  // the 32-bit word as it travels
};

TEST(DisplayLinkKeys, MessageKindAndFlagsFollowWin32) {
    const std::vector<FlagCase> cases = {
        {"press", QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, false, 0x0100, 0x00000001},
        {"auto-repeat", QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, true, 0x0100, 0x40000001},
        {"release", QEvent::KeyRelease, Qt::Key_Z, Qt::NoModifier, false, 0x0101, 0xC0000001},
        {"Ctrl does not change the kind", QEvent::KeyPress, Qt::Key_O, Qt::ControlModifier, false, 0x0100, 0x00000001},
        {"Shift does not either", QEvent::KeyRelease, Qt::Key_A, Qt::ShiftModifier, false, 0x0101, 0xC0000001},
        {"Alt+Enter press", QEvent::KeyPress, Qt::Key_Return, Qt::AltModifier, false, 0x0104, 0x20000001},
        {"Alt+Enter repeat", QEvent::KeyPress, Qt::Key_Return, Qt::AltModifier, true, 0x0104, 0x60000001},
        {"Alt+Enter release", QEvent::KeyRelease, Qt::Key_Return, Qt::AltModifier, false, 0x0105, 0xE0000001},
        {"Ctrl+Alt+X", QEvent::KeyPress, Qt::Key_X, Qt::AltModifier | Qt::ControlModifier, false, 0x0104, 0x20000001},
        // The Alt key itself: X11 reports its press before Alt counts as held.
        {"Alt key press", QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier, false, 0x0104, 0x20000001},
        {"Alt key release", QEvent::KeyRelease, Qt::Key_Alt, Qt::AltModifier, false, 0x0105, 0xE0000001},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        // autoRepeat comes from the row, so the same key is checked as a first press and as a
        // repeat.
        const QKeyEvent event(c.type, c.qtKey, c.modifiers, QString(), c.autoRepeat);
        const win::WindowMessage message = keyMessageFor(event);
        // Alt turns WM_KEYDOWN/WM_KEYUP (0x0100/0x0101) into WM_SYSKEYDOWN/WM_SYSKEYUP
        // (0x0104/0x0105). Ctrl and Shift leave the kind unchanged.
        EXPECT_EQ(message.message, c.message);
        // The low word is a repeat count of 1. Bit 29 marks Alt held, bit 30 marks the key as
        // already down (on a repeat or a release), and bit 31 marks a release. For example, an
        // Alt+Enter release is 0x20000000 + 0x40000000 + 0x80000000 + 1 = 0xE0000001.
        EXPECT_EQ(static_cast<std::uint32_t>(message.lParam), c.lParam);
        // What the display reads back from the wire is the same message.
        EXPECT_EQ(win::windowMessageFromWords(message.message, static_cast<std::uint32_t>(message.wParam),
                                              static_cast<std::uint32_t>(message.lParam)),
                  message);
    }
}

}  // namespace
}  // namespace zelmorvant::launcher
