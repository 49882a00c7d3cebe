#pragma once

// The emulator's live window on SDL2: the LCD picture (plain, inside the
// console skin, or fullscreen), the keyboard, mouse and controller fed to
// the button mask (host/button_inputs.h), the hotkeys (host/hotkeys.h) with
// pause / single step / snapshot requests, and F12 screenshots.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/button_inputs.h"
#include "host/display_layout.h"
#include "host/frontend_settings.h"
#include "host/hotkeys.h"
#include "host/input_manager.h"
#include "host/window_messages.h"
#include "host/window_renderer.h"
#include "session/session_display.h"

struct SDL_Window;
union SDL_Event;

namespace zelmorvant {

class ConsoleSkin;
class SyncedPresenter;
namespace win {
class X11Embedding;
}

class Display final : public SessionDisplay {
public:
    static constexpr int kBindingSlots = win::kBindingSlots;
    // The button bits of the 12 binding slots, in slot order.
    static constexpr const std::array<std::uint32_t, kBindingSlots>& kSlotBits = win::kSlotButtonBits;
    // Default keyboard bindings (virtual-key codes): arrows, Z, X, C, V, A,
    // S, Space, Enter.
    static constexpr const std::array<std::uint32_t, kBindingSlots>& kDefaultKeyBindings =
        win::kDefaultKeyboardBindings;
    // Default controller bindings: hat up/down/left/right, buttons 0 to 7.
    static const std::array<std::uint32_t, kBindingSlots> kDefaultControllerBindings;
    // A pulse without a duration lasts this long.
    static constexpr std::uint32_t kDefaultPulseMs = ButtonInputs::kDefaultPulseMs;

    // The view settings (from the settings file once it exists).
    struct ViewSettings {
        AspectMode aspect = AspectMode::Ratio3x2;
        bool integerScaling = false;
        bool smoothScaling = false;
        int volume = 100;
    };

    using KeyInput = zelmorvant::KeyInput;

    explicit Display(const DisplaySetup& setup);
    ~Display() override;

    // SessionDisplay
    bool init(const std::string& title) override;
    void processEvents() override;
    bool isOpen() const override { return open_; }
    void close() override;
    void setTitle(const std::string& text) override;
    void updateFrame(const std::uint8_t* sdram, std::uint32_t frameAddress, bool rgb565, std::uint32_t stride,
                     int rows) override;
    void updateFrameData(const std::uint8_t* data, bool rgb565, std::uint32_t stride, int rows) override;
    std::uint64_t presentedFrames() const override;
    bool usesSyncedPresentation() const override;
    const std::vector<std::uint32_t>& pixels() const override { return pixels_; }
    int decodedRows() const override { return decodedRows_; }
    bool paused() const override { return paused_; }
    bool takeStepRequest() override;
    bool takeSnapshotRequest() override;
    bool takeStateRequest(StateRequest& request) override;
    bool fastForward() const override { return fastForwardHeld_ || fastForwardToggled_; }
    bool rewinding() const override { return rewindHeld_; }
    std::uint32_t currentMask() const override { return buttons_.current(); }
    bool takeQueuedMask(std::uint32_t& mask) override { return buttons_.takeQueued(mask); }
    void clearMaskQueue() override { buttons_.clearQueue(); }
    int volume() const override { return view_.volume; }

    // Settings: defaults until the settings file arrives; then refreshLayout().
    void reloadUserSettings();
    void applyViewSettings(const ViewSettings& view);
    const ViewSettings& viewSettings() const { return view_; }
    void setKeyboardBindings(const std::array<std::uint32_t, kBindingSlots>& bindings) { keyBindings_ = bindings; }
    void setStateKeys(const StateKeys& keys) { stateKeys_ = keys; }
    // The slot the save-state keys act on (0..9); the next-slot key moves it.
    int stateSlot() const { return stateSlot_; }
    const std::array<std::uint32_t, kBindingSlots>& controllerBindings() const { return controllerBindings_; }

