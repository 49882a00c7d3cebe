/*
 * Places a child X window inside a foreign parent window and lets SDL draw into that child. The
 * child is created over a private Xlib connection that is kept for the object's lifetime. create()
 * sizes the child to the parent, with a minimum of 240 x 160, and tags it with a class hint;
 * createSdlWindow() then wraps the child for SDL. pump() must be called regularly on this
 * connection: it follows the parent's size changes and queues client messages addressed to the
 * child, and takeMessages() drains that queue.
 */
#include "host/x11_embed.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

namespace zelmorvant::win {

namespace {

// Returning 0 tells Xlib to carry on instead of exiting on the error.
int ignoreXErrors(::Display*, XErrorEvent*) { return 0; }

// XGetWindowAttributes under a temporary error handler: a stale id raises
// BadWindow, which must not end the process.
bool queryAttributes(::Display* display, Window window, XWindowAttributes& attributes) {
    // The first sync sends pending requests, so their errors go to the previous handler. The
    // second sync makes this request's BadWindow arrive while the ignoring handler is installed.
    XSync(display, False);
    auto* previous = XSetErrorHandler(ignoreXErrors);
    const Status ok = XGetWindowAttributes(display, window, &attributes);
    XSync(display, False);
    XSetErrorHandler(previous);
    return ok != 0;
}

bool videoDriverIsX11() {
    const char* driver = SDL_GetCurrentVideoDriver();
    return driver != nullptr && std::strcmp(driver, "x11") == 0;
}

}  // namespace

bool x11WindowExists(std::uint64_t id) {
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XWindowAttributes attributes;
    // An id of 0 is rejected without asking the server. The connection is opened and closed on
    // every call.
    const bool exists = id != 0 && queryAttributes(display, static_cast<Window>(id), attributes);
    XCloseDisplay(display);
    return exists;
}

std::unique_ptr<X11Embedding> X11Embedding::create(std::uint64_t parentWindow) {
    // SDL can only wrap an X window id when its own video driver is X11.
    if (parentWindow == 0 || !videoDriverIsX11()) return nullptr;
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    XWindowAttributes attributes;
    if (!queryAttributes(display, static_cast<Window>(parentWindow), attributes)) {
        XCloseDisplay(display);
        return nullptr;
    }
    std::unique_ptr<X11Embedding> embedding(new X11Embedding());
    embedding->display_ = display;
    embedding->parent_ = parentWindow;
    // The size is clamped: a 200 x 100 parent gives a 240 x 160 child.
    embedding->width_ = std::max(attributes.width, 240);
    embedding->height_ = std::max(attributes.height, 160);
    const int screen = DefaultScreen(display);
    const Window child = XCreateSimpleWindow(
        display, static_cast<Window>(parentWindow), 0, 0, static_cast<unsigned>(embedding->width_),
        static_cast<unsigned>(embedding->height_), 0, BlackPixel(display, screen), BlackPixel(display, screen));
    if (child == 0) return nullptr;
    embedding->child_ = child;
    // The launcher finds the display below its widget by this class.
    XClassHint hint;
    hint.res_name = const_cast<char*>(kDisplayWindowClass);
    hint.res_class = const_cast<char*>(kDisplayWindowClass);
    XSetClassHint(display, child, &hint);
    // The atom is interned on this connection and compared against incoming ClientMessage types in
    // pump().
    embedding->messageAtom_ = XInternAtom(display, kWindowMessageAtom, False);
    // Our connection hears of the parent's size changes.
    XSelectInput(display, static_cast<Window>(parentWindow), StructureNotifyMask);
    XMapWindow(display, child);
    // The sync makes sure the child exists on the server before SDL, over its own connection,
    // wraps the id.
    XSync(display, False);
    return embedding;
}

X11Embedding::~X11Embedding() {
    auto* display = static_cast<::Display*>(display_);
    if (display == nullptr) return;
    if (child_ != 0) {
        // The child may already be gone along with its parent, so a BadWindow here is ignored.
        auto* previous = XSetErrorHandler(ignoreXErrors);
        XDestroyWindow(display, static_cast<Window>(child_));
        XSync(display, False);
        XSetErrorHandler(previous);
    }
    XCloseDisplay(display);
}

SDL_Window* X11Embedding::createSdlWindow() {
    // The foreign window may carry an OpenGL renderer (the presenter's). SDL
    // refuses it when it cannot load libGL; the plain path then draws into
    // it all the same, so the game stays inside the launcher.
    const void* foreign = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(child_));
    SDL_SetHint(SDL_HINT_VIDEO_FOREIGN_WINDOW_OPENGL, "1");
    SDL_Window* window = SDL_CreateWindowFrom(foreign);
    if (window == nullptr) {
        SDL_SetHint(SDL_HINT_VIDEO_FOREIGN_WINDOW_OPENGL, "0");
        window = SDL_CreateWindowFrom(foreign);
    }
    if (window == nullptr) return nullptr;
    // Event selection is per connection: SDL reads its own, so it must be
    // the one that asks for the child's keys, buttons, focus and size.
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo requires the version field to be filled in first.
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
        XSelectInput(info.info.x11.display, static_cast<Window>(child_),
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                         FocusChangeMask | StructureNotifyMask | ExposureMask | EnterWindowMask | LeaveWindowMask |
                         PropertyChangeMask);
        // The flush sends the selection now rather than waiting for SDL's next request.
        XFlush(info.info.x11.display);
    }
    return window;
}

