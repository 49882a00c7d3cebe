#include "launcher/display_link.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMetaObject>

#include <xcb/xproto.h>

#include <cstring>

#include "launcher/key_names.h"

namespace zelmorvant::launcher {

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

win::WindowMessage keyMessageFor(const QKeyEvent& event) {
    const std::uint32_t code = virtualKeyFromQt(event.key(), event.modifiers(), event.nativeVirtualKey());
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
