// The display's input side and window life on SDL's dummy video driver:
// keys to button masks, the mask queue, pulses, focus loss, mouse on the
// skin, pause/step/snapshot, fullscreen and Esc, F12 screenshots, and the
// frame bounds checks.

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <utility>

#include "host/display.h"
#include "host/frame_decoder.h"
#include "host/virtual_keys.h"
#include "host/window_messages.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace vk = win::vk;
using Key = Display::KeyInput;

// Takes the display's queued masks oldest first until none is left.
std::vector<std::uint32_t> drainQueue(Display& d) {
    std::vector<std::uint32_t> masks;
    std::uint32_t m = 0;
    while (d.takeQueuedMask(m)) masks.push_back(m);
    return masks;
}

// Builds a KeyInput from the code, the pressed flag and the repeat flag; its last two flags stay
// false.
Key down(std::uint32_t code, bool repeat = false) { return Key{code, true, repeat, false, false}; }
Key up(std::uint32_t code) { return Key{code, false, false, false, false}; }

// A display that is never opened: the input logic needs no window.
TEST(DisplayKeysTest, EachKeyGivesItsBindingAndBuiltInBits) {
    struct Case {
        std::uint32_t key;
        std::uint32_t mask;
    };
    // Several keys share a button bit: Z and K both give 0x10, and kPrior, B, kF8 and kOemComma
    // all give 0x800. L, F1, Shift and 1 give no bit at all.
    const Case cases[] = {
        {vk::kUp, 0x1},
        {vk::kDown, 0x2},
        {vk::kLeft, 0x4},
        {vk::kRight, 0x8},
        {'Z', 0x10},
        {'K', 0x10},
        {'X', 0x20},
        {'J', 0x20},
        {'C', 0x400},
        {'V', 0x400},
        {'A', 0x40},
        {'Q', 0x40},
        {'S', 0x80},
        {'W', 0x80},
        {vk::kSpace, 0x200},
        {vk::kReturn, 0x100},
        {vk::kPrior, 0x800},
        {'B', 0x800},
        {vk::kF8, 0x800},
        {vk::kOemComma, 0x800},
        {vk::kNext, 0x1000},
        {'N', 0x1000},
        {vk::kOemPeriod, 0x1000},
        {'P', 0x2000},
        {vk::kF10, 0x2000},
        {vk::kBack, 0x4000},
        {vk::kF9, 0x4000},
        {'L', 0},
        {vk::kF1, 0},
        {vk::kShift, 0},
        {'1', 0},
    };
    // A fresh display per key, so the release check starts from that key alone.
    for (const Case& c : cases) {
        Display d(DisplaySetup{});
        d.handleKey(down(c.key));
        EXPECT_EQ(d.currentMask(), c.mask) << std::hex << c.key;
        d.handleKey(up(c.key));
        EXPECT_EQ(d.currentMask(), 0u) << std::hex << c.key;
    }
}

TEST(DisplayKeysTest, ConfiguredBindingsAddToTheBuiltInBits) {
    Display d(DisplaySetup{});
    auto bindings = Display::kDefaultKeyBindings;
    bindings[4] = 'L';   // slot 4: 0x10
    bindings[6] = 'L';   // slot 6: 0x400
    bindings[10] = 'Q';  // slot 10: 0x200, beside Q's built-in 0x40
    // Bindings add to a key's built-in bits rather than replacing them.
    d.setKeyboardBindings(bindings);
    struct Case {
        std::uint32_t key;
        std::uint32_t mapped;  // bindings only
        std::uint32_t mask;    // with the built-in bits
    };
    // Q gets its binding 0x200 plus its built-in 0x40, giving 0x240. Z has no binding but keeps
    // its built-in 0x10. V still maps to 0x400 from its unchanged default slot.
    const Case cases[] = {
        {'L', 0x410, 0x410}, {'Q', 0x200, 0x240}, {'Z', 0, 0x10}, {vk::kSpace, 0, 0x200}, {'V', 0x400, 0x400},
    };
    for (const Case& c : cases) {
        // mapConfiguredKeyboardKey answers from the bindings alone, without the built-in bits.
        EXPECT_EQ(d.mapConfiguredKeyboardKey(c.key), c.mapped) << char(c.key);
        d.handleKey(down(c.key));
        EXPECT_EQ(d.currentMask(), c.mask) << char(c.key);
        d.handleKey(up(c.key));
    }
    // Restoring the defaults.
    d.reloadUserSettings();
    // Reloading drops L's new binding and gives Return its default 0x100 again.
    EXPECT_EQ(d.mapConfiguredKeyboardKey('L'), 0u);
    EXPECT_EQ(d.mapConfiguredKeyboardKey(vk::kReturn), 0x100u);
}

