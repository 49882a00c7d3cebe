#include "host/display.h"

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <system_error>

#include "host/console_skin.h"
#include "host/frame_decoder.h"
#include "host/frontend_settings.h"
#include "host/synced_presenter.h"
#include "host/virtual_keys.h"
#include "host/x11_embed.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: SDL's video subsystem stays up until the process ends
// (see Display::close), so what SDL and the D-Bus library it loads allocated
// for it is still held at exit; the leak checker should not count that as ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2-2.0.so\nleak:libdbus-1.so\n"; }
#endif

namespace zelmorvant {

namespace vk = win::vk;

namespace {

// State requests waiting for the next refresh: a few, so quick presses are
// not lost, and no more.
constexpr std::size_t kMaxWaitingStateRequests = 16;

// Stands in for a size change of a window whose renderer belongs to the
// presenter thread.
Uint32 presenterResizeEventType() {
    static const Uint32 type = SDL_RegisterEvents(1);
    return type;
}

}  // namespace

// The window icon, drawn here: a small handheld with a lit screen. A file
// "assets/zelmorvant-symbol.png" beside the program replaces it.
static void setWindowIcon(SDL_Window* window) {
    SDL_Surface* icon = nullptr;
    char* base = SDL_GetBasePath();
    if (base != nullptr) {
        icon = IMG_Load((std::string(base) + "assets/zelmorvant-symbol.png").c_str());
        SDL_free(base);
    }
    if (icon == nullptr) {
        constexpr int kSize = 64;
        icon = SDL_CreateRGBSurfaceWithFormat(0, kSize, kSize, 32, SDL_PIXELFORMAT_ARGB8888);
        if (icon == nullptr) return;
        auto* px = static_cast<std::uint32_t*>(icon->pixels);
        const int pitch = icon->pitch / 4;
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                // Body: a rounded rectangle 60 x 40; screen in its middle; a d-pad dot and two buttons.
                const int bx = std::max({6 - x, 0, x - 57});
                const int by = std::max({16 - y, 0, y - 47});
                std::uint32_t c = bx * bx + by * by <= 16 ? 0xFF2E3B47u : 0u;
                if (c != 0 && x >= 20 && x < 44 && y >= 20 && y < 40) c = 0xFF7FD6F0u;
                if (c != 0 && (x - 11) * (x - 11) + (y - 30) * (y - 30) <= 9) c = 0xFF9AA8B4u;
                if (c != 0 && ((x - 51) * (x - 51) + (y - 26) * (y - 26) <= 6 ||
                               (x - 53) * (x - 53) + (y - 34) * (y - 34) <= 6)) {
                    c = 0xFFD94A4Au;
                }
                px[y * pitch + x] = c;
            }
        }
    }
    SDL_SetWindowIcon(window, icon);
    SDL_FreeSurface(icon);
}

const std::array<std::uint32_t, Display::kBindingSlots> Display::kDefaultControllerBindings = [] {
    std::array<std::uint32_t, kBindingSlots> codes{};
    for (std::size_t i = 0; i < codes.size(); ++i)
        codes[i] = static_cast<std::uint32_t>(win::kDefaultControllerBindings[i]);
    return codes;
}();

Display::Display(const DisplaySetup& setup)
    : setup_(setup), scale_(std::max(setup.scale, 1)),
      pixels_(static_cast<std::size_t>(kLcdDefaultRows) * kLcdWidth, 0), clock_([] {
          return static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                  .count());
      }) {}

Display::~Display() { close(); }

// ---------------------------------------------------------------------------
// Window life

