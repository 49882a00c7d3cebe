// Controllers through SDL's virtual joysticks: listing, stable ids,
// selection, polling of game controllers and plain joysticks, unplugging and
// plugging back; and what binding codes, the button mask, capture and
// presets make of a polled state.
#include "host/input_manager.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zelmorvant::win {
namespace {

// ---------------------------------------------------------------------------
// Binding codes on hand-made states.

InputState withPov(std::int32_t pov) {
    // Builds an otherwise default state with only the hat set. The default hat is -1, centred, as
    // the keyboard test below checks.
    InputState s;
    s.pov = pov;
    return s;
}
// Indices 0 to 3 go to the stick axes and 4 and 5 to triggers[0] and triggers[1]. So withAxis(5,
// 12001) sets the right trigger, matching the binding codes 128 + 2 * index for the negative side
// and 129 + 2 * index for the positive side (axis 5 gives 138 and 139).
InputState withAxis(int axis, std::int32_t value) {
    InputState s;
    if (axis < 4) s.axes[axis] = value;
    else
        s.triggers[axis - 4] = value;
    return s;
}
// Presses a single button by index; the cases reach up to button 127, the highest button code.
InputState withButton(int button) {
    InputState s;
    s.buttons[button] = 1;
    return s;
}

// The code ranges are 0..127 for buttons, 128..139 for axis half-ranges and 200..203 for hat up,
// down, left and right. A hat direction covers 45 degrees either side inclusive: 4500 is up and
// right, 4501 only right. An axis counts only beyond 12000 in magnitude, so exactly ±12000 is
// inactive.
TEST(InputBindings, CodesAreActiveExactlyInTheirRange) {
    const struct {
        const char* what;
        InputState state;
        // The listed codes must be active, and every other code from -1 to 255 must read inactive.
        std::vector<int> active;  // every code 0..255 not listed must be inactive
    } cases[] = {
        {"released, hat centred", InputState{}, {}},
        {"button 0", withButton(0), {0}},
        {"button 127", withButton(127), {127}},
        {"pov 0", withPov(0), {200}},
        {"pov 4500: up and right", withPov(4500), {200, 203}},
        {"pov 4501", withPov(4501), {203}},
        {"pov 9000", withPov(9000), {203}},
        {"pov 13500: down and right", withPov(13500), {201, 203}},
        {"pov 18000", withPov(18000), {201}},
        {"pov 22500: down and left", withPov(22500), {201, 202}},
        {"pov 27000", withPov(27000), {202}},
        {"pov 31499", withPov(31499), {202}},
        {"pov 31500: up and left", withPov(31500), {200, 202}},
        {"pov 35999", withPov(35999), {200}},
        {"pov 36000 is not valid", withPov(36000), {}},
        {"pov -1 centred", withPov(-1), {}},
        {"axis 0 at -12000", withAxis(0, -12000), {}},
        {"axis 0 at -12001", withAxis(0, -12001), {128}},
        {"axis 0 at 12001", withAxis(0, 12001), {129}},
        {"axis 1 full down", withAxis(1, 32767), {131}},
        {"axis 3 full up", withAxis(3, -32768), {134}},
        {"left trigger pressed", withAxis(4, 32767), {137}},
        {"right trigger at 12000", withAxis(5, 12000), {}},
        {"right trigger pressed", withAxis(5, 12001), {139}},
        {"trigger resting low on a plain joystick", withAxis(4, -32768), {136}},
    };
    // Starting at -1 also checks that an unbound slot value is never active, whatever the state.
    for (const auto& c : cases) {
        for (int code = -1; code <= 255; ++code) {
            const bool expected = std::find(c.active.begin(), c.active.end(), code) != c.active.end();
            EXPECT_EQ(bindingActive(c.state, code), expected) << c.what << ", code " << code;
        }
    }
}

// Bindings have 12 slots. In the axis cases, the code in slot 0 raises 0x001, slot 2 raises 0x004
// and slot 4 raises 0x010. The left stick and the two triggers add their bits whatever the slots
// hold: stick directions give 0x001 to 0x008, the left trigger 0x800 and the right trigger 0x1000.
TEST(InputBindings, ButtonMaskFromBindingsLeftStickAndTriggers) {
    const std::array<int, 12> standard = kDefaultControllerBindings;
    std::array<int, 12> leftOnButton = standard;
    // Slot 2 is moved to an unpressed button 9. The stick-left case then shows that 0x004 comes
    // from the stick itself, not from slot 2.
    leftOnButton[2] = 9;
    // Every direction slot holds an axis code here. Code 134 (axis 3 negative) in slot 2 turns
    // right stick up into Left, and code 139 in slot 4 turns the right trigger into A.
    std::array<int, 12> axes = {129, 128, 134, 130, 139, 137, 0, 1, 2, 3, 4, 5};
    // Builds a state from a mutator, for cases that press several controls at once.
    const auto make = [](std::function<void(InputState&)> f) {
        InputState s;
        f(s);
        return s;
    };
    const struct {
        const char* what;
        InputState state;
        std::array<int, 12> bindings;
        std::uint32_t mask;
    } cases[] = {
        {"nothing", InputState{}, standard, 0},
        {"hat up-right", withPov(4500), standard, 0x001 | 0x008},
        {"A", withButton(0), standard, 0x010},
        {"Start", withButton(7), standard, 0x100},
        {"Select", withButton(6), standard, 0x200},
        {"C from either slot", withButton(2), standard, 0x400},
        {"C from the other slot", withButton(3), standard, 0x400},
        {"both C slots", make([](InputState& s) { s.buttons[2] = s.buttons[3] = 1; }), standard, 0x400},
        {"L and R", make([](InputState& s) { s.buttons[4] = s.buttons[5] = 1; }), standard, 0x040 | 0x080},
        {"unbound button", withButton(20), standard, 0},
        {"left stick left though slot 2 is a button", withAxis(0, -32768), leftOnButton, 0x004},
        {"left stick right", withAxis(0, 20000), standard, 0x008},
        {"left stick up", withAxis(1, -20000), standard, 0x001},
        {"left stick down", withAxis(1, 20000), standard, 0x002},
        {"left stick inside the dead zone", withAxis(1, 12000), standard, 0},
        {"right stick is not the D-pad", withAxis(2, -32768), standard, 0},
        {"left trigger rewinds", withAxis(4, 32767), standard, 0x800},
        {"right trigger fast-forwards", withAxis(5, 32767), standard, 0x1000},
        {"axis bindings: right stick up is Left", withAxis(3, -20000), axes, 0x004},
        {"axis bindings: right trigger is A and fast forward", withAxis(5, 20000), axes, 0x010 | 0x1000},
        {"axis bindings: left stick right is Up and the D-pad Right", withAxis(0, 20000), axes, 0x001 | 0x008},
    };
    // Each case reports its description, so a wrong mask names the control that caused it.
    for (const auto& c : cases) EXPECT_EQ(controllerButtonMask(c.state, c.bindings), c.mask) << c.what;
}

// Preset 1 reorders the face buttons, reading 1, 2, 0 where presets 0 and 2 read 0, 1, 2. The
// first four slots are the hat codes in every preset.
TEST(InputBindings, Presets) {
    EXPECT_EQ(presetBindings(0), (std::array<int, 12>{200, 201, 202, 203, 0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(presetBindings(1), (std::array<int, 12>{200, 201, 202, 203, 1, 2, 0, 3, 4, 5, 6, 7}));
    EXPECT_EQ(presetBindings(2), (std::array<int, 12>{200, 201, 202, 203, 0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_STREQ(kPresetNames[1], "PlayStation");
}

// Capture looks at buttons first, then the hat, then axes, and takes the lowest index within each
// group. A code already active in the previous state does not count; it must be released and
// pressed again. Rolling the hat from up to up-right therefore yields 203, since up was already
// held.
TEST(InputBindings, CaptureTakesTheFirstNewControlInOrder) {
    const auto make = [](std::function<void(InputState&)> f) {
        InputState s;
        f(s);
        return s;
    };
    const InputState idle;
    const struct {
        const char* what;
        // The start state marks what is already held, so nothing active in it can be captured
        // straight away.
        std::vector<InputState> ticks;  // ticks[0] is the state when the capture starts
        int tick;                       // the tick that captures, -1 none
        int code;
    } cases[] = {
        {"a button", {idle, idle, withButton(9)}, 2, 9},
        {"two buttons at once: the lower", {idle, make([](InputState& s) { s.buttons[40] = s.buttons[3] = 1; })}, 1, 3},
        {"a button beats a hat", {idle, make([](InputState& s) { s.buttons[100] = 1, s.pov = 0; })}, 1, 100},
        {"a hat beats an axis", {idle, make([](InputState& s) { s.pov = 27000, s.axes[0] = -30000; })}, 1, 202},
        {"hat order: up before right", {idle, withPov(4500)}, 1, 200},
        {"hat order: down before left", {idle, withPov(22500)}, 1, 201},
        {"axes: lower axis first",
         {idle, make([](InputState& s) { s.axes[3] = 30000, s.triggers[0] = 30000; })},
         1,
         135},
        {"axes: a trigger", {idle, withAxis(5, 32767)}, 1, 139},
        {"held at the start does not count", {withButton(5), withButton(5), withButton(5)}, -1, 0},
        {"held at the start, then pressed again", {withButton(5), idle, withButton(5)}, 2, 5},
        {"a held button does not hide a new one",
         {withButton(1), make([](InputState& s) { s.buttons[1] = s.buttons[2] = 1; })},
         1,
         2},
        {"hat held up, then rolled to up-right: right is new", {withPov(0), withPov(4500)}, 1, 203},
        {"stick already pushed at the start", {withAxis(0, -30000), withAxis(0, -31000)}, -1, 0},
        {"stick swung from left to right", {withAxis(0, -30000), withAxis(0, 30000)}, 1, 129},
        {"inside the dead zone", {idle, withAxis(1, 12000), withAxis(1, -12000)}, -1, 0},
    };
    // A fresh capture per case; only the first tick that returns a code is recorded, later results
    // are ignored.
    for (const auto& c : cases) {
        BindingCapture capture;
        capture.start(c.ticks[0]);
        int capturedAt = -1;
        int code = 0;
        for (std::size_t t = 1; t < c.ticks.size(); ++t) {
            const auto result = capture.update(c.ticks[t]);
            if (result && capturedAt < 0) {
                capturedAt = static_cast<int>(t);
                code = *result;
            }
        }
        EXPECT_EQ(capturedAt, c.tick) << c.what;
        if (c.tick >= 0) {
            EXPECT_EQ(code, c.code) << c.what;
            // Once a code is returned the capture is finished: it reports inactive and takes no
            // further control, as the update just below checks.
            EXPECT_FALSE(capture.active()) << c.what << ": a capture ends with its code";
            EXPECT_FALSE(capture.update(withButton(0)).has_value()) << c.what;
        }
    }
    // Cancelled (Escape): nothing more is captured.
    BindingCapture capture;
    capture.start(idle);
    capture.cancel();
    EXPECT_FALSE(capture.update(withButton(0)).has_value());
}

// ---------------------------------------------------------------------------
// Devices: SDL virtual joysticks.

class VirtualPadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The dummy video driver lets SDL start without a display.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        // Only the virtual pads the tests attach.
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        // Both subsystems are started per test and quit in TearDown, so each test sees only the
        // pads it attaches.
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }
    // The test's own handles are closed first, then virtual devices are detached from index 0
    // until none remain. The break stops the loop if a detach fails, which would otherwise repeat
    // forever.
    void TearDown() override {
        for (SDL_Joystick* handle : handles_) SDL_JoystickClose(handle);
        handles_.clear();
        while (SDL_NumJoysticks() > 0) {
            if (SDL_JoystickDetachVirtual(0) != 0) break;
        }
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
    }

    // Attaches a pad; returns the test's own handle to drive its controls.
    SDL_Joystick* attach(SDL_JoystickType type, const char* name, Uint16 vendor = 0x1234, Uint16 product = 0x0042,
                         int axes = SDL_CONTROLLER_AXIS_MAX, int buttons = SDL_CONTROLLER_BUTTON_MAX, int hats = 0) {
        // SDL_zero clears every field the test does not set, such as the callbacks and masks.
        SDL_VirtualJoystickDesc desc;
        SDL_zero(desc);
        // SDL_JoystickAttachVirtualEx checks this version field against the library's descriptor
        // layout.
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = static_cast<Uint16>(type);
        // The defaults are the game controller's axis and button counts, so each standard control
        // exists on the pad.
        desc.naxes = static_cast<Uint16>(axes);
        desc.nbuttons = static_cast<Uint16>(buttons);
        desc.nhats = static_cast<Uint16>(hats);
        desc.vendor_id = vendor;
        desc.product_id = product;
        desc.name = name;
        // Returns the new device index, or a negative value on failure, which the EXPECT reports
        // with SDL's error.
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        // Opening the device gives the handle that SDL_JoystickSetVirtual* calls need to drive the
        // pad. The handle is kept in handles_ so TearDown closes it.
        SDL_Joystick* handle = SDL_JoystickOpen(index);
        EXPECT_NE(handle, nullptr) << SDL_GetError();
        handles_.push_back(handle);
        return handle;
    }
    // Device indices shift as pads come and go, so the index to detach is found by matching
    // instance ids. The handle is then closed and dropped from handles_ so TearDown does not close
    // it a second time.
    void detach(SDL_Joystick* handle) {
        const SDL_JoystickID instance = SDL_JoystickInstanceID(handle);
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == instance) {
                ASSERT_EQ(SDL_JoystickDetachVirtual(i), 0) << SDL_GetError();
                break;
            }
        }
        SDL_JoystickClose(handle);
        handles_.erase(std::find(handles_.begin(), handles_.end(), handle));
    }
    // Linear search on the shown name; returns nullptr when no device carries it.
    static const InputDevice* byName(const InputManager& m, const std::string& name) {
        for (const auto& d : m.devices()) {
            if (d.displayName == name) return &d;
        }
        return nullptr;
    }

    // Handles opened by attach and not yet detached; TearDown closes whatever remains.
    std::vector<SDL_Joystick*> handles_;
};

// With no pads, the keyboard entry is the single device. Selecting it, an empty id or an id no
// device has still keeps that id as selected, polls a fully released state and reports not live.
TEST_F(VirtualPadTest, WithoutControllersOnlyTheKeyboardIsListed) {
    InputManager inputs;
    ASSERT_TRUE(inputs.init());
    ASSERT_EQ(inputs.devices().size(), 1u);
    EXPECT_EQ(inputs.devices()[0].id, "keyboard");
    EXPECT_EQ(inputs.devices()[0].displayName, "Keyboard Only");
    for (const char* id : {"keyboard", "", "sdl-00000000000000000000000000000000"}) {
        inputs.select(id);
        EXPECT_EQ(inputs.selectedId(), id);
        const InputState state = inputs.poll();
        EXPECT_EQ(state, InputState{}) << id;
        EXPECT_EQ(state.pov, -1) << id;
        EXPECT_FALSE(inputs.live()) << id;
    }
}

// Opens a game controller's id as "sdl-" followed by its GUID string; device 0 stays the keyboard.
TEST_F(VirtualPadTest, GameControllerIsListedSelectedAndPolled) {
    SDL_Joystick* pad = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Test Pad");
    InputManager inputs;
    ASSERT_TRUE(inputs.init());
    ASSERT_EQ(inputs.devices().size(), 2u);
    EXPECT_EQ(inputs.devices()[0].id, "keyboard");
    const InputDevice& device = inputs.devices()[1];
    EXPECT_EQ(device.displayName, "Test Pad");
    EXPECT_TRUE(device.isGameController);
    EXPECT_FALSE(device.isStadia);
    // 32 hex digits of the GUID string plus the terminating null.
    char guid[33];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(pad), guid, sizeof guid);
    EXPECT_EQ(device.id, std::string("sdl-") + guid);

    inputs.select(device.id);
    // A virtual trigger at rest sits at -32768, yet the poll must equal InputState{}. So for a
    // game controller the manager reports a released trigger as the default. A plain joystick's
    // axis keeps its raw -32768, as the test below shows.
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    EXPECT_EQ(inputs.poll(), InputState{});
    // Live once the selected id has an opened device behind it.
    EXPECT_TRUE(inputs.live());

    // Each control of the pad, alone, and the state and mask it gives.
    const auto button = [pad](SDL_GameControllerButton b) {
        // Returns a setter that presses on true and releases on false, so each case can undo
        // itself.
        return [pad, b](bool on) { SDL_JoystickSetVirtualButton(pad, b, on ? 1 : 0); };
    };
    // A virtual pad's triggers span the whole axis range; fully released is
    // its lowest value.
    const auto axis = [pad](SDL_GameControllerAxis a, Sint16 v) {
        // Sticks rest at 0 and triggers at -32768, so releasing puts the axis back at its true
        // rest and the next poll reads released.
        const Sint16 rest =
            (a == SDL_CONTROLLER_AXIS_TRIGGERLEFT || a == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) ? -32768 : 0;
        return [pad, a, v, rest](bool on) { SDL_JoystickSetVirtualAxis(pad, a, on ? v : rest); };
    };
    const auto buttons = [pad](std::vector<SDL_GameControllerButton> list) {
        // Presses or releases a list of buttons together, for D-pad diagonals and conflicts.
        return [pad, list](bool on) {
            for (auto b : list) SDL_JoystickSetVirtualButton(pad, b, on ? 1 : 0);
        };
    };
    // The expected masks show several things. X and Y both give C (0x400), and stick clicks and
    // the right stick give nothing. The D-pad arrives as a hat angle, and with up and down
    // together up wins (pov 0).
    const struct {
        const char* what;
        std::function<void(bool)> set;
        std::function<bool(const InputState&)> check;
        std::uint32_t mask;  // with the standard bindings
    } cases[] = {
        {"A", button(SDL_CONTROLLER_BUTTON_A), [](const InputState& s) { return s.buttons[0] == 1; }, 0x010},
        {"B", button(SDL_CONTROLLER_BUTTON_B), [](const InputState& s) { return s.buttons[1] == 1; }, 0x020},
        {"X", button(SDL_CONTROLLER_BUTTON_X), [](const InputState& s) { return s.buttons[2] == 1; }, 0x400},
        {"Y", button(SDL_CONTROLLER_BUTTON_Y), [](const InputState& s) { return s.buttons[3] == 1; }, 0x400},
        {"left shoulder", button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER),
         [](const InputState& s) { return s.buttons[4] == 1; }, 0x040},
        {"right shoulder", button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER),
         [](const InputState& s) { return s.buttons[5] == 1; }, 0x080},
        {"Back", button(SDL_CONTROLLER_BUTTON_BACK), [](const InputState& s) { return s.buttons[6] == 1; }, 0x200},
        {"Start", button(SDL_CONTROLLER_BUTTON_START), [](const InputState& s) { return s.buttons[7] == 1; }, 0x100},
        {"left stick click", button(SDL_CONTROLLER_BUTTON_LEFTSTICK),
         [](const InputState& s) { return s.buttons[8] == 1; }, 0},
        {"right stick click", button(SDL_CONTROLLER_BUTTON_RIGHTSTICK),
         [](const InputState& s) { return s.buttons[9] == 1; }, 0},
        {"D-pad up and right", buttons({SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_RIGHT}),
         [](const InputState& s) { return s.pov == 4500; }, 0x009},
        {"D-pad down and left", buttons({SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_LEFT}),
         [](const InputState& s) { return s.pov == 22500; }, 0x006},
        {"D-pad up and down: up wins", buttons({SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_DOWN}),
         [](const InputState& s) { return s.pov == 0; }, 0x001},
        {"D-pad left", button(SDL_CONTROLLER_BUTTON_DPAD_LEFT), [](const InputState& s) { return s.pov == 27000; },
         0x004},
        {"left stick full left", axis(SDL_CONTROLLER_AXIS_LEFTX, -32768),
         [](const InputState& s) { return s.axes[0] == -32768; }, 0x004},
        {"left stick down (positive, as the pad reports it)", axis(SDL_CONTROLLER_AXIS_LEFTY, 32767),
         [](const InputState& s) { return s.axes[1] == 32767; }, 0x002},
        {"right stick right", axis(SDL_CONTROLLER_AXIS_RIGHTX, 20000),
         [](const InputState& s) { return s.axes[2] == 20000; }, 0},
        {"right stick up", axis(SDL_CONTROLLER_AXIS_RIGHTY, -20000),
         [](const InputState& s) { return s.axes[3] == -20000; }, 0},
        {"left trigger", axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767),
         [](const InputState& s) { return s.triggers[0] == 32767 && bindingActive(s, 137) && !bindingActive(s, 136); },
         0x800},
        {"right trigger", axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767),
         [](const InputState& s) { return s.triggers[1] == 32767; }, 0x1000},
    };
    // The control is pressed, polled, checked and released. The poll after release must be fully
    // default, so no case leaks into the next.
    for (const auto& c : cases) {
        c.set(true);
        const InputState state = inputs.poll();
        EXPECT_TRUE(c.check(state)) << c.what;
        EXPECT_EQ(controllerButtonMask(state, kDefaultControllerBindings), c.mask) << c.what;
        // lastState() must return exactly the state the latest poll produced.
        EXPECT_EQ(inputs.lastState(), state) << c.what;
        c.set(false);
        EXPECT_EQ(inputs.poll(), InputState{}) << c.what << " released";
    }
}

