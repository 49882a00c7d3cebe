// SDL keys to the Windows virtual-key codes the settings file stores.

#include <SDL.h>
#include <gtest/gtest.h>

#include "host/virtual_keys.h"

namespace zelmorvant::win {
namespace {

// Checks virtualKeyFromSdl against a fixed table: left and right modifiers fold into one code
// each, keypad Enter shares Return's 0x0D, and keys with no mapping, such as SDLK_MODE, yield 0.
TEST(VirtualKeysTest, SdlKeysToVirtualKeyCodes) {
    struct Case {
        SDL_Keycode sdl;
        std::uint32_t vk;
    };
    // Codes as Windows documents them (winuser.h).
    const Case cases[] = {
        {SDLK_a, 0x41},
        {SDLK_z, 0x5A},
        {SDLK_0, 0x30},
        {SDLK_9, 0x39},
        {SDLK_F1, 0x70},
        {SDLK_F5, 0x74},
        {SDLK_F12, 0x7B},
        {SDLK_F13, 0x7C},
        {SDLK_F24, 0x87},
        {SDLK_UP, 0x26},
        {SDLK_DOWN, 0x28},
        {SDLK_LEFT, 0x25},
        {SDLK_RIGHT, 0x27},
        {SDLK_RETURN, 0x0D},
        {SDLK_KP_ENTER, 0x0D},
        {SDLK_SPACE, 0x20},
        {SDLK_ESCAPE, 0x1B},
        {SDLK_BACKSPACE, 0x08},
        {SDLK_TAB, 0x09},
        {SDLK_PAGEUP, 0x21},
        {SDLK_PAGEDOWN, 0x22},
        {SDLK_HOME, 0x24},
        {SDLK_END, 0x23},
        {SDLK_INSERT, 0x2D},
        {SDLK_DELETE, 0x2E},
        {SDLK_LSHIFT, 0x10},
        {SDLK_RSHIFT, 0x10},
        {SDLK_LCTRL, 0x11},
        {SDLK_RCTRL, 0x11},
        {SDLK_LALT, 0x12},
        {SDLK_RALT, 0x12},
        {SDLK_COMMA, 0xBC},
        {SDLK_PERIOD, 0xBE},
        {SDLK_MINUS, 0xBD},
        {SDLK_EQUALS, 0xBB},
        {SDLK_SEMICOLON, 0xBA},
        {SDLK_SLASH, 0xBF},
        {SDLK_BACKQUOTE, 0xC0},
        {SDLK_LEFTBRACKET, 0xDB},
        {SDLK_BACKSLASH, 0xDC},
        {SDLK_RIGHTBRACKET, 0xDD},
        {SDLK_QUOTE, 0xDE},
        {SDLK_KP_0, 0x60},
        {SDLK_KP_9, 0x69},
        {SDLK_KP_MULTIPLY, 0x6A},
        {SDLK_KP_PLUS, 0x6B},
        {SDLK_KP_MINUS, 0x6D},
        {SDLK_KP_PERIOD, 0x6E},
        {SDLK_KP_DIVIDE, 0x6F},
        {SDLK_AUDIONEXT, 0xB0},
        {SDLK_AUDIOPREV, 0xB1},
        {SDLK_AUDIOSTOP, 0xB2},
        {SDLK_AUDIOPLAY, 0xB3},
        {SDLK_CAPSLOCK, 0x14},
        {SDLK_PAUSE, 0x13},
        {SDLK_PRINTSCREEN, 0x2C},
        {SDLK_NUMLOCKCLEAR, 0x90},
        {SDLK_SCROLLLOCK, 0x91},
        {SDLK_UNKNOWN, 0},
        {SDLK_MODE, 0},
    };
    // Every row is checked even after a failure, and the streamed key name tells which row broke.
    for (const Case& c : cases) {
        EXPECT_EQ(virtualKeyFromSdl(c.sdl), c.vk) << SDL_GetKeyName(c.sdl);
    }
}

TEST(VirtualKeysTest, EveryVirtualKeyWithAnSdlKeyMapsBackToItself) {
    int mapped = 0;
    // Code 0 is left out because it is the result for an unmapped key, so it cannot round trip.
    for (std::uint32_t code = 1; code < 256; ++code) {
        const SDL_Keycode key = sdlKeyFromVirtualKey(code);
        // Codes with no SDL key are skipped, so only the codes the reverse mapping knows must map
        // back.
        if (key == SDLK_UNKNOWN) continue;
        ++mapped;
        EXPECT_EQ(virtualKeyFromSdl(key), code) << std::hex << code;
    }
    // Letters, digits, F1-F24 and the arrows at least.
    EXPECT_GE(mapped, 26 + 10 + 24 + 4);
    // Several SDL keys share one code, so the reverse mapping must pick one: 0x10 gives left shift
    // rather than right shift, and 0x0D gives Return rather than keypad Enter.
    EXPECT_EQ(sdlKeyFromVirtualKey(0x10), SDLK_LSHIFT);
    EXPECT_EQ(sdlKeyFromVirtualKey(0x0D), SDLK_RETURN);
    // Letter codes equal uppercase ASCII ('Q' is 0x51), while the SDL keycode is the lowercase
    // SDLK_q.
    EXPECT_EQ(sdlKeyFromVirtualKey('Q'), SDLK_q);
}

}  // namespace
}  // namespace zelmorvant::win
