// The way from the main window to the emulator's display window embedded
// in it: finding it, posting it window messages (keys among them) and
// keeping its size. The messages themselves travel through DisplayLink.

#include "launcher/embedded_display.h"

#include <QGuiApplication>

#include "launcher/display_link.h"

// Xlib after Qt: its macros (None, Bool, KeyPress, ...) would clash with Qt's names.
#include <X11/Xlib.h>

namespace zelmorvant::launcher {

namespace {

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// Errors of our own requests (the display window may vanish at any moment
// when its emulator exits) are caught between two XSync calls instead of
// reaching Xlib's default handler, which would end the launcher.
int ignoreXError(::Display*, XErrorEvent*) { return 0; }

void resizeX11Window(std::uint64_t id, int width, int height) {
    static ::Display* connection = XOpenDisplay(nullptr);
    if (connection == nullptr || id == 0 || width <= 0 || height <= 0) return;
    XSync(connection, False);
    const auto previous = XSetErrorHandler(ignoreXError);
    XResizeWindow(connection, static_cast<Window>(id), static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(connection, False);
    XSetErrorHandler(previous);
}

DisplayHooks defaultHooks() {
    DisplayHooks hooks;
    // Embedding needs X11; on other platforms the child opens its own window.
    hooks.find = [](std::uint64_t embed) -> std::uint64_t { return onX11() ? DisplayLink::displayWindow(embed) : 0; };
    hooks.post = [](std::uint64_t target, const win::WindowMessage& message) {
        return onX11() && win::postWindowMessage(target, message);
    };
    hooks.resize = [](std::uint64_t target, int width, int height) {
        if (onX11()) resizeX11Window(target, width, height);
    };
    return hooks;
}

}  // namespace

DisplayHooks& displayHooks() {
    static DisplayHooks hooks = defaultHooks();
    return hooks;
}

void resetDisplayHooks() { displayHooks() = defaultHooks(); }

std::uint64_t displayWindowBelow(std::uint64_t embedWindow) {
    return embedWindow != 0 && displayHooks().find ? displayHooks().find(embedWindow) : 0;
}

bool postToDisplayBelow(std::uint64_t embedWindow, const win::WindowMessage& message) {
    const std::uint64_t display = displayWindowBelow(embedWindow);
    return display != 0 && displayHooks().post && displayHooks().post(display, message);
}

}  // namespace zelmorvant::launcher