bool Display::init(const std::string& title) {
    title_ = title;
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0 && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::cerr << "[Display] Failed to create Win32 window." << std::endl;
        return false;
    }
    // Without X11 or Wayland SDL falls back to its invisible offscreen driver:
    // a window nobody can see or close would hold the session forever. The
    // invisible drivers serve only when asked for by name (tests do).
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    if (driver != nullptr && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0) &&
        (asked == nullptr || std::strcmp(asked, driver) != 0)) {
        std::cerr << "[Display] No display available (SDL video driver \"" << driver << "\")." << std::endl;
        return false;
    }

    int width = 240 * scale_;
    int height = 160 * scale_;
    if (setup_.skinWindow) {
        skin_ = std::make_unique<ConsoleSkin>();
        SDL_Rect work{0, 0, 0, 0};
        if (SDL_GetDisplayUsableBounds(0, &work) != 0 || work.w <= 0 || work.h <= 0) {
            SDL_GetDisplayBounds(0, &work);
        }
        if (work.w <= 0 || work.h <= 0) work = SDL_Rect{0, 0, 1920, 1080};
        const ClientSize size = skinClientSize(scale_, work.w, work.h);
        width = size.width;
        height = size.height;
    }

    if (setup_.parentWindow != 0) {
        embedding_ = win::X11Embedding::create(setup_.parentWindow);
        if (embedding_ != nullptr) {
            window_ = embedding_->createSdlWindow();
            if (window_ == nullptr) embedding_.reset();
        }
        if (window_ == nullptr) {
            std::cout << "[Display] Parent window 0x" << std::hex << setup_.parentWindow << std::dec
                      << " not found; opening a top-level window." << std::endl;
        } else {
            width = embedding_->width();
            height = embedding_->height();
        }
    }
    if (window_ == nullptr) {
        // Fixed size: no resizing frame, no maximize box.
        window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                                   SDL_WINDOW_SHOWN);
        if (window_ != nullptr) setWindowIcon(window_);
    }
    if (window_ == nullptr || !createPlainRenderer()) {
        std::cerr << "[Display] Failed to create Win32 window." << std::endl;
        close();
        return false;
    }

    // Added before any presenter's renderer, so it runs before the
    // renderer's own watch (see windowEventWatch).
    presenterResizeEventType();
    SDL_AddEventWatch(&Display::windowEventWatch, this);
    watching_ = true;

    inputs_ = std::make_unique<win::InputManager>();
    if (!inputs_->init()) inputs_.reset();  // no controllers; the keyboard still works
    reloadUserSettings();
    open_ = true;
    refreshLayout();
    if (setup_.startFullscreen && embedding_ == nullptr) toggleFullscreen();
    std::cout << "[Display] Live display window initialized (" << width << "x" << height << ", " << scale_
              << "x scale)." << std::endl;
    return true;
}

int Display::windowEventWatch(void* self, SDL_Event* event) {
    // SDL tells every renderer of a window about a size change from inside
    // the event pump, on this thread, and the renderer then queues commands.
    // The presenter's renderer is in use on its own thread, so while a
    // presenter runs the event is renamed before the renderer's own watch
    // (added later, so called later) sees it. The display then lays out
    // again, which replaces the presenter.
    auto* display = static_cast<Display*>(self);
    if (event->type == SDL_WINDOWEVENT && event->window.event == SDL_WINDOWEVENT_SIZE_CHANGED &&
        display->presenter_ != nullptr && display->window_ != nullptr &&
        event->window.windowID == SDL_GetWindowID(display->window_) &&
        presenterResizeEventType() != static_cast<Uint32>(-1)) {
        const SDL_WindowEvent original = event->window;
        SDL_zerop(event);
        event->type = presenterResizeEventType();
        event->user.windowID = original.windowID;
        event->user.code = 0;
    }
    return 1;
}

void Display::close() {
    if (watching_) {
        SDL_DelEventWatch(&Display::windowEventWatch, this);
        watching_ = false;
    }
    stopPresenter();
    renderer_.destroy();
    if (window_ != nullptr) {
        SDL_DestroyWindow(window_);
        window_ = nullptr;
    }
    embedding_.reset();
    skin_.reset();
    inputs_.reset();
    // SDL's video subsystem stays up until the process ends: with Mesa's
    // OpenGL drivers, X11 cannot be brought up again once a context has
    // been used and the subsystem was shut down ("x11 not available").
    open_ = false;
}

void Display::setTitle(const std::string& text) {
    title_ = text;
    if (embedding_ != nullptr && embedding_->parentExists()) {
        embedding_->setParentTitle(text);
    } else if (window_ != nullptr) {
        SDL_SetWindowTitle(window_, text.c_str());
    }
}

