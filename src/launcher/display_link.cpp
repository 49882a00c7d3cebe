#include "launcher/display_link.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMetaObject>

#include <xcb/xproto.h>

#include <cstring>

#include "host/virtual_keys.h"

namespace zelmorvant::launcher {

namespace vk = win::vk;

DisplayLink::DisplayLink(std::uint64_t embeddingWindow, Handler handler)
    : window_(embeddingWindow), atom_(win::windowMessageAtom()), handler_(std::move(handler)) {
    if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installNativeEventFilter(this);
}

DisplayLink::~DisplayLink() {
    if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeNativeEventFilter(this);
}

std::uint64_t DisplayLink::displayWindow(std::uint64_t embeddingWindow) {
    return win::findDisplayWindow(embeddingWindow);
}

bool DisplayLink::post(std::uint64_t embeddingWindow, const win::WindowMessage& message) {
    const std::uint64_t display = displayWindow(embeddingWindow);
    return display != 0 && win::postWindowMessage(display, message);
}

bool DisplayLink::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    // The display posts with no event mask, so its messages reach the
    // client that created the embedding widget's window: Qt's own xcb
    // connection, which shows them here first.
    if (atom_ == 0 || window_ == 0 || eventType != "xcb_generic_event_t" || message == nullptr) return false;
    const auto* generic = static_cast<const xcb_generic_event_t*>(message);
    if ((generic->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
    const auto* event = static_cast<const xcb_client_message_event_t*>(message);
    if (event->window != window_ || event->type != atom_ || event->format != 32) return false;
    const win::WindowMessage received =
        win::windowMessageFromWords(event->data.data32[0], event->data.data32[1], event->data.data32[2]);
    if (handler_) {
        // Not from inside the native event dispatch: a command may open a
        // modal dialog or stop the child and delete this link.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [handler = handler_, alive = std::weak_ptr<char>(alive_), received] {
                if (!alive.expired()) handler(received);
            },
            Qt::QueuedConnection);
    }
    return true;
}

std::uint32_t virtualKeyFromQt(int key, bool keypad) {
    if (keypad) {
        // The number pad's own codes (Enter is the same key code as Return).
        if (key >= Qt::Key_0 && key <= Qt::Key_9) return 0x60 + static_cast<std::uint32_t>(key - Qt::Key_0);
        switch (key) {
        case Qt::Key_Asterisk: return 0x6A;
        case Qt::Key_Plus: return 0x6B;
        case Qt::Key_Minus: return 0x6D;
        case Qt::Key_Period: case Qt::Key_Comma: return 0x6E;
        case Qt::Key_Slash: return 0x6F;
        default: break;
        }
    }
    // Letters and digits: Qt's codes are their upper-case ASCII codes, as
    // the virtual-key codes are.
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) {
        return static_cast<std::uint32_t>(key);
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return vk::kF1 + static_cast<std::uint32_t>(key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Backspace: return vk::kBack;
    case Qt::Key_Tab: case Qt::Key_Backtab: return vk::kTab;
    case Qt::Key_Clear: return 0x0C;
    case Qt::Key_Return: case Qt::Key_Enter: return vk::kReturn;
    case Qt::Key_Shift: return vk::kShift;
    case Qt::Key_Control: return vk::kControl;
    case Qt::Key_Alt: return vk::kMenu;
    case Qt::Key_Pause: return 0x13;
    case Qt::Key_CapsLock: return 0x14;
    case Qt::Key_Escape: return vk::kEscape;
    case Qt::Key_Space: return vk::kSpace;
    case Qt::Key_PageUp: return vk::kPrior;
    case Qt::Key_PageDown: return vk::kNext;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return vk::kLeft;
    case Qt::Key_Up: return vk::kUp;
    case Qt::Key_Right: return vk::kRight;
    case Qt::Key_Down: return vk::kDown;
    case Qt::Key_Print: return 0x2C;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_NumLock: return 0x90;
    case Qt::Key_ScrollLock: return 0x91;
    case Qt::Key_Delete: return 0x2E;
    case Qt::Key_VolumeMute: return 0xAD;
    case Qt::Key_VolumeDown: return 0xAE;
    case Qt::Key_VolumeUp: return 0xAF;
    case Qt::Key_MediaNext: return vk::kMediaNextTrack;
    case Qt::Key_MediaPrevious: return vk::kMediaPrevTrack;
    case Qt::Key_MediaStop: return vk::kMediaStop;
    case Qt::Key_MediaPlay: case Qt::Key_MediaPause: case Qt::Key_MediaTogglePlayPause: return vk::kMediaPlayPause;
    // The punctuation keys of a US keyboard, unshifted and shifted.
    case Qt::Key_Semicolon: case Qt::Key_Colon: return 0xBA;
    case Qt::Key_Equal: case Qt::Key_Plus: return 0xBB;
    case Qt::Key_Comma: case Qt::Key_Less: return vk::kOemComma;
    case Qt::Key_Minus: case Qt::Key_Underscore: return 0xBD;
    case Qt::Key_Period: case Qt::Key_Greater: return vk::kOemPeriod;
    case Qt::Key_Slash: case Qt::Key_Question: return 0xBF;
    case Qt::Key_QuoteLeft: case Qt::Key_AsciiTilde: return 0xC0;
    case Qt::Key_BracketLeft: case Qt::Key_BraceLeft: return 0xDB;
    case Qt::Key_Backslash: case Qt::Key_Bar: return 0xDC;
    case Qt::Key_BracketRight: case Qt::Key_BraceRight: return 0xDD;
    case Qt::Key_Apostrophe: case Qt::Key_QuoteDbl: return 0xDE;
    // Shifted digits.
    case Qt::Key_Exclam: return '1';
    case Qt::Key_At: return '2';
    case Qt::Key_NumberSign: return '3';
    case Qt::Key_Dollar: return '4';
    case Qt::Key_Percent: return '5';
    case Qt::Key_AsciiCircum: return '6';
    case Qt::Key_Ampersand: return '7';
    case Qt::Key_Asterisk: return '8';
    case Qt::Key_ParenLeft: return '9';
    case Qt::Key_ParenRight: return '0';
    default: return 0;
    }
}

win::WindowMessage keyMessageFor(const QKeyEvent& event) {
    const bool keypad = (event.modifiers() & Qt::KeypadModifier) != 0;
    const std::uint32_t code = virtualKeyFromQt(event.key(), keypad);
    if (code == 0) return {};
    const bool release = event.type() == QEvent::KeyRelease;
    // Windows sends the system variants while Alt is held and for the Alt
    // key itself (X11 does not yet list Alt among the modifiers of its own
    // press).
    const bool alt = (event.modifiers() & Qt::AltModifier) != 0 || event.key() == Qt::Key_Alt;

    std::uint32_t flags = 1;  // repeat count
    if (alt) flags |= win::kKeyFlagAlt;
    if (release || event.isAutoRepeat()) flags |= win::kKeyFlagRepeat;
    if (release) flags |= win::kKeyFlagRelease;
    std::uint32_t message = release ? win::kMessageKeyUp : win::kMessageKeyDown;
    if (alt) message = release ? win::kMessageSysKeyUp : win::kMessageSysKeyDown;
    // lParam as the receiving end reads the 32-bit word back (signed).
    return win::WindowMessage{message, code, static_cast<std::int32_t>(flags)};
}

}  // namespace zelmorvant::launcher
