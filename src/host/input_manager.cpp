/*
 * Reads the selected game pad through SDL and turns its state into the emulated button mask.
 * InputManager rebuilds a device list that starts with a keyboard-only entry, opens the selected
 * device by its stable id, polls it into an InputState, and reopens it when it is unplugged and
 * plugged back in. processDeviceEvents drains SDL's joystick events so that the list follows
 * hot-plugging. bindingActive reads one binding code against an InputState; controllerButtonMask
 * and BindingCapture build on it for play and for rebinding. Before a successful init, poll
 * returns a default InputState.
 */
#include "host/input_manager.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

namespace zelmorvant::win {

namespace {

// Hat directions in hundredths of a degree, clockwise from up.
std::int32_t povFromDirections(bool up, bool down, bool left, bool right) {
    // Up wins over down; a lone horizontal direction counts only without either.
    if (up) return left ? 31500 : right ? 4500 : 0;
    // Down with right gives 13500, the south-east diagonal; up with down gives 0, because up is
    // checked first.
    if (down) return left ? 22500 : right ? 13500 : 18000;
    if (left) return 27000;
    if (right) return 9000;
    // -1 is the centred hat, which bindingActive treats as no direction.
    return -1;
}

std::int32_t povFromHat(Uint8 hat) {
    return povFromDirections((hat & SDL_HAT_UP) != 0, (hat & SDL_HAT_DOWN) != 0, (hat & SDL_HAT_LEFT) != 0,
                             (hat & SDL_HAT_RIGHT) != 0);
}

// A game controller's buttons in the order of the common pad layout: A, B,
// X, Y, left and right shoulder, Back, Start, left and right stick; then the
// buttons such pads rarely have.
constexpr SDL_GameControllerButton kControllerButtons[] = {
    SDL_CONTROLLER_BUTTON_A,
    SDL_CONTROLLER_BUTTON_B,
    SDL_CONTROLLER_BUTTON_X,
    SDL_CONTROLLER_BUTTON_Y,
    SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
    SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
    SDL_CONTROLLER_BUTTON_BACK,
    SDL_CONTROLLER_BUTTON_START,
    SDL_CONTROLLER_BUTTON_LEFTSTICK,
    SDL_CONTROLLER_BUTTON_RIGHTSTICK,
    SDL_CONTROLLER_BUTTON_GUIDE,
    SDL_CONTROLLER_BUTTON_MISC1,
    SDL_CONTROLLER_BUTTON_PADDLE1,
    SDL_CONTROLLER_BUTTON_PADDLE2,
    SDL_CONTROLLER_BUTTON_PADDLE3,
    SDL_CONTROLLER_BUTTON_PADDLE4,
    SDL_CONTROLLER_BUTTON_TOUCHPAD,
};

// Google's USB vendor id: its Stadia controller.
constexpr Uint16 kGoogleVendor = 0x18D1;

std::string guidText(SDL_JoystickGUID guid) {
    // 33 bytes hold the 32 hex digits of a GUID and the terminating zero.
    char text[33] = {};
    SDL_JoystickGetGUIDString(guid, text, sizeof text);
    return text;
}

bool isDeviceEvent(Uint32 type) {
    // Only add and remove events of either kind count; motion and button state is read by polling.
    return type == SDL_JOYDEVICEADDED || type == SDL_JOYDEVICEREMOVED || type == SDL_CONTROLLERDEVICEADDED ||
           type == SDL_CONTROLLERDEVICEREMOVED;
}

}  // namespace

bool bindingActive(const InputState& state, int code) {
    // Codes 0..127 index the button array directly.
    if (code >= 0 && code < 128) return state.buttons[code] != 0;
    if (code >= kAxisCodeBase && code < kAxisCodeBase + 12) {
        const int offset = code - kAxisCodeBase;
        // Each axis has two codes, an even offset for the negative direction and an odd one for
        // the positive: offset 3 is axis 1 pushed past +kAxisThreshold.
        const std::int32_t value = state.axis(offset / 2);
        return (offset % 2 == 0) ? value < -kAxisThreshold : value > kAxisThreshold;
    }
    const std::int32_t pov = state.pov;
    // Outside 0..35999, the centred -1 included, no hat direction is active.
    if (pov < 0 || pov > 35999) return false;
    switch (code) {
        // The ranges overlap at the diagonals so that a diagonal presses both neighbours: 4500 is
        // up and right, 31500 up and left.
        case kHatUp: return pov <= 4500 || pov > 31499;
        case kHatDown: return pov >= 13500 && pov <= 22500;
        case kHatLeft: return pov >= 22500 && pov <= 31500;
        case kHatRight: return pov >= 4500 && pov <= 13500;
        default: return false;
    }
}

std::uint32_t controllerButtonMask(const InputState& state, const std::array<int, kBindingSlots>& bindings) {
    std::uint32_t mask = 0;
    for (int slot = 0; slot < kBindingSlots; ++slot) {
        if (bindingActive(state, bindings[slot])) mask |= kSlotButtonBits[slot];
    }
    // The left stick drives the four directions whatever the bindings: negative X is Left (slot
    // 2), negative Y is Up (slot 0).
    if (state.axes[0] < -kAxisThreshold) mask |= kSlotButtonBits[2];
    if (state.axes[0] > kAxisThreshold) mask |= kSlotButtonBits[3];
    if (state.axes[1] < -kAxisThreshold) mask |= kSlotButtonBits[0];
    if (state.axes[1] > kAxisThreshold) mask |= kSlotButtonBits[1];
    // The left trigger sets the rewind bit and the right trigger the fast-forward bit, also apart
    // from the bindings.
    if (state.triggers[0] > kAxisThreshold) mask |= kRewindBit;
    if (state.triggers[1] > kAxisThreshold) mask |= kFastForwardBit;
    return mask;
}

std::array<int, kBindingSlots> presetBindings(int preset) {
    // Preset 1 reorders the face buttons so that slots 4, 5 and 6 take buttons 1, 2 and 0; every
    // other preset, 2 (custom) included, gets the defaults.
    if (preset == 1) return {200, 201, 202, 203, 1, 2, 0, 3, 4, 5, 6, 7};
    return kDefaultControllerBindings;
}

std::optional<int> BindingCapture::update(const InputState& now) {
    // An inactive capture returns nothing and leaves previous_ as it was.
    if (!active_) return std::nullopt;
    std::optional<int> code;
    // Only a fresh press counts, down now but up in previous_, so a button already held when
    // capture starts is ignored. Buttons come before hats and hats before axes; within a group the
    // lowest code wins.
    for (int button = 0; button < 128 && !code; ++button) {
        if (now.buttons[button] != 0 && previous_.buttons[button] == 0) code = button;
    }
    for (int hat = kHatUp; hat <= kHatRight && !code; ++hat) {
        if (bindingActive(now, hat) && !bindingActive(previous_, hat)) code = hat;
    }
    for (int axisCode = kAxisCodeBase; axisCode < kAxisCodeBase + 12 && !code; ++axisCode) {
        if (bindingActive(now, axisCode) && !bindingActive(previous_, axisCode)) code = axisCode;
    }
    // previous_ advances on every call, so a held input becomes fresh again only after a release.
    previous_ = now;
    // A capture ends itself; another capture needs it activated again.
    if (code) active_ = false;
    return code;
}

InputManager::~InputManager() { shutdown(); }

bool InputManager::init() {
    // Shutting down first lets init run again without leaving an open device or an extra subsystem
    // reference.
    shutdown();
    // The window may lose focus (the launcher's settings window, a child
    // window): pads keep working in the background.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    // SDL_InitSubSystem returns 0 on success.
    initialized_ = SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) == 0;
    // Runs even when init fails, so the list is reset to the keyboard entry.
    refresh();
    return initialized_;
}