    // Input.
    // Union of the slot bits of every keyboard binding equal to virtualKey.
    std::uint32_t mapConfiguredKeyboardKey(std::uint32_t virtualKey) const;
    // Window-level keys first (the launcher's Ctrl keys, fullscreen, then
    // the hotkeys of host/hotkeys.h), then the key's button mask.
    void handleKey(const KeyInput& key);
    void keyboardButton(std::uint32_t virtualKey, std::uint32_t mask, bool down);
    void mouseButton(int x, int y, bool down);
    void gamepadButtons(std::uint32_t mask);
    // A message from the embedding launcher: reload the settings (0x8001),
    // pulse buttons (0x8002), close, or a key it forwards (a Ctrl key it
    // forwards counts as held until it forwards the release).
    void handleWindowMessage(const win::WindowMessage& message);
    // Holds mask for durationMs (0 means 180 ms); the launcher uses it for
    // the video transport keys.
    void pulseButton(std::uint32_t mask, std::uint32_t durationMs);
    void updateHostButtons();
    // Focus loss: every key, mouse button and pulse is released.
    void releaseAllInputs();

    // Window.
    void toggleFullscreen();
    bool isFullscreen() const { return fullscreen_; }
    void refreshLayout();
    LcdRect lcdRect() const { return lcdRect_; }
    ClientSize clientSize() const { return ClientSize{clientWidth_, clientHeight_}; }
    bool skinMode() const { return skin_ != nullptr; }
    bool embedded() const { return embedding_ != nullptr; }
    SDL_Window* sdlWindow() const { return window_; }
    void handleEvent(const SDL_Event& event);

    // F12: the decoded LCD (240 x rows, 1:1) as a PNG in the working folder.
    std::optional<std::filesystem::path> saveScreenshot();

    // The millisecond clock of pulses and the event pump (tests set their own).
    void setMillisecondClock(std::function<std::uint64_t()> clock) { clock_ = std::move(clock); }

private:
    bool skinVisible() const { return skin_ != nullptr && !fullscreen_; }
    std::uint64_t nowMs() const { return clock_(); }
    // After a change of the button mask: pressed buttons are drawn on the skin.
    void showButtons(bool changed);
    void redrawSkin();
    void runHotkey(const Hotkey& hotkey);
    void runStateHotkey(HotkeyAction action, bool down, bool firstPress);
    bool createPlainRenderer();
    void startPresenter();
    void stopPresenter();
    void sendBackground();
    void presentFrame();
    void drawPlain();
    // WM_COMMAND id to the embedding launcher's window.
    void postCommand(std::uint32_t id);
    static int windowEventWatch(void* self, SDL_Event* event);

    DisplaySetup setup_;
    int scale_;
    std::string title_;

    SDL_Window* window_ = nullptr;
    std::unique_ptr<win::X11Embedding> embedding_;
    win::WindowRenderer renderer_;  // plain path, main thread; absent while a presenter runs
    int rendererDriverIndex_ = -1;
    std::unique_ptr<SyncedPresenter> presenter_;
    std::uint64_t presentedTotal_ = 0;
    std::unique_ptr<ConsoleSkin> skin_;
    // Keyboard and game controllers; the selected controller is polled.
    std::unique_ptr<win::InputManager> inputs_;
    std::uint64_t lastControllerPollMs_ = 0;

    bool open_ = false;
    bool paused_ = false;
    bool stepRequested_ = false;
    bool snapshotRequested_ = false;
    // Save-state keys pressed since the session last looked, oldest first.
    std::deque<StateRequest> stateRequests_;
    StateKeys stateKeys_;
    bool fastForwardHeld_ = false;
    bool fastForwardToggled_ = false;
    bool rewindHeld_ = false;
    int stateSlot_ = 0;
    bool fullscreen_ = false;
    bool mouseCaptured_ = false;
    bool watching_ = false;
    // Where the window was before fullscreen.
    struct {
        int x = 0, y = 0, w = 0, h = 0;
    } savedWindow_;

    ViewSettings view_;
    std::array<std::uint32_t, kBindingSlots> keyBindings_ = kDefaultKeyBindings;
    std::array<std::uint32_t, kBindingSlots> controllerBindings_ = kDefaultControllerBindings;

    int clientWidth_ = 1;
    int clientHeight_ = 1;
    LcdRect lcdRect_;

    ButtonInputs buttons_;
    bool forwardedCtrl_ = false;
    std::uint64_t lastPumpMs_ = ~0ull;

    std::vector<std::uint32_t> pixels_;
    int decodedRows_ = 160;

    std::function<std::uint64_t()> clock_;
};

}  // namespace zelmorvant
