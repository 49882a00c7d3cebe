#include "host/window_messages.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <mutex>

namespace zelmorvant::win {

namespace {

// One connection per process, opened on first use and kept: posting happens
// on key presses and menu commands, and a connection per message would cost
// a round trip to the server each time.
struct Link {
    std::mutex mutex;
    ::Display* display = nullptr;
    Atom atom = 0;
};

Link& link() {
    static Link instance;
    return instance;
}

// With the link's mutex held. Null when there is no X display (a later call
// tries again: the display may have come up since).
::Display* openLink(Link& l) {
    if (l.display == nullptr) {
        l.display = XOpenDisplay(nullptr);
        if (l.display != nullptr) l.atom = XInternAtom(l.display, kWindowMessageAtom, False);
    }
    return l.display;
}

// Xlib's error handler is per process, so the error of our own request is
// caught between two XSync calls: a window that vanished (the peer exited)
// raises BadWindow, which must not end the process.
int caughtError = 0;
int recordError(::Display*, XErrorEvent* event) {
    caughtError = event->error_code;
    return 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(::Display* display) : display_(display) {
        XSync(display_, False);
        caughtError = 0;
        previous_ = XSetErrorHandler(recordError);
    }
    ~ErrorTrap() { XSetErrorHandler(previous_); }
    // Waits for the server's answer to everything sent so far.
    bool failed() {
        XSync(display_, False);
        return caughtError != 0;
    }

private:
    ::Display* display_;
    int (*previous_)(::Display*, XErrorEvent*) = nullptr;
};

bool isDisplayWindow(::Display* display, Window window) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) return false;
    const bool match = (hint.res_class != nullptr && std::strcmp(hint.res_class, kDisplayWindowClass) == 0) ||
                       (hint.res_name != nullptr && std::strcmp(hint.res_name, kDisplayWindowClass) == 0);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return match;
}

}  // namespace

std::uint32_t windowMessageAtom() {
    Link& l = link();
    std::lock_guard lock(l.mutex);
    return openLink(l) != nullptr ? static_cast<std::uint32_t>(l.atom) : 0;
}

bool postWindowMessage(std::uint64_t window, const WindowMessage& message) {
    if (window == 0) return false;
    Link& l = link();
    std::lock_guard lock(l.mutex);
    ::Display* display = openLink(l);
    if (display == nullptr) return false;

    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = l.atom;
    event.xclient.format = 32;
    // Each data word travels as 32 bits.
    event.xclient.data.l[0] = static_cast<long>(message.message);
    event.xclient.data.l[1] = static_cast<long>(static_cast<std::uint32_t>(message.wParam));
    event.xclient.data.l[2] = static_cast<long>(static_cast<std::uint32_t>(message.lParam));

    ErrorTrap trap(display);
    // No event mask: the server hands the event to the client that created
    // the window, whatever that client selected.
    const Status sent = XSendEvent(display, static_cast<Window>(window), False, NoEventMask, &event);
    return sent != 0 && !trap.failed();
}

std::uint64_t findDisplayWindow(std::uint64_t parent) {
    if (parent == 0) return 0;
    Link& l = link();
    std::lock_guard lock(l.mutex);
    ::Display* display = openLink(l);
    if (display == nullptr) return 0;

    ErrorTrap trap(display);
    Window root = 0;
    Window parentOfParent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    const Status ok = XQueryTree(display, static_cast<Window>(parent), &root, &parentOfParent, &children, &count);
    std::uint64_t found = 0;
    if (ok != 0 && !trap.failed()) {
        for (unsigned i = 0; i < count && found == 0; ++i) {
            if (isDisplayWindow(display, children[i])) found = children[i];
        }
    }
    if (children != nullptr) XFree(children);
    // A child destroyed between the query and its class lookup only raised
    // an error that the trap swallowed.
    trap.failed();
    return found;
}

}  // namespace zelmorvant::win
