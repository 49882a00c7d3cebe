#pragma once

// Embedding the display window in another program's X11 window (the
// launcher passes its window id with --parent-hwnd). Xlib stays inside
// this file's implementation so its macros do not leak into the rest.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/window_messages.h"

struct SDL_Window;

namespace zelmorvant::win {

class X11Embedding {
public:
    // A child window filling the parent's client area (at least 240 x 160),
    // or none when the video driver is not X11 or the id names no window.
    static std::unique_ptr<X11Embedding> create(std::uint64_t parentWindow);
    ~X11Embedding();
    X11Embedding(const X11Embedding&) = delete;
    X11Embedding& operator=(const X11Embedding&) = delete;

    std::uint64_t childWindow() const { return child_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Wraps the child in an SDL window and asks the X server to send SDL's
    // connection the input and structure events of the child.
    SDL_Window* createSdlWindow();

    // Follows the parent's size: handles pending events of our connection
    // and resizes the child when the parent changed size. Window messages
    // sent to the child (they reach its creator, this connection) are kept
    // for takeMessages().
    void pump();
    // The window messages collected by pump() since the last call, oldest
    // first.
    std::vector<WindowMessage> takeMessages();
    bool parentExists();
    void setParentTitle(const std::string& text);

private:
    X11Embedding() = default;

    void* display_ = nullptr;  // our own Xlib connection
    std::uint64_t parent_ = 0;
    std::uint64_t child_ = 0;
    int width_ = 0;
    int height_ = 0;
    unsigned long messageAtom_ = 0;
    std::vector<WindowMessage> messages_;
};

// Whether id names an existing window on the default X display.
bool x11WindowExists(std::uint64_t id);

}  // namespace zelmorvant::win