void InputManager::shutdown() {
    closeDevice();
    last_ = InputState{};
    live_ = false;
    if (initialized_) {
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
        initialized_ = false;
    }
    // Leaves only the keyboard entry, so kKeyboardDeviceId can still be found.
    devices_.assign(1, InputDevice{"Keyboard Only", kKeyboardDeviceId});
}

void InputManager::refresh() {
    devices_.assign(1, InputDevice{"Keyboard Only", kKeyboardDeviceId});
    if (!initialized_) return;
    const int count = SDL_NumJoysticks();
    for (int index = 0; index < count; ++index) {
        InputDevice device;
        device.instanceId = SDL_JoystickGetDeviceInstanceID(index);
        // A negative instance id marks an index that is no longer valid, such as a pad removed in
        // the meantime.
        if (device.instanceId < 0) continue;
        device.isGameController = SDL_IsGameController(index) == SDL_TRUE;
        const char* name = device.isGameController ? SDL_GameControllerNameForIndex(index) : nullptr;
        if (name == nullptr) name = SDL_JoystickNameForIndex(index);
        device.displayName = name != nullptr ? name : "Game Controller";
        // A name containing "Stadia" or the Google vendor id relabels the device.
        if (device.displayName.find("Stadia") != std::string::npos ||
            SDL_JoystickGetDeviceVendor(index) == kGoogleVendor) {
            device.displayName = "Stadia Controller";
            device.isStadia = true;
        }
        // The GUID names the kind of device (bus, vendor, product, version,
        // name), not the port it sits in, so the id outlives re-plugging and
        // restarts; identical pads are told apart by their order.
        const std::string base = "sdl-" + guidText(SDL_JoystickGetDeviceGUID(index));
        // Counts earlier entries with the same GUID: the first pad keeps the bare id, the second
        // gets "#2", the third "#3".
        int same = 0;
        for (const InputDevice& earlier : devices_) {
            if (earlier.id == base || earlier.id.rfind(base + "#", 0) == 0) ++same;
        }
        device.id = same == 0 ? base : base + "#" + std::to_string(same + 1);
        devices_.push_back(std::move(device));
    }
}

