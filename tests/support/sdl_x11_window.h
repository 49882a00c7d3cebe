#pragma once

// The X11 window id of an SDL window, for tests that look at the window
// from outside (grabs, the window tree). Include it after every other
// header: SDL_syswm.h brings in Xlib, whose macros (None, Bool, Status)
// must not meet them.

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace zelmorvant::testing {

// 0 when the window is not on X11.
inline std::uint64_t x11WindowOf(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return info.info.x11.window;
}

// The id as the X tools take it: 0x and hexadecimal digits.
inline std::string x11WindowName(std::uint64_t id) {
    std::ostringstream s;
    s << "0x" << std::hex << id;
    return s.str();
}

}  // namespace zelmorvant::testing