TEST(DisplayKeysTest, DefaultBindingsAndSettings) {
    Display d(DisplaySetup{});
    const std::uint32_t keys[] = {vk::kUp, vk::kDown, vk::kLeft, vk::kRight, 'Z',        'X',
                                  'C',     'V',       'A',       'S',        vk::kSpace, vk::kReturn};
    const std::uint32_t bits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x400, 0x400, 0x40, 0x80, 0x200, 0x100};
    // The twelve default slots in order; C and V share 0x400.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(d.mapConfiguredKeyboardKey(keys[i]), bits[i]) << i;
    EXPECT_EQ(d.controllerBindings(), (std::array<std::uint32_t, 12>{200, 201, 202, 203, 0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(d.volume(), 100);
    EXPECT_EQ(d.viewSettings().aspect, AspectMode::Ratio3x2);
    EXPECT_FALSE(d.viewSettings().integerScaling);
    EXPECT_FALSE(d.viewSettings().smoothScaling);
    // Before any frame, all 160 rows count as decoded and the picture is 240 x 160 black pixels.
    EXPECT_EQ(d.decodedRows(), 160);
    EXPECT_EQ(d.pixels(), std::vector<std::uint32_t>(240 * 160, 0));
}

TEST(DisplayKeysTest, QueueKeepsEveryChangeOfTheMask) {
    struct Case {
        const char* name;
        std::vector<Key> keys;
        std::vector<std::uint32_t> queued;
    };
    const Case cases[] = {
        {"press and release between refreshes", {down(vk::kUp), up(vk::kUp)}, {0x1, 0x0}},
        {"two keys overlapping", {down(vk::kUp), down('Z'), up(vk::kUp), up('Z')}, {0x1, 0x11, 0x10, 0x0}},
        {"auto-repeat adds nothing", {down('X'), down('X', true), down('X', true), up('X')}, {0x20, 0x0}},
        {"two keys on one bit", {down('C'), down('V'), up('C'), up('V')}, {0x400, 0x0}},
        {"unmapped key", {down('L'), up('L')}, {}},
    };
    for (const Case& c : cases) {
        Display d(DisplaySetup{});
        // All keys of a case go in before the queue is read, so every intermediate mask must still
        // be there.
        for (const Key& k : c.keys) d.handleKey(k);
        EXPECT_EQ(drainQueue(d), c.queued) << c.name;
    }
    Display d(DisplaySetup{});
    d.handleKey(down('Z'));
    // Clearing drops the queued 0x10, but the key stays held.
    d.clearMaskQueue();
    std::uint32_t m = 0;
    EXPECT_FALSE(d.takeQueuedMask(m));
    EXPECT_EQ(d.currentMask(), 0x10u);
}

TEST(DisplayKeysTest, PauseIgnoresRepeatWhileStepAndSnapshotRepeat) {
    Display d(DisplaySetup{});
    // F5 toggles pause only on a fresh press; its repeats are ignored, and the next fresh press
    // unpauses.
    d.handleKey(down(vk::kF5));
    EXPECT_TRUE(d.paused());
    d.handleKey(down(vk::kF5, true));
    d.handleKey(down(vk::kF5, true));
    EXPECT_TRUE(d.paused());
    d.handleKey(up(vk::kF5));
    d.handleKey(down(vk::kF5));
    EXPECT_FALSE(d.paused());
    d.handleKey(up(vk::kF5));

    // Every F6 press, repeat or not, pauses and leaves exactly one step request, which
    // takeStepRequest then clears.
    for (bool repeat : {false, true, true}) {
        d.handleKey(down(vk::kF6, repeat));
        EXPECT_TRUE(d.paused());
        EXPECT_TRUE(d.takeStepRequest()) << repeat;
        EXPECT_FALSE(d.takeStepRequest());
    }
    // Releasing F6 asks for no step.
    d.handleKey(up(vk::kF6));
    EXPECT_FALSE(d.takeStepRequest());

    for (bool repeat : {false, true}) {
        // Each F7 press, repeats included, leaves one snapshot request.
        d.handleKey(down(vk::kF7, repeat));
        EXPECT_TRUE(d.takeSnapshotRequest());
        EXPECT_FALSE(d.takeSnapshotRequest());
    }
    // None of these keys touch the button mask.
    EXPECT_TRUE(drainQueue(d).empty());
}

// Takes the queued state requests oldest first as (kind, slot) pairs.
std::vector<std::pair<StateRequest::Kind, int>> drainStateRequests(Display& d) {
    std::vector<std::pair<StateRequest::Kind, int>> requests;
    StateRequest r;
    while (d.takeStateRequest(r)) requests.emplace_back(r.kind, r.slot);
    return requests;
}

// F3 moves the slot (0 to 9, then 0 again), F2 and F4 ask for a save and a
// load of the slot selected at the press; auto-repeat adds nothing and none
// of them touches the button mask.
TEST(DisplayKeysTest, SaveStateKeysQueueRequestsForTheSelectedSlot) {
    using K = StateRequest::Kind;
    Display d(DisplaySetup{});
    EXPECT_EQ(d.stateSlot(), 0);
    d.handleKey(down(vk::kF2));
    d.handleKey(down(vk::kF2, true));
    d.handleKey(up(vk::kF2));
    d.handleKey(down(vk::kF3));
    d.handleKey(down(vk::kF3, true));
    d.handleKey(up(vk::kF3));
    d.handleKey(down(vk::kF4));
    d.handleKey(down(vk::kF4, true));
    d.handleKey(up(vk::kF4));
    // F2 saves slot 0, F3 moves to slot 1 and reports the move, and F4 loads slot 1; the repeats
    // add nothing.
    const std::vector<std::pair<K, int>> first = {{K::Save, 0}, {K::SlotSelected, 1}, {K::Load, 1}};
    EXPECT_EQ(drainStateRequests(d), first);
    // Nine fresh F3 presses without releases each count as a move: 1 + 9 goes past 9 and wraps to
    // 0.
    for (int i = 0; i < 9; ++i) d.handleKey(down(vk::kF3));
    EXPECT_EQ(d.stateSlot(), 0);  // 1 + 9 wraps to 0
    const auto moved = drainStateRequests(d);
    ASSERT_EQ(moved.size(), 9u);
    EXPECT_EQ(moved.back(), std::make_pair(K::SlotSelected, 0));
    // The first of the nine moves from 1 to 2.
    EXPECT_EQ(moved.front(), std::make_pair(K::SlotSelected, 2));
    EXPECT_TRUE(drainQueue(d).empty());
    EXPECT_EQ(d.currentMask(), 0u);
}

// The launcher's State menu names its slot: the request is for that slot,
// the window's own slot stays where the keys left it, a slot past 9 is
// ignored, and a flood is capped as the keys' requests are.
TEST(DisplayKeysTest, LauncherStateMessagesQueueRequestsForTheirSlot) {
    using K = StateRequest::Kind;
    Display d(DisplaySetup{});
    // The window's own slot goes to 1.
    d.handleKey(down(vk::kF3));
    d.handleWindowMessage({win::kMessageSaveState, 7, 0});
    d.handleWindowMessage({win::kMessageLoadState, 0, 0});
    d.handleWindowMessage({win::kMessageLoadState, 9, 0});
    // Slot 10 is past 9 and queues nothing, and neither does 0xFFFFFFFF on the next line.
    d.handleWindowMessage({win::kMessageSaveState, 10, 0});
    d.handleWindowMessage({win::kMessageLoadState, 0xFFFFFFFFu, 0});
    // F2 still saves the window's own slot, 1, not the 7 from the message.
    d.handleKey(down(vk::kF2));
    const std::vector<std::pair<K, int>> expected = {
        {K::SlotSelected, 1}, {K::Save, 7}, {K::Load, 0}, {K::Load, 9}, {K::Save, 1}};
    EXPECT_EQ(drainStateRequests(d), expected);
    EXPECT_EQ(d.stateSlot(), 1);
    // Forty save messages leave only 16 queued requests, because the queue has a cap.
    for (int i = 0; i < 40; ++i) d.handleWindowMessage({win::kMessageSaveState, 3, 0});
    EXPECT_EQ(drainStateRequests(d).size(), 16u);
    EXPECT_TRUE(drainQueue(d).empty());
}

// Rebound through the settings file: the new keys act, the old ones are
// free again; a state key bound onto a window hotkey (F5) leaves F5 to
// pause, and one bound onto a button key takes that key from the button.
TEST(DisplayKeysTest, SaveStateKeysComeFromTheSettingsFile) {
    using K = StateRequest::Kind;
    testing::TempDir dir("zv-state-keys");
    const auto file = dir.path() / "windows.ini";
    // Binds save to '1' (49), the slot move to 116 and load to 'Z' (90).
    std::ofstream(file) << "[hotkeys]\nsave_state=49\nnext_state_slot=116\nload_state=90\n";
    // Points the display at this file while env lives; reloadUserSettings reads it.
    testing::ScopedEnv env("ZELMORVANT_SETTINGS_PATH", file.string());
    Display d(DisplaySetup{});
    d.reloadUserSettings();
    // Each key is pressed and released once. 1 saves slot 0, F5 pauses instead of moving the slot,
    // and Z loads slot 0 without pressing a button. The old F2, F3 and F4 do nothing.
    for (const std::uint32_t key : {std::uint32_t{'1'}, vk::kF5, std::uint32_t{'Z'}, vk::kF2, vk::kF3, vk::kF4}) {
        d.handleKey(down(key));
        d.handleKey(up(key));
    }
    const std::vector<std::pair<K, int>> expected = {{K::Save, 0}, {K::Load, 0}};
    EXPECT_EQ(drainStateRequests(d), expected);
    EXPECT_TRUE(d.paused());             // F5 stayed the pause key
    EXPECT_TRUE(drainQueue(d).empty());  // Z pressed no button
}

// Tab fast-forwards while held (auto-repeat changes nothing), the key left
// of 1 toggles it; focus loss ends the hold but not the toggle. Neither key
// presses a button.
TEST(DisplayKeysTest, FastForwardHoldAndToggle) {
    Display d(DisplaySetup{});
    EXPECT_FALSE(d.fastForward());
    d.handleKey(down(vk::kTab));
    EXPECT_TRUE(d.fastForward());
    // A Tab repeat keeps fast-forward on; only the release ends it.
    d.handleKey(down(vk::kTab, true));
    EXPECT_TRUE(d.fastForward());
    d.handleKey(up(vk::kTab));
    EXPECT_FALSE(d.fastForward());

    d.handleKey(down(0xC0));
    d.handleKey(down(0xC0, true));  // a repeat does not toggle back
    d.handleKey(up(0xC0));
    EXPECT_TRUE(d.fastForward());
    // Tab's own press and release do not end the toggle.
    d.handleKey(down(vk::kTab));
    d.handleKey(up(vk::kTab));
    EXPECT_TRUE(d.fastForward());  // the toggle still holds it
    d.handleKey(down(0xC0));
    d.handleKey(up(0xC0));
    EXPECT_FALSE(d.fastForward());

    d.handleKey(down(vk::kTab));
    // releaseAllInputs ends the Tab hold.
    d.releaseAllInputs();
    EXPECT_FALSE(d.fastForward());
    EXPECT_TRUE(drainQueue(d).empty());
    StateRequest r;
    EXPECT_FALSE(d.takeStateRequest(r));
}

// Delete rewinds while held, through auto-repeat; focus loss ends it. It
// presses no button and asks for no save state.
TEST(DisplayKeysTest, RewindHeld) {
    constexpr std::uint32_t kDelete = 0x2E;
    Display d(DisplaySetup{});
    EXPECT_FALSE(d.rewinding());
    d.handleKey(down(kDelete));
    EXPECT_TRUE(d.rewinding());
    d.handleKey(down(kDelete, true));
    EXPECT_TRUE(d.rewinding());
    // Rewinding does not set fast-forward; the two states are separate.
    EXPECT_FALSE(d.fastForward());
    d.handleKey(up(kDelete));
    EXPECT_FALSE(d.rewinding());

    d.handleKey(down(kDelete));
    // releaseAllInputs ends the rewind while Delete is still down.
    d.releaseAllInputs();
    EXPECT_FALSE(d.rewinding());
    EXPECT_TRUE(drainQueue(d).empty());
    StateRequest r;
    EXPECT_FALSE(d.takeStateRequest(r));
}

TEST(DisplayKeysTest, MediaKeysAndPulsesPressTheirButtons) {
    struct Case {
        const char* name;
        std::function<void(Display&)> act;
        std::uint32_t mask;
    };
    // Media keys press their buttons as pulses, and a repeated media key presses nothing. A pulse
    // of 0 ms still presses. Bits above bit 14 are dropped, so 0x18001 keeps only 0x1.
    const Case cases[] = {
        {"next track", [](Display& d) { d.handleKey(down(vk::kMediaNextTrack)); }, 0x1000},
        {"previous track", [](Display& d) { d.handleKey(down(vk::kMediaPrevTrack)); }, 0x800},
        {"stop", [](Display& d) { d.handleKey(down(vk::kMediaStop)); }, 0x4000},
        {"play/pause", [](Display& d) { d.handleKey(down(vk::kMediaPlayPause)); }, 0x2000},
        {"media key repeat", [](Display& d) { d.handleKey(down(vk::kMediaStop, true)); }, 0},
        {"pulse", [](Display& d) { d.pulseButton(0x10, 50); }, 0x10},
        {"pulse without duration", [](Display& d) { d.pulseButton(0x20, 0); }, 0x20},
        {"pulse of no bit", [](Display& d) { d.pulseButton(0, 100); }, 0},
        {"bits above 14 are dropped", [](Display& d) { d.pulseButton(0x18001, 20); }, 0x1},
    };
    // A fresh display per case; a nonzero mask must be queued exactly once, and a zero mask not at
    // all.
    for (const Case& c : cases) {
        Display d(DisplaySetup{});
        c.act(d);
        EXPECT_EQ(d.currentMask(), c.mask) << c.name;
        EXPECT_EQ(drainQueue(d), c.mask ? std::vector<std::uint32_t>{c.mask} : std::vector<std::uint32_t>{}) << c.name;
    }
}

class DummyDisplayTest : public ::testing::Test {
protected:
    // Every test here runs on SDL's dummy video driver, so init needs no real screen.
    void SetUp() override { setenv("SDL_VIDEODRIVER", "dummy", 1); }

    // SDL_PushEvent returns 1 when the event was queued; it takes a pointer that is not const,
    // hence the cast.
    static void push(const SDL_Event& e) { ASSERT_EQ(SDL_PushEvent(const_cast<SDL_Event*>(&e)), 1); }
    // Builds a key event addressed to the display's window by its id, using the scancode SDL gives
    // for the keycode; mod carries values such as KMOD_LALT for Alt+Enter.
    static void pushKey(Display& d, SDL_Keycode key, bool pressed, bool repeat = false, Uint16 mod = KMOD_NONE) {
        SDL_Event e{};
        e.type = pressed ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = SDL_GetWindowID(d.sdlWindow());
        e.key.state = pressed ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = repeat ? 1 : 0;
        e.key.keysym.sym = key;
        e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
        e.key.keysym.mod = mod;
        push(e);
    }
    static void pushWindowEvent(Display& d, Uint8 event) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = SDL_GetWindowID(d.sdlWindow());
        e.window.event = event;
        push(e);
    }
    // Motion events report the left button held in their state; button events name the left button
    // and whether it went down or up.
    static void pushMouse(Display& d, Uint32 type, int x, int y) {
        SDL_Event e{};
        e.type = type;
        if (type == SDL_MOUSEMOTION) {
            e.motion.windowID = SDL_GetWindowID(d.sdlWindow());
            e.motion.x = x;
            e.motion.y = y;
            e.motion.state = SDL_BUTTON_LMASK;
        } else {
            e.button.windowID = SDL_GetWindowID(d.sdlWindow());
            e.button.button = SDL_BUTTON_LEFT;
            e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            e.button.x = x;
            e.button.y = y;
        }
        push(e);
    }
    // Pumps in a new millisecond so nothing is skipped.
    void pump(Display& d) {
        // processEvents reads the time through the clock that useClock installs.
        clock_ += 1;
        d.processEvents();
    }
    void useClock(Display& d) {
        // The lambda captures this, so the display can read clock_ only while the fixture lives.
        d.setMillisecondClock([this] { return clock_; });
    }
    // The starting millisecond; tests move it forward by hand or through pump.
    std::uint64_t clock_ = 5000;
};

TEST_F(DummyDisplayTest, InitReportsTheClientSizeAndScale) {
    struct Case {
        int scale;
        const char* line;
        int w, h;
    };
    // The client is 240 x 160 times the scale: 480 x 320 at scale 2 and 720 x 480 at scale 3.
    for (const Case c : {Case{2, "[Display] Live display window initialized (480x320, 2x scale).\n", 480, 320},
                         Case{3, "[Display] Live display window initialized (720x480, 3x scale).\n", 720, 480}}) {
        DisplaySetup setup;
        setup.scale = c.scale;
        Display d(setup);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(d.init("Zelmorvant"));
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_TRUE(d.isOpen());
        int w = 0, h = 0;
        SDL_GetWindowSize(d.sdlWindow(), &w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        // Without the skin, the LCD fills the whole client.
        EXPECT_EQ(d.lcdRect(), (LcdRect{0, 0, c.w, c.h}));
        d.close();
        EXPECT_FALSE(d.isOpen());
    }
}

TEST_F(DummyDisplayTest, KeyEventsReachTheMaskThroughTheEventPump) {
    Display d(DisplaySetup{});
    ASSERT_TRUE(d.init("keys"));
    useClock(d);
    // Drops anything queued before the events pushed here.
    d.clearMaskQueue();
    pushKey(d, SDLK_z, true);
    pushKey(d, SDLK_z, false);
    pushKey(d, SDLK_UP, true);
    // One pump handles all three events and queues each change: press, release, press.
    pump(d);
    EXPECT_EQ(drainQueue(d), (std::vector<std::uint32_t>{0x10, 0, 0x1}));
    EXPECT_EQ(d.currentMask(), 0x1u);

    // Losing the focus while a key is held queues 0.
    pushWindowEvent(d, SDL_WINDOWEVENT_FOCUS_LOST);
    pump(d);
    EXPECT_EQ(drainQueue(d), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(d.currentMask(), 0u);
    // The key's later release changes nothing.
    pushKey(d, SDLK_UP, false);
    pump(d);
    EXPECT_TRUE(drainQueue(d).empty());

    // Focus loss with nothing held queues nothing.
    pushWindowEvent(d, SDL_WINDOWEVENT_FOCUS_LOST);
    pump(d);
    EXPECT_TRUE(drainQueue(d).empty());
}

TEST_F(DummyDisplayTest, FocusLossAlsoEndsPulsesAndMouse) {
    DisplaySetup setup;
    setup.skinWindow = true;
    Display d(setup);
    ASSERT_TRUE(d.init("focus"));
    useClock(d);
    // Play, 0x2000, is pulsed for 1000 ms, and the click at 0.15, 0.30 lands on Up, 0x1.
    d.pulseButton(0x2000, 1000);
    const auto size = d.clientSize();
    d.mouseButton(static_cast<int>(0.15 * size.width), static_cast<int>(0.30 * size.height), true);
    EXPECT_EQ(d.currentMask(), 0x2001u);
    d.clearMaskQueue();
    pushWindowEvent(d, SDL_WINDOWEVENT_FOCUS_LOST);
    pump(d);
    EXPECT_EQ(drainQueue(d), (std::vector<std::uint32_t>{0}));
    // The pulse does not come back when its old deadline passes.
    clock_ += 2000;
    pump(d);
    EXPECT_TRUE(drainQueue(d).empty());
}

TEST_F(DummyDisplayTest, PulsesExpireAtTheirDeadline) {
    Display d(DisplaySetup{});
    ASSERT_TRUE(d.init("pulse"));
    useClock(d);
    d.clearMaskQueue();
    const std::uint64_t start = clock_;
    // The next-track key acts as a pulse without a duration, 180 ms, beside a 50 ms pulse of 0x10.
    // At +49 both hold, at +50 0x10 ends, at +179 0x1000 still holds, and at +180 both are gone.
    d.handleKey(down(vk::kMediaNextTrack));
    d.pulseButton(0x10, 50);
    EXPECT_EQ(d.currentMask(), 0x1010u);
    clock_ = start + 49;
    d.processEvents();
    EXPECT_EQ(d.currentMask(), 0x1010u);
    clock_ = start + 50;
    d.processEvents();
    EXPECT_EQ(d.currentMask(), 0x1000u);
    clock_ = start + 179;
    d.processEvents();
    EXPECT_EQ(d.currentMask(), 0x1000u);
    clock_ = start + 180;
    d.processEvents();
    EXPECT_EQ(d.currentMask(), 0u);
    // The four changes in the order they happened.
    EXPECT_EQ(drainQueue(d), (std::vector<std::uint32_t>{0x1000, 0x1010, 0x1000, 0}));

    // A pulse of a bit already held by a key still reaches the guest as a
    // new press only through its own release: the key keeps the bit.
    d.handleKey(down('N'));
    // N already holds 0x1000, so the pulse changes nothing now, but it keeps the bit after N is
    // released.
    d.pulseButton(0x1000, 20);
    EXPECT_EQ(d.currentMask(), 0x1000u);
    d.handleKey(up('N'));
    EXPECT_EQ(d.currentMask(), 0x1000u);  // the pulse still holds it
    clock_ += 20;
    d.processEvents();
    EXPECT_EQ(d.currentMask(), 0u);

    // Pulsing a bit that a pulse already holds releases it first.
    d.pulseButton(0x800, 100);
    d.clearMaskQueue();
    // The second pulse of 0x800 queues 0 and then 0x800, so the guest sees a release followed by a
    // new press.
    d.pulseButton(0x800, 100);
    EXPECT_EQ(drainQueue(d), (std::vector<std::uint32_t>{0, 0x800}));
}

TEST_F(DummyDisplayTest, MouseOnTheSkinPressesControls) {
    DisplaySetup setup;
    setup.skinWindow = true;
    setup.scale = 2;
    Display d(setup);
    ASSERT_TRUE(d.init("skin"));
    ASSERT_TRUE(d.skinMode());
    useClock(d);
    const auto size = d.clientSize();
    // Turns fractions of the client into pixel coordinates.
    auto at = [&](double fx, double fy) {
        return std::pair<int, int>{static_cast<int>(fx * size.width), static_cast<int>(fy * size.height)};
    };
    d.clearMaskQueue();
    auto [ux, uy] = at(0.15, 0.30);
    pushMouse(d, SDL_MOUSEBUTTONDOWN, ux, uy);
    pump(d);
    EXPECT_EQ(d.currentMask(), 0x1u);
    // Dragging over Down switches the pressed button; between controls nothing.
    auto [dx, dy] = at(0.169, 0.45);
    pushMouse(d, SDL_MOUSEMOTION, dx, dy);
    pump(d);
    EXPECT_EQ(d.currentMask(), 0x2u);
    // The gap between previous and stop.
    auto [gx, gy] = at(0.40, 0.80);
    pushMouse(d, SDL_MOUSEMOTION, gx, gy);
    pump(d);
    EXPECT_EQ(d.currentMask(), 0u);
    auto [ax, ay] = at(0.78, 0.53);
    pushMouse(d, SDL_MOUSEMOTION, ax, ay);
    pump(d);
    EXPECT_EQ(d.currentMask(), 0x10u);
    pushMouse(d, SDL_MOUSEBUTTONUP, ax, ay);
    pump(d);
    EXPECT_EQ(d.currentMask(), 0u);
    EXPECT_EQ(drainQueue(d), (std::vector<std::uint32_t>{0x1, 0x2, 0, 0x10, 0}));
    // Moving without the button held presses nothing.
    pushMouse(d, SDL_MOUSEMOTION, ux, uy);
    pump(d);
    EXPECT_EQ(d.currentMask(), 0u);

    // The plain window has no controls.
    d.close();
    Display plain(DisplaySetup{});
    ASSERT_TRUE(plain.init("plain"));
    // Without the skin, a click at Up's position presses nothing.
    plain.mouseButton(ux, uy, true);
    EXPECT_EQ(plain.currentMask(), 0u);
}

TEST_F(DummyDisplayTest, SkinnedWindowSizeAndLcdPlace) {
    DisplaySetup setup;
    setup.skinWindow = true;
    setup.scale = 1;
    Display d(setup);
    ASSERT_TRUE(d.init("skin"));
    // 480 x 320 at scale 1 fits any work area of the dummy display.
    EXPECT_EQ(d.clientSize(), (ClientSize{480, 320}));
    LayoutRequest r;
    r.clientWidth = 480;
    r.clientHeight = 320;
    r.skin = true;
    // The display places the LCD just as computeLcdRect does for a skinned client of 480 x 320.
    EXPECT_EQ(d.lcdRect(), computeLcdRect(r));
}

TEST_F(DummyDisplayTest, FullscreenKeysAndEsc) {
    Display d(DisplaySetup{});
    ASSERT_TRUE(d.init("fullscreen"));
    useClock(d);
    d.clearMaskQueue();
    pushKey(d, SDLK_F11, true);
    pushKey(d, SDLK_F11, true, true);  // auto-repeat does not toggle back
    pump(d);
    EXPECT_TRUE(d.isFullscreen());
    pushKey(d, SDLK_F11, false);
    // Alt+Enter turns fullscreen off again after F11 turned it on.
    pushKey(d, SDLK_RETURN, true, false, KMOD_LALT);
    pushKey(d, SDLK_RETURN, false, false, KMOD_LALT);
    pump(d);
    EXPECT_FALSE(d.isFullscreen());
    EXPECT_TRUE(drainQueue(d).empty());  // Enter with Alt is no button press
    pushKey(d, SDLK_RETURN, true, false, KMOD_LALT);
    pump(d);
    // A fresh Alt+Enter press, after the earlier release, turns it back on.
    EXPECT_TRUE(d.isFullscreen());
    // Esc leaves fullscreen first, then closes the window.
    pushKey(d, SDLK_ESCAPE, true);
    pump(d);
    EXPECT_FALSE(d.isFullscreen());
    EXPECT_TRUE(d.isOpen());
    pushKey(d, SDLK_ESCAPE, false);
    // A fresh Esc press, after the release, now closes the window.
    pushKey(d, SDLK_ESCAPE, true);
    pump(d);
    EXPECT_FALSE(d.isOpen());
}

TEST_F(DummyDisplayTest, StartsFullscreenWhenAsked) {
    DisplaySetup setup;
    setup.startFullscreen = true;
    setup.skinWindow = true;
    Display d(setup);
    ASSERT_TRUE(d.init("fs"));
    EXPECT_TRUE(d.isFullscreen());
    // No skin in fullscreen: the picture is laid out by aspect over the client.
    const auto size = d.clientSize();
    // This request sets only the client size and not skin, as in fullscreen.
    LayoutRequest r;
    r.clientWidth = size.width;
    r.clientHeight = size.height;
    EXPECT_EQ(d.lcdRect(), computeLcdRect(r));
}

TEST_F(DummyDisplayTest, WindowCloseEventClosesTheDisplay) {
    Display d(DisplaySetup{});
    ASSERT_TRUE(d.init("close"));
    useClock(d);
    pushWindowEvent(d, SDL_WINDOWEVENT_CLOSE);
    pump(d);
    EXPECT_FALSE(d.isOpen());
    // Frames after closing are ignored.
    std::vector<std::uint8_t> frame(480 * 160, 0xFF);
    // After closing, frame data is ignored and the pixels stay black.
    d.updateFrameData(frame.data(), true, 480, 160);
    EXPECT_EQ(d.pixels()[0], 0u);
}

TEST_F(DummyDisplayTest, TitleGoesToTheWindow) {
    Display d(DisplaySetup{});
    ASSERT_TRUE(d.init("first"));
    EXPECT_STREQ(SDL_GetWindowTitle(d.sdlWindow()), "first");
    d.setTitle("Zelmorvant - 12.5 MIPS");
    EXPECT_STREQ(SDL_GetWindowTitle(d.sdlWindow()), "Zelmorvant - 12.5 MIPS");
}

TEST_F(DummyDisplayTest, FramesOutsideTheirBoundsLeaveThePictureUnchanged) {
    Display d(DisplaySetup{});
    ASSERT_TRUE(d.init("frames"));
    // 32 MiB of memory starting at address 0x30000000, so 0x30100000 is offset 0x100000.
    std::vector<std::uint8_t> sdram(32u << 20, 0);
    // A recognisable RGB565 frame at 0x30100000: every pixel 0xF800 (red).
    for (std::size_t i = 0x100000; i < 0x100000 + 480 * 160; i += 2) sdram[i + 1] = 0xF8;
    // A stride of 0 is accepted here and gives 160 decoded rows.
    d.updateFrame(sdram.data(), 0x30100000, true, 0, 160);
    // RGB565 red decodes to 0x00FF0000.
    ASSERT_EQ(d.pixels()[0], 0x00FF0000u);
    ASSERT_EQ(d.decodedRows(), 160);
    const auto before = d.pixels();

    // Now point at a region of different pixels, through invalid requests.
    for (std::size_t i = 0; i < 480 * 160; i += 2) sdram[i] = 0x1F;  // blue at 0x30000000
    struct Case {
        std::uint32_t address;
        std::uint32_t stride;
        int rows;
    };
    // Rejected cases: no rows; 1025 rows; a stride of 100 bytes, below the 480 that a row of 240
    // two-byte pixels needs; a start 480 x 159 bytes before the end, so the 160th row runs past 32
    // MiB; and an address below 0x30000000.
    const Case rejected[] = {
        {0x30000000, 480, 0},   {0x30000000, 480, 1025},
        {0x30000000, 100, 160}, {0x30000000 + (32u << 20) - 480 * 159, 480, 160},
        {0x2FFFFF00, 480, 160},
    };
    for (const Case& c : rejected) {
        d.updateFrame(sdram.data(), c.address, true, c.stride, c.rows);
        EXPECT_EQ(d.pixels(), before) << std::hex << c.address << std::dec << " rows " << c.rows;
    }
    // No memory at all.
    d.updateFrame(nullptr, 0x30000000, true, 480, 160);
    EXPECT_EQ(d.pixels(), before);
    // A stride one byte short of a 16-bit row.
    d.updateFrameData(sdram.data(), true, 479, 160);
    EXPECT_EQ(d.pixels(), before);

    // A valid one of 120 rows replaces the picture and its row count.
    d.updateFrame(sdram.data(), 0x30000000, true, 480, 120);
    EXPECT_EQ(d.decodedRows(), 120);
    EXPECT_EQ(d.pixels().size(), 240u * 120);
    EXPECT_EQ(d.pixels()[0], 0x000000FFu);
}

TEST_F(DummyDisplayTest, SmoothScalingOrForcedPlainRendererStartsNoPresenter) {
    {
        Display d(DisplaySetup{});
        ASSERT_TRUE(d.init("smooth"));
        Display::ViewSettings view;
        view.smoothScaling = true;
        // Smooth scaling takes effect at the layout refresh and leaves no synced presenter.
        d.applyViewSettings(view);
        d.refreshLayout();
        EXPECT_FALSE(d.usesSyncedPresentation());
    }
    {
        DisplaySetup setup;
        setup.plainRendererForced = true;
        Display d(setup);
        ASSERT_TRUE(d.init("plain"));
        EXPECT_FALSE(d.usesSyncedPresentation());
        std::vector<std::uint8_t> frame(480 * 160, 0x55);
        d.updateFrameData(frame.data(), true, 480, 160);
        // With the plain renderer forced, a frame is taken but none is counted as presented.
        EXPECT_EQ(d.presentedFrames(), 0u);
    }
}

// Moves into a temporary folder so screenshots land there; TearDown moves back to the earlier
// working directory.
class ScreenshotTest : public DummyDisplayTest {
protected:
    void SetUp() override {
        DummyDisplayTest::SetUp();
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }
    testing::TempDir dir_{"screenshot"};
    std::filesystem::path previous_;
};

TEST_F(ScreenshotTest, F12WritesTheDecodedLcdAsPng) {
    Display d(DisplaySetup{});
    ASSERT_TRUE(d.init("shot"));
    useClock(d);
    // A 12-bit frame of 100 rows with a different colour in each row.
    std::vector<std::uint8_t> frame(360 * 100);
    for (int r = 0; r < 100; ++r)
        for (int i = 0; i < 360; ++i) frame[r * 360 + i] = static_cast<std::uint8_t>(r * 7 + i);
    // false selects the 12-bit decoding; the other tests pass true for 16-bit frames.
    d.updateFrameData(frame.data(), false, 360, 100);

    ::testing::internal::CaptureStdout();
    pushKey(d, SDLK_F12, true);
    pushKey(d, SDLK_F12, true, true);  // auto-repeat takes no second picture
    pushKey(d, SDLK_F12, false);
    // One pump: the F12 press takes a picture, while its repeat and release take none.
    pump(d);
    // A direct F12 press takes the second picture.
    d.handleKey(down(vk::kF12));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(drainQueue(d).empty());  // F12 presses no button

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(".")) files.push_back(entry.path().filename());
    // Shortest name first: the second picture in the same second gets "-2".
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        // Shorter names sort first, then by name, so a "-2" picture comes after its first.
        return a.string().size() < b.string().size() || (a.string().size() == b.string().size() && a < b);
    });
    ASSERT_EQ(files.size(), 2u);
    const std::regex first(R"(zelmorvant-\d{8}-\d{6}\.png)");
    EXPECT_TRUE(std::regex_match(files[0].string(), first)) << files[0];
    const std::regex second(R"(zelmorvant-\d{8}-\d{6}(-2)?\.png)");
    EXPECT_TRUE(std::regex_match(files[1].string(), second)) << files[1];
    // Within the same second, the second picture gets the first one's name plus -2; across a
    // second boundary, each carries its own time.
    if (files[1].string().size() > files[0].string().size()) {
        EXPECT_EQ(files[1].string(), files[0].stem().string() + "-2.png");
    }
    EXPECT_NE(out.find("[Display] Screenshot saved to " + files[0].string()), std::string::npos) << out;

    SDL_Surface* loaded = IMG_Load(files[0].c_str());
    ASSERT_NE(loaded, nullptr) << IMG_GetError();
    // RGB888 gives each pixel as one 32-bit 0x00RRGGBB word, the same format as d.pixels().
    SDL_Surface* rgb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB888, 0);
    SDL_FreeSurface(loaded);
    ASSERT_NE(rgb, nullptr);
    // The picture is the decoded 240 x 100 LCD, not the window.
    EXPECT_EQ(rgb->w, 240);
    EXPECT_EQ(rgb->h, 100);
    int mismatches = 0;
    for (int y = 0; y < rgb->h; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(rgb->pixels) + y * rgb->pitch);
        for (int x = 0; x < 240; ++x) mismatches += (row[x] & 0xFFFFFF) != d.pixels()[y * 240 + x];
    }
    SDL_FreeSurface(rgb);
    EXPECT_EQ(mismatches, 0);
}

TEST_F(ScreenshotTest, UnwritableFolderGivesAWarningAndGoesOn) {
    Display d(DisplaySetup{});
    ASSERT_TRUE(d.init("shot"));
    const auto gone = dir_.path() / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    // The working directory is removed after entering it, so no file can be created there.
    std::filesystem::remove(gone);
    ::testing::internal::CaptureStderr();
    // saveScreenshot returns no path when it cannot write, prints a warning, and the window stays
    // open.
    EXPECT_FALSE(d.saveScreenshot().has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Warning] Cannot save screenshot zelmorvant-"), std::string::npos) << err;
    EXPECT_TRUE(d.isOpen());
}

}  // namespace
}  // namespace zelmorvant