bool Display::createPlainRenderer() {
    if (!renderer_.create(window_, -1, SDL_RENDERER_ACCELERATED) &&
        !renderer_.create(window_, -1, SDL_RENDERER_SOFTWARE)) {
        return false;
    }
    renderer_.setSmooth(view_.smoothScaling);
    // The presenter asks for the same driver, so the window (already made
    // fit for it on this thread) is never re-created from the presenter's.
    const std::string name = renderer_.driverName();
    rendererDriverIndex_ = -1;
    for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
        SDL_RendererInfo info{};
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && info.name != nullptr && name == info.name) {
            rendererDriverIndex_ = i;
            break;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Settings and layout

void Display::reloadUserSettings() {
    win::FrontendSettings settings;
    settings.load();  // what is missing or wrong in the file takes its default
    ViewSettings view;
    view.aspect = static_cast<AspectMode>(std::clamp(settings.aspect, 0, 2));
    view.integerScaling = settings.integerScaling;
    view.smoothScaling = settings.smoothScaling;
    view.volume = settings.audioEnabled ? settings.volume : 0;
    applyViewSettings(view);
    keyBindings_ = settings.keyboardBindings;
    stateKeys_ = StateKeys{settings.saveStateKey,   settings.nextStateSlotKey,     settings.loadStateKey,
                           settings.fastForwardKey, settings.fastForwardToggleKey, settings.rewindKey};
    if (inputs_ != nullptr) {
        inputs_->refresh();
        inputs_->select(settings.device.empty() ? "keyboard" : settings.device);
        for (std::size_t i = 0; i < kBindingSlots; ++i) {
            controllerBindings_[i] = static_cast<std::uint32_t>(settings.controllerBindings[i]);
        }
    } else {
        controllerBindings_ = kDefaultControllerBindings;
    }
}

void Display::applyViewSettings(const ViewSettings& view) {
    view_ = view;
    view_.volume = std::clamp(view_.volume, 0, 100);
    renderer_.setSmooth(view_.smoothScaling);
}

void Display::refreshLayout() {
    if (window_ == nullptr) return;
    stopPresenter();
    int w = 1;
    int h = 1;
    SDL_GetWindowSize(window_, &w, &h);
    clientWidth_ = std::max(w, 1);
    clientHeight_ = std::max(h, 1);
    LayoutRequest request;
    request.clientWidth = clientWidth_;
    request.clientHeight = clientHeight_;
    request.skin = skin_ != nullptr;
    request.fullscreen = fullscreen_;
    request.integerScaling = view_.integerScaling;
    request.aspect = view_.aspect;
    lcdRect_ = computeLcdRect(request);

    if (!setup_.plainRendererForced && !view_.smoothScaling) startPresenter();
    if (presenter_ == nullptr && !renderer_.valid() && !createPlainRenderer()) {
        std::cerr << "[Warning] Cannot create a renderer for the display window: " << SDL_GetError() << std::endl;
    }
    sendBackground();
    presentFrame();
}

void Display::toggleFullscreen() {
    // An embedded window follows its launcher's window; it has no
    // fullscreen of its own.
    if (window_ == nullptr || embedding_ != nullptr) return;
    // The presenter's renderer must not see the window change under it.
    stopPresenter();
    fullscreen_ = !fullscreen_;
    if (fullscreen_) {
        // Borderless over the whole monitor the window is on. Done by hand
        // rather than through the window manager's fullscreen state, so it
        // works the same with any window manager or none.
        SDL_GetWindowPosition(window_, &savedWindow_.x, &savedWindow_.y);
        SDL_GetWindowSize(window_, &savedWindow_.w, &savedWindow_.h);
        SDL_Rect monitor{0, 0, savedWindow_.w, savedWindow_.h};
        const int index = SDL_GetWindowDisplayIndex(window_);
        SDL_GetDisplayBounds(index >= 0 ? index : 0, &monitor);
        SDL_SetWindowBordered(window_, SDL_FALSE);
        SDL_SetWindowPosition(window_, monitor.x, monitor.y);
        SDL_SetWindowSize(window_, monitor.w, monitor.h);
        SDL_RaiseWindow(window_);
    } else {
        SDL_SetWindowBordered(window_, SDL_TRUE);
        SDL_SetWindowSize(window_, savedWindow_.w, savedWindow_.h);
        SDL_SetWindowPosition(window_, savedWindow_.x, savedWindow_.y);
    }
    refreshLayout();
}

// ---------------------------------------------------------------------------
// Presentation

void Display::startPresenter() {
    // One renderer per window: the presenter's replaces the plain one.
    renderer_.destroy();
    auto presenter =
        std::make_unique<SyncedPresenter>(makeSdlPresenterBackend(window_, rendererDriverIndex_, lcdRect_));
    if (presenter->init()) presenter_ = std::move(presenter);
}

void Display::stopPresenter() {
    if (presenter_ == nullptr) return;
    presenter_->stop();
    presentedTotal_ += presenter_->presented();
    presenter_.reset();
}

void Display::sendBackground() {
    const bool shown = skinVisible();
    if (presenter_ != nullptr) {
        if (shown) {
            const auto& art = skin_->paint(clientWidth_, clientHeight_, buttons_.current());
            presenter_->setBackground(art.data(), clientWidth_, clientHeight_);
        } else {
            presenter_->setBackground(nullptr, 0, 0);
        }
        return;
    }
    if (!renderer_.valid()) return;
    if (shown) {
        const auto& art = skin_->paint(clientWidth_, clientHeight_, buttons_.current());
        renderer_.setBackground(art.data(), clientWidth_, clientHeight_);
    } else {
        renderer_.clearBackground();
    }
}

void Display::presentFrame() {
    if (window_ == nullptr) return;
    if (presenter_ != nullptr) {
        if (presenter_->ready()) {
            presenter_->handOver(pixels_.data(), decodedRows_);
            return;
        }
        std::cout << "[Display] DXGI presentation failed; using GDI fallback." << std::endl;
        stopPresenter();
        if (!createPlainRenderer()) return;
        sendBackground();
    }
    drawPlain();
}

void Display::drawPlain() {
    if (!renderer_.valid()) return;
    renderer_.setLcd(pixels_.data(), decodedRows_);
    renderer_.draw(lcdRect_);
}

void Display::updateFrame(const std::uint8_t* sdram, std::uint32_t frameAddress, bool rgb565, std::uint32_t stride,
                          int rows) {
    if (!open_ || window_ == nullptr || sdram == nullptr) return;
    const auto frame = locateSdramFrame(frameAddress, rgb565, stride, rows);
    if (!frame) return;
    updateFrameData(sdram + frame->offset, rgb565, frame->stride, rows);
}

void Display::updateFrameData(const std::uint8_t* data, bool rgb565, std::uint32_t stride, int rows) {
    if (!open_ || window_ == nullptr || !frameDataAcceptable(data, rgb565, stride, rows)) return;
    decodeFrame(data, rgb565, stride, rows, pixels_);
    decodedRows_ = rows;
    presentFrame();
}

std::uint64_t Display::presentedFrames() const {
    return presentedTotal_ + (presenter_ != nullptr ? presenter_->presented() : 0);
}

bool Display::usesSyncedPresentation() const { return presenter_ != nullptr && presenter_->ready(); }

std::optional<std::filesystem::path> Display::saveScreenshot() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::filesystem::path path = std::string("zelmorvant-") + stamp + ".png";
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(path, ec); ++n) {
        path = std::string("zelmorvant-") + stamp + "-" + std::to_string(n) + ".png";
    }

    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(pixels_.data(), kLcdWidth, decodedRows_, 32,
                                                              kLcdWidth * 4, SDL_PIXELFORMAT_RGB888);
    if (surface == nullptr) {
        std::cerr << "[Warning] Cannot save screenshot " << path.string() << ": " << SDL_GetError() << std::endl;
        return std::nullopt;
    }
    // Written beside its final name, then renamed: never a half-written PNG.
    const std::filesystem::path partial = path.string() + ".part";
    const bool written = IMG_SavePNG(surface, partial.c_str()) == 0;
    std::string reason = written ? std::string() : std::string(IMG_GetError());
    SDL_FreeSurface(surface);
    if (written) {
        std::filesystem::rename(partial, path, ec);
        if (ec) reason = ec.message();
    }
    if (!reason.empty()) {
        std::filesystem::remove(partial, ec);
        std::cerr << "[Warning] Cannot save screenshot " << path.string() << ": " << reason << std::endl;
        return std::nullopt;
    }
    std::cout << "[Display] Screenshot saved to " << path.string() << std::endl;
    return path;
}

