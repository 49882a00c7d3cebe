#pragma once

// The launcher's end of the window-message link with the emulator's display
// window, which the child creates inside the launcher's embedding widget
// (a native QWidget whose winId() goes out as --parent-hwnd).
//
// Launcher to display: DisplayLink::post finds the display window below the
// embedding widget and posts 0x8001 (reload settings), 0x8002 (pulse host
// buttons), 0x8003 / 0x8004 (save / load a state slot), WM_CLOSE or a
// forwarded key (keyMessageFor) to it.
// Display to launcher: the display posts WM_COMMAND 100/101/103/104 to the
// embedding widget's window; a DisplayLink made for that window hands each
// one to its handler, from the Qt event loop.

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <memory>

#include "host/window_messages.h"

class QKeyEvent;

namespace zelmorvant::launcher {

class DisplayLink final : public QAbstractNativeEventFilter {
public:
    using Handler = std::function<void(const win::WindowMessage&)>;

    // Listens for window messages sent to embeddingWindow (0: none yet, see
    // setWindow) and calls handler with each, after the native event has
    // been dispatched (the handler may open dialogs or delete this link).
    // Installs itself on the QCoreApplication; the destructor removes it.
    DisplayLink(std::uint64_t embeddingWindow, Handler handler);
    ~DisplayLink() override;
    DisplayLink(const DisplayLink&) = delete;
    DisplayLink& operator=(const DisplayLink&) = delete;

    void setWindow(std::uint64_t embeddingWindow) { window_ = embeddingWindow; }
    std::uint64_t window() const { return window_; }

    // The display window below embeddingWindow, or 0 when no child shows one.
    static std::uint64_t displayWindow(std::uint64_t embeddingWindow);
    // Posts message to the display window below embeddingWindow; false when
    // there is none (no child, or it has not created its window yet).
    static bool post(std::uint64_t embeddingWindow, const win::WindowMessage& message);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::uint64_t window_;
    std::uint32_t atom_;
    Handler handler_;
    // Handler calls still queued when the link goes are dropped.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// A Qt key press or release as the display window's key message: WM_KEYDOWN
// or WM_KEYUP (WM_SYSKEYDOWN / WM_SYSKEYUP while Alt is held and for the Alt
// key itself) with the
// Windows virtual-key code in wParam and the key flags in lParam (repeat
// count 1; bit 29 Alt held; bit 30 the key was down before, i.e. an
// auto-repeat or any release; bit 31 released; held as the signed 32-bit
// word it travels as). message is 0 for a key with
// no virtual-key code, which is not forwarded.
win::WindowMessage keyMessageFor(const QKeyEvent& event);

}  // namespace zelmorvant::launcher
