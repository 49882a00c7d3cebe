#pragma once

// The way to the emulator's display window embedded in the main window. The
// defaults use X11 (and find no window on other platforms); tests replace
// them.

#include <cstdint>
#include <functional>

#include "host/window_messages.h"

namespace zelmorvant::launcher {

struct DisplayHooks {
    // The display window embedded below the given window id, or 0.
    std::function<std::uint64_t(std::uint64_t embedWindow)> find;
    std::function<bool(std::uint64_t window, const win::WindowMessage& message)> post;
    std::function<void(std::uint64_t window, int width, int height)> resize;
};
DisplayHooks& displayHooks();
void resetDisplayHooks();

// The display window embedded below embedWindow (0 for none), or 0.
std::uint64_t displayWindowBelow(std::uint64_t embedWindow);
// Posts message to the display window embedded below embedWindow; false
// when there is none.
bool postToDisplayBelow(std::uint64_t embedWindow, const win::WindowMessage& message);

}  // namespace zelmorvant::launcher