// ---------------------------------------------------------------------------
// Buttons

std::uint32_t Display::mapConfiguredKeyboardKey(std::uint32_t virtualKey) const {
    std::uint32_t mask = 0;
    for (int slot = 0; slot < kBindingSlots; ++slot) {
        if (keyBindings_[slot] == virtualKey) mask |= kSlotBits[slot];
    }
    return mask;
}

void Display::handleKey(const KeyInput& key) {
    const std::uint32_t code = key.virtualKey & 0xFF;
    if (code == 0) return;

    const bool firstPress = key.down && !key.repeat;
    const bool fullscreenKey = isFullscreenKey(key);
    // With an embedding launcher, Ctrl+O, Ctrl+R, fullscreen and Esc are its
    // commands: it owns the window that would go fullscreen, picks the ROM
    // and stops this process.
    if (embedding_ != nullptr) {
        if (const std::uint32_t command = launcherCommandFor(key); command != 0) {
            if (firstPress) postCommand(command);
            return;
        }
    }
    if (fullscreenKey) {
        if (firstPress) {
            if (embedding_ != nullptr) {
                postCommand(win::kCommandFullscreen);
            } else {
                toggleFullscreen();
            }
        }
        // A release is consumed too, unless the key was holding a button
        // (Enter pressed before Alt).
        if (key.down || buttons_.keyMask(code) == 0) return;
    }

    if (const Hotkey hotkey = hotkeyFor(code); hotkey.action != HotkeyAction::None) {
        if (key.down && (firstPress || hotkey.repeats)) runHotkey(hotkey);
        return;
    }
    if (const HotkeyAction action = stateHotkeyFor(code, stateKeys_); action != HotkeyAction::None) {
        runStateHotkey(action, key.down, firstPress);
        return;
    }
    const std::uint32_t mask = mapConfiguredKeyboardKey(code) | builtInKeyMask(code);
    if (mask == 0) return;
    keyboardButton(code, mask, key.down);
}