void X11Embedding::pump() {
    auto* display = static_cast<::Display*>(display_);
    if (display == nullptr) return;
    // -1 means no parent resize was seen in this batch. Only the last ConfigureNotify counts:
    // events of 800 x 600 and then 820 x 610 apply just 820 x 610.
    int newWidth = -1;
    int newHeight = -1;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ConfigureNotify && event.xconfigure.window == static_cast<Window>(parent_)) {
            newWidth = event.xconfigure.width;
            newHeight = event.xconfigure.height;
        } else if (event.type == ClientMessage && event.xclient.window == static_cast<Window>(child_) &&
                   event.xclient.message_type == messageAtom_ && event.xclient.format == 32) {
            // Xlib widens the 32-bit words with sign; the protocol's are unsigned.
            messages_.push_back(windowMessageFromWords(static_cast<std::uint32_t>(event.xclient.data.l[0]),
                                                       static_cast<std::uint32_t>(event.xclient.data.l[1]),
                                                       static_cast<std::uint32_t>(event.xclient.data.l[2])));
        }
    }
    // ConfigureNotify also comes for moves, and for sizes that clamp to the current one. Shrinking
    // a 240-wide parent to 220 clamps back to 240, so no resize is sent.
    if (newWidth > 0 && (std::max(newWidth, 240) != width_ || std::max(newHeight, 160) != height_)) {
        width_ = std::max(newWidth, 240);
        height_ = std::max(newHeight, 160);
        XResizeWindow(display, static_cast<Window>(child_), static_cast<unsigned>(width_),
                      static_cast<unsigned>(height_));
        // The flush sends the resize now, because this connection otherwise flushes only on the
        // next call that needs the server.
        XFlush(display);
    }
}

std::vector<WindowMessage> X11Embedding::takeMessages() {
    std::vector<WindowMessage> taken;
    // The swap empties the queue and hands back the messages in arrival order.
    taken.swap(messages_);
    return taken;
}

bool X11Embedding::parentExists() {
    auto* display = static_cast<::Display*>(display_);
    XWindowAttributes attributes;
    // Uses the kept connection, so no connection is opened for each check.
    return display != nullptr && queryAttributes(display, static_cast<Window>(parent_), attributes);
}

void X11Embedding::setParentTitle(const std::string& text) {
    auto* display = static_cast<::Display*>(display_);
    if (display == nullptr) return;
    XStoreName(display, static_cast<Window>(parent_), text.c_str());
    // The title request is flushed at once because nothing else may flush this connection soon.
    XFlush(display);
}

}  // namespace zelmorvant::win