TEST_F(VirtualPadTest, PlainJoystickButtonsAxesAndHat) {
    // The plain joystick has 6 axes, 24 buttons and 1 hat. Axes 4 and 5 fill triggers[0] and
    // triggers[1] with their raw values.
    SDL_Joystick* stick = attach(SDL_JOYSTICK_TYPE_ARCADE_STICK, "Plain Stick", 0x2222, 0x0001, 6, 24, 1);
    InputManager inputs;
    ASSERT_TRUE(inputs.init());
    const InputDevice* device = byName(inputs, "Plain Stick");
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->isGameController);
    inputs.select(device->id);

    SDL_JoystickSetVirtualButton(stick, 23, 1);
    SDL_JoystickSetVirtualHat(stick, 0, SDL_HAT_LEFTDOWN);
    SDL_JoystickSetVirtualAxis(stick, 1, -20000);
    SDL_JoystickSetVirtualAxis(stick, 4, 30000);
    // Axis 5 is pressed fully low; for a plain joystick this stays -32768 and activates code 138,
    // its negative side.
    SDL_JoystickSetVirtualAxis(stick, 5, -32768);
    const InputState state = inputs.poll();
    EXPECT_TRUE(inputs.live());
    EXPECT_EQ(state.buttons[23], 1);
    EXPECT_EQ(state.buttons[0], 0);
    EXPECT_EQ(state.pov, 22500);
    EXPECT_EQ(state.axes[1], -20000);
    EXPECT_EQ(state.triggers[0], 30000);
    EXPECT_EQ(state.triggers[1], -32768);
    // Active codes: 23 is the button; 201 and 202 are hat down and left from LEFTDOWN; 130 is axis
    // 1 below -12000; 137 is axis 4 high; 138 is axis 5 low.
    for (int code : {23, 201, 202, 130, 137, 138}) EXPECT_TRUE(bindingActive(state, code)) << code;
    for (int code : {200, 203, 131, 136, 139}) EXPECT_FALSE(bindingActive(state, code)) << code;

    // Each SDL hat value maps to hundredths of a degree, clockwise from up, with centred as -1.
    const std::pair<Uint8, std::int32_t> hats[] = {
        {SDL_HAT_CENTERED, -1},     {SDL_HAT_UP, 0},       {SDL_HAT_RIGHTUP, 4500},   {SDL_HAT_RIGHT, 9000},
        {SDL_HAT_RIGHTDOWN, 13500}, {SDL_HAT_DOWN, 18000}, {SDL_HAT_LEFTDOWN, 22500}, {SDL_HAT_LEFT, 27000},
        {SDL_HAT_LEFTUP, 31500},
    };
    for (const auto& [hat, pov] : hats) {
        SDL_JoystickSetVirtualHat(stick, 0, hat);
        EXPECT_EQ(inputs.poll().pov, pov) << int(hat);
    }
}