void Display::runHotkey(const Hotkey& hotkey) {
    switch (hotkey.action) {
        case HotkeyAction::Escape:
            if (embedding_ != nullptr) {
                postCommand(win::kCommandEscape);
            } else if (fullscreen_) {
                toggleFullscreen();
            } else {
                close();
            }
            return;
        case HotkeyAction::TogglePause: paused_ = !paused_; return;
        case HotkeyAction::Step:
            paused_ = true;
            stepRequested_ = true;
            return;
        case HotkeyAction::Snapshot: snapshotRequested_ = true; return;
        case HotkeyAction::Screenshot: saveScreenshot(); return;
        case HotkeyAction::PulseButtons: pulseButton(hotkey.pulseMask, kDefaultPulseMs); return;
        case HotkeyAction::None: return;
    }
}

void Display::runStateHotkey(HotkeyAction action, bool down, bool firstPress) {
    if (action == HotkeyAction::FastForwardHold) {
        fastForwardHeld_ = down;
        return;
    }
    if (action == HotkeyAction::RewindHold) {
        rewindHeld_ = down;
        return;
    }
    // A held key acts once: auto-repeat would write or read the slot again
    // and again.
    if (!firstPress) return;
    if (action == HotkeyAction::FastForwardToggle) {
        fastForwardToggled_ = !fastForwardToggled_;
        return;
    }
    // Requests wait for the session's next refresh, a safe point between two
    // runs of the engine.
    if (stateRequests_.size() >= kMaxWaitingStateRequests) return;
    switch (action) {
        case HotkeyAction::SaveState: stateRequests_.push_back({StateRequest::Kind::Save, stateSlot_}); return;
        case HotkeyAction::LoadState: stateRequests_.push_back({StateRequest::Kind::Load, stateSlot_}); return;
        case HotkeyAction::NextStateSlot:
            stateSlot_ = (stateSlot_ + 1) % StateRequest::kSlots;
            stateRequests_.push_back({StateRequest::Kind::SlotSelected, stateSlot_});
            return;
        default: return;
    }
}

