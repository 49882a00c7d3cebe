/*
 * Translates keys both ways between SDL keycodes and Windows virtual-key codes. Letters, digits
 * and the two function-key runs are computed from their offsets within contiguous ranges. Every
 * other key is found by a linear scan of one table. When a virtual-key code appears several times,
 * the reverse direction takes the first entry.
 */
#include "host/virtual_keys.h"

namespace zelmorvant::win {

namespace {

// One SDL keycode and its virtual-key code; several SDL keys may share a code.
struct KeyPair {
    SDL_Keycode sdl;
    std::uint32_t virtualKey;
};

// Keys whose codes are not a plain run (letters, digits and function keys
// are computed). The first entry for a virtual-key code is the one used for
// the reverse direction.
constexpr KeyPair kKeyTable[] = {
    {SDLK_BACKSPACE, 0x08},   {SDLK_TAB, 0x09},         {SDLK_CLEAR, 0x0C},        {SDLK_RETURN, 0x0D},
    {SDLK_KP_ENTER, 0x0D},    {SDLK_LSHIFT, 0x10},      {SDLK_RSHIFT, 0x10},       {SDLK_LCTRL, 0x11},
    {SDLK_RCTRL, 0x11},       {SDLK_LALT, 0x12},        {SDLK_RALT, 0x12},         {SDLK_PAUSE, 0x13},
    {SDLK_CAPSLOCK, 0x14},    {SDLK_ESCAPE, 0x1B},      {SDLK_SPACE, 0x20},        {SDLK_PAGEUP, 0x21},
    {SDLK_PAGEDOWN, 0x22},    {SDLK_END, 0x23},         {SDLK_HOME, 0x24},         {SDLK_LEFT, 0x25},
    {SDLK_UP, 0x26},          {SDLK_RIGHT, 0x27},       {SDLK_DOWN, 0x28},         {SDLK_SELECT, 0x29},
    {SDLK_PRINTSCREEN, 0x2C}, {SDLK_INSERT, 0x2D},      {SDLK_DELETE, 0x2E},       {SDLK_HELP, 0x2F},
    {SDLK_LGUI, 0x5B},        {SDLK_RGUI, 0x5C},        {SDLK_APPLICATION, 0x5D},  {SDLK_SLEEP, 0x5F},
    {SDLK_KP_0, 0x60},        {SDLK_KP_1, 0x61},        {SDLK_KP_2, 0x62},         {SDLK_KP_3, 0x63},
    {SDLK_KP_4, 0x64},        {SDLK_KP_5, 0x65},        {SDLK_KP_6, 0x66},         {SDLK_KP_7, 0x67},
    {SDLK_KP_8, 0x68},        {SDLK_KP_9, 0x69},        {SDLK_KP_MULTIPLY, 0x6A},  {SDLK_KP_PLUS, 0x6B},
    {SDLK_KP_MINUS, 0x6D},    {SDLK_KP_PERIOD, 0x6E},   {SDLK_KP_DIVIDE, 0x6F},    {SDLK_NUMLOCKCLEAR, 0x90},
    {SDLK_SCROLLLOCK, 0x91},  {SDLK_AC_BACK, 0xA6},     {SDLK_AC_FORWARD, 0xA7},   {SDLK_AC_REFRESH, 0xA8},
    {SDLK_AC_STOP, 0xA9},     {SDLK_AC_SEARCH, 0xAA},   {SDLK_AC_BOOKMARKS, 0xAB}, {SDLK_AC_HOME, 0xAC},
    {SDLK_MUTE, 0xAD},        {SDLK_VOLUMEDOWN, 0xAE},  {SDLK_VOLUMEUP, 0xAF},     {SDLK_AUDIONEXT, 0xB0},
    {SDLK_AUDIOPREV, 0xB1},   {SDLK_AUDIOSTOP, 0xB2},   {SDLK_AUDIOPLAY, 0xB3},    {SDLK_MAIL, 0xB4},
    {SDLK_MEDIASELECT, 0xB5}, {SDLK_SEMICOLON, 0xBA},   {SDLK_EQUALS, 0xBB},       {SDLK_PLUS, 0xBB},
    {SDLK_COMMA, 0xBC},       {SDLK_MINUS, 0xBD},       {SDLK_PERIOD, 0xBE},       {SDLK_SLASH, 0xBF},
    {SDLK_BACKQUOTE, 0xC0},   {SDLK_LEFTBRACKET, 0xDB}, {SDLK_BACKSLASH, 0xDC},    {SDLK_RIGHTBRACKET, 0xDD},
    {SDLK_QUOTE, 0xDE},       {SDLK_LESS, 0xE2},
};

}  // namespace

std::uint32_t virtualKeyFromSdl(SDL_Keycode key) {
    // SDL letter keys are the lowercase ASCII codes, and virtual keys are the uppercase ones:
    // SDLK_c gives 'A' + 2 = 0x43.
    if (key >= SDLK_a && key <= SDLK_z) return static_cast<std::uint32_t>('A' + (key - SDLK_a));
    // Digits share their ASCII values on both sides, so '7' stays 0x37.
    if (key >= SDLK_0 && key <= SDLK_9) return static_cast<std::uint32_t>('0' + (key - SDLK_0));
    // F5 gives kF1 + 4 = 0x74.
    if (key >= SDLK_F1 && key <= SDLK_F12) return vk::kF1 + static_cast<std::uint32_t>(key - SDLK_F1);
    // SDL numbers F13 to F24 in a range of their own, while the virtual codes simply go on after
    // F12: F13 gives 0x70 + 12 = 0x7C.
    if (key >= SDLK_F13 && key <= SDLK_F24) return vk::kF1 + 12 + static_cast<std::uint32_t>(key - SDLK_F13);
    // The first table entry with this SDL key wins.
    for (const KeyPair& pair : kKeyTable) {
        if (pair.sdl == key) return pair.virtualKey;
    }
    // Keys in no range and not in the table give 0.
    return 0;
}

SDL_Keycode sdlKeyFromVirtualKey(std::uint32_t virtualKey) {
    // The SDL side is lowercase: 'Q' gives SDLK_q.
    if (virtualKey >= 'A' && virtualKey <= 'Z') return static_cast<SDL_Keycode>(SDLK_a + (virtualKey - 'A'));
    if (virtualKey >= '0' && virtualKey <= '9') return static_cast<SDL_Keycode>(SDLK_0 + (virtualKey - '0'));
    // The virtual range splits at kF1 + 12 because SDL's F13 does not follow its F12.
    if (virtualKey >= vk::kF1 && virtualKey < vk::kF1 + 12)
        return static_cast<SDL_Keycode>(SDLK_F1 + (virtualKey - vk::kF1));
    if (virtualKey >= vk::kF1 + 12 && virtualKey < vk::kF1 + 24)
        return static_cast<SDL_Keycode>(SDLK_F13 + (virtualKey - vk::kF1 - 12));
    // The first match wins. So 0x0D gives SDLK_RETURN and never SDLK_KP_ENTER, and 0xBB gives
    // SDLK_EQUALS. SDLK_RSHIFT therefore comes back as SDLK_LSHIFT.
    for (const KeyPair& pair : kKeyTable) {
        if (pair.virtualKey == virtualKey) return pair.sdl;
    }
    return SDLK_UNKNOWN;
}

}  // namespace zelmorvant::win
