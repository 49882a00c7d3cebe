#pragma once

// Game controllers on SDL2: the device list ("keyboard" first), selection by
// an id that stays the same across runs and re-plugging, polling into one
// uniform state record, and what the twelve controller bindings make of that
// state (the handheld's button mask, binding capture, presets).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/frontend_settings.h"

union SDL_Event;
struct _SDL_Joystick;
struct _SDL_GameController;

namespace zelmorvant::win {

// One polled controller: 128 buttons, four stick axes (left X, left Y, right
// X, right Y; -32768..32767, Y positive downward), two triggers and the hat
// in hundredths of a degree clockwise from up (-1 centred). Axes 0 to 5 are
// the four stick axes followed by the two triggers.
struct InputState {
    std::array<std::uint8_t, 128> buttons{};
    std::array<std::int32_t, 4> axes{};
    std::array<std::int32_t, 2> triggers{};
    std::int32_t pov = -1;

    std::int32_t axis(int index) const { return index < 4 ? axes[index] : triggers[index - 4]; }
    bool operator==(const InputState&) const = default;
};

struct InputDevice {
    std::string displayName;
    // "keyboard", or "sdl-" and the joystick GUID (with "#2", "#3", ... for
    // further devices of the same kind).
    std::string id;
    int instanceId = -1;  // SDL joystick instance id; -1 for the keyboard
    bool isGameController = false;
    bool isStadia = false;
};

inline constexpr const char* kKeyboardDeviceId = "keyboard";

// Binding codes: 0-127 button n; 128 + 2k / 129 + 2k axis k beyond -12000 /
// +12000 (k = 0..5, so 136-139 are the triggers); 200-203 hat up, down,
// left, right.
inline constexpr int kAxisCodeBase = 128;
inline constexpr int kHatUp = 200, kHatDown = 201, kHatLeft = 202, kHatRight = 203;
inline constexpr std::int32_t kAxisThreshold = 12000;

// The button-mask bits of the twelve slots (Up, Down, Left, Right, A, B,
// C, C, L, R, Select, Start).
inline constexpr std::array<std::uint32_t, kBindingSlots> kSlotButtonBits = {0x001, 0x002, 0x004, 0x008, 0x010, 0x020,
                                                                             0x400, 0x400, 0x040, 0x080, 0x200, 0x100};
inline constexpr std::array<const char*, kBindingSlots> kSlotNames = {
    "Up", "Down", "Left", "Right", "A", "B", "C (X)", "C (Y)", "L", "R", "Select", "Start"};
// The video rewind and fast-forward buttons, on the triggers.
inline constexpr std::uint32_t kRewindBit = 0x800;
inline constexpr std::uint32_t kFastForwardBit = 0x1000;

bool bindingActive(const InputState& state, int code);

// The button mask a controller state gives: every slot whose code is active,
// the left stick as the D-pad whatever the bindings, and the triggers as
// rewind and fast forward.
std::uint32_t controllerButtonMask(const InputState& state, const std::array<int, kBindingSlots>& bindings);

// Layouts: 0 "Stadia / Xbox", 1 "PlayStation" (A and B on the face buttons
// SDL reports as B and X), 2 "digiBLAST / USB".
inline constexpr std::array<const char*, 3> kPresetNames = {"Stadia / Xbox", "PlayStation", "digiBLAST / USB"};
std::array<int, kBindingSlots> presetBindings(int preset);

// Waits for the first control that becomes active after start(): a newly
// pressed button (lowest first), then a hat direction newly entered (up,
// down, left, right), then an axis newly beyond the threshold (axis 0 to 5,
// negative before positive). "Newly" compares with the previous update.
class BindingCapture {
public:
    void start(const InputState& now) {
        previous_ = now;
        active_ = true;
    }
    void cancel() { active_ = false; }
    bool active() const { return active_; }
    // The captured code, once; the capture then ends.
    std::optional<int> update(const InputState& now);

private:
    InputState previous_;
    bool active_ = false;
};

class InputManager {
public:
    InputManager() = default;
    ~InputManager();
    InputManager(const InputManager&) = delete;
    InputManager& operator=(const InputManager&) = delete;

    // Starts SDL's joystick and game controller support and builds the
    // list. False when SDL cannot: the list then holds the keyboard alone.
    bool init();
    void shutdown();

    // Rebuilds the list: the keyboard, then every attached joystick.
    void refresh();
    const std::vector<InputDevice>& devices() const { return devices_; }
    const InputDevice* find(const std::string& id) const;

    // Stores id and opens that device when it is in the list. An id that is
    // not (a pad unplugged since) stays selected and is opened when the pad
    // comes back.
    void select(const std::string& id);
    const std::string& selectedId() const { return selected_; }

    // The selected device's state; all released with the hat centred for the
    // keyboard, a missing device or one that cannot be read.
    InputState poll();
    const InputState& lastState() const { return last_; }
    // The last poll read a device.
    bool live() const { return live_; }

    // For an owner with its own SDL event loop: device arrival and removal.
    // True when the device list changed.
    bool handleEvent(const SDL_Event& event);
    // For an owner without one: takes the pending joystick and controller
    // events off SDL's queue and handles them. True when the list changed.
    bool processDeviceEvents();

private:
    void openSelected();
    void closeDevice();

    bool initialized_ = false;
    std::vector<InputDevice> devices_{InputDevice{"Keyboard Only", kKeyboardDeviceId}};
    std::string selected_ = kKeyboardDeviceId;
    _SDL_Joystick* joystick_ = nullptr;
    _SDL_GameController* controller_ = nullptr;
    InputState last_;
    bool live_ = false;
};

}  // namespace zelmorvant::win