void Display::postCommand(std::uint32_t id) {
    if (embedding_ == nullptr) return;
    // A launcher that is gone cannot be told; the key is simply spent.
    win::postWindowMessage(setup_.parentWindow, win::WindowMessage{win::kMessageCommand, id, 0});
}

void Display::handleWindowMessage(const win::WindowMessage& message) {
    switch (message.message) {
        case win::kMessageReloadSettings:
            reloadUserSettings();
            refreshLayout();
            return;
        case win::kMessagePulse: {
            const auto duration = static_cast<std::uint32_t>(std::max<std::int64_t>(message.lParam, 0));
            pulseButton(static_cast<std::uint32_t>(message.wParam), duration < 1 ? kDefaultPulseMs : duration);
            return;
        }
        case win::kMessageSaveState:
        case win::kMessageLoadState: {
            // The launcher's State menu: the slot it names, not the window's
            // current one, which stays as the keys left it.
            if (message.wParam >= static_cast<std::uint64_t>(StateRequest::kSlots) ||
                stateRequests_.size() >= kMaxWaitingStateRequests)
                return;
            const auto kind =
                message.message == win::kMessageSaveState ? StateRequest::Kind::Save : StateRequest::Kind::Load;
            stateRequests_.push_back({kind, static_cast<int>(message.wParam)});
            return;
        }
        case win::kMessageClose: close(); return;
        case win::kMessageKeyDown:
        case win::kMessageKeyUp:
        case win::kMessageSysKeyDown:
        case win::kMessageSysKeyUp: {
            const auto flags = static_cast<std::uint32_t>(message.lParam);
            const bool sys = message.message == win::kMessageSysKeyDown || message.message == win::kMessageSysKeyUp;
            KeyInput key;
            key.virtualKey = static_cast<std::uint32_t>(message.wParam) & 0xFF;
            key.down = message.message == win::kMessageKeyDown || message.message == win::kMessageSysKeyDown;
            key.repeat = key.down && (flags & win::kKeyFlagRepeat) != 0;
            key.alt = sys || (flags & win::kKeyFlagAlt) != 0;
            // While the launcher forwards keys this window has no keyboard
            // focus of its own: whether Ctrl is held is known from the Ctrl
            // presses and releases the launcher forwards.
            if (key.virtualKey == vk::kControl) forwardedCtrl_ = key.down;
            key.ctrl = forwardedCtrl_;
            handleKey(key);
            return;
        }
        default: return;
    }
}

void Display::keyboardButton(std::uint32_t virtualKey, std::uint32_t mask, bool down) {
    showButtons(buttons_.setKey(virtualKey, mask, down));
}

void Display::mouseButton(int x, int y, bool down) {
    std::uint32_t mask = 0;
    if (down && skinVisible()) mask = ConsoleSkin::controlMaskAt(x, y, clientWidth_, clientHeight_);
    showButtons(buttons_.setMouse(mask));
}

void Display::gamepadButtons(std::uint32_t mask) { showButtons(buttons_.setController(mask)); }

void Display::pulseButton(std::uint32_t mask, std::uint32_t durationMs) {
    showButtons(buttons_.pulse(mask, durationMs, nowMs()));
}

void Display::updateHostButtons() { showButtons(buttons_.update()); }

void Display::showButtons(bool changed) {
    if (changed && skinVisible()) redrawSkin();
}

void Display::redrawSkin() {
    sendBackground();
    presentFrame();
}

void Display::releaseAllInputs() {
    buttons_.releaseAll();
    fastForwardHeld_ = false;  // their releases will not come
    rewindHeld_ = false;
    if (skinVisible()) redrawSkin();
}