const InputDevice* InputManager::find(const std::string& id) const {
    for (const InputDevice& device : devices_) {
        if (device.id == id) return &device;
    }
    return nullptr;
}

void InputManager::select(const std::string& id) {
    // The old device is closed and its last state cleared before the new id is stored, so no
    // pressed buttons carry over.
    closeDevice();
    last_ = InputState{};
    live_ = false;
    selected_ = id;
    openSelected();
}

void InputManager::closeDevice() {
    // Closing a game controller also releases the joystick handle taken from it, so joystick_ is
    // closed on its own only when no controller is open.
    if (controller_ != nullptr) SDL_GameControllerClose(controller_);
    else if (joystick_ != nullptr)
        SDL_JoystickClose(joystick_);
    controller_ = nullptr;
    joystick_ = nullptr;
}

void InputManager::openSelected() {
    // The keyboard entry and an empty id open nothing, and poll then returns a default state.
    if (!initialized_ || selected_ == kKeyboardDeviceId || selected_.empty()) return;
    const InputDevice* device = find(selected_);
    if (device == nullptr) return;
    const int count = SDL_NumJoysticks();
    for (int index = 0; index < count; ++index) {
        // Matched by instance id, because device indexes shift as devices come and go.
        if (SDL_JoystickGetDeviceInstanceID(index) != device->instanceId) continue;
        if (device->isGameController) {
            controller_ = SDL_GameControllerOpen(index);
            if (controller_ != nullptr) joystick_ = SDL_GameControllerGetJoystick(controller_);
        } else {
            joystick_ = SDL_JoystickOpen(index);
        }
        // Stops at the first match even when opening fails, leaving both handles null until poll
        // tries again.
        return;
    }
}