TEST_F(VirtualPadTest, StadiaControllersAreNamedSo) {
    // Two pads must count as Stadia here: one named "Google Stadia" and one with vendor 0x18D1 and
    // product 0x9400. "Other Pad" shares the first one's vendor yet must not count.
    attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Google Stadia", 0x1111, 0x0001);
    attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Some Pad", 0x18D1, 0x9400);
    attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Other Pad", 0x1111, 0x0002);
    InputManager inputs;
    ASSERT_TRUE(inputs.init());
    ASSERT_EQ(inputs.devices().size(), 4u);
    int stadia = 0;
    for (const auto& d : inputs.devices()) {
        if (d.isStadia) {
            ++stadia;
            // A detected Stadia pad is listed under a fixed display name instead of the name the
            // device reports.
            EXPECT_EQ(d.displayName, "Stadia Controller");
        }
    }
    EXPECT_EQ(stadia, 2);
    ASSERT_NE(byName(inputs, "Other Pad"), nullptr);
    EXPECT_FALSE(byName(inputs, "Other Pad")->isStadia);
}

// Two pads with equal GUIDs are listed in attach order. The second gets the first's id with "#2"
// appended, so a selection can tell them apart.
TEST_F(VirtualPadTest, IdenticalPadsGetDistinctIds) {
    SDL_Joystick* first = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Twin Pad");
    SDL_Joystick* second = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Twin Pad");
    InputManager inputs;
    ASSERT_TRUE(inputs.init());
    ASSERT_EQ(inputs.devices().size(), 3u);
    const std::string a = inputs.devices()[1].id;
    const std::string b = inputs.devices()[2].id;
    EXPECT_EQ(b, a + "#2");
    // Each id reads its own pad.
    SDL_JoystickSetVirtualButton(first, SDL_CONTROLLER_BUTTON_A, 1);
    SDL_JoystickSetVirtualButton(second, SDL_CONTROLLER_BUTTON_B, 1);
    inputs.select(a);
    EXPECT_EQ(controllerButtonMask(inputs.poll(), kDefaultControllerBindings), 0x010u);
    inputs.select(b);
    EXPECT_EQ(controllerButtonMask(inputs.poll(), kDefaultControllerBindings), 0x020u);
}