bool Display::takeStepRequest() {
    const bool requested = stepRequested_;
    stepRequested_ = false;
    return requested;
}

bool Display::takeSnapshotRequest() {
    const bool requested = snapshotRequested_;
    snapshotRequested_ = false;
    return requested;
}

bool Display::takeStateRequest(StateRequest& request) {
    if (stateRequests_.empty()) return false;
    request = stateRequests_.front();
    stateRequests_.pop_front();
    return true;
}

// ---------------------------------------------------------------------------
// Events

void Display::processEvents() {
    if (!open_ || window_ == nullptr) return;
    const std::uint64_t now = nowMs();
    showButtons(buttons_.expirePulses(now));
    // At most one pump per millisecond while running, unless something waits.
    if (!paused_ && now == lastPumpMs_ &&
        SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) <= 0) {
        return;
    }
    lastPumpMs_ = now;
    if (embedding_ != nullptr) {
        embedding_->pump();
        for (const win::WindowMessage& message : embedding_->takeMessages()) {
            handleWindowMessage(message);
            if (!open_ || embedding_ == nullptr) return;  // WM_CLOSE
        }
    }
    SDL_Event event;
    while (open_ && SDL_PollEvent(&event)) {
        // A controller plugged in or out: the device list and the selected
        // device's bindings are read again.
        if (inputs_ != nullptr && inputs_->handleEvent(event)) reloadUserSettings();
        handleEvent(event);
    }
    if (!open_ || inputs_ == nullptr || paused_ || now - lastControllerPollMs_ < 8) return;
    lastControllerPollMs_ = now;
    std::array<int, kBindingSlots> bindings{};
    for (std::size_t i = 0; i < kBindingSlots; ++i) bindings[i] = static_cast<int>(controllerBindings_[i]);
    gamepadButtons(win::controllerButtonMask(inputs_->poll(), bindings));
}

void Display::handleEvent(const SDL_Event& event) {
    const Uint32 ourId = window_ != nullptr ? SDL_GetWindowID(window_) : 0;
    switch (event.type) {
        case SDL_QUIT: close(); return;
        case SDL_WINDOWEVENT:
            if (event.window.windowID != ourId) return;
            switch (event.window.event) {
                case SDL_WINDOWEVENT_CLOSE: close(); return;
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                    if (event.window.data1 != clientWidth_ || event.window.data2 != clientHeight_) refreshLayout();
                    return;
                case SDL_WINDOWEVENT_EXPOSED: presentFrame(); return;
                case SDL_WINDOWEVENT_FOCUS_LOST: releaseAllInputs(); return;
                default: return;
            }
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            KeyInput key;
            key.virtualKey = win::virtualKeyFromSdl(event.key.keysym.sym);
            key.down = event.type == SDL_KEYDOWN;
            key.repeat = event.key.repeat != 0;
            key.ctrl = (event.key.keysym.mod & KMOD_CTRL) != 0;
            key.alt = (event.key.keysym.mod & KMOD_ALT) != 0;
            handleKey(key);
            return;
        }
        case SDL_MOUSEBUTTONDOWN:
            if (event.button.button != SDL_BUTTON_LEFT) return;
            if (embedding_ != nullptr) SDL_SetWindowInputFocus(window_);
            SDL_CaptureMouse(SDL_TRUE);
            mouseCaptured_ = true;
            mouseButton(event.button.x, event.button.y, true);
            return;
        case SDL_MOUSEMOTION:
            if (mouseCaptured_ && (event.motion.state & SDL_BUTTON_LMASK) != 0) {
                mouseButton(event.motion.x, event.motion.y, true);
            }
            return;
        case SDL_MOUSEBUTTONUP:
            if (event.button.button != SDL_BUTTON_LEFT) return;
            mouseCaptured_ = false;
            SDL_CaptureMouse(SDL_FALSE);
            showButtons(buttons_.setMouse(0));
            return;
        default:
            if (event.type == presenterResizeEventType() && event.user.windowID == ourId) refreshLayout();
            return;
    }
}

}  // namespace zelmorvant