InputState InputManager::poll() {
    InputState state;
    // live_ turns true only when a device is actually read below.
    live_ = false;
    if (initialized_ && selected_ != kKeyboardDeviceId && !selected_.empty()) {
        // SDL_JoystickUpdate refreshes the device state that the getters below read directly,
        // without events.
        SDL_JoystickUpdate();
        // An unplugged device is closed here so that the branch below retries: refresh rebuilds
        // the ids and openSelected reopens the pad if the same id is back.
        if (joystick_ != nullptr && !SDL_JoystickGetAttached(joystick_)) closeDevice();
        if (joystick_ == nullptr) {
            // The selected pad may have come back since the last poll.
            refresh();
            openSelected();
        }
    }
    if (controller_ != nullptr) {
        SDL_GameController* pad = controller_;
        int n = 0;
        for (SDL_GameControllerButton button : kControllerButtons) {
            // Buttons are stored at their index in kControllerButtons, so codes 0..16 name the
            // same physical button on every mapped pad.
            state.buttons[n++] = SDL_GameControllerGetButton(pad, button) ? 1 : 0;
        }
        state.axes = {SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX),
                      SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY),
                      SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX),
                      SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY)};
        state.triggers = {SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT),
                          SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT)};
        // The D-pad buttons become a hat value so that hat bindings work on mapped pads too.
        state.pov = povFromDirections(SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_DPAD_UP) != 0,
                                      SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN) != 0,
                                      SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT) != 0,
                                      SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) != 0);
        live_ = true;
    } else if (joystick_ != nullptr) {
        // A joystick without a known layout: buttons, axes and hat as
        // numbered; the fifth and sixth axes serve as the triggers.
        const int buttons = std::min(SDL_JoystickNumButtons(joystick_), 128);
        for (int i = 0; i < buttons; ++i) state.buttons[i] = SDL_JoystickGetButton(joystick_, i) ? 1 : 0;
        const int axes = std::min(SDL_JoystickNumAxes(joystick_), 6);
        for (int i = 0; i < axes; ++i) {
            const std::int32_t value = SDL_JoystickGetAxis(joystick_, i);
            if (i < 4) state.axes[i] = value;
            else
                state.triggers[i - 4] = value;
        }
        // Only the first hat is read.
        if (SDL_JoystickNumHats(joystick_) > 0) state.pov = povFromHat(SDL_JoystickGetHat(joystick_, 0));
        live_ = true;
    }
    last_ = state;
    return state;
}

bool InputManager::handleEvent(const SDL_Event& event) {
    // Before init, or for any other event, returns false without touching anything.
    if (!initialized_ || (event.type != SDL_JOYDEVICEADDED && event.type != SDL_JOYDEVICEREMOVED)) return false;
    // Every controller is also a joystick: its controller events add nothing.
    if (joystick_ != nullptr && !SDL_JoystickGetAttached(joystick_)) {
        closeDevice();
        last_ = InputState{};
        live_ = false;
    }
    refresh();
    // Reopens the selected device when it was closed above or was missing, and leaves an open one
    // alone.
    if (joystick_ == nullptr) openSelected();
    return true;
}

bool InputManager::processDeviceEvents() {
    if (!initialized_) return false;
    SDL_JoystickUpdate();
    bool changed = false;
    SDL_Event events[32];
    while (true) {
        // Removes every queued event from joystick axis motion through controller sensor updates,
        // 32 at a time; device events are handled and the rest dropped, since poll reads state
        // directly.
        const int n = SDL_PeepEvents(events, 32, SDL_GETEVENT, SDL_JOYAXISMOTION, SDL_CONTROLLERSENSORUPDATE);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            // handleEvent stands left of || so every device event is handled even after changed is
            // set.
            if (isDeviceEvent(events[i].type)) changed = handleEvent(events[i]) || changed;
        }
    }
    return changed;
}

}  // namespace zelmorvant::win