TEST_F(VirtualPadTest, UnpluggedPadReadsReleasedAndComesBackUnderItsId) {
    SDL_Joystick* pad = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Travel Pad");
    InputManager inputs;
    ASSERT_TRUE(inputs.init());
    const InputDevice* device = byName(inputs, "Travel Pad");
    ASSERT_NE(device, nullptr);
    const std::string id = device->id;
    inputs.select(id);
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_START, 1);
    EXPECT_EQ(inputs.poll().buttons[7], 1);

    // After the detach, processDeviceEvents returns true for the changed list. The selection keeps
    // the missing id, and polls read released and not live.
    detach(pad);
    EXPECT_TRUE(inputs.processDeviceEvents());
    EXPECT_EQ(inputs.devices().size(), 1u);
    EXPECT_EQ(inputs.selectedId(), id);
    EXPECT_EQ(inputs.poll(), InputState{});
    EXPECT_FALSE(inputs.live());

    // Plugged back in (SDL gives it a new instance): the same id, opened again.
    SDL_Joystick* back = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Travel Pad");
    // The returning pad gets its old id back because its GUID and name are unchanged, and the
    // selected id opens it again.
    EXPECT_TRUE(inputs.processDeviceEvents());
    ASSERT_NE(inputs.find(id), nullptr);
    SDL_JoystickSetVirtualButton(back, SDL_CONTROLLER_BUTTON_B, 1);
    const InputState state = inputs.poll();
    EXPECT_TRUE(inputs.live());
    EXPECT_EQ(state.buttons[1], 1);
    // Start was pressed on the detached instance; the new instance starts released, so only B
    // reads pressed.
    EXPECT_EQ(state.buttons[7], 0);

    // Even without the events, polling notices a pad going and coming.
    detach(back);
    // No processDeviceEvents call here: poll alone must notice the detach and, after the next
    // attach, reopen the pad.
    EXPECT_EQ(inputs.poll(), InputState{});
    EXPECT_FALSE(inputs.live());
    SDL_Joystick* again = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Travel Pad");
    SDL_JoystickSetVirtualButton(again, SDL_CONTROLLER_BUTTON_X, 1);
    EXPECT_EQ(inputs.poll().buttons[2], 1);
    EXPECT_TRUE(inputs.live());
}

TEST_F(VirtualPadTest, HotPlugEventsReachAnOwnerWithItsOwnEventLoop) {
    InputManager inputs;
    ASSERT_TRUE(inputs.init());
    // Selects an id no device has yet, so the late pad's arrival goes through handleEvent only.
    inputs.select("not-yet");
    attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Late Pad");
    // SDL_PumpEvents queues the device-added event so SDL_PollEvent can hand it out.
    SDL_PumpEvents();
    bool changed = false;
    SDL_Event event;
    while (SDL_PollEvent(&event)) changed = inputs.handleEvent(event) || changed;
    EXPECT_TRUE(changed);
    ASSERT_NE(byName(inputs, "Late Pad"), nullptr);
    // An unrelated event such as a key press must report no device change.
    SDL_Event other{};
    other.type = SDL_KEYDOWN;
    EXPECT_FALSE(inputs.handleEvent(other));
}

}  // namespace
}  // namespace zelmorvant::win
